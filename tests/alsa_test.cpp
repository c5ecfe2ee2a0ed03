// The real agent where no sound server listens: it records from ALSA's
// default capture device, here micagent-testmic's plugin
// (tools/testmic/alsa_plugin) named by a private HOME's .asoundrc, playing a
// known signal in a loop.
#include "agent.h"
#include "alsa_device.h"
#include "judged.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using agent::exitedWith;

// The layer's patience, and what a test allows beyond it on a busy machine.
constexpr double patience = 3.0;
constexpr double slack = 2.0;

using alsa::isPluginSignal;

// The largest memory of any child that this test process (and its children
// in turn) reaped: the agent, and the ALSA child that the agent reaped.
long largestChildKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// A private HOME with no sound server and the ALSA configuration of the
// test's choosing.
class Alsa : public testing::Test {
  protected:
    std::string asoundrc() const { return home_.asoundrc(); }
    void device(const std::string& settings = "") const { home_.device(settings); }

    harness::Options options(const char* mode) const {
        harness::Options o;
        o.args = {mode};
        o.env = home_.env();
        return o;
    }

    alsa::Home home_;
};

TEST_F(Alsa, AllowAnswersYesFromTheDevice) {
    device();
    harness::Run run = harness::run(agent::real, options("--allow"));
    EXPECT_TRUE(exitedWith(run.outcome, 0));
    EXPECT_EQ(run.out, "Y");
    EXPECT_EQ(run.err, "");
}

