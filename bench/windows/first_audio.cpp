// micagent-wine-bench: the first audio of micagent.exe under Wine beside a
// bare WASAPI capture of the same stream under Wine and beside parec, on
// one private pulseaudio playing a known signal, the runs interleaved. It
// prints the figures and judges nothing. It needs the build folder's Wine
// prefix made and its server started, as tests/wine-start does:
//   sh tests/wine-start WINE64 WINESERVER BUILD/wine-prefix
//   BUILD/bench/micagent-wine-bench [RUNS [AGENT.exe...]]
// The agents named after RUNS (another build's micagent.exe, say) run
// interleaved beside the others, named by their paths.
#include "harness.h"
#include "sound_server.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    bool held; // micagent: holds with a burst at the start, ends with a byte
};

// Spawn until 640 bytes have been read, in ms; -1 when they never came.
double firstAudio(const Program& p, const sound::PrivateServer& server) {
    harness::Options options;
    options.args = p.args;
    options.env = server.clientEnv();
    options.env["WINEPREFIX"] = WINE_PREFIX;
    options.env["WINEDEBUG"] = "-all";
    options.err.kind = harness::Stdio::null;
    harness::Child child(p.path, options);
    if (p.held)
        child.send(std::string(64, 'P'));
    const auto limit = child.started() + 10s;
    double first = -1;
    while (clock_type::now() < limit) {
        child.pump(1ms);
        if (child.stdoutText.size() >= 640) {
            first = std::chrono::duration<double, std::milli>(clock_type::now() - child.started())
                        .count();
            break;
        }
        if (!child.out)
            break;
    }
    if (p.held)
        child.send("x");
    const harness::Outcome outcome = child.wait(10s);
    if (first < 0)
        std::fprintf(stderr, "\n%s without audio: %s, %zu bytes\n", p.name.c_str(),
                     harness::describe(outcome).c_str(), child.stdoutText.size());
    return first;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    sound::PrivateServer server;
    sound::PrivateServer::Playing playing = server.playSignal(900);
    std::vector<Program> programs = {
        {"micagent.exe under Wine", WINE64, {AGENT_EXE, "--talk"}, true},
        {"bare WASAPI capture under Wine", WINE64, {PROBE_EXE}, false},
        {"parec",
         "/usr/bin/parec",
         {"--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20"},
         false},
    };
    for (int i = 2; i < argc; ++i)
        programs.push_back({argv[i], WINE64, {argv[i], "--talk"}, true});
    std::vector<std::vector<double>> first(programs.size());
    std::mt19937 random(20261230);
    std::fprintf(stderr, "%d runs of each", runs);
    for (int i = 0; i < runs; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            first[p].push_back(firstAudio(programs[p], server));
        }
        std::fprintf(stderr, ".");
    }
    std::fprintf(stderr, "\n");
    std::printf("first 20 ms of audio, ms: median (10th, 90th percentile), %d runs each\n", runs);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const auto missing = std::count(first[p].begin(), first[p].end(), -1.0);
        std::printf("  %-32s %7.1f (%6.1f, %6.1f)%s\n", programs[p].name.c_str(),
                    quantile(first[p], 0.5), quantile(first[p], 0.1), quantile(first[p], 0.9),
                    missing != 0 ? (" " + std::to_string(missing) + " without audio").c_str() : "");
    }
    return 0;
}
