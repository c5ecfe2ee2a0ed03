// The real agent on a real, private sound server.
#include "agent.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace std::chrono_literals;

namespace {

constexpr std::size_t signalSeconds = 60;

class RealServer : public testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<sound::PrivateServer>();
        played_ = sound::signal(16000 * signalSeconds);
        sound::writeSamples(server_->dir().file("signal.raw"), played_);
    }

    harness::Options options(const char* mode) const {
        harness::Options o;
        o.args = {mode};
        o.env = server_->clientEnv();
        return o;
    }

    std::unique_ptr<sound::PrivateServer> server_;
    std::vector<std::int16_t> played_;
};

TEST_F(RealServer, AllowAnswersYes) {
    harness::Run run = harness::run(agent::real, options("--allow"));
    agent::expectStatus(run.outcome, 0);
    EXPECT_EQ(run.out, "Y");
    EXPECT_EQ(run.err, "");
}

// With standard output closed, nothing the agent writes may land in its
// connection to the server: the answer cannot be given, and the capture
// cannot be set up.
TEST_F(RealServer, ClosedOutputIsNotTheServer) {
    harness::Options allow = options("--allow");
    allow.out.kind = harness::Stdio::closed;
    harness::Run run = harness::run(agent::real, allow);
    agent::expectStatus(run.outcome, 2);
    EXPECT_EQ(run.err, "");

    harness::Options talk = options("--talk");
    talk.out.kind = harness::Stdio::closed;
    harness::Child child(agent::real, talk);
    child.pump(1000ms, 100ms);
    harness::Outcome outcome = child.wait();
    agent::expectStatus(outcome, 3);
    EXPECT_EQ(child.stderrText, "");
}

// What the sink plays is what the agent streams, sample for sample, from
// the moment the capture starts until the hold ends.
TEST_F(RealServer, TalkStreamsThePlayedSignalExactly) {
    auto player = server_->play(server_->dir().file("signal.raw"));
    harness::Child child(agent::real, options("--talk"));
    child.pump(3000ms, 100ms);
    child.send("x");
    harness::Outcome outcome = child.wait();
    agent::expectStatus(outcome, 0);
    EXPECT_EQ(child.stderrText, "");
    EXPECT_EQ(child.stdoutText.size() % 640, 0u);
    // Three seconds of hold, less what the server takes to start.
    EXPECT_GT(child.stdoutText.size(), 2u * 32000);
    std::size_t lead = 0;
    auto offset = sound::align(played_, sound::samplesOf(child.stdoutText), &lead);
    ASSERT_TRUE(offset.has_value()) << "the capture is not the played signal";
    EXPECT_EQ(lead, 0u) << "silence before the signal";
}

// The server vanishes in the middle of a run: the audio stops, the agent
// does not, and the run ends when the hold does.
TEST_F(RealServer, TalkOutlivesTheServer) {
    auto player = server_->play(server_->dir().file("signal.raw"));
    harness::Child child(agent::real, options("--talk"));
    child.pump(1000ms, 100ms);
    server_->kill();
    child.pump(1000ms, 100ms);
    const auto released = std::chrono::steady_clock::now();
    child.send("x");
    harness::Outcome outcome = child.wait(10s);
    agent::expectStatus(outcome, 0);
    EXPECT_EQ(child.stderrText, "");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count(),
              0.5);
}

// A new server in place of the old one does not revive the run's stream,
// and the agent still ends with the hold.
TEST_F(RealServer, TalkOutlivesARestartOfTheServer) {
    auto player = server_->play(server_->dir().file("signal.raw"));
    harness::Child child(agent::real, options("--talk"));
    child.pump(600ms, 100ms);
    server_->restart();
    child.pump(1000ms, 100ms);
    child.send("x");
    harness::Outcome outcome = child.wait(10s);
    agent::expectStatus(outcome, 0);
    EXPECT_EQ(child.stderrText, "");
}

TEST_F(RealServer, TalkEndsSoonWhenTheParentDies) {
    auto player = server_->play(server_->dir().file("signal.raw"));
    harness::Child child(agent::real, options("--talk"));
    child.pump(700ms, 100ms);
    const auto died = std::chrono::steady_clock::now();
    child.in.reset();
    child.out.reset();
    harness::Outcome outcome = child.wait(10s);
    agent::expectStatus(outcome, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count(), 1.0);
}

