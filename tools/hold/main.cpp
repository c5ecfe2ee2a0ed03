// micagent-hold: the reference parent. It runs the agent the way an
// application would, holds for a while, and saves what was captured, with a
// level meter for the person watching.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Exit statuses of the tool's own failures, apart from the agent's 0 to 3.
constexpr int usageError = 64;
constexpr int agentMissing = 69;
constexpr int agentKilled = 70;
constexpr int cannotWrite = 73;

constexpr int holdInterval = 200; // milliseconds between holds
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

void usage() {
    std::fprintf(stderr, "usage: micagent-hold [-t SECONDS] [-o FILE|-] [--agent PATH]\n"
                         "       micagent-hold --allow [--agent PATH]\n");
}

std::optional<Options> parse(int argc, char* argv[]) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "micagent-hold: %s needs a value\n", arg.c_str());
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--allow") {
            o.allow = true;
        } else if (arg == "-t") {
            const char* text = value();
            if (text == nullptr)
                return std::nullopt;
            char* end = nullptr;
            errno = 0;
            o.seconds = std::strtod(text, &end);
            if (errno != 0 || end == text || *end != '\0' || !(o.seconds > 0) || o.seconds > 3600) {
                std::fprintf(stderr,
                             "micagent-hold: -t wants a number of seconds above 0, not '%s'\n",
                             text);
                return std::nullopt;
            }
        } else if (arg == "-o") {
            const char* text = value();
            if (text == nullptr)
                return std::nullopt;
            o.output = text;
        } else if (arg == "--agent") {
            const char* text = value();
            if (text == nullptr)
                return std::nullopt;
            o.agent = text;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else {
            std::fprintf(stderr, "micagent-hold: unknown option '%s'\n", arg.c_str());
            return std::nullopt;
        }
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

// Starts the agent on two pipes in a process group of its own, so that a
// Ctrl-C at the terminal reaches this program only, and the agent ends the
// way the protocol says.
std::optional<Agent> spawn(const std::string& path, const char* mode) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string program = path;
    std::string modeText = mode;
    char* argv[] = {program.data(), modeText.data(), nullptr};
    Agent agent;
    int error = posix_spawn(&agent.pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return std::nullopt;
    agent.in = std::move(inWrite);
    agent.out = std::move(outRead);
    return agent;
}

// The agent's status, or agentKilled when a signal ended it.
int reap(pid_t pid, int* signalNumber) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    *signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return agentKilled;
}

const char* words(int status, bool allow, int signalNumber) {
    static char text[80];
    switch (status) {
    case 0:
        return allow ? "access granted" : "the capture ran and ended";
    case 1:
        return "the agent refused the invocation (a terminal on its input or output, or a "
               "wrong argument)";
    case 2:
        return allow ? "access not granted, or no answer" : "no permission or no hold";
    case 3:
        return "capture could not start";
    case agentKilled:
        std::snprintf(text, sizeof text, "the agent was killed by signal %d", signalNumber);
        return text;
    default:
        std::snprintf(text, sizeof text, "the agent ended with unknown status %d", status);
        return text;
    }
}