TEST_F(Alsa, TalkStreamsTheDeviceSignalExactly) {
    device();
    harness::Child child(agent::real, options("--talk"));
    child.pump(2000ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    EXPECT_EQ(child.stderrText, "");
    // Two seconds of hold, less the start.
    EXPECT_GT(child.stdoutText.size(), 3u * 32000 / 2);
    EXPECT_TRUE(isPluginSignal(child.stdoutText));
}

// ALSA only where nothing listens and no server is named: a socket left by
// a server that is gone is nothing listening; a server that the user named
// is their choice, answered "N" when it is not there, device or not.
enum class Address { none, staleSocket, namedByVariable, namedByFile };

struct Where {
    const char* name;
    Address address;
    bool alsa;
};

class WhenAlsaIsUsed : public Alsa, public testing::WithParamInterface<Where> {
  protected:
    harness::Options prepared() {
        device();
        harness::Options o = options("--allow");
        const std::string gone = home_.path() + "/run/pulse/native";
        switch (GetParam().address) {
        case Address::none:
            break;
        case Address::staleSocket: {
            // Bound but never listening: what a server that died leaves.
            std::filesystem::create_directories(home_.path() + "/run/pulse");
            stale_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            gone.copy(address.sun_path, sizeof address.sun_path - 1);
            EXPECT_EQ(bind(stale_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            break;
        }
        case Address::namedByVariable:
            o.env["PULSE_SERVER"] = "unix:" + home_.path() + "/nothing-here";
            break;
        case Address::namedByFile:
            std::filesystem::create_directories(home_.path() + "/.config/pulse");
            harness::writeFile(home_.path() + "/.config/pulse/client.conf",
                               "default-server = unix:" + home_.path() + "/nothing-here\n");
            break;
        }
        return o;
    }

    harness::Fd stale_;
};

TEST_P(WhenAlsaIsUsed, AllowAnswersAccordingly) {
    harness::Run run = harness::run(agent::real, prepared());
    EXPECT_TRUE(exitedWith(run.outcome, GetParam().alsa ? 0 : 2));
    EXPECT_EQ(run.out, GetParam().alsa ? "Y" : "N");
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.outcome.seconds, 1.5);
}

const Where wheres[] = {
    {.name = "NoSocket", .address = Address::none, .alsa = true},
    {.name = "StaleSocket", .address = Address::staleSocket, .alsa = true},
    {.name = "NamedByVariable", .address = Address::namedByVariable, .alsa = false},
    {.name = "NamedByClientConf", .address = Address::namedByFile, .alsa = false},
};

INSTANTIATE_TEST_SUITE_P(Addresses, WhenAlsaIsUsed, testing::ValuesIn(wheres), agent::caseName);

// A device of another rate and more channels (a USB microphone at 48 kHz, a
// stereo hat) is converted by ALSA: a tone of 440 Hz on both channels
// arrives as the same tone, at 16 kHz, mono, as loud.
TEST_F(Alsa, TalkConvertsAnotherFormat) {
    constexpr double pi = 3.14159265358979323846;
    std::vector<std::int16_t> tone(48000); // one second, a whole number of cycles
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * pi * 440 * i / 48000.0));
    const std::string path = home_.path() + "/tone.raw";
    sound::writeSamples(path, tone);
    harness::writeFile(asoundrc(), "pcm_type.micagenttest { lib \"" ALSA_PLUGIN "\" }\n"
                                   "pcm.!default { type micagenttest signal \"" +
                                       path + "\" rate 48000 channels 2 }\n");
    harness::Child child(agent::real, options("--talk"));
    child.pump(2000ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    EXPECT_EQ(child.stderrText, "");
    ASSERT_GT(child.stdoutText.size(), 32000u);
    // A second of it, past the converter's first moments.
    const std::vector<std::int16_t> take = sound::samplesOf(child.stdoutText);
    const std::vector<std::int16_t> second(take.begin() + 1600, take.begin() + 1600 + 16000);
    int crossings = 0;
    for (std::size_t i = 1; i < second.size(); ++i)
        crossings += (second[i - 1] < 0) != (second[i] < 0);
    EXPECT_NEAR(crossings, 2 * 440, 10);
    const auto [low, high] = std::minmax_element(second.begin(), second.end());
    EXPECT_NEAR(*high, 10000, 1000);
    EXPECT_NEAR(*low, -10000, 1000);
}

// A device that goes away, overruns, is suspended or stops delivering ends
// the run while the parent still holds: at the next hold check after the
// loss, or after the patience without audio. What came before is the
// signal.
struct Ending {
    const char* name;
    const char* settings;
    double earliest; // seconds from the start
    double latest;
};

class DeviceEnds : public Alsa, public testing::WithParamInterface<Ending> {};

TEST_P(DeviceEnds, TheRunWhileHeld) {
    device(GetParam().settings);
    harness::Child child(agent::real, options("--talk"));
    child.pump(15000ms, 100ms);
    const harness::Outcome outcome = child.wait();
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_GE(outcome.seconds, GetParam().earliest);
    EXPECT_LT(outcome.seconds, GetParam().latest);
    EXPECT_EQ(child.stderrText, "");
    // About the second before the fault.
    EXPECT_GT(child.stdoutText.size(), 32000u / 2);
    EXPECT_LT(child.stdoutText.size(), 2u * 32000);
    EXPECT_TRUE(isPluginSignal(child.stdoutText.substr(0, child.stdoutText.size() / 640 * 640)));
}

const Ending endings[] = {
    {.name = "Unplugged", .settings = "disconnect_ms 1000", .earliest = 1.0, .latest = 1.8 + slack},
    // An overrun would leave a gap that the stream carries as if nothing
    // were missing.
    {.name = "Overrun", .settings = "overrun_ms 1000", .earliest = 1.0, .latest = 1.8 + slack},
    {.name = "Suspended", .settings = "suspend_ms 1000", .earliest = 1.0, .latest = 1.8 + slack},
    {.name = "Stalled",
     .settings = "stall_ms 1000",
     .earliest = 1.0 + patience,
     .latest = 1.0 + patience + 0.8 + slack},
};

INSTANTIATE_TEST_SUITE_P(Faults, DeviceEnds, testing::ValuesIn(endings), agent::caseName);

// No device that may record: "N" and 2 at once, and --talk gives 2 with
// nothing written, as with no server at all.
struct NoDevice {
    const char* name;
    const char* settings; // the plugin's, or null for a card that is not there
};

class NoRecording : public Alsa, public testing::WithParamInterface<NoDevice> {
  protected:
    void SetUp() override {
        if (GetParam().settings != nullptr)
            device(GetParam().settings);
        else
            harness::writeFile(asoundrc(), "pcm.!default { type hw card 31 }\n");
    }
};

TEST_P(NoRecording, AllowAnswersNoAtOnce) {
    harness::Run run = harness::run(agent::real, options("--allow"));
    EXPECT_TRUE(exitedWith(run.outcome, 2));
    EXPECT_EQ(run.out, "N");
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.outcome.seconds, 1.5);
}

TEST_P(NoRecording, TalkAnswersTwoAndWritesNothing) {
    harness::Child child(agent::real, options("--talk"));
    child.pump(3000ms, 100ms);
    const harness::Outcome outcome = child.wait();
    EXPECT_TRUE(exitedWith(outcome, 2));
    EXPECT_EQ(child.stdoutText, "");
    EXPECT_EQ(child.stderrText, "");
    EXPECT_LT(outcome.seconds, 1.5);
}

