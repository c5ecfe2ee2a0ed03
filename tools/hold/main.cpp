// micagent-hold: the reference parent. It runs the agent the way an
// application would, holds for a while, and saves what was captured, with a
// level meter for the person watching.
#include "agent.h"
#include "levels.h"
#include "protocol.h"
#include "relay.h"
#include "wav.h"

#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// The tool's own exit statuses, apart from the agent's 0 to 3: EX_USAGE,
// EX_UNAVAILABLE (no agent to run), EX_SOFTWARE (the agent was killed),
// EX_CANTCREAT (the output could not be written), EX_IOERR (the reader of
// standard output went away) and this one, for a capture that ended before
// the time asked for.
constexpr int takeCutShort = EX_TEMPFAIL;

// The agent ends every capture after 47 s; a longer hold could not be kept.
constexpr double longestTake = protocol::limitSeconds;

struct Options {
    bool allow = false;
    double seconds = 5;
    std::string output = "take.wav";
    std::string agent;
};

void usage(std::FILE* to) {
    std::fprintf(to, "usage: micagent-hold [-h] [-d SECONDS] [-o FILE|-] [--agent PATH]\n"
                     "       micagent-hold --allow [--agent PATH]\n"
                     "       micagent-hold --version\n");
}

void help() {
    usage(stdout);
    std::printf("Records from the microphone through micagent and saves the take.\n"
                "  -d SECONDS    hold for this long, above 0 and at most 47 (default 5)\n"
                "  -o FILE|-     save to this WAV file (default take.wav); - for raw on stdout\n"
                "  --agent PATH  run this agent (default: micagent beside this, else on PATH)\n"
                "  --allow       ask whether this application may record, and say the answer\n"
                "  -h, --help    show this help\n"
                "  --version     show the version\n"
                "Ctrl-C ends the take early and saves it; another ends this at once.\n");
}

// The options, or nothing when they are wrong (what is wrong has been said).
std::optional<Options> parse(int argc, char* argv[]) {
    enum { allowOption = 256, agentOption, versionOption };
    static const option longOptions[] = {{"allow", no_argument, nullptr, allowOption},
                                         {"agent", required_argument, nullptr, agentOption},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, versionOption},
                                         {nullptr, 0, nullptr, 0}};
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "hd:o:", longOptions, nullptr)) != -1) {
        switch (c) {
        case allowOption:
            o.allow = true;
            break;
        case agentOption:
            o.agent = optarg;
            break;
        case 'o':
            o.output = optarg;
            break;
        case 'd': {
            char* end = nullptr;
            errno = 0;
            o.seconds = std::strtod(optarg, &end);
            if (errno != 0 || end == optarg || *end != '\0' || !(o.seconds > 0) ||
                o.seconds > longestTake) {
                warnx("-d wants a number of seconds above 0 and at most 47, the longest the "
                      "agent captures, not '%s'",
                      optarg);
                return std::nullopt;
            }
            break;
        }
        case 'h':
            help();
            std::exit(0);
        case versionOption:
            std::printf("micagent-hold %s\n", MICAGENT_VERSION);
            std::exit(0);
        default:
            return std::nullopt;
        }
    }
    if (optind < argc) {
        warnx("unexpected argument '%s'", argv[optind]);
        return std::nullopt;
    }
    return o;
}

int allowMode(const std::string& agentPath) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    Agent agent;
    if (int error = spawn(agentPath, "--allow", mask, &agent); error != 0) {
        errno = error;
        warn("cannot start %s", agentPath.c_str());
        return EX_UNAVAILABLE;
    }
    agent.in.reset();
    char answer = 0;
    ssize_t n;
    while ((n = read(agent.out.get(), &answer, 1)) < 0 && errno == EINTR) {
    }
    const Ending ending = reap(agent.pid);
    if (n == 1 && answer == 'Y')
        std::printf("Yes: this application may record from the microphone.\n");
    else if (n == 1 && answer == 'N')
        std::printf("No: this application may not record from the microphone.\n");
    else
        std::printf("No answer from the agent.\n");
    sayEnding(ending, true);
    return exitStatus(ending);
}

