// The example parents in examples/, run as the README shows them, recording
// into a file named on the command line: the packed agent first, then, so
// that the test can watch and replace it, the agent found on PATH (the C++
// example's only one; the others' third argument).
#include "agent.h"
#include "judged.h"
#include "release.h"
#include "side_by_side.h"
#include "sound_server.h"

#include "protocol.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using agent::operator<<;

struct Example {
    const char* name;
    std::string program;
    std::vector<std::string> args; // before the seconds and the file
    bool named;                    // takes the agent to run as a third argument
};

const Example examples[] = {
    {"Cpp", EXAMPLE_CPP, {}, false},
    {"Python", PYTHON_VENV "/bin/python", {EXAMPLES_DIR "/record.py"}, true},
    {"Node",
     "/usr/bin/env",
     {NODE_PATH_ASSIGNMENT, "/usr/bin/node", EXAMPLES_DIR "/record.js"},
     true},
};

void PrintTo(const Example& example, std::ostream* os) {
    *os << example.name;
}

harness::Options recording(const Example& example, const std::string& seconds,
                           const std::string& file) {
    harness::Options options;
    options.args = example.args;
    options.args.push_back(seconds);
    options.args.push_back(file);
    if (example.named)
        options.args.push_back("micagent");
    options.in.kind = harness::Stdio::null;
    return options;
}

// As the README shows them, the Node and Python examples run the agent
// packed with the package: no micagent on PATH.
TEST(ExamplesPacked, RecordWithThePackedAgent) {
    for (const Example& example : examples) {
        if (!example.named)
            continue;
        SCOPED_TRACE(example.name);
        sound::PrivateServer server;
        const auto playing = server.playSignal(30);
        harness::Options options = recording(example, "1", server.dir().file("take.raw"));
        options.args.pop_back();
        options.env = server.clientEnv();
        options.env["PATH"] = "/usr/bin:/bin";
        harness::Child parent(example.program, options);
        EXPECT_TRUE(agent::exitedWith(parent.wait(20s), 0)) << parent.stderrText;
        EXPECT_NE(parent.stderrText.find(protocol::talkWords[0]), std::string::npos)
            << parent.stderrText;
        EXPECT_GT(harness::readFile(server.dir().file("take.raw")).size(), 32000u * 9 / 10);
    }
}

class Examples : public testing::TestWithParam<Example> {};

// The whole take is the played signal, and it starts where a parec started
// with the agent starts: the burst passes both hold checks at once.
TEST_P(Examples, RecordFromTheStart) {
    const Example& example = GetParam();
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);

    sidebyside::WatchedAgent agent(agent::real);
    harness::Options options = recording(example, "3", server.dir().file("take.raw"));
    options.env = server.clientEnv();
    options.env["PATH"] = agent.searchPath();
    harness::Child parent(example.program, options);
    ASSERT_TRUE(agent.started(10s)) << "the example did not start the agent";
    auto parec = sidebyside::startParec(server);
    const std::string first = sidebyside::firstOfParec(*parec);
    const harness::Outcome outcome = parent.wait(20s);
    EXPECT_TRUE(agent::exitedWith(outcome, 0));
    EXPECT_NE(parent.stderrText.find("the capture ran and ended"), std::string::npos)
        << parent.stderrText;

    const std::string audio = harness::readFile(server.dir().file("take.raw"));
    EXPECT_GT(audio.size(), 32000u * 29 / 10);
    EXPECT_LT(audio.size(), 32000u * 32 / 10);
    ASSERT_TRUE(isPlayedBy(server, audio));
    const auto later = sidebyside::startAfter(audio, first);
    ASSERT_TRUE(later.has_value()) << "the take is not what parec recorded";
    EXPECT_LE(*later, sidebyside::startTolerance)
        << "the take starts " << *later << " samples after parec";
    EXPECT_GE(*later, sidebyside::earliestStart)
        << "the take starts " << *later << " samples after parec";
}

INSTANTIATE_TEST_SUITE_P(Parents, Examples, testing::ValuesIn(examples), agent::caseName);

class ExampleEnd : public testing::TestWithParam<Example> {};

