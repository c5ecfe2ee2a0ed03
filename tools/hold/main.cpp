// micagent-hold: the reference parent. It runs the agent the way an
// application would, holds for a while, and saves what was captured, with a
// level meter for the person watching.
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// The tool's own exit statuses, apart from the agent's 0 to 3: EX_USAGE,
// EX_UNAVAILABLE (no agent to run), EX_SOFTWARE (the agent was killed),
// EX_CANTCREAT (the output could not be written) and this one, for a capture
// that ended before the time asked for.
constexpr int takeCutShort = EX_TEMPFAIL;

// More than two reads' worth of hold bytes: the agent checks the hold twice
// before its capture starts, reading at most 32 bytes each time, so a burst
// at the spawn passes both checks at once and the capture starts at once.
constexpr std::size_t burstSize = 64;
constexpr int holdInterval = 200; // milliseconds between holds after the burst
constexpr int meterInterval = 100;
constexpr double sampleRate = 16000;

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

struct Options {
    bool allow = false;
    double seconds = 5;
    std::string output = "take.wav";
    std::string agent;
};

void usage(std::FILE* to) {
    std::fprintf(to, "usage: micagent-hold [-t SECONDS] [-o FILE|-] [--agent PATH]\n"
                     "       micagent-hold --allow [--agent PATH]\n");
}

// The options, or nothing when they are wrong (getopt_long has said why).
std::optional<Options> parse(int argc, char* argv[]) {
    enum { allowOption = 256, agentOption };
    static const option longOptions[] = {{"allow", no_argument, nullptr, allowOption},
                                         {"agent", required_argument, nullptr, agentOption},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "ho:t:", longOptions, nullptr)) != -1) {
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
        case 't': {
            char* end = nullptr;
            errno = 0;
            o.seconds = std::strtod(optarg, &end);
            if (errno != 0 || end == optarg || *end != '\0' || !(o.seconds > 0) ||
                o.seconds > 3600) {
                warnx("-t wants a number of seconds above 0 and at most 3600, not '%s'", optarg);
                return std::nullopt;
            }
            break;
        }
        case 'h':
            usage(stdout);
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

bool executable(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The agent beside this program, else the first on PATH.
std::string findAgent() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        if (executable(dir + "micagent"))
            return dir + "micagent";
    }
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir = rest.substr(0, colon);
        if (!dir.empty() && executable(dir + "/micagent"))
            return dir + "/micagent";
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return "";
}

// Owns a descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        reset();
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct Agent {
    pid_t pid = -1;
    Fd in;  // the agent's standard input, our end
    Fd out; // the agent's standard output, our end
};

// Owns the spawn's file actions and attributes.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the agent on two pipes in a process group of its own, so that a
// Ctrl-C at the terminal reaches this program only, and the agent ends the
// way the protocol says. Returns 0 or the error number of what failed.
int spawn(const std::string& path, const char* mode, Agent* agent) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return errno;
    Fd inRead(in[0]), inWrite(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0)
        return errno;
    Fd outRead(out[0]), outWrite(out[1]);
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    std::string program = path;
    std::string modeText = mode;
    char* argv[] = {program.data(), modeText.data(), nullptr};
    // posix_spawn returns its error rather than setting errno.
    const int error =
        posix_spawn(&agent->pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (error != 0)
        return error;
    agent->in = std::move(inWrite);
    agent->out = std::move(outRead);
    return 0;
}

// How the agent ended.
struct Ending {
    int status = -1; // the exit status, or -1 when a signal ended it
    int signal = 0;
};

Ending reap(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    Ending ending;
    if (WIFEXITED(raw))
        ending.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        ending.signal = WTERMSIG(raw);
    return ending;
}

// What this program exits with for the agent's ending.
int exitStatus(const Ending& ending) {
    return ending.status >= 0 ? ending.status : EX_SOFTWARE;
}

std::string words(const Ending& ending, bool allow) {
    switch (ending.status) {
    case -1:
        return "the agent was killed by signal " + std::to_string(ending.signal);
    case 0:
        return allow ? "access granted" : "the capture ran and ended";
    case 1:
        return "the agent refused the invocation (a terminal on its input or output, or a "
               "wrong argument)";
    case 2:
        return allow ? "access not granted, or no answer" : "no permission or no hold";
    case 3:
        return "capture could not start";
    default:
        return "the agent ended with unknown status " + std::to_string(ending.status);
    }
}

void sayEnding(const Ending& ending, bool allow) {
    std::fprintf(stderr, "agent: %s (status %d)\n", words(ending, allow).c_str(), ending.status);
}

