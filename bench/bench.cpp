// micagent-bench: micagent beside the programs a parent would otherwise
// spawn, on one private sound server playing a known signal, with the runs
// of the programs interleaved. It prints a table and judges nothing.
#include "harness.h"
#include "side_by_side.h"
#include "sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    bool holdDriven; // ended by a release byte rather than SIGINT
};

struct Run {
    double firstMs = -1;   // spawn until 640 bytes have been read
    double releaseMs = -1; // release (byte or SIGINT) until the process is reaped
    double cpuSeconds = 0;
    long peakKilobytes = 0;
    bool intact = false; // the bytes pass the judgement of every test
    std::size_t bytes = 0;
};

// The peak resident memory of a running process, in kilobytes. The figure
// that wait4 reports would count the memory of this process too, which the
// child shared between its spawn and its exec.
long highWater(pid_t pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return 0;
    char line[256];
    long kilobytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kilobytes = std::atol(line + 6);
    std::fclose(status);
    return kilobytes;
}

double ms(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The hold bytes that a parent writes the moment it has started the agent,
// as the README asks: more than one hold check takes, so that both pass at
// once.
constexpr std::string_view startBurst =
    "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";

// One run of a program: spawned, fed hold bytes if it takes them, read
// until capture has passed after its first 20 ms of audio, and released.
// Its first audio is timed at the read that brings its 640th byte, however
// the program cuts its output into pieces.
Run runOnce(const Program& program, const sound::PrivateServer& server,
            std::chrono::milliseconds capture, std::chrono::milliseconds holdEvery,
            bool burst = true) {
    harness::Options options;
    options.args = program.args;
    options.env = server.clientEnv();
    options.in.kind = program.holdDriven ? harness::Stdio::pipe : harness::Stdio::null;
    options.err.kind = harness::Stdio::null;
    harness::Child child(program.path, options);
    const auto started = child.started();
    auto nextHold = started;
    if (program.holdDriven && burst) {
        (void)!write(child.in.get(), startBurst.data(), startBurst.size());
        nextHold += holdEvery;
    }
    std::string captured;
    std::optional<clock_type::time_point> first;
    Run run;
    for (;;) {
        const auto now = clock_type::now();
        if (first && now >= *first + capture)
            break;
        if (now >= started + 10s + capture)
            break; // no audio at all
        if (program.holdDriven && now >= nextHold) {
            (void)!write(child.in.get(), "P", 1);
            nextHold += holdEvery;
        }
        const auto wait = program.holdDriven ? std::max(nextHold - now, clock_type::duration(0))
                                             : clock_type::duration(10ms);
        pollfd fds{child.out.get(), POLLIN, 0};
        poll(&fds, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (fds.revents == 0)
            continue;
        char bytes[65536];
        ssize_t n = read(child.out.get(), bytes, sizeof bytes);
        if (n <= 0)
            break;
        captured.append(bytes, static_cast<std::size_t>(n));
        if (!first && captured.size() >= 640) {
            first = clock_type::now();
            run.firstMs = ms(*first - started);
        }
    }
    run.peakKilobytes = highWater(child.pid());
    const auto released = clock_type::now();
    if (program.holdDriven)
        (void)!write(child.in.get(), "x", 1);
    else
        kill(child.pid(), SIGINT);
    harness::Outcome outcome = child.wait(10s);
    captured += child.stdoutText;
    run.releaseMs = ms(outcome.reaped - released);
    run.cpuSeconds = outcome.cpuSeconds;
    run.bytes = captured.size();
    run.intact = captured.size() >= 640 && server.judge(captured);
    return run;
}

// A parent that starts the agent itself: micagent-hold or an example.
struct Parent {
    std::string name;
    std::string path;
    std::vector<std::string> args; // before the ones that name the agent and the take
    bool wav;                      // micagent-hold: a WAV file, the agent named by --agent
    std::map<std::string, std::optional<std::string>> env; // on top of the server's
};

// How long each parent is asked to record. Its release is due this long
// after it started the agent.
constexpr std::chrono::seconds takeAsked{1};

// parec's bytes, and how many of them had come when the release was due.
struct Witness {
    std::string bytes;
    std::size_t atRelease = 0;
};

// Reads what parec records until some time after the release, noting the
// moment each piece comes, so that what it had at the release is known
// within one of the server's pieces.
Witness witness(harness::Child& parec, clock_type::time_point release) {
    Witness seen;
    const auto until = release + 500ms;
    for (auto now = clock_type::now(); now < until; now = clock_type::now()) {
        pollfd fds{parec.out.get(), POLLIN, 0};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (poll(&fds, 1, static_cast<int>(wait.count())) <= 0)
            continue;
        const auto arrived = clock_type::now();
        char bytes[65536];
        const ssize_t n = read(parec.out.get(), bytes, sizeof bytes);
        if (n < 0)
            continue; // interrupted, or woken for nothing
        if (n == 0)
            break;
        seen.bytes.append(bytes, static_cast<std::size_t>(n));
        if (arrived <= release)
            seen.atRelease = seen.bytes.size();
    }
    kill(parec.pid(), SIGINT);
    parec.wait(5s);
    return seen;
}

// What one take of a parent lost, beside a parec started at the moment the
// parent started the agent and recording on through the end of the take.
struct Lost {
    // How many ms of the played signal the take starts after parec's.
    double start;
    // How many ms of the signal the take holds past the last sample that
    // parec had when the release was due; negative when speech was lost.
    double end;
    double seconds; // the take's length
};

// Says, among the progress dots, why a run of a parent gave no figures.
std::nullopt_t noFigures(const Parent& parent, const char* why) {
    std::fprintf(stderr, "(%s: %s)", parent.name.c_str(), why);
    return std::nullopt;
}

// One take of a parent, beside parec; nothing when either take is not the
// signal or the parent failed.
std::optional<Lost> speechLost(const Parent& parent, const std::string& agentPath,
                               const sound::PrivateServer& server) {
    sidebyside::WatchedAgent agent(agentPath);
    harness::TempDir dir;
    const std::string take = dir.file("take");
    const std::string asked = std::to_string(takeAsked.count());
    harness::Options options;
    options.args = parent.args;
    if (parent.wav)
        options.args.insert(options.args.end(), {"--agent", agent.path(), "-d", asked, "-o", take});
    else
        options.args.insert(options.args.end(), {asked, take});
    options.env = server.clientEnv();
    options.env.insert(parent.env.begin(), parent.env.end());
    options.env["PATH"] = agent.searchPath();
    options.in.kind = harness::Stdio::null;
    options.out.kind = harness::Stdio::null;
    options.err.kind = harness::Stdio::null;
    harness::Child child(parent.path, options);
    if (!agent.started(std::chrono::seconds(10)))
        return noFigures(parent, "the agent was not started");
    const auto release = clock_type::now() + takeAsked;
    auto parec = sidebyside::startParec(server);
    const Witness reference = witness(*parec, release);
    const harness::Outcome outcome = child.wait(std::chrono::seconds(20));
    std::string audio = harness::readFile(take);
    if (parent.wav)
        audio.erase(0, std::min<std::size_t>(44, audio.size()));
    if (!outcome.exited || outcome.status != 0)
        return noFigures(parent, "the parent failed");
    if (!server.judge(audio))
        return noFigures(parent, "the take is not the signal");
    // Only what parec had by the release counts; a gap in its recording
    // after that moment would change neither figure.
    const auto later =
        sidebyside::startAfter(audio, reference.bytes.substr(0, reference.atRelease));
    if (!later || reference.atRelease == 0)
        return noFigures(parent, "the take is not what parec recorded");
    const auto samples = static_cast<double>(audio.size() / 2);
    const double end =
        static_cast<double>(*later) + samples - static_cast<double>(reference.atRelease / 2);
    return Lost{static_cast<double>(*later) / 16.0, end / 16.0, samples / 16000.0};
}

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

struct Figures {
    std::vector<double> first, loadedFirst, release, cpu, memory;
    int intact = 0, runs = 0;
};

// The system's load averages over 1, 5 and 15 minutes, as the kernel
// keeps them.
std::string loadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr)
        return "unknown";
    double one = 0, five = 0, fifteen = 0;
    const int read = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(file);
    if (read != 3)
        return "unknown";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f (1, 5, 15 min) on %u cores", one, five,
                  fifteen, std::thread::hardware_concurrency());
    return text;
}

