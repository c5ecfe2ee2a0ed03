// The Windows agent under wine64: its real layer recording through Wine's
// PulseAudio driver from a private server, the privacy settings set in the
// Wine prefix's registry, and its standard streams in binary.
#include "agent.h"
#include "judged.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

using agent::exitedWith;
using agent::operator<<;

constexpr std::size_t signalSeconds = 60;

double since(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

// Runs Wine's reg in the suites' prefix; true when it succeeded.
bool reg(std::vector<std::string> args) {
    harness::Options options;
    options.args = {"reg"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.args.push_back("/f");
    options.env["WINEPREFIX"] = WINE_PREFIX;
    options.env["WINEDEBUG"] = "-all";
    options.in.kind = harness::Stdio::null;
    const harness::Run run = harness::run(WINE64, options, 60s);
    return run.outcome.exited && run.outcome.status == 0;
}

// A private pulseaudio with its microphone, and the agent's options as its
// client: Wine's driver in the agent's process reads PULSE_SERVER as any
// client of the server does.
class UnderWine : public testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<sound::PrivateServer>();
        sound::writeSamples(server_->dir().file("signal.raw"),
                            sound::signal(16000 * signalSeconds));
    }

    harness::Options options(const char* mode) const {
        harness::Options o;
        o.args = {mode};
        o.env = server_->clientEnv();
        return o;
    }

    std::unique_ptr<proc::Child> play() const {
        return server_->play(server_->dir().file("signal.raw"));
    }

    // Judged beside the server's witness, so that a machine too busy for
    // Wine's driver or the player to keep up breaks the signal for the
    // witness too and cannot turn the test red; a take unlike both fails.
    testing::AssertionResult isPlayed(const std::string& stream) const {
        return isPlayedBy(*server_, stream);
    }

    std::unique_ptr<sound::PrivateServer> server_;
};

TEST_F(UnderWine, AllowAnswersYes) {
    harness::Run run = harness::run(agent::real, options("--allow"), 60s);
    EXPECT_TRUE(exitedWith(run.outcome, 0));
    EXPECT_EQ(run.out, "Y");
    EXPECT_EQ(run.err, "");
}

// Without a server Wine's driver has no endpoint, and there is nothing to
// record from.
TEST_F(UnderWine, NoServerAnswersNo) {
    harness::Options allow = options("--allow");
    allow.env["PULSE_SERVER"] = "unix:" + server_->dir().file("nothing-here");
    harness::Run run = harness::run(agent::real, allow, 60s);
    EXPECT_TRUE(exitedWith(run.outcome, 2));
    EXPECT_EQ(run.out, "N");
    EXPECT_EQ(run.err, "");
}

TEST_F(UnderWine, NullDeviceAsInputIsAccepted) {
    harness::Options allow = options("--allow");
    allow.in.kind = harness::Stdio::null;
    harness::Run run = harness::run(agent::real, allow, 60s);
    EXPECT_TRUE(exitedWith(run.outcome, 0));
    EXPECT_EQ(run.out, "Y");
}

TEST_F(UnderWine, TalkStreamsThePlayedSignalExactly) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(3000ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(60s), 0));
    EXPECT_EQ(child.stderrText, "");
    EXPECT_EQ(child.stdoutText.size() % 640, 0u);
    // Three seconds of hold, less what Wine and the server take to start.
    EXPECT_GT(child.stdoutText.size(), 2u * 32000);
    EXPECT_TRUE(isPlayed(child.stdoutText));
}

// Silence ends the hold after the 800 ms window, as on Linux.
TEST_F(UnderWine, SilenceEndsTheRunAfterTheWindow) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(1500ms, 100ms);
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_TRUE(exitedWith(child.wait(60s), 0));
    const double after = since(silent);
    EXPECT_GT(after, 0.6);
    EXPECT_LT(after, 3.0);
    EXPECT_GT(child.stdoutText.size(), 0u);
}

// A parent that holds but stops reading fills its pipe; the run then ends
// with status 0 while the parent still holds.
TEST_F(UnderWine, FullPipeEndsTheRunWithStatusZero) {
    auto player = play();
    harness::Pipe stream = harness::makePipe();
    harness::Options talk = options("--talk");
    talk.out = harness::Stdio::of(stream.write.get());
    harness::Child child(agent::real, talk);
    stream.write.reset();
    // The hold goes on until the agent has gone and its input with it.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (child.send("P") && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(100ms);
    EXPECT_LT(std::chrono::steady_clock::now(), limit) << "the agent still ran after 30 s";
    EXPECT_TRUE(exitedWith(child.wait(60s), 0));
}

// The privacy settings, set with reg in the Wine prefix, one row a case.
// Wine's own capture ignores them: the answer is the layer's reading.
struct Setting {
    const char* name;
    std::vector<std::vector<std::string>> values; // reg add arguments, without /f
    bool allowed;
};