int allowMode(const std::string& agentPath) {
    Agent agent;
    if (int error = spawn(agentPath, "--allow", &agent); error != 0) {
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

// ------------------------------------------------------------ audio out

void putLE(std::string& to, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string wavHeader(std::uint32_t dataBytes) {
    std::string h = "RIFF";
    putLE(h, 36 + dataBytes, 4);
    h += "WAVEfmt ";
    putLE(h, 16, 4);
    putLE(h, 1, 2); // PCM
    putLE(h, 1, 2); // mono
    putLE(h, static_cast<std::uint32_t>(sampleRate), 4);
    putLE(h, static_cast<std::uint32_t>(sampleRate) * 2, 4);
    putLE(h, 2, 2);
    putLE(h, 16, 2);
    h += "data";
    putLE(h, dataBytes, 4);
    return h;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ------------------------------------------------------------ levels

double decibels(double rms) {
    return rms > 0 ? 20 * std::log10(rms / 32768.0) : -120.0;
}

struct Levels {
    std::vector<double> blockRms; // one per 100 ms
    double sumSquares = 0;
    std::uint64_t samples = 0;
    int peak = 0;
    double blockSquares = 0;
    int blockSamples = 0;
    double lastBlockDb = -120;

    void add(std::int16_t s) {
        const double v = s;
        sumSquares += v * v;
        blockSquares += v * v;
        ++samples;
        peak = std::max(peak, std::abs(static_cast<int>(s)));
        if (++blockSamples == static_cast<int>(sampleRate / 10)) {
            const double rms = std::sqrt(blockSquares / blockSamples);
            blockRms.push_back(rms);
            lastBlockDb = decibels(rms);
            blockSquares = 0;
            blockSamples = 0;
        }
    }
};

void meter(const Levels& levels, double elapsed) {
    constexpr int width = 30;
    const double db = std::max(-60.0, levels.lastBlockDb);
    const int filled = static_cast<int>((db + 60) / 60 * width + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, ' ');
    std::fprintf(stderr, "\r%6.1f s [%s] %6.1f dBFS ", elapsed, bar.c_str(),
                 levels.lastBlockDb <= -120 ? -INFINITY : levels.lastBlockDb);
    std::fflush(stderr);
}

std::string sparkline(const std::vector<double>& blocks) {
    static const char* const bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    if (blocks.empty())
        return "";
    const std::size_t columns = std::min<std::size_t>(60, blocks.size());
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t from = c * blocks.size() / columns;
        const std::size_t to = std::max(from + 1, (c + 1) * blocks.size() / columns);
        double squares = 0;
        for (std::size_t i = from; i < to; ++i)
            squares += blocks[i] * blocks[i];
        const double db = decibels(std::sqrt(squares / static_cast<double>(to - from)));
        const int level = std::clamp(static_cast<int>((db + 60) / 60 * 8), 0, 7);
        line += bars[level];
    }
    return line;
}

// ------------------------------------------------------------ talk

// Writes the take out from a thread of its own, so that an output that
// cannot take the audio yet never holds up the hold bytes or the reading of
// the agent's pipe; what the output cannot take yet waits here.
class Writer {
  public:
    explicit Writer(int fd) : fd_(fd) {
        // Signals are for the relay, whose poll they must wake.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~Writer() { finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put(const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.emplace_back(data, size);
        wake_.notify_one();
    }

    // Waits until everything put has been written, or writing failed.
    // Returns 0, or the error number of the failure.
    int finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable())
            thread_.join();
        return error_;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return closing_ || !pending_.empty(); });
            if (pending_.empty())
                return;
            std::string piece = std::move(pending_.front());
            pending_.pop_front();
            if (error_ != 0)
                continue; // what cannot be written is dropped
            lock.unlock();
            const int error = writeAll(fd_, piece.data(), piece.size()) ? 0 : errno;
            lock.lock();
            error_ = error;
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> pending_;
    bool closing_ = false;
    int error_ = 0;
    std::thread thread_; // last, so that it starts when the rest is ready
};

// What the relay made of a take.
struct Take {
    std::uint64_t bytes = 0;
    Levels levels;
    double seconds = 0; // from the spawn until the agent's stream ended
    bool interrupted = false;
    bool cutShort = false; // the agent stopped while it was still held
};

