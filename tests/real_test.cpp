// The real agent of a build on a real, private sound server: the Linux
// agent as it is, and the agents of other builds through their launchers
// (MICAGENT_TEST_REAL), the Windows one under Wine, whose driver is a
// client of the same server, and another processor's under its emulator.
// The cases of one layer alone are named after it (Linux..., Windows...),
// and those that need the agent to run natively say Native; elsewhere they
// skip, saying why.
#include "agent.h"
#include "judged.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::size_t signalSeconds = 60;

using agent::exitedWith;
using agent::operator<<;
using sound::Kind;
using sound::Source;

double since(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

// A private server of one kind, the signal it plays, and the agent's options
// as a client of it.
class Served {
  protected:
    void serve(sound::ServerOptions options) {
        server_ = std::make_unique<sound::PrivateServer>(options);
        played_ = sound::signal(16000 * signalSeconds);
        sound::writeSamples(server_->dir().file("signal.raw"), played_);
    }

    std::unique_ptr<proc::Child> play() const {
        return server_->play(server_->dir().file("signal.raw"));
    }

    harness::Options options(const char* mode) const {
        harness::Options o;
        o.args = {mode};
        o.env = server_->clientEnv();
        return o;
    }

    // How a capture may end: with the signal itself, or, when the server has
    // lost the source, with the silence it sends as the source goes (PipeWire
    // sends a few milliseconds of it).
    enum class Ending { signal, silenceAfterLoss };

    // Whether a captured stream is the played signal, sample for sample, or
    // where a loaded server broke that signal, what its witness recorded.
    testing::AssertionResult isPlayed(const std::string& stream,
                                      Ending ending = Ending::signal) const {
        std::string take = stream;
        if (ending == Ending::silenceAfterLoss)
            while (take.size() >= 2 && take[take.size() - 1] == 0 && take[take.size() - 2] == 0)
                take.resize(take.size() - 2);
        return isPlayedBy(*server_, take);
    }

    std::unique_ptr<sound::PrivateServer> server_;
    std::vector<std::int16_t> played_;
};

struct ServerKind {
    const char* name;
    Kind kind;
};

const ServerKind kinds[] = {{.name = "Pulseaudio", .kind = Kind::pulseaudio},
                            {.name = "Pipewire", .kind = Kind::pipewire}};

// What desktops run: each test here runs on both kinds of server.
class RealServer : public Served, public testing::TestWithParam<ServerKind> {
  protected:
    void SetUp() override { serve({.kind = GetParam().kind}); }
};

TEST_P(RealServer, AllowAnswersYes) {
    harness::Run run = harness::run(agent::real, options("--allow"), agent::patience);
    EXPECT_TRUE(exitedWith(run.outcome, 0));
    EXPECT_EQ(run.out, "Y");
    EXPECT_EQ(run.err, "");
}

// What a descriptor of a process is, as the kernel names it: a path, or a
// kind such as "socket:[...]"; empty when it is closed or the process gone.
std::string descriptor(pid_t pid, int fd) {
    char target[512];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// A standard descriptor that the parent left closed.
struct Closed {
    const char* name;
    int fd;
    int allowStatus;
    const char* answer; // what --allow writes, when it can
    int talkStatus;
};

// Closed output: the answer cannot be given, and the capture cannot be set
// up. Closed input: --allow needs none, and --talk has no hold. Closed
// error: nothing is written there, and the capture runs.
const Closed closedDescriptors[] = {
    {.name = "Input", .fd = 0, .allowStatus = 0, .answer = "Y", .talkStatus = 2},
    {.name = "Output", .fd = 1, .allowStatus = 2, .answer = "", .talkStatus = 3},
    {.name = "Error", .fd = 2, .allowStatus = 0, .answer = "Y", .talkStatus = 0},
};

// With a standard descriptor closed, nothing the agent writes or reads there
// may be its connection to the server, whose socket or other descriptors
// would otherwise take the free number; the statuses stay those of the
// closed descriptor.
TEST_P(RealServer, LinuxClosedStandardDescriptorIsNotTheServer) {
    AGENT_SKIP_ON_WINDOWS("Wine opens descriptors of its own at the numbers that the parent "
                          "left closed, and gives the program a standard output there");
    auto player = play();
    for (const Closed& closed : closedDescriptors) {
        SCOPED_TRACE(std::string("closed standard ") + closed.name);
        harness::Options allow = options("--allow");
        harness::Stdio* allowSlots[] = {&allow.in, &allow.out, &allow.err};
        allowSlots[closed.fd]->kind = harness::Stdio::closed;
        harness::Run run = harness::run(agent::real, allow, agent::patience);
        EXPECT_TRUE(exitedWith(run.outcome, closed.allowStatus));
        EXPECT_EQ(run.out, closed.answer);
        EXPECT_EQ(run.err, "");

        harness::Options talk = options("--talk");
        harness::Stdio* talkSlots[] = {&talk.in, &talk.out, &talk.err};
        talkSlots[closed.fd]->kind = harness::Stdio::closed;
        harness::Child child(agent::real, talk);
        child.pump(1000ms, 100ms);
        const std::string during = descriptor(child.pid(), closed.fd);
        EXPECT_TRUE(during.empty() || during == "/dev/null") << during;
        if (child.in)
            child.send("x");
        EXPECT_TRUE(exitedWith(child.wait(agent::patience), closed.talkStatus));
        EXPECT_EQ(agent::written(child.stderrText), "");
        if (closed.talkStatus == 0) {
            EXPECT_TRUE(isPlayed(child.stdoutText));
        } else {
            EXPECT_EQ(child.stdoutText, "");
        }
    }
}

// What the sink plays is what the agent streams, sample for sample, from
// the moment the capture starts until the hold ends.
TEST_P(RealServer, TalkStreamsThePlayedSignalExactly) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(3000ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), 0));
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_EQ(child.stdoutText.size() % 640, 0u);
    // Three seconds of hold, less what the server takes to start.
    EXPECT_GT(child.stdoutText.size(), 2u * 32000);
    EXPECT_TRUE(isPlayed(child.stdoutText));
}

