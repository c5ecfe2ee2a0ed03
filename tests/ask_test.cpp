// The permission answer, end to end through the testbed's authorization
// service.
#include "agent.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Case {
    const char* name;
    const char* script;
    const char* answer;
    int status;
    bool prompted;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Answer : public testing::TestWithParam<Case> {};

TEST_P(Answer, ByteStatusAndPrompt) {
    const Case& c = GetParam();
    harness::TempDir dir;
    harness::Run run = harness::run(agent::testbed, agent::scripted("--allow", c.script, dir));
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, c.status);
    EXPECT_EQ(run.out, c.answer);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(contains(agent::trace(dir), "request"), c.prompted);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Answer,
    testing::Values(
        Case{"Authorized", "status=3", "Y", 0, false},
        Case{"Restricted", "status=1", "N", 2, false}, Case{"Denied", "status=2", "N", 2, false},
        Case{"Unknown", "status=7", "N", 2, false}, Case{"Negative", "status=-1", "N", 2, false},
        Case{"AllowedOnThread", "status=0 decision=allow", "Y", 0, true},
        Case{"AllowedInline", "status=0 decision=allow completion=inline", "Y", 0, true},
        Case{"DeniedOnThread", "status=0 decision=deny", "N", 2, true},
        Case{"DeniedInline", "status=0 decision=deny completion=inline", "N", 2, true},
        Case{"AllowedAfterThinking", "status=0 decision=allow delay=400", "Y", 0, true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// With the clock sixty times faster the 90 s wait lasts 1.5 s of real time.
TEST(Undecided, GivesUpAfterTheWaitWithoutAnswer) {
    harness::TempDir dir;
    harness::Run run = harness::run(
        agent::testbed, agent::scripted("--allow", "status=0 decision=never scale=60", dir));
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 2);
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
    ASSERT_TRUE(run.outcome.exited) << harness::describe(run.outcome);
    EXPECT_EQ(run.outcome.status, 2);
    EXPECT_EQ(run.out, "") << "the decision that came after the wait was taken";
}

} // namespace