// The parent holds for a short tail after its time, so that the take holds
// everything said until the moment of release and lasts as long as asked.
TEST_P(ExampleEnd, CoversTheMomentOfRelease) {
    const Example& example = GetParam();
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);
    release::ParecBeside parec(server);

    sidebyside::WatchedAgent agent(agent::real);
    harness::Options options = recording(example, "2", server.dir().file("take.raw"));
    options.env = server.clientEnv();
    options.env["PATH"] = agent.searchPath();
    harness::Child parent(example.program, options);
    ASSERT_TRUE(agent.started(10s)) << "the example did not start the agent";
    parec.markAt(std::chrono::steady_clock::now() + 2s);
    EXPECT_TRUE(agent::exitedWith(parent.wait(20s), 0)) << parent.stderrText;

    const std::string audio = harness::readFile(server.dir().file("take.raw"));
    // As long as asked, less a start that a sanitized or busy agent makes
    // late; where it ends is judged against parec below.
    EXPECT_GE(audio.size(), 2u * 32000 - 2 * sidebyside::startTolerance) << "shorter than asked";
    const sound::Judgement judged = server.judge(audio);
    EXPECT_TRUE(judged) << judged.reason;
    const auto later = parec.takeEndAfterMark(audio);
    ASSERT_TRUE(later.has_value()) << "the take is not what parec recorded";
    EXPECT_GE(*later, 0) << "the take ends " << -*later << " samples before the release";
    EXPECT_LE(*later, release::generousBound) << "the take ends " << *later << " samples late";
}

INSTANTIATE_TEST_SUITE_P(Parents, ExampleEnd, testing::ValuesIn(examples), agent::caseName);

// How an agent ends, and what the example must say and exit with.
struct Ending {
    const char* name;
    const char* agent; // a shell script standing in for the agent; empty: none
    bool real;         // the real agent, with no sound server
    int status;
    const char* said;
};

const Ending endings[] = {
    // It reads the burst and closes its input while the example holds, so
    // that the example's next hold byte finds no reader; then it ends.
    {"ReaderGone", "head -c 64 >/dev/null; exec 0<&-; sleep 1", false, 0, protocol::talkWords[0]},
    {"Refused", "exit 1", false, 1, protocol::talkWords[1]},
    {"NoServer", "", true, 2, protocol::talkWords[2]},
    {"CannotStart", "exit 3", false, 3, protocol::talkWords[3]},
    {"Unknown", "exit 9", false, 9, "unknown status 9"},
    {"Killed", "kill -KILL $$", false, 128 + 9, "killed by"},
    {"Missing", "", false, 127, "could not be started"},
};

void PrintTo(const Ending& ending, std::ostream* os) {
    *os << ending.name;
}

class Endings : public testing::TestWithParam<std::tuple<Example, Ending>> {};

TEST_P(Endings, AreSaidAndPassedOn) {
    const auto& [example, ending] = GetParam();
    harness::TempDir dir;
    harness::Options options = recording(example, "3", dir.file("take.raw"));
    const std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0700);
    options.env["PATH"] = bin + ":/usr/bin:/bin";
    if (ending.real) {
        std::filesystem::copy_file(agent::real, bin + "/micagent");
        // The agent's ALSA child goes with it, as the packages lay it out.
        if (const std::string alsa = agent::real + "-alsa"; std::filesystem::exists(alsa))
            std::filesystem::copy_file(alsa, bin + "/micagent-alsa");
        options.env["PULSE_SERVER"] = "unix:" + dir.file("nobody");
        options.env["HOME"] = dir.path();
        options.env["XDG_RUNTIME_DIR"] = dir.path();
    } else if (*ending.agent != '\0') {
        harness::writeFile(bin + "/micagent", std::string("#!/bin/sh\n") + ending.agent + "\n");
        chmod((bin + "/micagent").c_str(), 0700);
    }
    harness::Child parent(example.program, options);
    const harness::Outcome outcome = parent.wait(20s);
    EXPECT_TRUE(agent::exitedWith(outcome, ending.status));
    EXPECT_NE(parent.stderrText.find(ending.said), std::string::npos) << parent.stderrText;
    // An agent that ends early ends the take: nobody waits out the 3 s.
    EXPECT_LT(outcome.seconds, 2.5);
}