TEST_P(RealServer, TalkEndsSoonWhenTheParentDies) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(700ms, 100ms);
    const auto died = std::chrono::steady_clock::now();
    child.in.reset();
    child.out.reset();
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), 0));
    EXPECT_LT(since(died), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealServer, testing::ValuesIn(kinds), agent::caseName);

// A source named by the user's settings is what they chose, on either
// server: a monitor they name is recorded, and a name that the server does
// not know is no microphone, for the answer and the capture alike.
struct Choice {
    const char* name;
    Kind kind;
    Source source;
    const char* named;
    bool recorded;
};

const Choice choices[] = {
    {.name = "PulseaudioMonitorFallback",
     .kind = Kind::pulseaudio,
     .source = Source::monitorOnly,
     .named = nullptr,
     .recorded = false},
    {.name = "PipewireMonitorFallback",
     .kind = Kind::pipewire,
     .source = Source::monitorOnly,
     .named = nullptr,
     .recorded = false},
    {.name = "PulseaudioNamedMonitor",
     .kind = Kind::pulseaudio,
     .source = Source::monitorOnly,
     .named = "mic_sink.monitor",
     .recorded = true},
    {.name = "PipewireNamedMonitor",
     .kind = Kind::pipewire,
     .source = Source::monitorOnly,
     .named = "mic_sink.monitor",
     .recorded = true},
    {.name = "PulseaudioUnknownName",
     .kind = Kind::pulseaudio,
     .source = Source::microphone,
     .named = "nosuch",
     .recorded = false},
};

class LinuxSourceChoice : public Served, public testing::TestWithParam<Choice> {
  protected:
    void SetUp() override {
        AGENT_SKIP_ON_WINDOWS("the Windows layer records the system's default endpoint, which "
                              "no client setting names");
        serve({.kind = GetParam().kind, .source = GetParam().source});
    }

    harness::Options chosen(const char* mode) const {
        harness::Options o = options(mode);
        if (GetParam().named != nullptr)
            o.env["PULSE_SOURCE"] = GetParam().named;
        return o;
    }
};

TEST_P(LinuxSourceChoice, AnswerAndCaptureAgree) {
    const bool recorded = GetParam().recorded;
    harness::Run run = harness::run(agent::real, chosen("--allow"), agent::patience);
    EXPECT_TRUE(exitedWith(run.outcome, recorded ? 0 : 2));
    EXPECT_EQ(run.out, recorded ? "Y" : "N");

    auto player = play();
    harness::Child child(agent::real, chosen("--talk"));
    child.pump(1500ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), recorded ? 0 : 2));
    EXPECT_EQ(agent::written(child.stderrText), "");
    if (recorded)
        EXPECT_TRUE(isPlayed(child.stdoutText));
    else
        EXPECT_EQ(child.stdoutText, "") << "a monitor recorded as if it were the user's voice";
}

INSTANTIATE_TEST_SUITE_P(Settings, LinuxSourceChoice, testing::ValuesIn(choices), agent::caseName);

