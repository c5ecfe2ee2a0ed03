// How much speech a parent loses at the start of a take: where its first
// sample lies in the played signal, beside where the first sample of a parec
// lies that was started at the moment the parent started the agent. The
// moment is seen on the agent itself (an open watch on a private copy), so
// that the parent's own start, an interpreter's say, is not counted: an
// application is already running when its user asks to speak.
#pragma once

#include "harness.h"
#include "sound_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sidebyside {

// A copy of the agent in a folder of its own, which a parent finds first on
// PATH, with a watch that sees the copy opened when it is executed.
class WatchedAgent {
  public:
    explicit WatchedAgent(const std::string& agent) : path_(dir_.file("micagent")) {
        std::filesystem::copy_file(agent, path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        watch_.reset(inotify_init1(IN_CLOEXEC));
        if (!watch_ || inotify_add_watch(watch_.get(), path_.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + path_);
    }

    const std::string& path() const { return path_; }

    // PATH with the copy's folder first.
    std::string searchPath() const {
        const char* rest = std::getenv("PATH");
        return dir_.path() + ":" + (rest != nullptr ? rest : "/usr/bin:/bin");
    }

    // Waits until the copy has been executed; false when the time has passed.
    bool started(std::chrono::milliseconds timeout) {
        pollfd ready{watch_.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        char events[4096];
        return read(watch_.get(), events, sizeof events) > 0;
    }

  private:
    harness::TempDir dir_;
    std::string path_;
    harness::Fd watch_;
};

// A parec on the server, recording from the moment it is called.
inline std::unique_ptr<harness::Child> startParec(const sound::PrivateServer& server) {
    harness::Options options;
    options.args = {"--record",     "--raw",        "--format=s16le",
                    "--rate=16000", "--channels=1", "--latency-msec=20"};
    options.env = server.clientEnv();
    options.in.kind = harness::Stdio::null;
    options.err.kind = harness::Stdio::null;
    return std::make_unique<harness::Child>("/usr/bin/pacat", options);
}

// What the parec recorded in its first moments; it is ended after them.
inline std::string firstOfParec(harness::Child& parec) {
    parec.pump(std::chrono::milliseconds(400));
    kill(parec.pid(), SIGINT);
    parec.wait(std::chrono::seconds(5));
    return parec.stdoutText;
}

// How many samples later than a parec started beside it a take starts, both
// as raw bytes; nothing when the two are not the same recording where both
// ran.
inline std::optional<long> startAfter(const std::string& take, const std::string& parec) {
    return sound::startAfter(sound::samplesOf(take), sound::samplesOf(parec));
}

#ifdef AGENT_SANITIZED
// How many samples a take may start after parec's. Both are started at about
// the same moment, but on a loaded machine either may be scheduled late by
// tens of milliseconds: 80 ms. A parent that lost speech to the second hold
// check would be a hold interval late, 1600 samples or more, which the plain
// build catches. A sanitized agent starts slower still, by up to 130 ms
// beside parec on a loaded machine, past that fault itself, so its builds
// only catch a start far later (300 ms). The figures of a quiet machine are
// the benchmark's.
inline constexpr long startTolerance = AGENT_SANITIZED ? 4800 : 1280;
// How many samples a take may start before parec's. A take that does lost
// nothing: parec was the one scheduled late (by 150 ms, seen on a loaded
// machine). Only a start a second early, which would be a match in the
// wrong place, is refused.
inline constexpr long earliestStart = -16000;
#endif

} // namespace sidebyside
