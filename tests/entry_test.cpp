// How the agent takes its command line and its standard descriptors.
#include "agent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using harness::Stdio;

namespace {

using agent::operator<<;

struct Invocation {
    const char* name;
    std::vector<std::string> args;
    Stdio::Kind in = Stdio::pipe;
    Stdio::Kind out = Stdio::pipe;
    Stdio::Kind err = Stdio::pipe;
};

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
    EXPECT_TRUE(agent::exitedWith(child.wait(), 1));
    EXPECT_EQ(child.stdoutText.size(), 0u);
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_TRUE(agent::trace(dir).empty()) << "the permission was queried";
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, Refused,
    testing::Values(
        Invocation{.name = "NoArgument", .args = {}},
        Invocation{.name = "TwoArguments", .args = {"--allow", "--allow"}},
        Invocation{.name = "ExtraArgument", .args = {"--talk", "x"}},
        Invocation{.name = "UpperCase", .args = {"--ALLOW"}},
        Invocation{.name = "MixedCase", .args = {"--Talk"}},
        Invocation{.name = "SingleDash", .args = {"-allow"}},
        Invocation{.name = "NoDash", .args = {"talk"}},
        Invocation{.name = "AttachedValue", .args = {"--allow=yes"}},
        Invocation{.name = "TrailingBlank", .args = {"--talk "}},
        Invocation{.name = "Prefix", .args = {"--al"}}, Invocation{.name = "Empty", .args = {""}},
        Invocation{.name = "TerminalInputAllow", .args = {"--allow"}, .in = Stdio::terminal},
        Invocation{.name = "TerminalOutputAllow", .args = {"--allow"}, .out = Stdio::terminal},
        Invocation{.name = "TerminalInputTalk", .args = {"--talk"}, .in = Stdio::terminal},
        Invocation{.name = "TerminalOutputTalk", .args = {"--talk"}, .out = Stdio::terminal}),
    agent::caseName);

TEST(Accepted, NullInputAndFileOutput) {
    harness::TempDir dir;
    harness::Fd file(open(dir.file("answer").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    harness::Options options = agent::scripted("--allow", "status=3", dir);
    options.in.kind = Stdio::null;
    options.out = Stdio::of(file.get());
    harness::Run run = harness::run(agent::testbed, options);
    EXPECT_TRUE(agent::exitedWith(run.outcome, 0));
    EXPECT_EQ(harness::readFile(dir.file("answer")), "Y");
    EXPECT_EQ(run.err, "");
}

TEST(Accepted, TerminalOnStandardError) {
    harness::TempDir dir;
    harness::Options options = agent::scripted("--allow", "status=3", dir);
    options.err.kind = Stdio::terminal;
    harness::Child child(agent::testbed, options);
    EXPECT_TRUE(agent::exitedWith(child.wait(), 0));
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
    EXPECT_TRUE(agent::exitedWith(run.outcome, 2));
    EXPECT_EQ(run.err, "");
}

} // namespace