// Settings files that libpulse cannot survive, and the edges of what it
// can: the agent never dies by a signal, never writes to standard error,
// and answers those it cannot hand to the library as for no server, at
// once rather than after its patience. Memory stays bounded: the files that
// made the agent read without end run under an address-space limit that a
// line read whole, or an endless file, would pass.
struct Hostile {
    const char* name;
    // Client configuration files below the home's configuration folder,
    // and their text, in which "@DIR@" stands for that folder; "@HOLE@" at
    // its end stands for a hole of 600 MB of zero bytes before the line's
    // end, as a sparse file holds it.
    std::vector<std::pair<const char*, const char*>> files;
    std::map<std::string, std::string> env;
    bool allowed; // the library survives them and records the microphone
    bool limited = false;
    // Read in time only at a native agent's speed: a line of 600 MB read
    // by emulated code on a busy machine outlasts the agent's patience,
    // which the reading counts in.
    bool native = false;
};

const Hostile hostiles[] = {
    {.name = "IncludesItself",
     .files = {{"client.conf", ".include client.conf\n"}},
     .env = {},
     .allowed = false},
    {.name = "IncludesItselfThroughItsFolder",
     .files = {{"client.conf", ".include @DIR@/client.conf.d/a.conf\n"},
               {"client.conf.d/a.conf", ".include @DIR@/client.conf\n"}},
     .env = {},
     .allowed = false},
    {.name = "FolderFileIncludesItself",
     .files = {{"client.conf", "autospawn = no\n"}, {"client.conf.d/a.conf", ".include a.conf\n"}},
     .env = {},
     .allowed = false},
    // The library's pool is whole slots of 64 KiB, and more than 1 GiB of
    // them fails its assertion; the setting is read as 32 bits.
    {.name = "PoolJustBelowTheFatalSize",
     .files = {{"client.conf", "shm-size-bytes = 1073807359\n"}},
     .env = {},
     .allowed = true},
    {.name = "PoolAtTheSmallestFatalSize",
     .files = {{"client.conf", "shm-size-bytes = 1073807360\n"}},
     .env = {},
     .allowed = false},
    {.name = "PoolAtTheLargestSize",
     .files = {{"client.conf", "shm-size-bytes = 4294967295\n"}},
     .env = {},
     .allowed = false},
    {.name = "PoolInHexadecimal",
     .files = {{"client.conf", "shm-size-bytes = 0x80000000\n"}},
     .env = {},
     .allowed = false},
    {.name = "PoolPastThirtyTwoBits",
     .files = {{"client.conf", "shm-size-bytes = 4294967296\n"}},
     .env = {},
     .allowed = true},
    {.name = "NativeHugeLine",
     .files = {{"client.conf", "default-source = mic@HOLE@"}},
     .env = {},
     .allowed = true,
     .limited = true,
     .native = true},
    {.name = "EndlessFile",
     .files = {},
     .env = {{"PULSE_CLIENTCONFIG", "/dev/zero"}},
     .allowed = false,
     .limited = true},
};

class LinuxHostileSettings : public Served, public testing::TestWithParam<Hostile> {
  protected:
    void SetUp() override {
        AGENT_SKIP_ON_WINDOWS("the Windows layer reads no client settings of the sound library");
        if (GetParam().native)
            AGENT_SKIP_UNLESS_NATIVE("a line of 600 MB takes emulated code longer to read than "
                                     "the agent's patience");
        serve({});
    }

    harness::Options hostile(const char* mode) const {
        const Hostile& h = GetParam();
        harness::Options o = options(mode);
        const std::string folder = *o.env["HOME"] + "/.config/pulse";
        for (const auto& [name, text] : h.files) {
            const std::string path = folder + "/" + name;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::string content = text;
            if (const auto at = content.find("@DIR@"); at != std::string::npos)
                content.replace(at, 5, folder);
            const bool hole = content.ends_with("@HOLE@");
            if (hole)
                content.resize(content.size() - 6);
            harness::writeFile(path, content);
            if (hole) {
                harness::Fd file(open(path.c_str(), O_RDWR | O_CLOEXEC));
                EXPECT_TRUE(lseek(file.get(), 600 << 20, SEEK_END) >= 0 &&
                            write(file.get(), "\n", 1) == 1);
                // Read once here, so that the agent finds the file's pages
                // in the cache: the kernel's first filling of 600 MB of them
                // took 2 s on a busy machine, which the agent would have
                // spent of its patience, where reading the cached file takes
                // it a tenth of that.
                std::vector<char> chunk(1 << 20);
                EXPECT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
                while (read(file.get(), chunk.data(), chunk.size()) > 0) {
                }
            }
        }
        for (const auto& [name, value] : h.env)
            o.env[name] = value;
        // 1 GB of address space: well above what the agent maps in a normal
        // run (about 400 MB, most of it thread stacks and the library's
        // pool), and below what a line of 600 MB read whole takes.
        // Sanitizers map far more than that of their own.
        if (h.limited && !AGENT_SANITIZED) {
            o.args.insert(o.args.begin(), {"--as=1000000000", "--", agent::real});
        }
        return o;
    }

