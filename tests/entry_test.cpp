// How the agent takes its command line and its standard descriptors.
#include "agent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using harness::Stdio;

namespace {

struct Invocation {
    const char* name;
    std::vector<std::string> args;
    Stdio::Kind in = Stdio::pipe;
    Stdio::Kind out = Stdio::pipe;
    Stdio::Kind err = Stdio::pipe;
    int status;
};

std::ostream& operator<<(std::ostream& os, const Invocation& i) {
    return os << i.name;
}

class Refused : public testing::TestWithParam<Invocation> {};

// Every refusal is silent and happens before the permission is looked at.
TEST_P(Refused, SilentlyWithStatusOne) {
    const Invocation& c = GetParam();
    harness::TempDir dir;
    harness::Options options = agent::scripted("", "status=3", dir);
    options.args = c.args;
    options.in.kind = c.in;
    options.out.kind = c.out;
    options.err.kind = c.err;
    harness::Child child(agent::testbed, options);
    child.in.reset();
    harness::Outcome outcome = child.wait();
    ASSERT_TRUE(outcome.exited) << harness::describe(outcome);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(child.stdoutText.size(), 0u);
    EXPECT_EQ(child.stderrText, "");
    EXPECT_TRUE(agent::trace(dir).empty()) << "the permission was queried";
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, Refused,
    testing::Values(
        Invocation{"NoArgument", {}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{
            "TwoArguments", {"--allow", "--allow"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"ExtraArgument", {"--talk", "x"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"UpperCase", {"--ALLOW"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"MixedCase", {"--Talk"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"SingleDash", {"-allow"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"NoDash", {"talk"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"AttachedValue", {"--allow=yes"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"TrailingBlank", {"--talk "}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"Prefix", {"--al"}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"Empty", {""}, Stdio::pipe, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"TerminalInputAllow", {"--allow"}, Stdio::terminal, Stdio::pipe, Stdio::pipe, 1},
        Invocation{
            "TerminalOutputAllow", {"--allow"}, Stdio::pipe, Stdio::terminal, Stdio::pipe, 1},
        Invocation{"TerminalInputTalk", {"--talk"}, Stdio::terminal, Stdio::pipe, Stdio::pipe, 1},
        Invocation{"TerminalOutputTalk", {"--talk"}, Stdio::pipe, Stdio::terminal, Stdio::pipe, 1}),
    [](const testing::TestParamInfo<Invocation>& info) { return info.param.name; });

TEST(Accepted, NullInputAndFileOutput) {
    harness::TempDir dir;
    harness::Fd file(open(dir.file("answer").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    harness::Options options = agent::scripted("--allow", "status=3", dir);
    options.in.kind = Stdio::null;
    options.out = Stdio::of(file.get());
    harness::Run run = harness::run(agent::testbed, options);
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(harness::readFile(dir.file("answer")), "Y");
    EXPECT_EQ(run.err, "");
}

TEST(Accepted, TerminalOnStandardError) {
    harness::TempDir dir;
    harness::Options options = agent::scripted("--allow", "status=3", dir);
    options.err.kind = Stdio::terminal;
    harness::Child child(agent::testbed, options);
    harness::Outcome outcome = child.wait();
    ASSERT_TRUE(outcome.exited) << harness::describe(outcome);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(child.stdoutText, "Y");
    // Nothing may have reached the terminal either.
    char byte;
    fcntl(child.errTerminal.master.get(), F_SETFL, O_NONBLOCK);
    EXPECT_LE(read(child.errTerminal.master.get(), &byte, 1), 0);
}

// With the reader gone the answer cannot be given; that must be a status,
// not a death by SIGPIPE.
TEST(BrokenPipe, AllowAnswersTwoAndIsNotKilled) {
    harness::TempDir dir;
    harness::Pipe answer = harness::makePipe();
    answer.read.reset();
    harness::Options options = agent::scripted("--allow", "status=3", dir);
    options.out = Stdio::of(answer.write.get());
    harness::Run run = harness::run(agent::testbed, options);
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 2);
    EXPECT_EQ(run.err, "");
}

} // namespace