// Processes that keep a core each busy for as long as they are held.
std::vector<std::unique_ptr<harness::Child>> busyProcesses(int count) {
    std::vector<std::unique_ptr<harness::Child>> busy;
    for (int i = 0; i < count; ++i) {
        harness::Options options;
        options.args = {"-c", "while :; do :; done"};
        options.in.kind = harness::Stdio::null;
        options.out.kind = harness::Stdio::null;
        options.err.kind = harness::Stdio::null;
        busy.push_back(std::make_unique<harness::Child>("/bin/sh", options));
    }
    return busy;
}

// A pause of 0 to 40 ms between runs, so that the runs do not fall into
// step with the server's rendering, which goes in steps of 5 ms.
void pauseAtRandom(std::mt19937& random) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
}

bool exists(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// Leaves out, with a word, every program or parent whose binary is missing.
template <typename Entry> void dropMissing(std::vector<Entry>& entries) {
    std::erase_if(entries, [](const Entry& e) {
        if (exists(e.path))
            return false;
        std::fprintf(stderr, "skipping %s: %s is missing\n", e.name.c_str(), e.path.c_str());
        return true;
    });
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: micagent-bench PATH-OF-MICAGENT [RUNS [BUSY]]\n");
        return EX_USAGE;
    }
    const std::string agent = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    // The load for the first audio under load: one busy process a core.
    const int busyCount = argc > 3 ? std::max(0, std::atoi(argv[3]))
                                   : static_cast<int>(std::thread::hardware_concurrency());
    std::mt19937 random(std::random_device{}());
    constexpr int cpuRuns = 3;
    signal(SIGPIPE, SIG_IGN);

    std::vector<Program> programs{
        {"micagent", agent, {"--talk"}, true},
        {"parec",
         "/usr/bin/parec",
         {"--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20"},
         false},
        {"arecord",
         "/usr/bin/arecord",
         {"-q", "-D", "pulse", "-f", "S16_LE", "-r", "16000", "-c", "1", "-t", "raw"},
         false}};
    dropMissing(programs);

    sound::PrivateServer server;
    const auto played = sound::signal(16000 * 400);
    sound::writeSamples(server.dir().file("signal.raw"), played);
    auto player = server.play(server.dir().file("signal.raw"));

    std::vector<Figures> figures(programs.size());
    std::vector<double> slowFirst; // micagent without the burst, a hold every 100 ms
    std::fprintf(stderr, "first audio and release: %d runs of each", runs);
    for (int r = 0; r < runs; ++r) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            pauseAtRandom(random);
            Run run = runOnce(programs[p], server, 300ms, 1ms);
            figures[p].first.push_back(run.firstMs);
            figures[p].release.push_back(run.releaseMs);
            figures[p].intact += run.intact ? 1 : 0;
            ++figures[p].runs;
        }
        if (programs[0].holdDriven) {
            pauseAtRandom(random);
            slowFirst.push_back(runOnce(programs[0], server, 300ms, 100ms, false).firstMs);
        }
        std::fputc('.', stderr);
    }
    const std::string quietLoad = loadAverage();
    std::fprintf(stderr, "\nfirst audio under load, %d busy processes: %d runs of each", busyCount,
                 runs);
    std::string busyLoad;
    {
        auto busy = busyProcesses(busyCount);
        std::this_thread::sleep_for(1s); // until the scheduler has spread them
        for (int r = 0; r < runs; ++r) {
            for (std::size_t p = 0; p < programs.size(); ++p) {
                pauseAtRandom(random);
                Run run = runOnce(programs[p], server, 300ms, 1ms);
                figures[p].loadedFirst.push_back(run.firstMs);
                figures[p].intact += run.intact ? 1 : 0;
                ++figures[p].runs;
            }
            std::fputc('.', stderr);
        }
        busyLoad = loadAverage();
    }
    std::fprintf(stderr, "\ncpu and memory: %d runs of 10 s each", cpuRuns);
    for (int r = 0; r < cpuRuns; ++r) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            Run run = runOnce(programs[p], server, 10s, 100ms);
            figures[p].cpu.push_back(run.cpuSeconds);
            figures[p].memory.push_back(static_cast<double>(run.peakKilobytes) / 1024);
            figures[p].intact += run.intact ? 1 : 0;
            ++figures[p].runs;
        }
        std::fputc('.', stderr);
    }
    const std::string cpuLoad = loadAverage();
    // The example parents run over the packages that the build installed,
    // as an application would.
    std::vector<Parent> parents{
        {"micagent-hold", HOLD_TOOL, {}, true, {}},
        {"examples/record.cpp", EXAMPLE_CPP, {}, false, {}},
        {"examples/record.py", PYTHON_PACKAGE, {EXAMPLES_DIR "/record.py"}, false, {}},
        {"examples/record.js",
         "/usr/bin/node",
         {EXAMPLES_DIR "/record.js"},
         false,
         {{"NODE_PATH", NODE_PACKAGES}}}};
    dropMissing(parents);
    std::vector<std::vector<double>> lost(parents.size());
    std::vector<std::vector<double>> lostAtEnd(parents.size()), seconds(parents.size());
    std::vector<int> failed(parents.size());
    std::fprintf(stderr, "\nspeech lost at the start and the end: %d runs of each parent", runs);
    for (int r = 0; r < runs; ++r) {
        for (std::size_t p = 0; p < parents.size(); ++p) {
            pauseAtRandom(random);
            if (std::optional<Lost> take = speechLost(parents[p], agent, server)) {
                lost[p].push_back(take->start);
                lostAtEnd[p].push_back(take->end);
                seconds[p].push_back(take->seconds);
            } else {
                ++failed[p];
            }
        }
        std::fputc('.', stderr);
    }
    std::fputc('\n', stderr);
    const std::string parentsLoad = loadAverage();

    // The table: each figure for each program, and micagent's over the peer's.
    std::printf("%-34s", "figure");
    for (const auto& p : programs)
        std::printf(" %10s", p.name.c_str());
    for (std::size_t p = 1; p < programs.size(); ++p)
        std::printf(" %8s", ("/" + programs[p].name).substr(0, 8).c_str());
    std::printf("\n");
    auto row = [&](const char* name, auto pick) {
        std::printf("%-34s", name);
        std::vector<double> values;
        for (const auto& f : figures)
            values.push_back(pick(f));
        for (double v : values)
            std::printf(" %10.2f", v);
        for (std::size_t p = 1; p < values.size(); ++p)
            std::printf(" %8.2f", values[p] > 0 ? values[0] / values[p] : 0.0);
        std::printf("\n");
    };
    row("first 20 ms of audio, median ms", [](const Figures& f) { return quantile(f.first, 0.5); });
    row("  10th percentile ms", [](const Figures& f) { return quantile(f.first, 0.1); });
    row("  90th percentile ms", [](const Figures& f) { return quantile(f.first, 0.9); });
    row("first 20 ms under load, median ms",
        [](const Figures& f) { return quantile(f.loadedFirst, 0.5); });
    row("  10th percentile ms", [](const Figures& f) { return quantile(f.loadedFirst, 0.1); });
    row("  90th percentile ms", [](const Figures& f) { return quantile(f.loadedFirst, 0.9); });
    row("release to exit, median ms", [](const Figures& f) { return quantile(f.release, 0.5); });
    row("  90th percentile ms", [](const Figures& f) { return quantile(f.release, 0.9); });
    row("cpu over 10 s capture, s", [](const Figures& f) { return quantile(f.cpu, 0.5); });
    row("peak resident memory, MiB", [](const Figures& f) { return quantile(f.memory, 0.5); });
    std::printf("%-34s", "runs with the signal intact");
    for (const auto& f : figures)
        std::printf(" %10s", (std::to_string(f.intact) + "/" + std::to_string(f.runs)).c_str());
    std::printf("\n");
    if (!slowFirst.empty())
        std::printf("micagent first 20 ms without the burst, a hold every 100 ms: median %.2f ms "
                    "(10th %.2f, "
                    "90th %.2f)\n",
                    quantile(slowFirst, 0.5), quantile(slowFirst, 0.1), quantile(slowFirst, 0.9));
    std::printf("micagent runs above were driven with a burst of %zu hold bytes at the spawn and "
                "a hold byte every 1 ms until the release; the 10 s runs with one every 100 ms.\n",
                startBurst.size());
    std::printf("each run after a random pause of 0-40 ms; first audio timed at the read that "
                "brings a program's 640th byte.\n");
    std::printf("load average after the quiet first-audio runs: %s\n", quietLoad.c_str());
    std::printf("load average after the runs under load (%d busy processes): %s\n", busyCount,
                busyLoad.c_str());
    std::printf("load average after the cpu and memory runs: %s\n", cpuLoad.c_str());

    std::printf(
        "\nspeech lost at the start: ms of the played signal before a parent's take starts,\n"
        "beside a parec started when the parent starts the agent\n");
    std::printf("%-22s %8s %8s %8s %8s %8s\n", "parent", "median", "10th", "90th", "worst",
                "failed");
    for (std::size_t p = 0; p < parents.size(); ++p) {
        const auto& values = lost[p];
        const double worst =
            values.empty()
                ? 0
                : *std::max_element(values.begin(), values.end(),
                                    [](double a, double b) { return std::abs(a) < std::abs(b); });
        std::printf("%-22s %8.2f %8.2f %8.2f %8.2f %5d/%d\n", parents[p].name.c_str(),
                    quantile(values, 0.5), quantile(values, 0.1), quantile(values, 0.9), worst,
                    failed[p], runs);
    }
    std::printf("load average after these runs: %s\n", parentsLoad.c_str());

    std::printf("\nspeech lost at the end: ms of the played signal that a parent's take holds "
                "past what\nparec had received when the release was due, %lld s after the "
                "parent started the agent\n(negative: speech lost); the take's length in s\n",
                static_cast<long long>(takeAsked.count()));
    std::printf("%-22s %8s %8s %8s %8s %8s %8s %8s\n", "parent", "median", "10th", "90th", "worst",
                "take", "shortest", "failed");
    for (std::size_t p = 0; p < parents.size(); ++p) {
        const auto& values = lostAtEnd[p];
        const auto least = [](const std::vector<double>& v) {
            return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
        };
        std::printf("%-22s %8.2f %8.2f %8.2f %8.2f %8.3f %8.3f %5d/%d\n", parents[p].name.c_str(),
                    quantile(values, 0.5), quantile(values, 0.1), quantile(values, 0.9),
                    least(values), quantile(seconds[p], 0.5), least(seconds[p]), failed[p], runs);
    }
    return 0;
}