    std::string program() const {
        return GetParam().limited && !AGENT_SANITIZED ? "/usr/bin/prlimit" : agent::real;
    }
};

TEST_P(LinuxHostileSettings, NeverKillTheAgent) {
    const bool allowed = GetParam().allowed;
    harness::Run run = harness::run(program(), hostile("--allow"), agent::patience);
    EXPECT_TRUE(exitedWith(run.outcome, allowed ? 0 : 2));
    EXPECT_EQ(run.out, allowed ? "Y" : "N");
    EXPECT_EQ(run.err, "");
    if (!allowed) {
        EXPECT_LT(run.outcome.seconds, 2.0 + agent::startAllowance)
            << "answered only when patience ran out";
    }

    auto player = play();
    harness::Child child(program(), hostile("--talk"));
    // Reading a line of 600 MB takes the agent a while on a busy machine,
    // and a hold that ended before the capture started would end the run
    // with status 3.
    child.pump(GetParam().limited ? 4000ms : 1500ms, 100ms);
    child.send("x");
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), allowed ? 0 : 2));
    EXPECT_EQ(agent::written(child.stderrText), "");
    if (allowed) {
        EXPECT_TRUE(isPlayed(child.stdoutText));
    } else {
        EXPECT_EQ(child.stdoutText, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LinuxHostileSettings, testing::ValuesIn(hostiles), agent::caseName);

// The server or its microphone goes in the middle of a run while the parent
// keeps holding: the stream ends and so does the agent, soon, with the
// status of every started run.
enum class Loss { killed, restarted, sourceUnloaded };

struct Lost {
    const char* name;
    Kind kind;
    Loss loss;
};

const Lost losses[] = {
    {.name = "PulseaudioKilled", .kind = Kind::pulseaudio, .loss = Loss::killed},
    {.name = "PulseaudioRestarted", .kind = Kind::pulseaudio, .loss = Loss::restarted},
    {.name = "PulseaudioSourceUnloaded", .kind = Kind::pulseaudio, .loss = Loss::sourceUnloaded},
    {.name = "PipewireKilled", .kind = Kind::pipewire, .loss = Loss::killed},
    {.name = "PipewireRestarted", .kind = Kind::pipewire, .loss = Loss::restarted},
    {.name = "PipewireSourceUnloaded", .kind = Kind::pipewire, .loss = Loss::sourceUnloaded},
};

class LinuxLostServer : public Served, public testing::TestWithParam<Lost> {
  protected:
    void SetUp() override {
        AGENT_SKIP_ON_WINDOWS("Wine's driver tells WASAPI of no server or source that went");
        serve({.kind = GetParam().kind});
    }
};

TEST_P(LinuxLostServer, EndsTheRunSoonWhileHeld) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(1000ms, 100ms);
    ASSERT_GT(child.stdoutText.size(), 0u) << "no audio before the loss";
    const auto lost = std::chrono::steady_clock::now();
    // On a thread of its own, so that the run's end is seen when it comes
    // rather than once the loss is complete: a restarted server on a loaded
    // machine may take longer to come up than the bound.
    std::string failed;
    std::thread loss([this, &failed] {
        try {
            switch (GetParam().loss) {
            case Loss::killed:
                server_->kill();
                break;
            case Loss::restarted:
                server_->restart();
                break;
            case Loss::sourceUnloaded:
                server_->unloadSource();
                break;
            }
        } catch (const std::exception& e) {
            failed = e.what();
        }
    });
    // Held all along: only the loss can end the run before the limit.
    child.pump(5000ms, 100ms);
    const harness::Outcome outcome = child.wait(1s);
    loss.join();
    ASSERT_EQ(failed, "");
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_LT(std::chrono::duration<double>(outcome.reaped - lost).count(), 1.5);
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_TRUE(isPlayed(child.stdoutText, Ending::silenceAfterLoss));
}

INSTANTIATE_TEST_SUITE_P(Losses, LinuxLostServer, testing::ValuesIn(losses), agent::caseName);

