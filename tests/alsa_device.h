// The ALSA capture device (micagent-testmic's plugin, tools/testmic/alsa_plugin) in a private HOME
// with no sound server: the signal it plays, the .asoundrc that makes it the default device, the
// environment of a client there, and the judgement of a take from it.
#pragma once

#include "harness.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace alsa {

inline constexpr std::size_t loopSamples = 5 * 16000;

// The plugin's signal: the harness's, turned over, so that a take of the
// plugin is never taken for what a private server plays.
inline const std::vector<std::int16_t>& pluginSignal() {
    static const std::vector<std::int16_t> samples = [] {
        std::vector<std::int16_t> s = sound::signal(loopSamples);
        for (auto& sample : s)
            sample = static_cast<std::int16_t>(-std::max<int>(sample, -32767));
        return s;
    }();
    return samples;
}

// Whether a take is whole pieces of the plugin's loop, sample for sample,
// from wherever in the loop it began.
inline testing::AssertionResult isPluginSignal(const std::string& take) {
    if (take.empty() || take.size() % 640 != 0)
        return testing::AssertionFailure() << "not whole pieces of 640 bytes: " << take.size();
    const std::vector<std::int16_t> samples = sound::samplesOf(take);
    std::vector<std::int16_t> loop;
    for (std::size_t i = 0; i < samples.size() / loopSamples + 2; ++i)
        loop.insert(loop.end(), pluginSignal().begin(), pluginSignal().end());
    if (!sound::within(loop, samples))
        return testing::AssertionFailure()
               << "not the plugin's signal: " << sound::agreement(loop, samples);
    return testing::AssertionSuccess();
}

// A private HOME where nothing listens for libpulse, and ALSA's
// configuration is the test's.
class Home {
  public:
    Home() {
        std::filesystem::create_directories(dir_.file("run"));
        std::filesystem::create_directories(dir_.file("config"));
        sound::writeSamples(dir_.file("signal.raw"), pluginSignal());
    }

    const std::string& path() const { return dir_.path(); }
    std::string asoundrc() const { return dir_.file(".asoundrc"); }

    // The plugin as ALSA's default device, with the given settings of its
    // own (its faults).
    void device(const std::string& settings = "") const {
        harness::writeFile(asoundrc(), "pcm_type.micagenttest { lib \"" ALSA_PLUGIN "\" }\n"
                                       "pcm.!default { type micagenttest signal \"" +
                                           dir_.file("signal.raw") + "\" " + settings + " }\n");
    }

    // The environment of a client in this home.
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"HOME", dir_.path()},
                {"XDG_RUNTIME_DIR", dir_.file("run")},
                {"XDG_CONFIG_HOME", dir_.file("config")},
                {"PULSE_SERVER", std::nullopt},
                {"PULSE_RUNTIME_PATH", std::nullopt},
                {"PULSE_CLIENTCONFIG", std::nullopt},
                {"PULSE_CONFIG_PATH", std::nullopt},
                {"PULSE_COOKIE", std::nullopt},
                {"PULSE_SOURCE", std::nullopt},
                {"ALSA_CONFIG_PATH", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    }

  private:
    harness::TempDir dir_;
};

} // namespace alsa