INSTANTIATE_TEST_SUITE_P(Parents, Endings,
                         testing::Combine(testing::ValuesIn(examples), testing::ValuesIn(endings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

// A folder bin in dir holding a stand-in micagent, the shell script given;
// returns the PATH that finds it first.
std::string standInOnPath(const harness::TempDir& dir, const std::string& script) {
    const std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0700);
    harness::writeFile(bin + "/micagent", "#!/bin/sh\n" + script + "\n");
    chmod((bin + "/micagent").c_str(), 0700);
    return bin + ":/usr/bin:/bin";
}

// Inherited as ignored, SIGCHLD would have the kernel reap the agent before
// the example asks, and a refusal would pass for a take that ran.
TEST(ExampleCpp, KnowsTheStatusWithSigchldIgnored) {
    harness::TempDir dir;
    harness::Options options;
    options.args = {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", EXAMPLE_CPP, "1",
                    dir.file("take.raw")};
    options.in.kind = harness::Stdio::null;
    options.env["PATH"] = standInOnPath(dir, "exit 2");
    harness::Child parent("/bin/sh", options);
    EXPECT_TRUE(agent::exitedWith(parent.wait(20s), 2)) << parent.stderrText;
    EXPECT_NE(parent.stderrText.find(protocol::talkWords[2]), std::string::npos)
        << parent.stderrText;
}

// The C++ example as an application copies it: an agent that does not end
// after the release is killed after its grace, whether it keeps its output
// open or not, and the example says so.
TEST(ExampleCpp, EndsAnAgentThatDoesNotEnd) {
    for (const char* wedged : {"exec sleep 60", "exec sleep 60 >&-"}) {
        SCOPED_TRACE(wedged);
        harness::TempDir dir;
        harness::Options options = recording(examples[0], "1", dir.file("take.raw"));
        options.env["PATH"] = standInOnPath(dir, std::string("head -c 64 >/dev/null\n") + wedged);
        harness::Child parent(examples[0].program, options);
        const harness::Outcome outcome = parent.wait(20s);
        EXPECT_TRUE(agent::exitedWith(outcome, 128 + SIGKILL)) << parent.stderrText;
        EXPECT_NE(parent.stderrText.find("killed by signal 9"), std::string::npos)
            << parent.stderrText;
        // The second, the tail and the grace of 2 s.
        EXPECT_LT(outcome.seconds, 6.0);
    }
}

// A step of the spawn that fails (memory short) is a spawn that failed: no
// agent is started without its pipes or its signals.
TEST(ExampleCpp, SpawnStepThatFailsStartsNoAgent) {
    for (const char* step : {"adddup2", "setflags", "setsigdefault"}) {
        SCOPED_TRACE(step);
        harness::TempDir dir;
        harness::Options options = recording(examples[0], "1", dir.file("take.raw"));
        options.env["PATH"] = standInOnPath(dir, "touch " + dir.file("started") + "\nexit 0");
        options.env["LD_PRELOAD"] = SPAWN_FAULTS;
        options.env["MICAGENT_FAIL_SPAWN"] = step;
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        harness::Child parent(examples[0].program, options);
        EXPECT_TRUE(agent::exitedWith(parent.wait(20s), 127)) << parent.stderrText;
        EXPECT_NE(parent.stderrText.find("could not be started"), std::string::npos)
            << parent.stderrText;
        EXPECT_FALSE(std::filesystem::exists(dir.file("started")));
    }
}

// The agent starts with the default SIGPIPE and SIGCHLD whatever the
// application does with them: it ignores SIGPIPE, and here SIGCHLD too.
TEST(ExampleCpp, AgentGetsTheDefaultSignals) {
    harness::TempDir dir;
    const std::string path =
        standInOnPath(dir, "grep SigIgn /proc/$$/status > " + dir.file("ignored") + "\nexit 2");
    harness::Options options;
    options.args = {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", EXAMPLE_CPP, "1",
                    dir.file("take.raw")};
    options.in.kind = harness::Stdio::null;
    options.env["PATH"] = path;
    harness::Child parent("/bin/sh", options);
    EXPECT_TRUE(agent::exitedWith(parent.wait(20s), 2)) << parent.stderrText;
    const std::string line = harness::readFile(dir.file("ignored"));
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored: " << line;
    EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << "SIGCHLD ignored: " << line;
}

} // namespace