// A server that stops where it stands in the middle of a run (SIGSTOP: a
// hung server), while the parent keeps holding. One that stays stopped for
// the layer's patience is as lost as one that went: the run ends soon after
// with the status of every started run, and what came before is the played
// signal. One that is stopped for a second keeps what its source captured
// meanwhile and hands it over when it goes on: nothing is lost.
// PipeWire's graph stands still with it and, when it goes on, brings each
// client's stream back to time in its own way (a witness beside the agent
// came back with up to 110 ms more or less than the agent in the runs
// measured), so there only the audio before the stop is judged sample for
// sample, and the audio after it is judged to flow again from the played
// signal. A pulseaudio null sink renders the whole missed second at once
// when it goes on, more than the player had given it, so it plays silence
// into the signal where the player ran dry; and as the player catches up the
// sink rewinds, which hands the record streams of the same source different
// audio (in the runs measured, the witness got 130 to 160 ms of the signal
// twice and lost as much elsewhere, while the agent got the signal whole with
// the silence in it). So there the take is judged as the signal with pauses:
// without its silent samples it must be one unbroken piece of the played
// signal without its silent samples, a piece lost or doubled being the
// agent's, or else what the witness recorded.
struct Stall {
    const char* name;
    Kind kind;
    std::optional<std::chrono::milliseconds> thawAfter; // never thawed without one
    bool wholeAfterThaw = true; // the capture is one stretch of the signal or the witness
};

const Stall stalls[] = {
    {.name = "PulseaudioFrozen", .kind = Kind::pulseaudio, .thawAfter = std::nullopt},
    {.name = "PipewireFrozen", .kind = Kind::pipewire, .thawAfter = std::nullopt},
    {.name = "PulseaudioStoppedForASecond", .kind = Kind::pulseaudio, .thawAfter = 1000ms},
    {.name = "PipewireStoppedForASecond",
     .kind = Kind::pipewire,
     .thawAfter = 1000ms,
     .wholeAfterThaw = false},
};

class LinuxStalledServer : public Served, public testing::TestWithParam<Stall> {
  protected:
    void SetUp() override {
        AGENT_SKIP_ON_WINDOWS("Wine's driver, not the layer, meets a hung server, and tells WASAPI "
                              "nothing of it");
        serve({.kind = GetParam().kind});
    }

    // Whether a take is the played signal with pauses of silence in it,
    // where the server played silence for a player that ran dry, and nothing
    // of the signal lost or doubled; or else what the witness recorded.
    testing::AssertionResult isPlayedWithPauses(const std::string& stream) const {
        const auto audible = [](std::vector<std::int16_t> samples) {
            std::erase(samples, std::int16_t{0});
            return samples;
        };
        const std::vector<std::int16_t> heard = audible(sound::samplesOf(stream));
        std::size_t lead = 0;
        if (!heard.empty() && sound::align(audible(played_), heard, &lead))
            return testing::AssertionSuccess();
        const sound::Judgement judged = server_->judge(stream);
        if (judged)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "without its silence, the take is not the played signal without its silence: "
               << sound::agreement(audible(played_), heard) << "; and " << judged.reason;
    }
};

TEST_P(LinuxStalledServer, EndsTheRunOnlyAfterPatience) {
    constexpr double patience = 3.0;
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(1000ms, 100ms);
    ASSERT_GT(child.stdoutText.size(), 0u) << "no audio before the stall";
    const std::string beforeStop = child.stdoutText;
    const auto frozen = std::chrono::steady_clock::now();
    server_->freeze();
    if (const auto thawAfter = GetParam().thawAfter) {
        child.pump(*thawAfter, 100ms);
        server_->thaw();
        child.pump(2000ms, 100ms);
        ASSERT_TRUE(child.send("x")) << "the run ended while the server was stopped";
        EXPECT_TRUE(exitedWith(child.wait(agent::patience), 0));
        EXPECT_EQ(agent::written(child.stderrText), "");
        // Held for 4 s in all, less what the server takes to start; a graph
        // that stood still (PipeWire's) captured nothing for one of them.
        EXPECT_GT(child.stdoutText.size(), 5u * 32000 / 2);
        EXPECT_TRUE(isPlayed(beforeStop));
        if (GetParam().wholeAfterThaw) {
            EXPECT_TRUE(isPlayedWithPauses(child.stdoutText));
        }
        const std::string lastHalfSecond = child.stdoutText.substr(child.stdoutText.size() - 16000);
        EXPECT_TRUE(isPlayed(lastHalfSecond)) << "no audio of the signal after the stop";
        return;
    }
    // Held all along: only the stall can end the run before the limit.
    child.pump(6000ms, 100ms);
    const harness::Outcome outcome = child.wait(1s);
    EXPECT_TRUE(exitedWith(outcome, 0));
    const double ended = std::chrono::duration<double>(outcome.reaped - frozen).count();
    EXPECT_GE(ended, patience - 0.5) << "ended before the layer's patience";
    EXPECT_LT(ended, patience + 1.0);
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_TRUE(isPlayed(child.stdoutText));
}

