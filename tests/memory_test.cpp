// The agent when memory runs out: a test build whose operator new fails at
// one numbered allocation (failing_new.cpp), run once for every allocation
// of a whole run in turn, on a real server of each kind. Each run ends at
// once with its mode's failure status, never by a signal, writes nothing to
// standard error (a sanitizer's report would land there) and nothing to
// standard output that a run without the failure would not write.
#include "agent.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using agent::exitedWith;
using agent::operator<<;
using sound::Kind;

const std::string failingNew = AGENT_FAILING_NEW;

// More than any run makes; a run that still fails past this many is a loop.
constexpr long mostAllocations = 2000;

struct Case {
    const char* name;
    Kind kind;
    const char* mode;
};

const Case cases[] = {
    {.name = "PulseaudioAllow", .kind = Kind::pulseaudio, .mode = "--allow"},
    {.name = "PulseaudioTalk", .kind = Kind::pulseaudio, .mode = "--talk"},
    {.name = "PipewireAllow", .kind = Kind::pipewire, .mode = "--allow"},
    {.name = "PipewireTalk", .kind = Kind::pipewire, .mode = "--talk"},
};

class OutOfMemory : public testing::TestWithParam<Case> {};

TEST_P(OutOfMemory, EachAllocationEndsTheRunWithTheModesStatus) {
    if (GetParam().kind == Kind::pipewire)
        AGENT_SKIP_ON_WINDOWS(
            "Wine's driver is a client of the PulseAudio kind, tested on pulseaudio");
    const bool talk = std::string(GetParam().mode) == "--talk";
    sound::PrivateServer server({.kind = GetParam().kind});
    const auto playing = server.playSignal(60);
    harness::TempDir dir;
    bool settingUp = false; // a failure has given 3: the capture was being set up
    long failures = 0;
    for (long number = 1;; ++number) {
        ASSERT_LT(number, mostAllocations) << "the runs never ended without a failure";
        SCOPED_TRACE("allocation " + std::to_string(number));
        const std::string mark = dir.file("failed-" + std::to_string(number));
        harness::Options o;
        o.args = {GetParam().mode};
        o.env = server.clientEnv();
        o.env["MICAGENT_FAIL_NEW"] = std::to_string(number);
        o.env["MICAGENT_FAIL_MARK"] = mark;
        harness::Child child(failingNew, o);
        if (talk) {
            child.send(std::string(64, 'P'));
            child.pump(400ms, 100ms);
            child.send("x");
        }
        const harness::Outcome outcome = child.wait(10s);
        EXPECT_EQ(agent::written(child.stderrText), "");
        const bool failed = access(mark.c_str(), F_OK) == 0;
        if (!failed) {
            // Past the last allocation: the run as it always is.
            EXPECT_TRUE(exitedWith(outcome, 0));
            EXPECT_FALSE(child.stdoutText.empty());
            break;
        }
        ++failures;
        ASSERT_TRUE(outcome.exited && outcome.signal == 0) << harness::describe(outcome);
        if (!talk) {
            EXPECT_TRUE(exitedWith(outcome, 2));
            EXPECT_EQ(child.stdoutText, "") << "an answer before a failed allocation";
            continue;
        }
        if (settingUp) {
            EXPECT_TRUE(exitedWith(outcome, 3)) << "2 after the capture's set-up had begun";
        } else {
            EXPECT_TRUE(outcome.status == 2 || outcome.status == 3) << harness::describe(outcome);
            settingUp = outcome.status == 3;
            if (outcome.status == 2) {
                EXPECT_EQ(child.stdoutText, "");
            }
        }
        EXPECT_EQ(child.stdoutText.size() % 640, 0u);
    }
    EXPECT_GT(failures, 10) << "too few allocations failed to be a test";
    if (talk) {
        EXPECT_TRUE(settingUp) << "no failure while the capture was set up";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, OutOfMemory, testing::ValuesIn(cases), agent::caseName);

} // namespace
