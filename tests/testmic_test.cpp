// micagent-testmic, run as an application developer runs it: every way out
// leaves no process and no folder behind, what it plays arrives as the
// agent records it, and its loop runs on without a gap.
#include "agent.h"
#include "pcm.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

using agent::operator<<;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string testmic = TESTMIC_TOOL;
const std::string hold = HOLD_TOOL;

// The environment that the tool prints, in the shell syntax it prints it in.
Env parseEnv(const std::string& text) {
    Env env;
    for (const std::string& line : harness::lines(text)) {
        if (line.rfind("unset ", 0) == 0) {
            std::istringstream names(line.substr(6, line.size() - 7));
            for (std::string name; names >> name;)
                env[name] = std::nullopt;
            continue;
        }
        const auto equals = line.find("='");
        const auto end = line.rfind("'; export ");
        if (equals == std::string::npos || end == std::string::npos || end < equals)
            continue;
        std::string value = line.substr(equals + 2, end - equals - 2);
        for (std::size_t at; (at = value.find("'\\''")) != std::string::npos;)
            value.replace(at, 4, "'");
        env[line.substr(0, equals)] = value;
    }
    return env;
}

std::string folderOf(const Env& env) {
    const auto signal = env.find("MICAGENT_TESTMIC_SIGNAL");
    if (signal == env.end() || !signal->second)
        return "";
    return std::filesystem::path(*signal->second).parent_path().string();
}