INSTANTIATE_TEST_SUITE_P(Stalls, LinuxStalledServer, testing::ValuesIn(stalls), agent::caseName);

// A crowded server: paused for 0.3 s while 50 agents start, so that most of
// them find its queue of connections full. Each is asked again within its
// patience, and every one runs as it would on a quiet server; a refusal
// that passes is never taken for a final one.
struct Crowd {
    const char* name;
    Kind kind;
    const char* mode;
};

const Crowd crowds[] = {
    {.name = "PulseaudioTalk", .kind = Kind::pulseaudio, .mode = "--talk"},
    {.name = "PulseaudioAllow", .kind = Kind::pulseaudio, .mode = "--allow"},
    {.name = "PipewireTalk", .kind = Kind::pipewire, .mode = "--talk"},
    {.name = "PipewireAllow", .kind = Kind::pipewire, .mode = "--allow"},
};

class LinuxCrowdedServer : public Served, public testing::TestWithParam<Crowd> {
  protected:
    void SetUp() override {
        AGENT_SKIP_ON_WINDOWS("a refused connection is asked again by the Linux layer; under "
                              "Wine it is the driver's");
        // Each emulated agent translates the code it runs afresh: on two
        // busy cores, fifty of them took longer than their patience to
        // reach the server (up to a fifth answered as for no server).
        AGENT_SKIP_UNLESS_NATIVE("fifty emulated agents outlast their patience on a machine of "
                                 "few cores");
        serve({.kind = GetParam().kind});
    }
};

TEST_P(LinuxCrowdedServer, EveryNativeAgentIsTakenOnceTheServerCanTakeIt) {
    constexpr int agents = 50;
    const bool talk = std::string(GetParam().mode) == "--talk";
    auto player = play();
    std::this_thread::sleep_for(500ms); // the player's stream flows
    server_->freeze();
    const auto paused = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<harness::Child>> children;
    for (int i = 0; i < agents; ++i) {
        children.push_back(std::make_unique<harness::Child>(agent::real, options(GetParam().mode)));
        if (talk)
            children.back()->send(std::string(64, 'P'));
    }
    std::this_thread::sleep_until(paused + 300ms);
    server_->thaw();
    if (talk) {
        // Held and read until every agent has brought audio or ended: on a
        // busy machine of two cores, fifty sanitized agents took longer to
        // come up than a fixed hold of 2.5 s (up to 19 of them had brought
        // nothing by then). A round of short pumps sends each agent a hold
        // byte far more often than the hold needs.
        const auto until = std::chrono::steady_clock::now() + 30s;
        const auto waiting = [&] {
            return std::any_of(children.begin(), children.end(), [](const auto& child) {
                return child->stdoutText.empty() && child->out;
            });
        };
        do {
            for (auto& child : children)
                child->pump(1ms, 100ms);
        } while (waiting() && std::chrono::steady_clock::now() < until);
        for (auto& child : children)
            child->send("x");
    }
    // A talking agent that the server took but could not give a stream
    // within the capture's bounded wait ends with status 3 after it, as it
    // should: on a busy machine of two cores, fifty sanitized agents outran
    // the server so (two or three of them). A refusal taken for a final one
    // would be status 2, and at once.
    int outrun = 0;
    for (int i = 0; i < agents; ++i) {
        SCOPED_TRACE("agent " + std::to_string(i));
        harness::Child& child = *children[i];
        const harness::Outcome outcome = child.wait(agent::patience);
        EXPECT_EQ(agent::written(child.stderrText), "");
        if (talk && exitedWith(outcome, 3) && outcome.seconds >= 3.0) {
            ++outrun;
            EXPECT_EQ(child.stdoutText, "");
            continue;
        }
        EXPECT_TRUE(exitedWith(outcome, 0));
        if (talk) {
            EXPECT_GT(child.stdoutText.size(), 0u);
            EXPECT_EQ(child.stdoutText.size() % 640, 0u);
        } else {
            EXPECT_EQ(child.stdoutText, "Y");
        }
    }
    EXPECT_LE(outrun, agents / 5) << "agents whose capture the server could not set up in time";
}

INSTANTIATE_TEST_SUITE_P(Crowds, LinuxCrowdedServer, testing::ValuesIn(crowds), agent::caseName);

// What needs only one kind of server.
class Pulseaudio : public Served, public testing::Test {
  protected:
    void SetUp() override { serve({}); }
};