// One whole run under memcheck: no invalid access, no definite leak.
TEST_F(RealServer, TalkIsCleanUnderMemcheck) {
    if (AGENT_SANITIZED)
        GTEST_SKIP() << "memcheck cannot run a sanitizer build";
    auto player = server_->play(server_->dir().file("signal.raw"));
    harness::Options o = options("--talk");
    o.args = {"--quiet",
              "--error-exitcode=99",
              "--leak-check=full",
              "--errors-for-leak-kinds=definite",
              "--log-file=" + server_->dir().file("memcheck"),
              agent::real,
              "--talk"};
    harness::Child child("/usr/bin/valgrind", o);
    child.pump(3000ms, 100ms);
    child.send("x");
    harness::Outcome outcome = child.wait(60s);
    ASSERT_TRUE(outcome.exited) << harness::describe(outcome);
    EXPECT_EQ(outcome.status, 0) << harness::readFile(server_->dir().file("memcheck"));
    EXPECT_GT(child.stdoutText.size(), 0u);
}

TEST_F(RealServer, TalkEndsAtTheLimit) {
    auto player = server_->play(server_->dir().file("signal.raw"));
    harness::Child child(agent::real, options("--talk"));
    child.pump(55s, 200ms);
    harness::Outcome outcome = child.wait();
    agent::expectStatus(outcome, 0);
    EXPECT_GE(outcome.seconds, 47.0);
    EXPECT_LT(outcome.seconds, 48.3);
    EXPECT_EQ(child.stderrText, "");
    std::size_t lead = 0;
    EXPECT_TRUE(sound::align(played_, sound::samplesOf(child.stdoutText), &lead).has_value());
}

// ------------------------------------------------------------ no server

// A listener that takes connections and never says a word.
class MuteServer {
  public:
    explicit MuteServer(const std::string& path) : socket_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(socket_.get(), 16), 0);
    }

  private:
    harness::Fd socket_;
};

struct Absent {
    const char* name;
    int kind; // 0 nothing listening, 1 a listener that never answers, 2 refused
};

std::ostream& operator<<(std::ostream& os, const Absent& a) {
    return os << a.name;
}

class NoUsableServer : public testing::TestWithParam<Absent> {
  protected:
    harness::Options options(const char* mode) {
        harness::Options o;
        o.args = {mode};
        switch (GetParam().kind) {
        case 0:
            o.env["PULSE_SERVER"] = "unix:" + dir_.file("nothing-here");
            break;
        case 1:
            mute_.emplace(dir_.file("mute"));
            o.env["PULSE_SERVER"] = "unix:" + dir_.file("mute");
            break;
        default:
            refusing_ =
                std::make_unique<sound::PrivateServer>(sound::ServerOptions{.refuseClients = true});
            o.env = refusing_->clientEnv();
        }
        o.env["HOME"] = dir_.path();
        o.env["XDG_RUNTIME_DIR"] = dir_.path();
        return o;
    }

    harness::TempDir dir_;
    std::optional<MuteServer> mute_;
    std::unique_ptr<sound::PrivateServer> refusing_;
};

TEST_P(NoUsableServer, AllowAnswersNo) {
    harness::Run run = harness::run(agent::real, options("--allow"));
    agent::expectStatus(run.outcome, 2);
    EXPECT_EQ(run.out, "N");
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.outcome.seconds, 5.0);
}

TEST_P(NoUsableServer, TalkAnswersTwoAndWritesNothing) {
    harness::Child child(agent::real, options("--talk"));
    child.pump(5000ms, 100ms);
    harness::Outcome outcome = child.wait();
    agent::expectStatus(outcome, 2);
    EXPECT_EQ(child.stdoutText.size(), 0u);
    EXPECT_EQ(child.stderrText, "");
    EXPECT_LT(outcome.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoUsableServer,
                         testing::Values(Absent{"NothingListening", 0}, Absent{"NeverAnswers", 1},
                                         Absent{"Refuses", 2}),
                         [](const auto& info) { return info.param.name; });

} // namespace