// The living processes that belong to a server's folder: the server's own
// and its player, which all run with the folder in their environment.
std::vector<pid_t> processesOf(const std::string& folder) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string environ = harness::readFile(entry.path().string() + "/environ");
        if (environ.find(folder) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Whether a process still runs (a zombie whose parent has not reaped it
// yet does not).
bool running(pid_t pid) {
    const std::string stat = harness::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits until nothing of a server is left; false when some is after the
// time given.
bool allGone(const std::string& folder, pid_t tool, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (processesOf(folder).empty() && !std::filesystem::exists(folder) &&
            (tool <= 0 || !running(tool)))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Collects a child's output until its standard output has ended, which the
// tool's does once the server is ready; false after the limit.
bool untilOutputEnds(harness::Child& child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (child.out && std::chrono::steady_clock::now() < end)
        child.pump(50ms);
    return !child.out;
}

// Collects until a whole line has come; false after the limit.
bool untilLine(harness::Child& child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (child.stdoutText.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        child.pump(50ms);
    return child.stdoutText.find('\n') != std::string::npos;
}

std::string shellQuoted(const std::string& text) {
    return "'" + text + "'";
}

// --- Every way out --------------------------------------------------------

enum class Way {
    signal,          // without a command, a signal to the tool
    commandEnds,     // the command exits by itself
    commandKilled,   // the command is killed
    signalToCommand, // a signal to the tool is passed on to its command
    printEnvKilled,  // --print-env, then a kill of the printed pid
    printEnvStarter, // --print-env, then the end of the shell that evaluated it
    parentKilled,    // without a command, the process that started the tool is killed
    serverDies,      // the server is killed under the tool, as a crash would
    toolKilled,      // SIGKILL to the tool, and then a start of another
};

struct WayOut {
    const char* name;
    sound::Kind kind;
    Way way;
    int signal; // the one sent, or 0
    int status; // what the tool, or the shell, exits with; -1 for killed
};

const WayOut waysOut[] = {
    {"Sigint", sound::Kind::pulseaudio, Way::signal, SIGINT, 0},
    {"Sigterm", sound::Kind::pulseaudio, Way::signal, SIGTERM, 0},
    {"Sighup", sound::Kind::pulseaudio, Way::signal, SIGHUP, 0},
    {"Sigquit", sound::Kind::pulseaudio, Way::signal, SIGQUIT, 0},
    {"Sigusr1", sound::Kind::pulseaudio, Way::signal, SIGUSR1, 0},
    {"Sigalrm", sound::Kind::pulseaudio, Way::signal, SIGALRM, 0},
    {"Sigrtmin", sound::Kind::pulseaudio, Way::signal, SIGRTMIN, 0},
    {"Sigusr1PassedToCommand", sound::Kind::pulseaudio, Way::signalToCommand, SIGUSR1,
     128 + SIGUSR1},
    {"Sigkill", sound::Kind::pulseaudio, Way::toolKilled, SIGKILL, -1},
    {"PipewireSigkill", sound::Kind::pipewire, Way::toolKilled, SIGKILL, -1},
    {"CommandEnds", sound::Kind::pulseaudio, Way::commandEnds, 0, 3},
    {"CommandKilled", sound::Kind::pulseaudio, Way::commandKilled, SIGKILL, 128 + SIGKILL},
    {"SigtermPassedToCommand", sound::Kind::pulseaudio, Way::signalToCommand, SIGTERM,
     128 + SIGTERM},
    {"PrintEnvKilled", sound::Kind::pulseaudio, Way::printEnvKilled, SIGTERM, 0},
    {"PrintEnvShellEnds", sound::Kind::pulseaudio, Way::printEnvStarter, 0, 0},
    {"ParentKilled", sound::Kind::pulseaudio, Way::parentKilled, SIGKILL, -1},
    {"ServerDies", sound::Kind::pulseaudio, Way::serverDies, SIGKILL, EX_SOFTWARE},
    {"PipewireSigint", sound::Kind::pipewire, Way::signal, SIGINT, 0},
    {"PipewireSighup", sound::Kind::pipewire, Way::signal, SIGHUP, 0},
    {"PipewireSigquit", sound::Kind::pipewire, Way::signal, SIGQUIT, 0},
    {"PipewireCommandEnds", sound::Kind::pipewire, Way::commandEnds, 0, 3},
    {"PipewireCommandKilled", sound::Kind::pipewire, Way::commandKilled, SIGKILL, 128 + SIGKILL},
    {"PipewirePrintEnvShellEnds", sound::Kind::pipewire, Way::printEnvStarter, 0, 0},
    {"PipewireServerDies", sound::Kind::pipewire, Way::serverDies, SIGKILL, EX_SOFTWARE},
};

// The processes of a server's folder whose program has the given name.
std::vector<pid_t> named(const std::string& folder, const std::string& program) {
    std::vector<pid_t> found;
    for (pid_t pid : processesOf(folder)) {
        std::string comm = harness::readFile("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == program)
            found.push_back(pid);
    }
    return found;
}

// Collects until the environment's last line has come; false after the
// limit.
bool untilEnv(harness::Child& child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (child.stdoutText.find("\nunset ") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        child.pump(50ms);
    return child.stdoutText.find("\nunset ") != std::string::npos;
}

class WaysOut : public testing::TestWithParam<WayOut> {};

TEST_P(WaysOut, LeaveNoProcessAndNoFolder) {
    const WayOut& c = GetParam();
    const std::string kind = sound::name(c.kind);
    // The command says its pid and the folder, then waits for a line.
    const std::vector<std::string> command = {
        "--", "/bin/sh", "-c", "echo \"$$ $MICAGENT_TESTMIC_SIGNAL\"; read line; exit 3"};
    // The shell evaluates --print-env as the manual's example does, says
    // the same, and waits for a line.
    const std::string script = "set -e; env=$(" + shellQuoted(testmic) + " --print-env --kind " +
                               kind +
                               ") && eval \"$env\" && echo \"$MICAGENT_TESTMIC_PID "
                               "$MICAGENT_TESTMIC_SIGNAL\"; read line";
    harness::Options o;
    o.err.kind = harness::Stdio::pipe;
    // The killed tool's folder is left to the next start in a TMPDIR of its
    // own, where no other test's start clears it first.
    harness::TempDir tmp;
    if (c.way == Way::toolKilled)
        o.env["TMPDIR"] = tmp.path();
    std::string program = testmic;
    o.args = {"--kind", kind};
    if (c.way == Way::commandEnds || c.way == Way::commandKilled || c.way == Way::signalToCommand)
        o.args.insert(o.args.end(), command.begin(), command.end());
    if (c.way == Way::printEnvKilled || c.way == Way::printEnvStarter) {
        program = "/bin/sh";
        o.args = {"-c", script};
    }
    if (c.way == Way::parentKilled) {
        program = "/bin/sh";
        o.args = {"-c", "\"$0\" --kind " + kind + " & wait", testmic};
    }
    harness::Child child(program, o);

    pid_t other = 0; // the command, or the tool that --print-env left running
    std::string folder;
    if (c.way == Way::signal || c.way == Way::serverDies || c.way == Way::toolKilled) {
        ASSERT_TRUE(untilOutputEnds(child, 40s)) << child.stderrText;
        folder = folderOf(parseEnv(child.stdoutText));
    } else if (c.way == Way::parentKilled) {
        ASSERT_TRUE(untilEnv(child, 40s)) << child.stderrText;
        const Env env = parseEnv(child.stdoutText);
        folder = folderOf(env);
        other = std::stoi(env.at("MICAGENT_TESTMIC_PID").value_or("0"));
    } else {
        ASSERT_TRUE(untilLine(child, 40s)) << child.stderrText;
        std::istringstream line(child.stdoutText);
        std::string signal;
        line >> other >> signal;
        folder = std::filesystem::path(signal).parent_path().string();
    }
    ASSERT_FALSE(folder.empty()) << child.stdoutText;
    ASSERT_TRUE(std::filesystem::exists(folder));
    // The server and its player, at least.
    ASSERT_GE(processesOf(folder).size(), 2u);

    switch (c.way) {
    case Way::signal:
    case Way::signalToCommand:
        kill(child.pid(), c.signal);
        break;
    case Way::commandEnds:
    case Way::printEnvStarter:
        child.send("\n");
        break;
    case Way::commandKilled:
        kill(other, c.signal);
        break;
    case Way::parentKilled:
        kill(child.pid(), c.signal);
        break;
    case Way::serverDies: {
        const auto server =
            named(folder, c.kind == sound::Kind::pulseaudio ? "pulseaudio" : "pipewire-pulse");
        ASSERT_EQ(server.size(), 1u);
        kill(server.front(), c.signal);
        break;
    }
    case Way::printEnvKilled:
        kill(other, c.signal);
        ASSERT_TRUE(allGone(folder, other, 15s));
        child.send("\n");
        break;
    case Way::toolKilled: {
        kill(child.pid(), c.signal);
        child.wait(30s);
        // Its servers and players die with it; only the folder is left,
        // until the next start.
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (!processesOf(folder).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(processesOf(folder).size(), 0u);
        EXPECT_TRUE(std::filesystem::exists(folder));
        harness::Options next;
        next.args = {"--kind", kind, "--", "/bin/true"};
        next.err.kind = harness::Stdio::pipe;
        next.env["TMPDIR"] = tmp.path();
        harness::Child again(testmic, next);
        EXPECT_TRUE(agent::exitedWith(again.wait(40s), 0)) << again.stderrText;
        break;
    }
    }
    const harness::Outcome outcome = child.wait(30s);
    if (c.status >= 0) {
        EXPECT_TRUE(agent::exitedWith(outcome, c.status)) << child.stderrText;
    }
    const bool toolLeft = c.way == Way::printEnvStarter || c.way == Way::parentKilled;
    EXPECT_TRUE(allGone(folder, toolLeft ? other : 0, 15s))
        << "left: " << processesOf(folder).size() << " processes, folder "
        << (std::filesystem::exists(folder) ? "still there" : "gone");
}

INSTANTIATE_TEST_SUITE_P(Ways, WaysOut, testing::ValuesIn(waysOut), agent::caseName);

// A tool that runs under another name (a link, a loader, an emulator)
// keeps its folder while another start clears the orphans.
TEST(Orphans, AreOnlyTheFoldersOfToolsThatEnded) {
    harness::TempDir dir;
    const std::string renamed = dir.file("mic");
    std::filesystem::create_symlink(testmic, renamed);
    // Both in a TMPDIR of their own, so that the second start is the one
    // that would clear the first's folder.
    harness::TempDir tmp;
    harness::Options o;
    o.args = {"--kind", "pulseaudio"};
    o.err.kind = harness::Stdio::pipe;
    o.env["TMPDIR"] = tmp.path();
    harness::Child running(renamed, o);
    ASSERT_TRUE(untilOutputEnds(running, 40s)) << running.stderrText;
    const std::string folder = folderOf(parseEnv(running.stdoutText));
    ASSERT_FALSE(folder.empty()) << running.stdoutText;

    harness::Options next;
    next.args = {"--kind", "pulseaudio", "--", "/bin/true"};
    next.err.kind = harness::Stdio::pipe;
    next.env["TMPDIR"] = tmp.path();
    harness::Child again(testmic, next);
    EXPECT_TRUE(agent::exitedWith(again.wait(40s), 0)) << again.stderrText;
    EXPECT_TRUE(std::filesystem::exists(folder + "/signal.raw"))
        << "the running tool's folder went";

    kill(running.pid(), SIGTERM);
    EXPECT_TRUE(agent::exitedWith(running.wait(30s), 0)) << running.stderrText;
    EXPECT_TRUE(allGone(folder, 0, 15s));
}

// A SIGTERM reaches the command once, whether it was sent to the tool
// alone, which passes it on, or to the tool's whole group, the command's
// too, as a job control or a test runner sends it. The command counts what
// it gets for 4 s, then says so; eight are sent, since a copy that comes
// while the one before is still pending is merged with it.
TEST(Signals, ReachTheCommandOnce) {
    for (const bool toGroup : {false, true}) {
        SCOPED_TRACE(toGroup ? "to the group" : "to the tool");
        harness::Options o;
        o.err.kind = harness::Stdio::pipe;
        // A session and group of its own, led by the tool.
        // It keeps a processor busy, so that each copy that comes is taken
        // at once and counted, not merged into one that is still pending
        // (perl is Debian's essential perl-base).
        o.args = {testmic,
                  "--kind",
                  "pulseaudio",
                  "--",
                  "/usr/bin/perl",
                  "-e",
                  "$n = 0; $SIG{TERM} = sub { $n++ }; $| = 1; print \"ready\\n\"; "
                  "$end = time + 4; while (time < $end) {} print \"got $n\\n\""};
        harness::Child child("/usr/bin/setsid", o);
        ASSERT_TRUE(untilLine(child, 40s)) << child.stderrText;
        for (int i = 0; i < 8; ++i) {
            kill(toGroup ? -child.pid() : child.pid(), SIGTERM);
            child.pump(250ms);
        }
        EXPECT_TRUE(agent::exitedWith(child.wait(30s), 0)) << child.stderrText;
        EXPECT_NE(child.stdoutText.find("got 8\n"), std::string::npos) << child.stdoutText;
    }
}

// --- What the microphone carries -----------------------------------------

// A running tool in the foreground, with the environment it printed.
struct Running {
    explicit Running(std::vector<std::string> args) : child(testmic, options(std::move(args))) {
        ready = untilOutputEnds(child, 40s);
        env = parseEnv(child.stdoutText);
    }
    ~Running() {
        kill(child.pid(), SIGTERM);
        child.wait(30s);
    }
    static harness::Options options(std::vector<std::string> args) {
        harness::Options o;
        o.args = std::move(args);
        o.err.kind = harness::Stdio::pipe;
        return o;
    }
    harness::Child child;
    bool ready = false;
    Env env;
};

// What micagent-hold records through the real agent beside a parec that
// records the same microphone (or the device named) over the same time,
// from the given time before the take on.
struct Recorded {
    std::vector<std::int16_t> take, parec;
};

Recorded recordBeside(const Env& env, const harness::TempDir& dir, const std::string& seconds,
                      const std::string& device = "",
                      std::chrono::milliseconds before = std::chrono::milliseconds(0)) {
    harness::Options p;
    p.args = {"--record",     "--raw",        "--format=s16le",
              "--rate=16000", "--channels=1", "--latency-msec=20"};
    if (!device.empty())
        p.args.push_back("--device=" + device);
    p.env = env;
    p.in.kind = harness::Stdio::null;
    p.err.kind = harness::Stdio::null;
    harness::Child parec("/usr/bin/pacat", p);
    if (before.count() > 0)
        parec.pump(before);
    harness::Options h;
    h.args = {"--agent", agent::real, "-d", seconds, "-o", dir.file("take.wav")};
    h.env = env;
    h.err.kind = harness::Stdio::pipe;
    harness::Child take(hold, h);
    take.pump(std::chrono::milliseconds(static_cast<long>(std::stod(seconds) * 1000) + 200));
    EXPECT_TRUE(agent::exitedWith(take.wait(20s), 0)) << take.stderrText;
    parec.pump(300ms);
    kill(parec.pid(), SIGINT);
    parec.wait(10s);
    const std::string wav = harness::readFile(dir.file("take.wav"));
    return {pcm::fromS16le(pcm::readWav(wav).data), sound::samplesOf(parec.stdoutText)};
}

// The loop played often enough to hold any capture of the given length.
std::vector<std::int16_t> repeated(const std::vector<std::int16_t>& period, std::size_t length) {
    std::vector<std::int16_t> played;
    while (played.size() < length + 2 * period.size())
        played.insert(played.end(), period.begin(), period.end());
    return played;
}

// Judges a take as every capture is judged, with parec as its witness: an
// unbroken piece of the loop, or, where a loaded machine starved the server
// and it broke the loop for every client, what parec recorded over the same
// time. A take unlike both fails.
void judge(const std::vector<std::int16_t>& period, const Recorded& r) {
    const sound::Judgement judged = sound::judge(repeated(period, r.take.size()), r.parec, r.take);
    EXPECT_TRUE(judged) << judged.reason;
    if (judged.verdict == sound::Judgement::witnessed)
        std::cout << "judged beside parec: " << judged.reason << "\n";
}

// A 16-bit stereo WAV file of the given channels.
std::string stereoWav(int rate, const std::vector<double>& left, const std::vector<double>& right) {
    std::vector<std::int16_t> frames;
    for (std::size_t i = 0; i < left.size(); ++i)
        for (double v : {left[i], right[i]})
            frames.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
    const std::string data = pcm::toS16le(frames);
    pcm::Format format;
    format.channels = 2;
    format.rate = rate;
    return pcm::wavHeader(format, static_cast<std::uint32_t>(data.size())) + data;
}

class Played : public testing::TestWithParam<sound::Kind> {};

// A 44.1 kHz stereo file of a tone in each channel and one above what 16 kHz
// can carry: the microphone carries the mean of the two tones at 16 kHz,
// without the high one folded down, and the agent records it as parec does.
TEST_P(Played, StereoAt44100ArrivesAsTheAgentsMono) {
    harness::TempDir dir;
    constexpr int rate = 44100;
    constexpr std::size_t frames = rate * 3 / 2; // 1.5 s, a whole number of every tone's periods
    std::vector<double> left(frames), right(frames);
    auto tone = [](double hz, std::size_t i, int r) {
        return std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / r);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = 0.4 * tone(440, i, rate);
        right[i] = 0.4 * tone(1000, i, rate) + 0.15 * tone(12000, i, rate);
    }
    harness::writeFile(dir.file("tones.wav"), stereoWav(rate, left, right));
    // With the microphone's noise floor, which the exported signal holds.
    Running mic({"--kind", sound::name(GetParam()), "--play", dir.file("tones.wav")});
    ASSERT_TRUE(mic.ready) << mic.child.stderrText;
    const auto period = sound::samplesOf(harness::readFile(*mic.env["MICAGENT_TESTMIC_SIGNAL"]));
    ASSERT_EQ(period.size(), 24000u);
    // The loop is the two tones' mean at 16 kHz, far above the resolution
    // that a recognizer needs.
    double signal = 0, error = 0;
    for (std::size_t m = 0; m < period.size(); ++m) {
        const double expected = 0.5 * (0.4 * tone(440, m, 16000) + 0.4 * tone(1000, m, 16000));
        signal += expected * expected;
        error += std::pow(period[m] / 32767.0 - expected, 2);
    }
    const double snr = 10 * std::log10(signal / error);
    std::cout << "the 16 kHz loop is the tones' mean at " << snr << " dB SNR\n";
    EXPECT_GT(snr, 40);

    // A take is the hold less the agent's start, which a sanitized build on
    // a busy machine stretches well past its usual 30 ms: the bound is loose.
    const Recorded r = recordBeside(mic.env, dir, "2");
    EXPECT_GE(r.take.size(), 16000u);
    judge(period, r);
}

// How a loop runs past its end in a capture: the seams where the sample
// that follows the last is the first, those with a gap (and the largest
// gap, in samples), and the breaks elsewhere, which are not the loop's but
// a starved server's.
struct Seams {
    std::size_t clean = 0, gapped = 0, worst = 0, breaks = 0;
};

Seams seamsOf(const std::vector<std::int16_t>& period, const std::vector<std::int16_t>& c) {
    const std::size_t n = period.size();
    Seams seams;
    // The phase of the loop at a capture's sample: where the next 64
    // samples are found in it.
    auto phaseAt = [&](std::size_t i) -> std::optional<std::size_t> {
        if (i + 64 > c.size())
            return std::nullopt;
        for (std::size_t p = 0; p < n; ++p) {
            std::size_t k = 0;
            while (k < 64 && period[(p + k) % n] == c[i + k])
                ++k;
            if (k == 64)
                return p;
        }
        return std::nullopt;
    };
    std::size_t i = sound::silentLead(c);
    std::optional<std::size_t> phase = phaseAt(i);
    if (!phase) {
        seams.worst = n;
        return seams;
    }
    while (i < c.size()) {
        if (c[i] == period[*phase]) {
            if (*phase == n - 1 && i + 1 < c.size() && c[i + 1] == period[0])
                ++seams.clean;
            phase = (*phase + 1) % n;
            ++i;
            continue;
        }
        // A break: how far the capture is from the loop until it agrees
        // with it again.
        const std::size_t brokeAt = i, expected = *phase;
        std::optional<std::size_t> again;
        while (i < c.size() && !(again = phaseAt(i)))
            ++i;
        if (!again)
            break;
        const std::size_t skipped = (*again + n - (expected + (i - brokeAt)) % n) % n;
        const std::size_t gap = std::max(i - brokeAt, std::min(skipped, n - skipped));
        if (expected < 320 || expected + 320 > n) {
            ++seams.gapped;
            seams.worst = std::max(seams.worst, gap);
        } else {
            ++seams.breaks;
        }
        phase = again;
    }
    return seams;
}

// A half-second loop of the harness's signal, recorded over its seams: the
// loop's last sample is followed by its first, with no gap of even one
// buffer (320 samples) between. A loop that gapped would gap at every seam;
// a server that a loaded machine starves breaks the audio anywhere, a seam
// now and then included, and then most seams are still clean.
TEST_P(Played, LoopRunsOnWithoutAGapAtItsSeam) {
    harness::TempDir dir;
    const std::vector<std::int16_t> loop = sound::signal(8000);
    sound::writeSamples(dir.file("loop.raw"), loop);
    Running mic({"--kind", sound::name(GetParam()), "--play", dir.file("loop.raw"), "--noise-floor",
                 "off"});
    ASSERT_TRUE(mic.ready) << mic.child.stderrText;
    EXPECT_EQ(sound::samplesOf(harness::readFile(*mic.env["MICAGENT_TESTMIC_SIGNAL"])), loop);
    const Recorded r = recordBeside(mic.env, dir, "3");
    judge(loop, r);
    for (const auto* capture : {&r.take, &r.parec}) {
        const Seams seams = seamsOf(loop, *capture);
        std::cout << (capture == &r.take ? "take" : "parec") << ": " << seams.clean
                  << " clean seams, " << seams.gapped << " with a gap (the largest " << seams.worst
                  << " samples), " << seams.breaks << " breaks elsewhere\n";
        EXPECT_GE(seams.clean + seams.gapped, 4u);
        if (seams.breaks == 0) {
            EXPECT_LE(seams.worst, 320u);
        } else {
            EXPECT_GT(seams.clean, seams.gapped);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Played,
                         testing::Values(sound::Kind::pulseaudio, sound::Kind::pipewire),
                         [](const auto& info) { return std::string(sound::name(info.param)); });

// The loop has no end of its own: two minutes on, past where a signal of
// fixed length would have run out, a take still records it whole.
TEST(Loop, StillPlaysAfterTwoMinutes) {
    harness::TempDir dir;
    const std::vector<std::int16_t> loop = sound::signal(16000);
    sound::writeSamples(dir.file("loop.raw"), loop);
    Running mic({"--play", dir.file("loop.raw"), "--noise-floor", "off"});
    ASSERT_TRUE(mic.ready) << mic.child.stderrText;
    std::this_thread::sleep_for(125s);
    const Recorded r = recordBeside(mic.env, dir, "2");
    EXPECT_GE(r.take.size(), 16000u);
    judge(loop, r);
}

// --- The cases an application must handle ---------------------------------

struct Case {
    const char* name;
    std::vector<std::string> args;
    char answer; // what the agent's --allow writes
};

const Case cases[] = {
    {"Microphone", {}, 'Y'},
    {"MonitorOnly", {"--source", "monitor-only"}, 'N'},
    {"NoSource", {"--source", "none"}, 'N'},
    {"PipewireMonitorOnly", {"--kind", "pipewire", "--source", "monitor-only"}, 'N'},
};

class Sources : public testing::TestWithParam<Case> {};

TEST_P(Sources, GiveTheAgentsAnswer) {
    harness::Options o;
    o.args = GetParam().args;
    for (const char* arg : {"--", AGENT_REAL, "--allow"})
        o.args.push_back(arg);
    o.err.kind = harness::Stdio::pipe;
    harness::Child child(testmic, o);
    const harness::Outcome outcome = child.wait(40s);
    EXPECT_EQ(child.stdoutText, std::string(1, GetParam().answer)) << child.stderrText;
    EXPECT_TRUE(agent::exitedWith(outcome, GetParam().answer == 'Y' ? 0 : 2));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sources, testing::ValuesIn(cases), agent::caseName);

// A microphone that hears nothing still delivers, at its usual pace: with
// its floor off, zeros; with its floor, the quiet noise of a real one, which
// the exported signal holds.
TEST(Silence, IsATakeOfZerosOrOfTheNoiseFloor) {
    harness::TempDir dir;
    {
        Running mic({"--silence", "--noise-floor", "off"});
        ASSERT_TRUE(mic.ready) << mic.child.stderrText;
        const Recorded r = recordBeside(mic.env, dir, "1");
        EXPECT_GE(r.take.size(), 8000u);
        EXPECT_EQ(std::count(r.take.begin(), r.take.end(), 0),
                  static_cast<std::ptrdiff_t>(r.take.size()));
    }
    Running mic({"--silence", "--noise-floor", "-80"});
    ASSERT_TRUE(mic.ready) << mic.child.stderrText;
    const auto period = sound::samplesOf(harness::readFile(*mic.env["MICAGENT_TESTMIC_SIGNAL"]));
    const Recorded r = recordBeside(mic.env, dir, "1");
    ASSERT_GE(r.take.size(), 8000u);
    double energy = 0;
    for (std::int16_t v : r.take)
        energy += static_cast<double>(v) * v;
    const double level =
        10 * std::log10(energy / static_cast<double>(r.take.size())) - 20 * std::log10(32768.0);
    std::cout << "the floor is at " << level << " dBFS\n";
    EXPECT_NEAR(level, -80, 2);
    judge(period, r);
}

// --- Playing from the moment an application records -------------------------

// How late the file may start after the first sample of the stream that
// records it: the manual's bound.
constexpr std::size_t startBound = 1600; // 100 ms

struct OnRecordCase {
    const char* name;
    sound::Kind kind;
    bool once;
    double lead;
};

const OnRecordCase onRecordCases[] = {
    {"Once", sound::Kind::pulseaudio, true, 0},
    {"PipewireOnce", sound::Kind::pipewire, true, 0},
    {"LoopWithLead", sound::Kind::pulseaudio, false, 0.25},
    {"PipewireLoopWithLead", sound::Kind::pipewire, false, 0.25},
};

class OnRecord : public testing::TestWithParam<OnRecordCase> {};

// Silent until the agent records; then a take of the file's length (and the
// start's bound) holds the whole file from its first sample, its lead
// before it, and then silence (--once) or the period again.
TEST_P(OnRecord, PlaysTheFileFromItsFirstSampleAsTheAgentRecords) {
    const OnRecordCase& c = GetParam();
    harness::TempDir dir;
    const std::vector<std::int16_t> file = sound::signal(12000);
    sound::writeSamples(dir.file("file.raw"), file);
    std::vector<std::string> args = {"--kind",
                                     sound::name(c.kind),
                                     "--play",
                                     dir.file("file.raw"),
                                     "--on-record",
                                     "--noise-floor",
                                     "off",
                                     "--lead",
                                     std::to_string(c.lead)};
    if (c.once)
        args.push_back("--once");
    Running mic(args);
    ASSERT_TRUE(mic.ready) << mic.child.stderrText;
    const auto lead = static_cast<std::size_t>(std::lround(c.lead * 16000));
    std::vector<std::int16_t> period(lead, 0);
    period.insert(period.end(), file.begin(), file.end());
    EXPECT_EQ(sound::samplesOf(harness::readFile(*mic.env["MICAGENT_TESTMIC_SIGNAL"])), period);
    // Long after the start, nothing has played yet.
    std::this_thread::sleep_for(500ms);

    // The witness records the sink's monitor, which is not the microphone,
    // so that it does not start the file. The hold counts from the agent's
    // spawn, and a sanitized agent on a busy machine starts over 100 ms late:
    // half a second more still leaves the whole period in the take.
    const std::string seconds = std::to_string((period.size() + startBound) / 16000.0 + 0.5);
    const Recorded r = recordBeside(mic.env, dir, seconds, "mic_sink.monitor", 300ms);
    const std::vector<std::int16_t>& take = r.take;
    ASSERT_GE(take.size(), period.size() + startBound);

    // What plays from the start: the period once and silence, or the
    // period over and over; and nothing before.
    std::vector<std::int16_t> played = period;
    if (c.once)
        played.resize(period.size() + 2 * take.size(), 0);
    else
        played = repeated(period, take.size());
    const std::vector<std::int16_t>& heard = r.parec;
    const sound::Judgement judged = sound::judge(played, heard, take);
    ASSERT_TRUE(judged) << judged.reason;
    if (judged.verdict == sound::Judgement::witnessed) {
        std::cout << "judged beside the witness, the start unjudged: " << judged.reason << "\n";
        return;
    }
    // The take's silence is the wait for the start, and then the lead.
    ASSERT_GE(judged.lead, lead);
    const std::size_t late = judged.lead - lead;
    std::cout << "the file started " << late << " samples (" << late / 16.0
              << " ms) after the take's first sample\n";
    EXPECT_EQ(judged.at, -static_cast<long>(late));
    EXPECT_LE(late, startBound);
    // Before the agent recorded (the witness's first 200 ms; the agent
    // started 300 ms in), the sink played only silence.
    ASSERT_GE(heard.size(), 3200u);
    EXPECT_EQ(std::count(heard.begin(), heard.begin() + 3200, 0), 3200);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnRecord, testing::ValuesIn(onRecordCases), agent::caseName);

// --- Without a sound server: ALSA ------------------------------------------

struct AlsaCase {
    const char* name;
    bool command; // the take is the tool's command, else a client of --print-env's
    bool once;
    double lead;
};

const AlsaCase alsaCases[] = {
    {"CommandLoopWithLead", true, false, 0.25},
    {"CommandOnce", true, true, 0},
    {"PrintEnvLoop", false, false, 0},
};

class AlsaMicrophone : public testing::TestWithParam<AlsaCase> {};

// A take through the agent, with a private server up and reachable where the
// tool was started: the command finds no server, and the agent records the
// plugin, which plays the exported signal from its first sample at the
// take's start, then silence (--once) or the period again. Afterwards the
// folder is gone.
TEST_P(AlsaMicrophone, IsWhatTheAgentRecordsWhereAServerWasReachable) {
    const AlsaCase& c = GetParam();
    harness::TempDir dir;
    const std::vector<std::int16_t> file = sound::signal(12000);
    sound::writeSamples(dir.file("file.raw"), file);
    sound::PrivateServer server;
    harness::Options o;
    o.env = {{"PULSE_SERVER", std::nullopt}, {"PULSE_RUNTIME_PATH", server.dir().path()}};
    o.err.kind = harness::Stdio::pipe;
    o.args = {"--kind",        "alsa", "--play", dir.file("file.raw"),
              "--noise-floor", "off",  "--lead", std::to_string(c.lead)};
    if (c.once)
        o.args.push_back("--once");
    const std::vector<std::string> take = {"--agent", agent::real, "-d",
                                           "1.5",     "-o",        dir.file("take.wav")};
    if (c.command) {
        // The command keeps the signal and its path, which go with the folder.
        o.args.insert(o.args.end(),
                      {"--", "/bin/sh", "-c",
                       "printf %s \"$MICAGENT_TESTMIC_SIGNAL\" >\"$0\" && "
                       "cp \"$MICAGENT_TESTMIC_SIGNAL\" \"$1\" && shift && exec \"$@\"",
                       dir.file("where"), dir.file("signal.raw"), hold});
        o.args.insert(o.args.end(), take.begin(), take.end());
    }
    harness::Child tool(testmic, o);
    std::string folder;
    if (c.command) {
        EXPECT_TRUE(agent::exitedWith(tool.wait(40s), 0)) << tool.stderrText;
        folder = std::filesystem::path(harness::readFile(dir.file("where"))).parent_path();
    } else {
        ASSERT_TRUE(untilOutputEnds(tool, 40s)) << tool.stderrText;
        Env env = parseEnv(tool.stdoutText);
        EXPECT_EQ(env["PULSE_SERVER"], std::nullopt);
        ASSERT_TRUE(env["ALSA_CONFIG_PATH"]);
        folder = folderOf(env);
        std::filesystem::copy_file(*env["MICAGENT_TESTMIC_SIGNAL"], dir.file("signal.raw"));
        harness::Options h;
        h.args = take;
        h.env = env;
        h.err.kind = harness::Stdio::pipe;
        harness::Child recording(hold, h);
        EXPECT_TRUE(agent::exitedWith(recording.wait(20s), 0)) << recording.stderrText;
        kill(tool.pid(), SIGTERM);
        EXPECT_TRUE(agent::exitedWith(tool.wait(20s), 0));
    }
    EXPECT_TRUE(allGone(folder, -1, 10s)) << folder;

    const auto lead = static_cast<std::size_t>(std::lround(c.lead * 16000));
    std::vector<std::int16_t> period(lead, 0);
    period.insert(period.end(), file.begin(), file.end());
    EXPECT_EQ(sound::samplesOf(harness::readFile(dir.file("signal.raw"))), period);
    const std::vector<std::int16_t> taken =
        pcm::fromS16le(pcm::readWav(harness::readFile(dir.file("take.wav"))).data);
    ASSERT_GE(taken.size(), 16000u);
    std::vector<std::int16_t> played = period;
    if (c.once)
        played.resize(period.size() + taken.size(), 0);
    else
        played = repeated(period, taken.size());
    played.resize(taken.size());
    EXPECT_TRUE(taken == played) << sound::agreement(played, taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlsaMicrophone, testing::ValuesIn(alsaCases), agent::caseName);

// --- Every way in ----------------------------------------------------------

// Started with its standard input, output and error closed, as a service
// manager or a careless script may start it, the tool serves its command
// as with them open, and still hears SIGTERM.
TEST(WaysIn, ClosedStandardDescriptors) {
    harness::TempDir dir;
    const std::vector<std::int16_t> file = sound::signal(8000);
    sound::writeSamples(dir.file("file.raw"), file);
    harness::Options o;
    o.in.kind = o.out.kind = o.err.kind = harness::Stdio::closed;
    o.args = {"--play",
              dir.file("file.raw"),
              "--noise-floor",
              "off",
              "--",
              hold,
              "--agent",
              agent::real,
              "-d",
              "1",
              "-o",
              dir.file("take.wav")};
    {
        harness::Child child(testmic, o);
        EXPECT_TRUE(agent::exitedWith(child.wait(40s), 0));
    }
    const std::vector<std::int16_t> take =
        pcm::fromS16le(pcm::readWav(harness::readFile(dir.file("take.wav"))).data);
    EXPECT_GE(take.size(), 8000u);
    EXPECT_TRUE(sound::within(repeated(file, take.size()), take)) << "the take is not the loop";

    o.args = {"--", "/bin/sh", "-c",
              "echo $MICAGENT_TESTMIC_SIGNAL > '" + dir.file("said") + "'; exec sleep 60"};
    harness::Child child(testmic, o);
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (harness::readFile(dir.file("said")).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    const std::string said = harness::readFile(dir.file("said"));
    ASSERT_FALSE(said.empty());
    const std::string folder = std::filesystem::path(said.substr(0, said.size() - 1)).parent_path();
    kill(child.pid(), SIGTERM);
    const harness::Outcome outcome = child.wait(20s);
    EXPECT_TRUE(agent::exitedWith(outcome, 128 + SIGTERM));
    EXPECT_LT(outcome.seconds, 35);
    EXPECT_TRUE(allGone(folder, 0, 15s));
}

// A TMPDIR too full for the signal's file ends the tool with 70 and says
// why, leaving nothing behind. The small TMPDIR is a tmpfs in a mount
// namespace of the tool's own, which needs root. It holds the server's
// files and the half megabyte that ThreadSanitizer's runtime maps from
// TMPDIR at each start of a sanitized tool, but not the signal's 640 kB.
TEST(FullTmpdir, IsAFailureThatSaysSo) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "a small tmpfs needs root and unshare";
    harness::TempDir dir;
    sound::writeSamples(dir.file("long.raw"), sound::signal(320000));
    std::filesystem::create_directory(dir.file("tmp"));
    harness::Options o;
    o.args = {"--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount -t tmpfs -o size=560k none \"$0\" && TMPDIR=\"$0\" \"$1\" --play \"$2\" -- "
              "/bin/true; status=$?; ls -A \"$0\"; exit $status",
              dir.file("tmp"),
              testmic,
              dir.file("long.raw")};
    o.err.kind = harness::Stdio::pipe;
    harness::Child child("/usr/bin/unshare", o);
    const harness::Outcome outcome = child.wait(40s);
    if (child.stderrText.find("mount") != std::string::npos &&
        child.stderrText.find("micagent-testmic") == std::string::npos)
        GTEST_SKIP() << "no tmpfs here: " << child.stderrText;
    EXPECT_TRUE(agent::exitedWith(outcome, EX_SOFTWARE)) << child.stderrText;
    EXPECT_NE(child.stderrText.find("No space left on device"), std::string::npos)
        << child.stderrText;
    EXPECT_EQ(child.stdoutText, "") << "left in TMPDIR";
}

// --- What it says without a server ----------------------------------------

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says; // on standard error, or on standard output for 0
};

const Refusal refusals[] = {
    {"Help", {"--help"}, 0, "--play FILE"},
    {"UnknownKind", {"--kind", "jack"}, EX_USAGE, "--kind is pulseaudio, pipewire or alsa"},
    {"SourceOnAlsa",
     {"--kind", "alsa", "--source", "monitor-only"},
     EX_USAGE,
     "with --kind alsa the microphone is the only device"},
    {"PlayAndSilence", {"--play", "x.wav", "--silence"}, EX_USAGE, "do not go together"},
    {"PrintEnvAndCommand", {"--print-env", "--", "true"}, EX_USAGE, "do not go together"},
    {"MissingFile", {"--play", "/nonexistent/x.wav"}, EX_NOINPUT, "No such file"},
    {"NotAudio", {"--play", "/etc/passwd"}, EX_DATAERR, "not audio that libsndfile reads ("},
    {"EndlessRaw", {"--play", "/dev/zero"}, EX_DATAERR, "libsndfile"},
    {"Directory", {"--play", "/tmp"}, EX_NOINPUT, "a directory"},
    {"EmptyPlay", {"--play", ""}, EX_USAGE, "--play needs a file"},
    {"NegativeLead", {"--lead", "-1"}, EX_USAGE, "--lead is a number of seconds"},
    {"LoudFloor", {"--noise-floor", "3"}, EX_USAGE, "--noise-floor is off or a level"},
    {"OnRecordWithoutSource", {"--source", "none", "--on-record"}, EX_USAGE, "nothing to play"},
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, SayWhyWithTheirStatus) {
    harness::Options o;
    o.args = GetParam().args;
    o.err.kind = harness::Stdio::pipe;
    harness::Child child(testmic, o);
    EXPECT_TRUE(agent::exitedWith(child.wait(10s), GetParam().status));
    const std::string& said = GetParam().status == 0 ? child.stdoutText : child.stderrText;
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Options, Refusals, testing::ValuesIn(refusals), agent::caseName);

// A server that is not installed is named with the Debian packages to
// install, in one line. The programs are hidden in a mount namespace of the
// tool's own, which needs root.
struct Absence {
    const char* name;
    const char* hide; // a shell command run in the namespace first
    const char* args;
    std::vector<const char*> names;   // packages the line names
    std::vector<const char*> unnamed; // and those it must not
};

const Absence absences[] = {
    {"Neither",
     "mount -t tmpfs none /usr/bin",
     "",
     {"pulseaudio pulseaudio-utils", "wireplumber"},
     {}},
    {"Wireplumber",
     "mount --bind /dev/null /usr/bin/wireplumber",
     "--kind pipewire",
     {"install wireplumber"},
     {"pipewire-pulse", "pulseaudio-utils"}},
};

class Missing : public testing::TestWithParam<Absence> {};

TEST_P(Missing, NamesThePackagesInOneLine) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "hiding programs needs root and unshare";
    harness::Options o;
    o.args = {"--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              std::string(GetParam().hide) + " && exec " + shellQuoted(testmic) + " " +
                  GetParam().args};
    o.err.kind = harness::Stdio::pipe;
    harness::Child child("/usr/bin/unshare", o);
    const harness::Outcome outcome = child.wait(10s);
    if (outcome.exited && outcome.status != EX_UNAVAILABLE &&
        child.stderrText.find("micagent-testmic") == std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << child.stderrText;
    EXPECT_TRUE(agent::exitedWith(outcome, EX_UNAVAILABLE)) << child.stderrText;
    EXPECT_EQ(harness::lines(child.stderrText).size(), 1u) << child.stderrText;
    for (const char* name : GetParam().names)
        EXPECT_NE(child.stderrText.find(name), std::string::npos) << child.stderrText;
    for (const char* name : GetParam().unnamed)
        EXPECT_EQ(child.stderrText.find(name), std::string::npos) << child.stderrText;
}

INSTANTIATE_TEST_SUITE_P(Servers, Missing, testing::ValuesIn(absences), agent::caseName);

} // namespace