// One whole run under memcheck: no invalid access, no definite leak.
TEST_F(Pulseaudio, NativeTalkIsCleanUnderMemcheck) {
    AGENT_SKIP_UNLESS_NATIVE("memcheck runs programs of its own processor only");
    if (AGENT_SANITIZED)
        GTEST_SKIP() << "memcheck cannot run a sanitizer build";
    auto player = play();
    harness::Options o = options("--talk");
    o.args = {"--quiet",
              "--error-exitcode=99",
              "--leak-check=full",
              "--errors-for-leak-kinds=definite",
              "--log-file=" + server_->dir().file("memcheck"),
              agent::real,
              "--talk"};
    harness::Child child("/usr/bin/valgrind", o);
    // Under memcheck, and on a busy machine, the agent may take seconds to
    // set up its capture: it is held until a second of audio has come, or
    // for as long as a run may last.
    const auto giveUp = std::chrono::steady_clock::now() + 47s;
    do
        child.pump(500ms, 100ms);
    while (child.stdoutText.size() < 32000 && std::chrono::steady_clock::now() < giveUp);
    child.send("x");
    harness::Outcome outcome = child.wait(60s);
    EXPECT_TRUE(exitedWith(outcome, 0)) << harness::readFile(server_->dir().file("memcheck"));
    EXPECT_GT(child.stdoutText.size(), 0u);
}

TEST_F(Pulseaudio, TalkEndsAtTheLimit) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(55s, 200ms);
    harness::Outcome outcome = child.wait(agent::patience);
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_GE(outcome.seconds, 47.0);
    EXPECT_LT(outcome.seconds, 48.3 + agent::startAllowance);
    EXPECT_EQ(agent::written(child.stderrText), "");
    // The audio of the whole run, whether or not a player starved by a busy
    // machine left a gap in what it played: exactness is shown elsewhere.
    EXPECT_GT(child.stdoutText.size(), 46u * 32000);
    EXPECT_LT(child.stdoutText.size(), 48u * 32000);
}

TEST_F(Pulseaudio, NullDeviceAsInputIsAccepted) {
    harness::Options allow = options("--allow");
    allow.in.kind = harness::Stdio::null;
    harness::Run run = harness::run(agent::real, allow, agent::patience);
    EXPECT_TRUE(exitedWith(run.outcome, 0));
    EXPECT_EQ(run.out, "Y");
}

// Silence ends the hold after the 800 ms window.
TEST_F(Pulseaudio, SilenceEndsTheRunAfterTheWindow) {
    auto player = play();
    harness::Child child(agent::real, options("--talk"));
    child.pump(1500ms, 100ms);
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), 0));
    const double after = since(silent);
    EXPECT_GT(after, 0.6);
    EXPECT_LT(after, 3.0);
    EXPECT_GT(child.stdoutText.size(), 0u);
}

// A parent that holds but stops reading fills its pipe; the run then ends
// with status 0 while the parent still holds.
TEST_F(Pulseaudio, FullPipeEndsTheRunWithStatusZero) {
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
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), 0));
}

// The bytes that a text-mode stream changes (line ends, and 0x1A, which
// ends a text-mode read) reach the agent unchanged: each is a byte other
// than the hold's and ends the hold at its first check. (On standard
// output, the testbed's counting pattern carries every byte value, and the
// process suites check it to the byte.)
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
    EXPECT_TRUE(exitedWith(child.wait(agent::patience), 2));
    EXPECT_TRUE(agent::trace(dir).empty()) << "the hold passed its first check";
}

INSTANTIATE_TEST_SUITE_P(Sent, ControlBytes, testing::ValuesIn(controlBytes), agent::caseName);

// ------------------------------------------------------------ Windows' privacy settings

