// The permission answer, end to end through the testbed's authorization
// service.
#include "agent.h"

#include <gtest/gtest.h>

namespace {

using agent::operator<<;

struct Case {
    const char* name;
    const char* script;
    const char* answer;
    int status;
    bool prompted = false; // whether the user was asked
};

class Answer : public testing::TestWithParam<Case> {};

TEST_P(Answer, ByteStatusAndPrompt) {
    const Case& c = GetParam();
    harness::TempDir dir;
    harness::Run run = harness::run(agent::testbed, agent::scripted("--allow", c.script, dir));
    EXPECT_TRUE(agent::exitedWith(run.outcome, c.status));
    EXPECT_EQ(run.out, c.answer);
    EXPECT_EQ(run.err, "");
    if (c.prompted)
        EXPECT_TRUE(agent::hasLine(agent::trace(dir), "request"));
    else
        EXPECT_FALSE(agent::hasLine(agent::trace(dir), "request"));
}

const Case answers[] = {
    {.name = "Authorized", .script = "status=3", .answer = "Y", .status = 0},
    {.name = "Restricted", .script = "status=1", .answer = "N", .status = 2},
    {.name = "Denied", .script = "status=2", .answer = "N", .status = 2},
    {.name = "Unknown", .script = "status=7", .answer = "N", .status = 2},
    {.name = "Negative", .script = "status=-1", .answer = "N", .status = 2},
    {.name = "AllowedOnThread",
     .script = "status=0 decision=allow",
     .answer = "Y",
     .status = 0,
     .prompted = true},
    {.name = "AllowedInline",
     .script = "status=0 decision=allow completion=inline",
     .answer = "Y",
     .status = 0,
     .prompted = true},
    {.name = "DeniedOnThread",
     .script = "status=0 decision=deny",
     .answer = "N",
     .status = 2,
     .prompted = true},
    {.name = "DeniedInline",
     .script = "status=0 decision=deny completion=inline",
     .answer = "N",
     .status = 2,
     .prompted = true},
    {.name = "AllowedAfterThinking",
     .script = "status=0 decision=allow delay=400",
     .answer = "Y",
     .status = 0,
     .prompted = true},
};

INSTANTIATE_TEST_SUITE_P(Statuses, Answer, testing::ValuesIn(answers), agent::caseName);

// With the clock sixty times faster the 90 s wait lasts 1.5 s of real time.
TEST(Undecided, GivesUpAfterTheWaitWithoutAnswer) {
    harness::TempDir dir;
    harness::Run run = harness::run(
        agent::testbed, agent::scripted("--allow", "status=0 decision=never scale=60", dir));
    EXPECT_TRUE(agent::exitedWith(run.outcome, 2));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_GT(run.outcome.seconds, 1.4);
    EXPECT_LT(run.outcome.seconds, 4.0);
}

// A decision that comes just too late is not taken.
TEST(Undecided, LateDecisionIsNotTaken) {
    harness::TempDir dir;
    harness::Run run = harness::run(
        agent::testbed,
        agent::scripted("--allow", "status=0 decision=allow delay=2500 scale=60", dir));
    EXPECT_TRUE(agent::exitedWith(run.outcome, 2));
    EXPECT_EQ(run.out, "") << "the decision that came after the wait was taken";
}

} // namespace
