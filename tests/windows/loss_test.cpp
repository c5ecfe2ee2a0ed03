// The Windows agent under wine64 when the sound server behind Wine's driver
// goes away, or stops where it stands, in the middle of a run while the
// parent keeps holding. Wine's driver tells its program of neither, so the
// agent learns of both from the stream's silence: the run ends within the
// layer's patience (3 s) of the last audio, with the status of every started
// run, and what came before is the played signal. A server that stops for a
// second and goes on loses the run nothing.
#include "agent.h"
#include "judged.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

using agent::exitedWith;
using agent::operator<<;

constexpr double patience = 3.0;

// A source unloaded is not among them: the server moves the stream to the
// source it picks then, and Wine's driver follows without a word, so that
// the agent records whatever that source brings (a real Windows invalidates
// the device instead, which ends the run at once).
enum class Loss { killed, restarted, frozen, stoppedForASecond };

struct Lost {
    const char* name;
    Loss loss;
};

const Lost losses[] = {
    {.name = "Killed", .loss = Loss::killed},
    {.name = "Restarted", .loss = Loss::restarted},
    {.name = "Frozen", .loss = Loss::frozen},
    {.name = "StoppedForASecond", .loss = Loss::stoppedForASecond},
};

class LostServer : public testing::TestWithParam<Lost> {
  protected:
    harness::Options talk() const {
        harness::Options o;
        o.args = {"--talk"};
        o.env = server_.clientEnv();
        return o;
    }

    // The take without the silence that a server may send as it loses its
    // source, judged beside the server's witness.
    testing::AssertionResult isPlayed(std::string take) const {
        while (take.size() >= 2 && take[take.size() - 1] == 0 && take[take.size() - 2] == 0)
            take.resize(take.size() - 2);
        return isPlayedBy(server_, take);
    }

    sound::PrivateServer server_;
};

TEST_P(LostServer, EndsTheRunWithinPatienceWhileHeld) {
    const auto playing = server_.playSignal(60);
    harness::Child child(agent::real, talk());
    child.pump(1500ms, 100ms);
    ASSERT_GT(child.stdoutText.size(), 0u) << "no audio before the loss";
    const std::string before = child.stdoutText;
    const auto lost = std::chrono::steady_clock::now();
    // On a thread of its own, so that the run's end is seen when it comes
    // rather than once the loss is complete.
    std::string failed;
    std::thread loss([this, &failed] {
        try {
            switch (GetParam().loss) {
            case Loss::killed:
                server_.kill();
                break;
            case Loss::restarted:
                server_.restart();
                break;
            case Loss::frozen:
            case Loss::stoppedForASecond:
                server_.freeze();
                break;
            }
        } catch (const std::exception& e) {
            failed = e.what();
        }
    });
    if (GetParam().loss == Loss::stoppedForASecond) {
        child.pump(1000ms, 100ms);
        loss.join();
        server_.thaw();
        child.pump(2500ms, 100ms);
        ASSERT_TRUE(child.send("x")) << "the run ended after a stop shorter than the patience";
        EXPECT_TRUE(exitedWith(child.wait(30s), 0));
        EXPECT_EQ(agent::written(child.stderrText), "");
        EXPECT_TRUE(isPlayed(before));
        const std::string lastHalfSecond = child.stdoutText.substr(child.stdoutText.size() - 16000);
        EXPECT_TRUE(isPlayed(lastHalfSecond)) << "no audio of the signal after the stop";
        return;
    }
    // Held all along: only the loss can end the run before the limit.
    child.pump(std::chrono::milliseconds(static_cast<int>((patience + 4) * 1000)), 100ms);
    const harness::Outcome outcome = child.wait(1s);
    loss.join();
    ASSERT_EQ(failed, "");
    EXPECT_TRUE(exitedWith(outcome, 0));
    const double ended = std::chrono::duration<double>(outcome.reaped - lost).count();
    EXPECT_LT(ended, patience + 1.0) << "the loss was not one patience";
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_TRUE(isPlayed(child.stdoutText));
}

INSTANTIATE_TEST_SUITE_P(Losses, LostServer, testing::ValuesIn(losses), agent::caseName);

// A server hung before the agent starts: each mode gives up on it within one
// patience of the layer, answering as for no microphone, never a hang.
TEST(HungServer, CostsOnePatience) {
    sound::PrivateServer server;
    const auto playing = server.playSignal(60);
    server.freeze();
    harness::Options allow;
    allow.args = {"--allow"};
    allow.env = server.clientEnv();
    const harness::Run answer = harness::run(agent::real, allow, 30s);
    EXPECT_TRUE(exitedWith(answer.outcome, 2));
    EXPECT_EQ(answer.out, "N");
    EXPECT_EQ(answer.err, "");
    EXPECT_LT(answer.outcome.seconds, patience + 1.5);

    harness::Options talk = allow;
    talk.args = {"--talk"};
    harness::Child child(agent::real, talk);
    child.pump(std::chrono::milliseconds(static_cast<int>((patience + 3) * 1000)), 100ms);
    const harness::Outcome outcome = child.wait(1s);
    EXPECT_TRUE(outcome.exited && (outcome.status == 2 || outcome.status == 3))
        << harness::describe(outcome);
    EXPECT_LT(outcome.seconds, patience + 1.5);
    EXPECT_EQ(child.stdoutText, "");
    EXPECT_EQ(agent::written(child.stderrText), "");
}

} // namespace