// Runs Wine's reg in the agents' prefix, through the launchers' wine; true
// when it succeeded.
bool reg(std::vector<std::string> args) {
    harness::Options options;
    options.args = {"reg"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.args.push_back("/f");
    options.in.kind = harness::Stdio::null;
    const harness::Run run = harness::run(agent::launchers + "/wine", options, 60s);
    return run.outcome.exited && run.outcome.status == 0;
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

class WindowsRegistry : public Served, public testing::TestWithParam<Setting> {
  protected:
    void SetUp() override {
        AGENT_SKIP_UNLESS_WINDOWS("the privacy settings are the Windows registry's");
        clear();
        serve({});
    }
    void TearDown() override {
        if (agent::windows)
            clear();
    }
    static void clear() {
        for (const std::string& key : {policy, machine, user})
            reg({"delete", key});
    }
};

TEST_P(WindowsRegistry, AnswerAndTalkFollowTheSettings) {
    for (const auto& value : GetParam().values)
        ASSERT_TRUE(reg(value)) << "reg " << value[0] << " " << value[1];
    harness::Run allow = harness::run(agent::real, options("--allow"), agent::patience);
    EXPECT_TRUE(exitedWith(allow.outcome, GetParam().allowed ? 0 : 2));
    EXPECT_EQ(allow.out, GetParam().allowed ? "Y" : "N");
    EXPECT_EQ(allow.err, "");
    if (!GetParam().allowed) {
        harness::Child talk(agent::real, options("--talk"));
        talk.send(std::string(64, 'P'));
        talk.pump(300ms, 100ms);
        EXPECT_TRUE(exitedWith(talk.wait(agent::patience), 2));
        EXPECT_EQ(talk.stdoutText, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, WindowsRegistry, testing::ValuesIn(settings), agent::caseName);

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

// The ways in which no usable server answers. The last two stand for a home
// on a network file system that stalls: libpulse blocks reading its cookie
// (on its event thread) or its client configuration (while it sets up), and
// the agent must still answer as for a server that does not.
enum class Absence {
    nothingListening,
    socketWithoutListener,
    neverAnswers,
    refuses,
    cookieStalls,
    settingsStall
};

struct Absent {
    const char* name;
    Absence kind;
    // Refused at once, and so answered at once: nothing is there to ask
    // again.
    bool instant = false;
};

class NoUsableServer : public testing::TestWithParam<Absent> {
  protected:
    harness::Options options(const char* mode) {
        harness::Options o;
        o.args = {mode};
        switch (GetParam().kind) {
        case Absence::nothingListening:
            o.env["PULSE_SERVER"] = "unix:" + dir_.file("nothing-here");
            break;
        case Absence::socketWithoutListener: {
            // Bound but never listening: what a server that died leaves.
            stale_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            dir_.file("stale").copy(address.sun_path, sizeof address.sun_path - 1);
            EXPECT_EQ(bind(stale_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            o.env["PULSE_SERVER"] = "unix:" + dir_.file("stale");
            break;
        }
        case Absence::neverAnswers:
            mute_.emplace(dir_.file("mute"));
            o.env["PULSE_SERVER"] = "unix:" + dir_.file("mute");
            break;
        case Absence::refuses:
            server_ =
                std::make_unique<sound::PrivateServer>(sound::ServerOptions{.refuseClients = true});
            o.env = server_->clientEnv();
            break;
        case Absence::cookieStalls:
        case Absence::settingsStall:
            server_ = std::make_unique<sound::PrivateServer>();
            o.env = server_->clientEnv();
            // A FIFO that nobody writes blocks whoever opens it for reading.
            EXPECT_EQ(mkfifo(dir_.file("stalled").c_str(), 0600), 0);
            o.env[GetParam().kind == Absence::cookieStalls ? "PULSE_COOKIE"
                                                           : "PULSE_CLIENTCONFIG"] =
                dir_.file("stalled");
            break;
        }
        o.env["HOME"] = dir_.path();
        o.env["XDG_RUNTIME_DIR"] = dir_.path();
        return o;
    }

    harness::TempDir dir_;
    harness::Fd stale_;
    std::optional<MuteServer> mute_;
    std::unique_ptr<sound::PrivateServer> server_;
};

TEST_P(NoUsableServer, AllowAnswersNo) {
    harness::Run run = harness::run(agent::real, options("--allow"), agent::patience);
    EXPECT_TRUE(exitedWith(run.outcome, 2));
    EXPECT_EQ(run.out, "N");
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.outcome.seconds, (GetParam().instant ? 1.0 : 5.0) + agent::startAllowance);
}

TEST_P(NoUsableServer, TalkAnswersTwoAndWritesNothing) {
    harness::Child child(agent::real, options("--talk"));
    child.pump(5000ms, 100ms);
    harness::Outcome outcome = child.wait(agent::patience);
    EXPECT_TRUE(exitedWith(outcome, 2));
    EXPECT_EQ(child.stdoutText.size(), 0u);
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_LT(outcome.seconds, 5.0 + agent::startAllowance);
}

const Absent absences[] = {
    {.name = "NothingListening", .kind = Absence::nothingListening, .instant = true},
    {.name = "SocketWithoutListener", .kind = Absence::socketWithoutListener, .instant = true},
    {.name = "NeverAnswers", .kind = Absence::neverAnswers},
    {.name = "Refuses", .kind = Absence::refuses},
    {.name = "CookieStalls", .kind = Absence::cookieStalls},
    {.name = "SettingsStall", .kind = Absence::settingsStall},
};

INSTANTIATE_TEST_SUITE_P(Kinds, NoUsableServer, testing::ValuesIn(absences), agent::caseName);

} // namespace