int allowMode(const std::string& agentPath) {
    std::optional<Agent> agent = spawn(agentPath, "--allow");
    if (!agent) {
        std::fprintf(stderr, "micagent-hold: cannot start %s: %s\n", agentPath.c_str(),
                     std::strerror(errno));
        return agentMissing;
    }
    agent->in.reset();
    char answer = 0;
    ssize_t n;
    while ((n = read(agent->out.get(), &answer, 1)) < 0 && errno == EINTR) {
    }
    int signalNumber = 0;
    const int status = reap(agent->pid, &signalNumber);
    if (n == 1 && answer == 'Y')
        std::printf("Yes: this application may record from the microphone.\n");
    else if (n == 1 && answer == 'N')
        std::printf("No: this application may not record from the microphone.\n");
    else
        std::printf("No answer from the agent.\n");
    std::fprintf(stderr, "agent: %s (status %d)\n", words(status, true, signalNumber),
                 status == agentKilled ? -1 : status);
    return status;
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

int talkMode(const Options& options, const std::string& agentPath) {
    const bool raw = options.output == "-";
    Fd file(raw ? dup(STDOUT_FILENO)
                : open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0 || (!raw && !writeAll(file.get(), wavHeader(0).data(), 44))) {
        std::fprintf(stderr, "micagent-hold: cannot write %s: %s\n", options.output.c_str(),
                     std::strerror(errno));
        return cannotWrite;
    }

    std::optional<Agent> agent = spawn(agentPath, "--talk");
    if (!agent) {
        std::fprintf(stderr, "micagent-hold: cannot start %s: %s\n", agentPath.c_str(),
                     std::strerror(errno));
        return agentMissing;
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const bool showMeter = isatty(STDERR_FILENO) != 0;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto holdUntil = start + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(options.seconds));
    auto nextHold = start;
    auto nextMeter = start;
    bool holding = true;
    bool writeFailed = false;
    std::uint64_t bytes = 0;
    Levels levels;
    std::string carry; // an odd byte waiting for the other half of its sample
    char buffer[8192];

    for (;;) {
        const auto now = clock::now();
        if (holding && (interrupted || now >= holdUntil)) {
            // Any byte other than a hold releases the agent at once.
            (void)!write(agent->in.get(), "R", 1);
            holding = false;
        }
        if (holding && now >= nextHold) {
            if (write(agent->in.get(), "P", 1) != 1)
                holding = false;
            nextHold += std::chrono::milliseconds(holdInterval);
        }
        if (showMeter && now >= nextMeter) {
            meter(levels, std::chrono::duration<double>(now - start).count());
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
        pollfd audio{agent->out.get(), POLLIN, 0};
        if (poll(&audio, 1, timeout) < 0 && errno != EINTR)
            break;
        if (audio.revents == 0)
            continue;
        ssize_t n = read(agent->out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!writeFailed && !writeAll(file.get(), buffer, static_cast<std::size_t>(n)))
            writeFailed = true;
        bytes += static_cast<std::uint64_t>(n);
        carry.append(buffer, static_cast<std::size_t>(n));
        std::size_t i = 0;
        for (; i + 1 < carry.size(); i += 2)
            levels.add(static_cast<std::int16_t>(static_cast<unsigned char>(carry[i]) |
                                                 static_cast<unsigned char>(carry[i + 1]) << 8));
        carry.erase(0, i);
    }
    agent->in.reset();
    int signalNumber = 0;
    const int status = reap(agent->pid, &signalNumber);
    const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    if (showMeter) {
        meter(levels, elapsed);
        std::fputc('\n', stderr);
    }

    if (!raw && !writeFailed) {
        const auto dataBytes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX - 36));
        const std::string header = wavHeader(dataBytes);
        if (pwrite(file.get(), header.data(), header.size(), 0) != 44)
            writeFailed = true;
    }
    file.reset();

    const double seconds = static_cast<double>(bytes) / (2 * sampleRate);
    std::fprintf(stderr, "Recorded %.2f s (%llu bytes) to %s\n", seconds,
                 static_cast<unsigned long long>(bytes),
                 raw ? "standard output" : options.output.c_str());
    if (levels.samples > 0) {
        std::fprintf(stderr, "Peak %.1f dBFS, RMS %.1f dBFS\n", decibels(levels.peak),
                     decibels(std::sqrt(levels.sumSquares / static_cast<double>(levels.samples))));
        std::fprintf(stderr, "Loudness %s\n", sparkline(levels.blockRms).c_str());
    }
    std::fprintf(stderr, "agent: %s (status %d)\n", words(status, false, signalNumber),
                 status == agentKilled ? -1 : status);
    if (writeFailed) {
        std::fprintf(stderr, "micagent-hold: writing %s failed\n", options.output.c_str());
        return status != 0 ? status : cannotWrite;
    }
    return status;
}

} // namespace

int main(int argc, char* argv[]) {
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
        usage();
        return usageError;
    }
    std::string agentPath = options->agent.empty() ? findAgent() : options->agent;
    if (agentPath.empty() || !executable(agentPath)) {
        std::fprintf(stderr, "micagent-hold: cannot find the agent%s%s\n",
                     options->agent.empty() ? " micagent beside this program or on PATH" : " ",
                     options->agent.c_str());
        return agentMissing;
    }
    return options->allow ? allowMode(agentPath) : talkMode(*options, agentPath);
}
