// The reference parent, against the test build of the agent and against
// the real one on a private sound server.
#include "agent.h"
#include "judged.h"
#include "pcm.h"
#include "release.h"
#include "side_by_side.h"
#include "sound_server.h"

#include "protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

using agent::operator<<;

const std::string hold = HOLD_TOOL;

// Checks a 16 kHz mono 16-bit WAV file whose sizes agree with its length,
// and returns its samples.
std::string expectWav(const std::string& file) {
    const pcm::Wav wav = pcm::readWav(file);
    EXPECT_EQ(wav.error, "");
    if (!wav.error.empty())
        return "";
    EXPECT_EQ(wav.format, pcm::microphone);
    EXPECT_FALSE(wav.format.extensible);
    EXPECT_EQ(pcm::getLE(file, 4, 4), file.size() - 8);
    // The data chunk follows the format chunk at once and runs to the end.
    EXPECT_EQ(static_cast<std::size_t>(wav.data.data() - file.data()), 44u);
    EXPECT_EQ(pcm::getLE(file, 40, 4), file.size() - 44);
    return std::string(wav.data);
}

// The tool must pass the agent's stream on untouched.
void expectPattern(const std::string& data) {
    EXPECT_TRUE(agent::isPattern(data));
}

// What a folder held before a take that fails, which must leave it so.
const std::string previousTake = "a take from before";

void expectLeftAsItWas(const harness::TempDir& dir) {
    EXPECT_EQ(harness::readFile(dir.file("take.wav")), previousTake);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".take.wav", 0), std::string::npos)
            << "left behind: " << entry.path();
}

harness::Options testbedHold(std::vector<std::string> args, const std::string& script) {
    harness::Options o;
    o.args = {"--agent", agent::testbed};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["MICAGENT_TESTBED"] = script;
    return o;
}

TEST(Hold, RecordsAWavFileOfTheHold) {
    harness::TempDir dir;
    harness::Run run =
        harness::run(hold, testbedHold({"-d", "1.5", "-o", dir.file("take.wav")}, ""));
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 0) << run.err;
    const std::string data = expectWav(harness::readFile(dir.file("take.wav")));
    // 1.5 s of hold, less the start, plus up to one hold interval.
    EXPECT_GT(data.size(), 32000u);
    EXPECT_LT(data.size(), 60000u);
    expectPattern(data);
    EXPECT_NE(run.err.find("Recorded"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("dBFS"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the capture ran and ended"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("clips"), std::string::npos) << run.err;
}

// The test agent's pattern counts up through every sample value, and a take
// longer than 2.05 s reaches both ends of the range.
TEST(Hold, FullScaleIsWarned) {
    harness::TempDir dir;
    harness::Run run =
        harness::run(hold, testbedHold({"-d", "2.5", "-o", dir.file("take.wav")}, ""));
    EXPECT_TRUE(agent::exitedWith(run.outcome, 0)) << run.err;
    EXPECT_GT(expectWav(harness::readFile(dir.file("take.wav"))).size(), 32768u * 2);
    EXPECT_NE(run.err.find("the take clips"), std::string::npos) << run.err;
}

TEST(Hold, RawToStandardOutput) {
    harness::Run run = harness::run(hold, testbedHold({"-d", "1", "-o", "-"}, ""));
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_GT(run.out.size(), 0u);
    EXPECT_EQ(run.out.size() % 640, 0u);
    expectPattern(run.out);
}

// Ctrl-C or SIGTERM ends the hold early; the file is still a whole WAV file.
TEST(Hold, InterruptKeepsTheFileWhole) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        harness::TempDir dir;
        harness::Options o = testbedHold({"-d", "30", "-o", dir.file("take.wav")}, "");
        harness::Child child(hold, o);
        child.pump(1000ms);
        kill(child.pid(), signal);
        harness::Outcome outcome = child.wait(5s);
        ASSERT_TRUE(outcome.exited) << harness::describe(outcome);
        EXPECT_EQ(outcome.status, 0) << child.stderrText;
        const std::string data = expectWav(harness::readFile(dir.file("take.wav")));
        EXPECT_GT(data.size(), 10000u);
        expectPattern(data);
        EXPECT_NE(child.stderrText.find("Interrupted after"), std::string::npos)
            << child.stderrText;
    }
}