const std::string policy = R"(HKLM\SOFTWARE\Policies\Microsoft\Windows\AppPrivacy)";
const std::string consent =
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\microphone)";
const std::string machine = "HKLM\\" + consent;
const std::string user = "HKCU\\" + consent;

const Setting settings[] = {
    {.name = "PolicyForcesDeny",
     .values = {{"add", policy, "/v", "LetAppsAccessMicrophone", "/t", "REG_DWORD", "/d", "2"}},
     .allowed = false},
    {.name = "PolicyForcesAllowOverTheUser",
     .values = {{"add", policy, "/v", "LetAppsAccessMicrophone", "/t", "REG_DWORD", "/d", "1"},
                {"add", user, "/v", "Value", "/t", "REG_SZ", "/d", "Deny"}},
     .allowed = true},
    {.name = "PolicyLeavesItToTheUser",
     .values = {{"add", policy, "/v", "LetAppsAccessMicrophone", "/t", "REG_DWORD", "/d", "0"},
                {"add", user, "/v", "Value", "/t", "REG_SZ", "/d", "Deny"}},
     .allowed = false},
    {.name = "MachineSwitchDenies",
     .values = {{"add", machine, "/v", "Value", "/t", "REG_SZ", "/d", "Deny"}},
     .allowed = false},
    {.name = "UserSwitchDenies",
     .values = {{"add", user, "/v", "Value", "/t", "REG_SZ", "/d", "Deny"}},
     .allowed = false},
    {.name = "DesktopAppsSwitchDenies",
     .values = {{"add", user + "\\NonPackaged", "/v", "Value", "/t", "REG_SZ", "/d", "Deny"}},
     .allowed = false},
    {.name = "SwitchesAllow",
     .values = {{"add", machine, "/v", "Value", "/t", "REG_SZ", "/d", "Allow"},
                {"add", user, "/v", "Value", "/t", "REG_SZ", "/d", "Allow"}},
     .allowed = true},
    {.name = "NumberWhereTextBelongsIsNotSet",
     .values = {{"add", user, "/v", "Value", "/t", "REG_DWORD", "/d", "0"}},
     .allowed = true},
    {.name = "TextWhereNumberBelongsIsNotSet",
     .values = {{"add", policy, "/v", "LetAppsAccessMicrophone", "/t", "REG_SZ", "/d", "2"}},
     .allowed = true},
};

class Registry : public UnderWine, public testing::WithParamInterface<Setting> {
  protected:
    void SetUp() override {
        clear();
        UnderWine::SetUp();
    }
    void TearDown() override { clear(); }
    static void clear() {
        for (const std::string& key : {policy, machine, user})
            reg({"delete", key});
    }
};

TEST_P(Registry, AnswerAndTalkFollowTheSettings) {
    for (const auto& value : GetParam().values)
        ASSERT_TRUE(reg(value)) << "reg " << value[0] << " " << value[1];
    harness::Run allow = harness::run(agent::real, options("--allow"), 60s);
    EXPECT_TRUE(exitedWith(allow.outcome, GetParam().allowed ? 0 : 2));
    EXPECT_EQ(allow.out, GetParam().allowed ? "Y" : "N");
    EXPECT_EQ(allow.err, "");
    if (!GetParam().allowed) {
        harness::Child talk(agent::real, options("--talk"));
        talk.send(std::string(64, 'P'));
        talk.pump(300ms, 100ms);
        EXPECT_TRUE(exitedWith(talk.wait(60s), 2));
        EXPECT_EQ(talk.stdoutText, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Registry, testing::ValuesIn(settings), agent::caseName);

// The bytes that a text-mode stream changes (line ends, and 0x1A, which
// ends a text-mode read) reach the agent unchanged: each is a byte other
// than the hold's and ends the hold at its first check. (On standard
// output, the testbed's counting pattern carries every byte value, and the
// suites that run against the Windows testbed check it to the byte.)
struct Bytes {
    const char* name;
    std::string sent;
};

const Bytes controlBytes[] = {
    {.name = "LineFeed", .sent = "P\n"},
    {.name = "CarriageReturnLineFeed", .sent = "P\r\n"},
    {.name = "EndOfFileMark", .sent = std::string("P\x1a", 2)},
};

class ControlBytes : public testing::TestWithParam<Bytes> {};

TEST_P(ControlBytes, EndTheHoldLikeAnyOtherByte) {
    harness::TempDir dir;
    harness::Child child(agent::testbed, agent::scripted("--talk", "status=3", dir));
    child.send(GetParam().sent);
    EXPECT_TRUE(exitedWith(child.wait(60s), 2));
    EXPECT_TRUE(agent::trace(dir).empty()) << "the hold passed its first check";
}

INSTANTIATE_TEST_SUITE_P(Sent, ControlBytes, testing::ValuesIn(controlBytes), agent::caseName);

} // namespace
