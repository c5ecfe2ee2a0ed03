// The first audio of micagent on ALSA, where no sound server listens, beside
// arecord on the same device: the tests' capture plugin as ALSA's default
// device in a private HOME. Runs are interleaved, each after a random pause
// of 0 to 40 ms, and timed from the spawn to the read that brings the
// 640th byte (20 ms of audio). arecord runs as `arecord -D default` would
// (its own period of 125 ms), and with a period of 20 ms, the agent's.
//
// micagent-alsa-bench AGENT [RUNS]
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Program {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    bool holdDriven;
};

// Milliseconds from the spawn to the 640th byte, or a negative figure when
// none came within ten seconds.
double firstAudio(const Program& program,
                  const std::map<std::string, std::optional<std::string>>& env) {
    harness::Options options;
    options.args = program.args;
    options.env = env;
    options.in.kind = program.holdDriven ? harness::Stdio::pipe : harness::Stdio::null;
    options.err.kind = harness::Stdio::null;
    harness::Child child(program.path, options);
    const auto started = child.started();
    if (program.holdDriven)
        (void)!write(child.in.get(), std::string(64, 'P').data(), 64);
    std::size_t bytes = 0;
    double first = -1;
    while (first < 0 && clock_type::now() < started + 10s) {
        pollfd fds{child.out.get(), POLLIN, 0};
        poll(&fds, 1, 10);
        if (fds.revents == 0)
            continue;
        char piece[65536];
        const ssize_t n = read(child.out.get(), piece, sizeof piece);
        if (n <= 0)
            break;
        bytes += static_cast<std::size_t>(n);
        if (bytes >= 640)
            first = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
    }
    if (program.holdDriven)
        (void)!write(child.in.get(), "x", 1);
    else
        kill(child.pid(), SIGINT);
    child.wait(10s);
    return first;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 1;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    harness::TempDir home;
    std::filesystem::create_directories(home.file("run"));
    // A second of a ramp, looped: what it plays does not matter here.
    std::string ramp;
    for (int i = 0; i < 16000; ++i) {
        const auto sample = static_cast<std::uint16_t>(i * 4);
        ramp.push_back(static_cast<char>(sample & 0xff));
        ramp.push_back(static_cast<char>(sample >> 8));
    }
    harness::writeFile(home.file("signal.raw"), ramp);
    harness::writeFile(home.file(".asoundrc"), "pcm_type.micagenttest { lib \"" ALSA_PLUGIN "\" }\n"
                                               "pcm.!default { type micagenttest signal \"" +
                                                   home.file("signal.raw") + "\" }\n");
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.path()},
        {"XDG_RUNTIME_DIR", home.file("run")},
        {"PULSE_SERVER", std::nullopt},
        {"PULSE_RUNTIME_PATH", std::nullopt},
        {"ALSA_CONFIG_PATH", std::nullopt}};
    const std::vector<std::string> format = {"-q",    "-D", "default", "-f", "S16_LE", "-r",
                                             "16000", "-c", "1",       "-t", "raw"};
    std::vector<std::string> short20 = format;
    short20.insert(short20.end(), {"--period-time=20000", "--buffer-time=500000"});
    const Program programs[] = {{"micagent", argv[1], {"--talk"}, true},
                                {"arecord", "/usr/bin/arecord", format, false},
                                {"arecord 20 ms", "/usr/bin/arecord", short20, false}};
    std::vector<std::vector<double>> figures(std::size(programs));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 40);
    for (int run = 0; run < runs; ++run)
        for (std::size_t p = 0; p < std::size(programs); ++p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            figures[p].push_back(firstAudio(programs[p], env));
        }
    std::printf("first 20 ms of audio on ALSA (the tests' plugin), %d interleaved runs of each\n",
                runs);
    std::printf("%-16s %10s %10s %10s %10s\n", "program", "median ms", "10th", "90th", "/micagent");
    const double ours = quantile(figures[0], 0.5);
    for (std::size_t p = 0; p < std::size(programs); ++p) {
        const double median = quantile(figures[p], 0.5);
        std::printf("%-16s %10.2f %10.2f %10.2f %10.2f\n", programs[p].name, median,
                    quantile(figures[p], 0.1), quantile(figures[p], 0.9), median / ours);
    }
    return 0;
}