TEST(Hold, MeterOnATerminal) {
    harness::TempDir dir;
    harness::Options o = testbedHold({"-d", "1", "-o", dir.file("take.wav")}, "");
    o.err.kind = harness::Stdio::terminal;
    harness::Child child(hold, o);
    std::string screen;
    const auto end = std::chrono::steady_clock::now() + 5s;
    char bytes[4096];
    fcntl(child.errTerminal.master.get(), F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end && screen.find("status") == std::string::npos) {
        ssize_t n = read(child.errTerminal.master.get(), bytes, sizeof bytes);
        if (n > 0)
            screen.append(bytes, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(agent::exitedWith(child.wait(5s), 0));
    EXPECT_GT(std::count(screen.begin(), screen.end(), '\r'), 5) << "no redrawn meter";
    EXPECT_NE(screen.find('#'), std::string::npos) << screen;
    EXPECT_NE(screen.find("Loudness"), std::string::npos) << screen;
}

struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    const char* script;
    int status;
    const char* said;
};

class AgentStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(AgentStatus, IsSaidAndPassedOn) {
    const StatusCase& c = GetParam();
    harness::TempDir dir;
    harness::writeFile(dir.file("take.wav"), previousTake);
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--allow") == args.end()) {
        args.push_back("-o");
        args.push_back(dir.file("take.wav"));
    }
    harness::Run run = harness::run(hold, testbedHold(args, c.script));
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, c.status);
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    // Only a take with audio replaces the one before it.
    expectLeftAsItWas(dir);
    // A refusal says what usually causes it.
    if (c.status == 2) {
        EXPECT_NE(run.err.find("PULSE_SERVER"), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, AgentStatus,
    testing::Values(StatusCase{"Allowed", {"--allow"}, "status=3", 0, "may record"},
                    StatusCase{"NotAllowed", {"--allow"}, "status=2", 2, "may not record"},
                    StatusCase{"TalkNotAuthorized",
                               {"-d", "1"},
                               "status=2",
                               2,
                               "no permission to record, or the hold was not seen at the start"},
                    StatusCase{"TalkCannotStart",
                               {"-d", "1"},
                               "fail=start",
                               3,
                               "the capture could not be set up or started"}),
    agent::caseName);

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* said;
};

class BadInput : public testing::TestWithParam<BadCase> {};

// "{dir}" in an argument stands for the test's own temporary folder.
TEST_P(BadInput, IsRejectedWithAMessage) {
    const BadCase& c = GetParam();
    harness::TempDir dir;
    harness::Options o;
    for (std::string arg : c.args) {
        if (const auto at = arg.find("{dir}"); at != std::string::npos)
            arg.replace(at, 5, dir.path());
        o.args.push_back(arg);
    }
    harness::Run run = harness::run(hold, o);
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, c.status);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(
        BadCase{"UnknownOption", {"--bogus"}, EX_USAGE, "unrecognized option"},
        BadCase{"NotANumber", {"-d", "soon"}, EX_USAGE, "-d wants"},
        BadCase{"Zero", {"-d", "0"}, EX_USAGE, "-d wants"},
        BadCase{"Negative", {"-d", "-3"}, EX_USAGE, "-d wants"},
        BadCase{"LongerThanACapture", {"-d", "47.5"}, EX_USAGE, "at most 47"},
        BadCase{"MissingValue", {"-o"}, EX_USAGE, "requires an argument"},
        BadCase{"StrayArgument", {"-d", "1", "later"}, EX_USAGE, "unexpected"},
        BadCase{"UnwritableFile",
                {"--agent", AGENT_TESTBED, "-o", "{dir}"},
                EX_CANTCREAT,
                "cannot write"},
        BadCase{"MissingFolder",
                {"--agent", AGENT_TESTBED, "-o", "{dir}/missing/take.wav"},
                EX_CANTCREAT,
                "cannot write"},
        BadCase{"MissingAgent", {"--agent", "{dir}/micagent"}, EX_UNAVAILABLE, "cannot find"},
        BadCase{
            "AgentNotExecutable", {"--agent", "/etc/passwd"}, EX_UNAVAILABLE, "not executable"}),
    agent::caseName);