// Holds the agent for the given time (or until an interrupt), hands its
// audio to the output and measures it. Nothing here waits for the output.
Take relay(Agent& agent, double seconds, Writer& output, bool showMeter) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto holdUntil =
        start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    Take take;
    const std::string burst(burstSize, 'P');
    bool holding =
        write(agent.in.get(), burst.data(), burst.size()) == static_cast<ssize_t>(burst.size());
    take.cutShort = !holding;
    auto nextHold = start + std::chrono::milliseconds(holdInterval);
    auto nextMeter = start;
    std::string carry; // an odd byte waiting for the other half of its sample
    char buffer[8192];

    for (;;) {
        const auto now = clock::now();
        if (holding && (interrupted || now >= holdUntil)) {
            // Any byte other than a hold releases the agent at once; the
            // end of its input says the same to an agent that reads on.
            (void)!write(agent.in.get(), "R", 1);
            agent.in.reset();
            holding = false;
            take.interrupted = interrupted != 0;
        }
        if (holding && now >= nextHold) {
            if (write(agent.in.get(), "P", 1) != 1) {
                holding = false; // the agent reads no more
                take.cutShort = true;
            }
            nextHold += std::chrono::milliseconds(holdInterval);
        }
        if (showMeter && now >= nextMeter) {
            meter(take.levels, std::chrono::duration<double>(now - start).count());
            nextMeter += std::chrono::milliseconds(meterInterval);
        }
        // Sleep until the next thing this loop has to do, or until audio comes.
        auto wake = now + std::chrono::seconds(1);
        if (holding)
            wake = std::min({wake, nextHold, holdUntil});
        if (showMeter)
            wake = std::min(wake, nextMeter);
        const int timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock::now()).count() +
                   1));
        pollfd audio{agent.out.get(), POLLIN, 0};
        if (poll(&audio, 1, timeout) < 0 && errno != EINTR)
            break;
        if (audio.revents == 0)
            continue;
        ssize_t n = read(agent.out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            take.cutShort = take.cutShort || holding;
            break;
        }
        output.put(buffer, static_cast<std::size_t>(n));
        take.bytes += static_cast<std::uint64_t>(n);
        carry.append(buffer, static_cast<std::size_t>(n));
        std::size_t i = 0;
        for (; i + 1 < carry.size(); i += 2)
            take.levels.add(
                static_cast<std::int16_t>(static_cast<unsigned char>(carry[i]) |
                                          static_cast<unsigned char>(carry[i + 1]) << 8));
        carry.erase(0, i);
    }
    agent.in.reset();
    take.seconds = std::chrono::duration<double>(clock::now() - start).count();
    if (showMeter) {
        meter(take.levels, take.seconds);
        std::fputc('\n', stderr);
    }
    return take;
}

// Says what the take came to, and returns the status to exit with.
int summary(const Take& take, const Ending& ending, const Options& options, const char* where,
            int writeError) {
    const double seconds = static_cast<double>(take.bytes) / (2 * sampleRate);
    std::fprintf(stderr, "Recorded %.2f s (%llu bytes) to %s\n", seconds,
                 static_cast<unsigned long long>(take.bytes), where);
    if (take.levels.samples > 0) {
        std::fprintf(
            stderr, "Peak %.1f dBFS, RMS %.1f dBFS\n", decibels(take.levels.peak),
            decibels(std::sqrt(take.levels.sumSquares / static_cast<double>(take.levels.samples))));
        std::fprintf(stderr, "Loudness %s\n", sparkline(take.levels.blockRms).c_str());
    }
    if (take.interrupted)
        std::fprintf(stderr, "Interrupted after %.1f s of the %g s asked for.\n", take.seconds,
                     options.seconds);
    // An agent that ended with another status has said why by it.
    if (take.cutShort && ending.status == 0)
        warnx("the take was cut short: the agent ended it after %.1f s of the %g s asked for "
              "(it ends every capture after 47 s, when its output is not read in time, and "
              "when the sound server or the microphone goes away)",
              take.seconds, options.seconds);
    sayEnding(ending, false);
    if (writeError != 0) {
        errno = writeError;
        warn("writing %s failed; the take there is cut short", where);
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
    // A copy of standard output that the agent must not inherit: it would
    // keep the reader of this program's output waiting after this program
    // is gone.
    Fd file(raw ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                : open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0 || (!raw && !writeAll(file.get(), wavHeader(0).data(), 44))) {
        warn("cannot write %s", where);
        return EX_CANTCREAT;
    }

    Agent agent;
    if (int error = spawn(agentPath, "--talk", &agent); error != 0) {
        errno = error;
        warn("cannot start %s", agentPath.c_str());
        return EX_UNAVAILABLE;
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Writer output(file.get());
    const Take take = relay(agent, options.seconds, output, isatty(STDERR_FILENO) != 0);
    const Ending ending = reap(agent.pid);
    int writeError = output.finish();
    if (!raw && writeError == 0) {
        const auto dataBytes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(take.bytes, UINT32_MAX - 36));
        const std::string header = wavHeader(dataBytes);
        if (pwrite(file.get(), header.data(), header.size(), 0) != 44)
            writeError = errno != 0 ? errno : EIO;
    }
    if (close(file.release()) != 0 && writeError == 0)
        writeError = errno;
    return summary(take, ending, options, where, writeError);
}

} // namespace

int main(int argc, char* argv[]) {
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
        usage(stderr);
        return EX_USAGE;
    }
    std::string agentPath = options->agent.empty() ? findAgent() : options->agent;
    if (agentPath.empty() || !executable(agentPath)) {
        if (options->agent.empty())
            warnx("cannot find the agent micagent beside this program or on PATH");
        else
            warnx("cannot find the agent %s", options->agent.c_str());
        return EX_UNAVAILABLE;
    }
    return options->allow ? allowMode(agentPath) : talkMode(*options, agentPath);
}