// Says what the take came to, and returns the status to exit with.
int summary(const Take& take, const Ending& ending, const Options& options, const char* where,
            bool saved, int writeError) {
    const double seconds = static_cast<double>(take.bytes) / (2 * sampleRate);
    if (saved || options.output == "-")
        std::fprintf(stderr, "Recorded %.2f s (%llu bytes) to %s\n", seconds,
                     static_cast<unsigned long long>(take.bytes), where);
    else if (writeError == 0)
        std::fprintf(stderr, "Nothing was recorded; %s is left as it was.\n", where);
    if (take.levels.samples > 0) {
        std::fprintf(
            stderr, "Peak %.1f dBFS, RMS %.1f dBFS\n", decibels(take.levels.peak),
            decibels(std::sqrt(take.levels.sumSquares / static_cast<double>(take.levels.samples))));
        std::fprintf(stderr, "Loudness %s\n", sparkline(take.levels.blockRms).c_str());
    }
    if (take.levels.fullScale > 0)
        warnx("the take clips: %llu samples reach full scale; turn the microphone's level down "
              "or speak further from it",
              static_cast<unsigned long long>(take.levels.fullScale));
    if (take.interrupted)
        std::fprintf(stderr, "Interrupted after %.1f s of the %g s asked for.\n", take.heldFor,
                     options.seconds);
    // An agent that ended with another status has said why by it.
    if (take.cutShort && ending.status == 0)
        warnx("the take was cut short: the agent ended it after %.1f s of the %g s asked for "
              "(it ends every capture after 47 s, when its output is not read in time, and "
              "when the sound server or the microphone goes away)",
              take.heldFor, options.seconds);
    sayEnding(ending, false);
    if (writeError != 0) {
        errno = writeError;
        if (options.output == "-")
            warn("writing standard output failed; the take there is cut short");
        else
            warn("writing %s failed; it is left as it was", where);
    }
    if (ending.status != 0)
        return exitStatus(ending);
    if (writeError != 0)
        return EX_CANTCREAT;
    return take.cutShort ? takeCutShort : 0;
}

int talkMode(const Options& options, const std::string& agentPath) {
    const bool raw = options.output == "-";
    const char* where = raw ? "standard output" : options.output.c_str();
    if (raw && isatty(STDOUT_FILENO)) {
        warnx("standard output is a terminal; redirect it, or name a file with -o");
        return EX_USAGE;
    }
    // Caught before the temporary take exists and before the spawn, so that
    // a Ctrl-C from then on ends the take, still says what it came to, and
    // leaves no temporary file behind.
    sigset_t waitMask;
    catchInterrupts(&waitMask);
    // A copy of standard output that the agent must not inherit: it would
    // keep the reader of this program's output waiting after this program
    // is gone.
    Fd stream;
    WavFile wav;
    if (raw) {
        stream = Fd(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
        if (stream.get() < 0) {
            warn("cannot write %s", where);
            return EX_CANTCREAT;
        }
    } else {
        std::string why;
        if (int error = wav.open(options.output, &why); error != 0) {
            if (why.empty()) {
                errno = error;
                warn("cannot write %s", where);
            } else {
                warnx("cannot write %s: %s", where, why.c_str());
            }
            return EX_CANTCREAT;
        }
    }

    Agent agent;
    if (int error = spawn(agentPath, "--talk", waitMask, &agent); error != 0) {
        errno = error;
        warn("cannot start %s", agentPath.c_str());
        return EX_UNAVAILABLE;
    }

    auto output = std::make_unique<Writer>(raw ? stream.get() : wav.fd());
    const Take take = relay(agent, options.seconds, *output, isatty(STDERR_FILENO) != 0, waitMask);
    // A Ctrl-C or SIGTERM after the one that ended the hold ends this
    // program at whatever it waits for: the agent's end, or an output that
    // nobody reads.
    const Ending ending = reapOrKill(agent.pid, take.seen, waitMask);
    int writeError = output->finish(take.seen, waitMask);
    if (writeError == EINTR) {
        // Its thread may never return from its write: it keeps the writer
        // and the descriptor it writes to until this program ends, held
        // here where a leak checker sees them still in use.
        static Writer* stillWriting = output.release();
        static const int stillWritten = stream.release();
        (void)stillWriting;
        (void)stillWritten;
        warnx("interrupted while the take was still being written; %s",
              raw ? "standard output is cut short" : "the file is left as it was");
        sayEnding(ending, false);
        return raw ? EX_IOERR : EX_CANTCREAT;
    }
    if (raw && writeError == EPIPE) {
        warnx("the reader of standard output went away after %.1f s; the take ended there",
              take.heldFor);
        return EX_IOERR;
    }
    bool saved = false;
    if (!raw && writeError == 0 && take.bytes > 0) {
        writeError = wav.keep(take.bytes);
        saved = writeError == 0;
    }
    return summary(take, ending, options, where, saved, writeError);
}

} // namespace

int main(int argc, char* argv[]) {
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
        usage(stderr);
        return EX_USAGE;
    }
    std::string agentPath = options->agent.empty() ? findAgent() : options->agent;
    if (agentPath.empty()) {
        warnx("cannot find the agent micagent beside this program or on PATH");
        return EX_UNAVAILABLE;
    }
    if (access(agentPath.c_str(), F_OK) != 0) {
        warnx("cannot find the agent %s", agentPath.c_str());
        return EX_UNAVAILABLE;
    }
    if (const std::string why = whyNotRunnable(agentPath); !why.empty()) {
        warnx("cannot run the agent %s: %s", agentPath.c_str(), why.c_str());
        return EX_UNAVAILABLE;
    }
    return options->allow ? allowMode(agentPath) : talkMode(*options, agentPath);
}