const NoDevice noDevices[] = {
    {.name = "AccessRefused", .settings = "open_errno 13"},
    {.name = "NotPermitted", .settings = "open_errno 1"},
    {.name = "NoSuchDevice", .settings = "open_errno 2"},
    {.name = "Busy", .settings = "open_errno 16"},
    {.name = "NoCard", .settings = nullptr},
};

INSTANTIATE_TEST_SUITE_P(OpenFails, NoRecording, testing::ValuesIn(noDevices), agent::caseName);

// ALSA's configuration is as hostile as the server's settings: whatever it
// holds, the agent answers within its patience, writes nothing on standard
// error, never dies by a signal and keeps its memory (and its child's)
// bounded.
struct Hostile {
    const char* name;
    std::function<void(const Alsa&, const std::string& home)> make;
};

// A file whose parse would take twice its size, in one string.
void huge(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("x \"", file);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 300; ++i)
        std::fwrite(block.data(), 1, block.size(), file);
    std::fputs("\"\n", file);
    std::fclose(file);
    // Read once, a little at a time (this process's memory is what a child
    // starts with), so that the agent's patience is not spent on the
    // kernel's first filling of the pages.
    file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<char> piece(1 << 16);
    while (std::fread(piece.data(), 1, piece.size(), file) > 0) {
    }
    std::fclose(file);
}

class HostileConfiguration : public Alsa, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileConfiguration, NeverKillsTheAgent) {
    GetParam().make(*this, home_.path());
    harness::Run run = harness::run(agent::real, options("--allow"), 20s);
    EXPECT_TRUE(exitedWith(run.outcome, 2));
    EXPECT_EQ(run.out, "N");
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.outcome.seconds, patience + slack);
    EXPECT_LT(largestChildKilobytes(), 320L * 1024);
}

const Hostile hostiles[] = {
    {.name = "Fifo",
     .make =
         [](const Alsa&, const std::string& home) {
             ASSERT_EQ(mkfifo((home + "/.asoundrc").c_str(), 0600), 0);
         }},
    {.name = "Huge",
     .make = [](const Alsa&, const std::string& home) { huge(home + "/.asoundrc"); }},
    {.name = "DeeplyNested",
     .make =
         [](const Alsa&, const std::string& home) {
             std::string text;
             for (int i = 0; i < 1000000; ++i)
                 text += "a { ";
             harness::writeFile(home + "/.asoundrc", text);
         }},
    // The server's own plugin as the default: the card's default is tried
    // instead, and there is no card.
    {.name = "DefaultIsThePulsePlugin",
     .make =
         [](const Alsa&, const std::string& home) {
             harness::writeFile(home + "/.asoundrc", "pcm.!default { type pulse }\n");
         }},
    // The server's plugin under another: the open goes back into libpulse,
    // with nothing listening.
    {.name = "DefaultGoesBackIntoLibpulse",
     .make =
         [](const Alsa&, const std::string& home) {
             harness::writeFile(home + "/.asoundrc",
                                "pcm.!default { type plug slave.pcm { type pulse } }\n");
         }},
    {.name = "DefaultIsItself",
     .make =
         [](const Alsa&, const std::string& home) {
             harness::writeFile(home + "/.asoundrc",
                                "pcm.!default { type plug slave.pcm \"default\" }\n");
         }},
};

INSTANTIATE_TEST_SUITE_P(Files, HostileConfiguration, testing::ValuesIn(hostiles), agent::caseName);

// A server that listens is recorded, even with a device beside it: ALSA is
// only for where none does. The server is found where libpulse looks by
// default, not named.
TEST_F(Alsa, ServerBesideTheDeviceIsRecorded) {
    device();
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);
    harness::Options o = options("--talk");
    for (const auto& [name, value] : server.clientEnv())
        if (name != "HOME")
            o.env[name] = value;
    o.env["PULSE_SERVER"] = std::nullopt;
    // Where the private pulseaudio puts its socket, "native".
    o.env["PULSE_RUNTIME_PATH"] = server.dir().path();
    harness::Child child(agent::real, o);
    child.pump(2000ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(), 0));
    EXPECT_EQ(child.stderrText, "");
    EXPECT_GT(child.stdoutText.size(), 32000u);
    EXPECT_TRUE(isPlayedBy(server, child.stdoutText));
    EXPECT_FALSE(isPluginSignal(child.stdoutText));
}

} // namespace