// Reads a pipe to its end, or for at most 20 s.
std::string drain(const harness::Fd& from) {
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    char bytes[65536];
    while (std::chrono::steady_clock::now() < limit) {
        pollfd ready{from.get(), POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        ssize_t n = read(from.get(), bytes, sizeof bytes);
        if (n == 0)
            break;
        if (n > 0)
            text.append(bytes, static_cast<std::size_t>(n));
    }
    return text;
}

// An output that takes nothing for 3 s stops neither the hold nor the
// reading of the agent: the take lasts as asked, and all of it arrives.
TEST(Hold, OutputThatWaitsDoesNotStallTheHold) {
    harness::Pipe output = harness::makePipe();
    harness::Options o = testbedHold({"-d", "5", "-o", "-"}, "");
    o.out = harness::Stdio::of(output.write.get());
    harness::Child child(hold, o);
    output.write.reset();
    child.pump(3000ms);
    const std::string audio = drain(output.read);
    EXPECT_TRUE(agent::exitedWith(child.wait(10s), 0));
    EXPECT_GT(audio.size(), 32000u * 48 / 10) << child.stderrText;
    expectPattern(audio);
    EXPECT_EQ(child.stderrText.find("cut short"), std::string::npos) << child.stderrText;
}

struct CutCase {
    const char* name;
    const char* script;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class CutShort : public testing::TestWithParam<CutCase> {};

// "-o -" writes binary audio, which a terminal must not get.
TEST(Hold, RawRefusesATerminal) {
    harness::Options o = testbedHold({"-d", "1", "-o", "-"}, "");
    o.out.kind = harness::Stdio::terminal;
    harness::Child child(hold, o);
    EXPECT_TRUE(agent::exitedWith(child.wait(5s), EX_USAGE));
    EXPECT_NE(child.stderrText.find("standard output is a terminal"), std::string::npos)
        << child.stderrText;
}

// When the reader of standard output goes away, the hold ends at once and
// one line says so.
TEST(Hold, ReaderGoneEndsTheHold) {
    harness::Pipe output = harness::makePipe();
    harness::Options o = testbedHold({"-d", "20", "-o", "-"}, "");
    o.out = harness::Stdio::of(output.write.get());
    harness::Child child(hold, o);
    output.write.reset();
    pollfd audio{output.read.get(), POLLIN, 0};
    ASSERT_EQ(poll(&audio, 1, 5000), 1) << "no audio came";
    output.read.reset();
    const auto gone = std::chrono::steady_clock::now();
    const harness::Outcome outcome = child.wait(25s);
    EXPECT_TRUE(agent::exitedWith(outcome, EX_IOERR));
    EXPECT_LT(outcome.reaped - gone, 2s) << "the hold went on";
    EXPECT_EQ(harness::lines(child.stderrText).size(), 1u) << child.stderrText;
    EXPECT_NE(child.stderrText.find("went away"), std::string::npos) << child.stderrText;
}

// A take that the agent ends before the time asked for is said to be cut
// short, and is not reported as a success.
TEST_P(CutShort, IsSaid) {
    harness::TempDir dir;
    harness::Run run =
        harness::run(hold, testbedHold({"-d", "8", "-o", dir.file("take.wav")}, GetParam().script));
    EXPECT_TRUE(agent::exitedWith(run.outcome, EX_TEMPFAIL));
    EXPECT_LT(run.outcome.seconds, 6.0);
    EXPECT_NE(run.err.find("the take was cut short"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the capture ran and ended"), std::string::npos) << run.err;
    expectPattern(expectWav(harness::readFile(dir.file("take.wav"))));
}

INSTANTIATE_TEST_SUITE_P(Causes, CutShort,
                         testing::Values(CutCase{"HandBackRefused", "fail=handback:25"},
                                         // 47 s of the agent's clock in 2.35 s.
                                         CutCase{"RunLimit", "scale=20"}),
                         agent::caseName);

// Writes an executable file.
std::string script(const harness::TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    harness::writeFile(path, text);
    chmod(path.c_str(), 0700);
    return path;
}

// The identity of what a descriptor refers to, as /proc shows it.
std::string target(int fd) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

// The agent gets its two pipes and standard error, and nothing that this
// program writes the take to: a copy of standard output left open in the
// agent would keep a reader of this program's output waiting for the
// agent. The stand-in agent lists what it has open.
TEST(Hold, OutputIsNotInherited) {
    harness::TempDir dir;
    const std::string agentPath =
        script(dir, "agent",
               "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"open $(readlink \"$f\")\"; done >&2\n"
               "cat >/dev/null\n");
    for (const std::string& output : {std::string("-"), dir.file("take.wav")}) {
        SCOPED_TRACE(output);
        harness::Pipe out = harness::makePipe();
        harness::Options o;
        o.args = {"--agent", agentPath, "-d", "0.5", "-o", output};
        o.out = harness::Stdio::of(out.write.get());
        harness::Child child(hold, o);
        const std::string pipe = target(out.write.get());
        out.write.reset();
        drain(out.read);
        EXPECT_TRUE(agent::exitedWith(child.wait(10s), 0));
        EXPECT_NE(child.stderrText.find("open pipe:"), std::string::npos) << child.stderrText;
        EXPECT_EQ(child.stderrText.find("open " + pipe), std::string::npos) << child.stderrText;
        EXPECT_EQ(child.stderrText.find("open " + dir.file("take.wav")), std::string::npos)
            << child.stderrText;
        // Nor the temporary file that becomes it.
        EXPECT_EQ(child.stderrText.find("open " + dir.file(".take.wav")), std::string::npos)
            << child.stderrText;
    }
}

// Ctrl-C and SIGTERM end the tool at every stage after the hold, too: while
// an agent that was let go keeps its output open, while one that closed it
// lives on, and while nobody reads the tool's own output. The agent's group
// is killed and the tool says so by its status.
struct LateCase {
    const char* name;
    const char* agent; // a script, or empty for the test build of the agent
    const char* seconds;
    bool rawUnread; // -o - to a pipe that nobody reads, else a WAV file
    int status;
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateInterrupt : public testing::TestWithParam<std::tuple<LateCase, int>> {};

TEST_P(LateInterrupt, EndsTheTool) {
    const auto& [c, signal] = GetParam();
    harness::TempDir dir;
    harness::Options o =
        testbedHold({"-d", c.seconds, "-o", c.rawUnread ? "-" : dir.file("take.wav")}, "");
    std::string pidFile = dir.file("pids");
    if (*c.agent != '\0')
        o.args[1] = script(dir, "agent",
                           std::string("#!/bin/sh\nsleep 60 >&- & echo $! > ") + pidFile +
                               "\nhead -c 64 >/dev/null\n" + c.agent + "\n");
    harness::Pipe unread = harness::makePipe();
    if (c.rawUnread)
        o.out = harness::Stdio::of(unread.write.get());
    harness::Child child(hold, o);
    unread.write.reset();
    child.pump(c.rawUnread ? 4500ms : 1500ms);
    kill(child.pid(), signal);
    const auto sent = std::chrono::steady_clock::now();
    const harness::Outcome outcome = child.wait(10s);
    ASSERT_FALSE(outcome.timedOut) << "only SIGKILL ends it\n" << child.stderrText;
    EXPECT_TRUE(agent::exitedWith(outcome, c.status)) << child.stderrText;
    EXPECT_LT(outcome.reaped - sent, 3s);
    if (*c.agent != '\0') {
        // What the agent started went with its group.
        const pid_t left = std::stoi(harness::readFile(pidFile));
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(kill(left, 0) != 0 ||
                    harness::readFile("/proc/" + std::to_string(left) + "/stat").find(") Z ") !=
                        std::string::npos)
            << left << " lives on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, LateInterrupt,
    testing::Combine(
        testing::Values(
            // Let go after 0.5 s, it keeps its output open and never ends.
            LateCase{"AgentKeepsItsOutputOpen", "exec sleep 60", "0.5", false, EX_SOFTWARE},
            // Its output ends at once, but it does not.
            LateCase{"AgentOutlivesItsOutput", "exec sleep 60 >&-", "30", false, EX_SOFTWARE},
            // 64 kB of pipe hold 2 s of the 3 s take.
            LateCase{"OutputNotRead", "", "3", true, EX_IOERR}),
        testing::Values(SIGINT, SIGTERM)),
    [](const testing::TestParamInfo<std::tuple<LateCase, int>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == SIGINT ? "Sigint" : "Sigterm");
    });

// The tool with the agent given, asking (--allow) or taking a second into
// the folder's take.wav (-d).
harness::Options inMode(const std::string& mode, const std::string& agentPath,
                        const harness::TempDir& dir) {
    harness::Options o;
    o.args = {"--agent", agentPath, mode};
    if (mode == "-d")
        o.args.insert(o.args.end(), {"1", "-o", dir.file("take.wav")});
    return o;
}

// A step of the spawn that fails (memory short) is a spawn that failed: no
// agent is started without its pipes, its group or its signals.
TEST(Hold, SpawnStepThatFailsStartsNoAgent) {
    for (const char* step : {"adddup2", "setflags", "setsigmask", "setsigdefault"}) {
        SCOPED_TRACE(step);
        harness::TempDir dir;
        const std::string agentPath =
            script(dir, "agent", "#!/bin/sh\ntouch " + dir.file("started") + "\nexit 0\n");
        for (const char* mode : {"--allow", "-d"}) {
            SCOPED_TRACE(mode);
            harness::Options o = inMode(mode, agentPath, dir);
            o.env["LD_PRELOAD"] = SPAWN_FAULTS;
            o.env["MICAGENT_FAIL_SPAWN"] = step;
            o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
            harness::Run run = harness::run(hold, o);
            EXPECT_TRUE(agent::exitedWith(run.outcome, EX_UNAVAILABLE)) << run.err;
            EXPECT_NE(run.err.find("cannot start"), std::string::npos) << run.err;
            EXPECT_FALSE(std::filesystem::exists(dir.file("started")));
        }
    }
}

// A spawn that fails says its own error, not whatever errno held before.
TEST(Hold, SpawnFailureSaysWhy) {
    harness::TempDir dir;
    const std::string agentPath = script(dir, "agent", "not a program\n");
    harness::writeFile(dir.file("take.wav"), previousTake);
    for (const char* mode : {"--allow", "-d"}) {
        SCOPED_TRACE(mode);
        harness::Run run = harness::run(hold, inMode(mode, agentPath, dir));
        EXPECT_TRUE(agent::exitedWith(run.outcome, EX_UNAVAILABLE));
        EXPECT_NE(run.err.find(std::strerror(ENOEXEC)), std::string::npos) << run.err;
        expectLeftAsItWas(dir);
    }
}

// The whole chain on a real server: what was played is in the file.
TEST(HoldReal, WavHoldsThePlayedSignal) {
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);
    harness::Options o;
    o.args = {"--agent", agent::real, "-d", "2", "-o", server.dir().file("take.wav")};
    o.env = server.clientEnv();
    harness::Run run = harness::run(hold, o);
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 0) << run.err;
    const std::string data = expectWav(harness::readFile(server.dir().file("take.wav")));
    EXPECT_GT(data.size(), 32000u);
    EXPECT_TRUE(isPlayedBy(server, data));
}

// The hold goes on for a short tail after its time, so that the take holds
// everything said until the moment of release, and lasts as long as asked.
TEST(HoldReal, TakeCoversTheMomentOfRelease) {
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);
    release::ParecBeside parec(server);
    sidebyside::WatchedAgent agent(agent::real);
    harness::Options o;
    o.args = {"--agent", agent.path(), "-d", "2", "-o", server.dir().file("take.wav")};
    o.env = server.clientEnv();
    harness::Child child(hold, o);
    ASSERT_TRUE(agent.started(10s));
    parec.markAt(std::chrono::steady_clock::now() + 2s);
    EXPECT_TRUE(agent::exitedWith(child.wait(20s), 0)) << child.stderrText;
    const std::string data = expectWav(harness::readFile(server.dir().file("take.wav")));
    // As long as asked, less a start that a sanitized or busy agent makes
    // late; where it ends is judged against parec below.
    EXPECT_GE(data.size(), 2u * 32000 - 2 * sidebyside::startTolerance) << "shorter than asked";
    const sound::Judgement judged = server.judge(data);
    EXPECT_TRUE(judged) << judged.reason;
    const auto later = parec.takeEndAfterMark(data);
    ASSERT_TRUE(later.has_value()) << "the take is not what parec recorded";
    EXPECT_GE(*later, 0) << "the take ends " << -*later << " samples before the release";
    EXPECT_LE(*later, release::generousBound) << "the take ends " << *later << " samples late";
}

// The burst passes both of the agent's hold checks at once: the take starts
// where a parec started with the agent starts, and lasts as asked.
TEST(HoldReal, StartsWithParec) {
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);
    sidebyside::WatchedAgent agent(agent::real);
    harness::Options o;
    o.args = {"--agent", agent.path(), "-d", "3", "-o", server.dir().file("take.wav")};
    o.env = server.clientEnv();
    harness::Child child(hold, o);
    ASSERT_TRUE(agent.started(10s));
    auto parec = sidebyside::startParec(server);
    const std::string first = sidebyside::firstOfParec(*parec);
    EXPECT_TRUE(agent::exitedWith(child.wait(20s), 0));
    const std::string data = expectWav(harness::readFile(server.dir().file("take.wav")));
    // As long as asked, less a start that a sanitized or busy agent makes
    // late; where it starts is judged against parec below.
    EXPECT_GE(data.size(), 3u * 32000 - 2 * sidebyside::startTolerance) << "shorter than asked";
    const sound::Judgement judged = server.judge(data);
    EXPECT_TRUE(judged) << judged.reason;
    const auto later = sidebyside::startAfter(data, first);
    ASSERT_TRUE(later.has_value()) << "the take is not what parec recorded";
    EXPECT_LE(*later, sidebyside::startTolerance)
        << "the take starts " << *later << " samples after parec";
    EXPECT_GE(*later, sidebyside::earliestStart)
        << "the take starts " << *later << " samples after parec";
}

} // namespace

namespace {

// Inherited as ignored, SIGCHLD would have the kernel reap the agent before
// micagent-hold asks, and a refusal would pass for a take cut short.
TEST(HoldSigchld, IgnoredStillGivesTheAgentsStatus) {
    harness::TempDir dir;
    harness::Options options = testbedHold({"-d", "1", "-o", dir.file("take.wav")}, "status=2");
    std::vector<std::string> args = {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", hold};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    harness::Run run = harness::run("/bin/sh", options);
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 2) << run.err;
    EXPECT_NE(run.err.find(protocol::talkWords[2]), std::string::npos) << run.err;
}

// Each status in the words of the protocol's table that the packages share.
TEST(HoldWords, AreThoseOfTheTable) {
    struct Case {
        std::vector<std::string> args;
        const char* script;
        int status;
        const char* said;
    };
    for (const Case& c : {Case{{"--allow"}, "status=3", 0, protocol::allowWords[0]},
                          Case{{"--allow"}, "status=2", 2, protocol::allowWords[2]},
                          Case{{"-d", "1", "-o", "-"}, "", 0, protocol::talkWords[0]},
                          Case{{"-d", "1", "-o", "-"}, "status=2", 2, protocol::talkWords[2]},
                          Case{{"-d", "1", "-o", "-"}, "fail=start", 3, protocol::talkWords[3]}}) {
        SCOPED_TRACE(c.said);
        harness::Run run = harness::run(hold, testbedHold(c.args, c.script));
        EXPECT_EQ(run.outcome.status, c.status);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

// The hold begins with one burst of the table's size, which the agent's
// first read finds whole, and a take as long as the agent's limit is asked
// for (the agent here ends at once).
TEST(Hold, BurstAndLimitAreThoseOfTheTable) {
    harness::TempDir dir;
    const std::string agent =
        script(dir, "agent",
               "#!/bin/sh\nexec dd bs=4096 count=1 of=\"" + dir.file("first") + "\" 2>/dev/null\n");
    harness::Options o;
    o.args = {"--agent",           agent, "-d", std::to_string(protocol::limitSeconds), "-o",
              dir.file("take.wav")};
    harness::Run run = harness::run(hold, o);
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_NE(run.outcome.status, EX_USAGE) << run.err;
    EXPECT_EQ(harness::readFile(dir.file("first")), std::string(protocol::burst, 'P'));
}

} // namespace
