// The talk mode, end to end on the testbed: the hold, the gate, the queue's
// life and the stream that reaches the parent.
#include "agent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

using harness::Stdio;
using namespace std::chrono_literals;

namespace {

using agent::exitedWith;
using agent::hasLine;
using agent::hasLineStarting;
using agent::isPattern;
using agent::operator<<;

// A run of the testbed agent in talk mode with the given script.
struct Talk {
    harness::TempDir dir;
    std::optional<harness::Child> child;

    explicit Talk(const std::string& script, harness::Options options = {}) {
        harness::Options talk = agent::scripted("--talk", script, dir);
        talk.in = options.in;
        talk.out = options.out;
        child.emplace(agent::testbed, talk);
    }
    void hold(std::chrono::milliseconds duration) { child->pump(duration, 100ms); }
    harness::Outcome end(std::chrono::milliseconds timeout = 20s) {
        harness::Outcome outcome = child->wait(timeout);
        EXPECT_EQ(agent::written(child->stderrText), "");
        return outcome;
    }
    std::vector<std::string> trace() const { return agent::trace(dir); }
};

// ------------------------------------------------------------ before start

struct NoHoldCase {
    const char* name;
    Stdio::Kind in = Stdio::pipe;
    const char* first = nullptr; // sent at once; null for nothing
};

class NoHold : public testing::TestWithParam<NoHoldCase> {};

TEST_P(NoHold, AnswersTwoAndTouchesNothing) {
    const NoHoldCase& c = GetParam();
    harness::Pipe stream = harness::makePipe();
    harness::Options options;
    options.in.kind = c.in;
    options.out = Stdio::of(stream.write.get());
    Talk talk("status=3", options);
    if (c.first != nullptr)
        talk.child->send(c.first);
    EXPECT_TRUE(exitedWith(talk.end(), 2));
    EXPECT_TRUE(talk.trace().empty()) << "got past the hold";
    EXPECT_EQ(fcntl(stream.write.get(), F_GETFL) & O_NONBLOCK, 0);
    stream.write.reset();
    char byte;
    EXPECT_EQ(read(stream.read.get(), &byte, 1), 0) << "something was written";
}

const NoHoldCase noHolds[] = {
    {.name = "Silence"},
    {.name = "OtherByte", .first = "x"},
    {.name = "HoldThenOtherByte", .first = "Px"},
    {.name = "NullDevice", .in = Stdio::null},
    {.name = "ClosedInput", .in = Stdio::closed},
};

INSTANTIATE_TEST_SUITE_P(Starts, NoHold, testing::ValuesIn(noHolds), agent::caseName);

TEST(NoHold, SilenceIsNoticedAfterTheWindow) {
    Talk talk("status=3");
    harness::Outcome outcome = talk.end();
    EXPECT_TRUE(exitedWith(outcome, 2));
    EXPECT_GT(outcome.seconds, 0.7);
    EXPECT_LT(outcome.seconds, 2.0);
}

struct StatusCase {
    const char* name;
    int status; // the authorization status the testbed reports
};

class NotAuthorized : public testing::TestWithParam<StatusCase> {};

// Talk mode never prompts, not even when nobody has decided yet.
TEST_P(NotAuthorized, AnswersTwoWithoutPrompt) {
    const int status = GetParam().status;
    Talk talk("status=" + std::to_string(status) + " decision=allow");
    talk.hold(300ms);
    EXPECT_TRUE(exitedWith(talk.end(), 2));
    auto lines = talk.trace();
    EXPECT_TRUE(hasLine(lines, "status " + std::to_string(status)));
    EXPECT_FALSE(hasLine(lines, "request"));
    EXPECT_FALSE(hasLine(lines, "new"));
    EXPECT_EQ(talk.child->stdoutText.size(), 0u);
}

const StatusCase unauthorized[] = {
    {.name = "NotDetermined", .status = 0}, {.name = "Restricted", .status = 1},
    {.name = "Denied", .status = 2},        {.name = "Unknown", .status = 7},
    {.name = "Negative", .status = -1},
};

INSTANTIATE_TEST_SUITE_P(Statuses, NotAuthorized, testing::ValuesIn(unauthorized), agent::caseName);

// ------------------------------------------------------------ setup

struct SetupCase {
    const char* name;
    const char* script;
    const char* failure;  // the trace line of the failed call
    bool disposed = true; // whether there was a queue to dispose of
};

class SetupFails : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupFails, AnswersThreeAndDisposesOfTheQueue) {
    const SetupCase& c = GetParam();
    Talk talk(c.script);
    talk.hold(1200ms);
    EXPECT_TRUE(exitedWith(talk.end(), 3));
    auto lines = talk.trace();
    EXPECT_TRUE(hasLine(lines, c.failure));
    if (c.disposed)
        EXPECT_TRUE(agent::endsWithLine(lines, "dispose"));
    else
        EXPECT_FALSE(hasLine(lines, "dispose"));
    EXPECT_FALSE(hasLine(lines, "start"));
    EXPECT_EQ(talk.child->stdoutText.size(), 0u);
}

const SetupCase setups[] = {
    {.name = "Creation", .script = "fail=new", .failure = "new failed", .disposed = false},
    {.name = "FirstAllocation", .script = "fail=alloc:1", .failure = "alloc failed"},
    {.name = "LastAllocation", .script = "fail=alloc:4", .failure = "alloc failed"},
    {.name = "FirstEnqueue", .script = "fail=enqueue:1", .failure = "enqueue 1 failed"},
    {.name = "LastEnqueue", .script = "fail=enqueue:4", .failure = "enqueue 4 failed"},
    {.name = "Start", .script = "fail=start", .failure = "start failed"},
};

INSTANTIATE_TEST_SUITE_P(Calls, SetupFails, testing::ValuesIn(setups), agent::caseName);

// Every buffer is lent before the capture starts, so that the first audio
// finds room, and none is refused or left to run dry while the run lasts.
TEST(Setup, EveryBufferIsLentBeforeTheStart) {
    Talk talk("");
    talk.hold(500ms);
    talk.child->send("x");
    EXPECT_TRUE(exitedWith(talk.end(), 0));
    auto lines = talk.trace();
    const auto start = std::find(lines.begin(), lines.end(), "start");
    ASSERT_NE(start, lines.end()) << agent::hasLine(lines, "start").message();
    const auto lent = std::count_if(lines.begin(), start,
                                    [](const auto& l) { return l.starts_with("enqueue "); });
    EXPECT_EQ(lent, 4) << "buffers lent before the start";
    EXPECT_TRUE(hasLineStarting(lines, "deliver "));
    EXPECT_FALSE(hasLine(lines, "dry"));
    for (const auto& line : lines)
        EXPECT_EQ(line.find("refused"), std::string::npos) << line;
    EXPECT_TRUE(isPattern(talk.child->stdoutText));
}

// How the parent lets go of the hold.
enum class Ending {
    otherByte, // it sends something other than "P"
    close,     // it closes its end of the input
    silence,   // it stops sending
};

struct EndingCase {
    const char* name;
    Ending ending;
};

class HoldEndsBeforeStart : public testing::TestWithParam<EndingCase> {};

// The hold is gone at the second check: the capture was prepared but
// never started.
TEST_P(HoldEndsBeforeStart, AnswersThree) {
    Talk talk("");
    talk.child->send("P");
    if (GetParam().ending == Ending::close) {
        talk.child->pump(300ms);
        talk.child->in.reset();
    }
    EXPECT_TRUE(exitedWith(talk.end(), 3));
    auto lines = talk.trace();
    EXPECT_TRUE(hasLine(lines, "enqueue 4"));
    EXPECT_FALSE(hasLine(lines, "start"));
    EXPECT_TRUE(agent::endsWithLine(lines, "dispose"));
    EXPECT_EQ(talk.child->stdoutText.size(), 0u);
}

const EndingCase endingsBeforeStart[] = {
    {.name = "Silence", .ending = Ending::silence},
    {.name = "Close", .ending = Ending::close},
};

INSTANTIATE_TEST_SUITE_P(Ways, HoldEndsBeforeStart, testing::ValuesIn(endingsBeforeStart),
                         agent::caseName);

TEST(Setup, ClosedOutputCannotBeMadeNonblocking) {
    harness::Options options;
    options.out.kind = Stdio::closed;
    Talk talk("", options);
    talk.hold(300ms);
    EXPECT_TRUE(exitedWith(talk.end(), 3));
    EXPECT_FALSE(hasLine(talk.trace(), "new"));
}

// ------------------------------------------------------------ the run

class Release : public testing::TestWithParam<EndingCase> {};

TEST_P(Release, EndsTheRunWithStatusZero) {
    Talk talk("");
    talk.hold(1000ms);
    const auto released = std::chrono::steady_clock::now();
    const Ending ending = GetParam().ending;
    if (ending == Ending::otherByte)
        talk.child->send("x");
    else if (ending == Ending::close)
        talk.child->in.reset();
    harness::Outcome outcome = talk.end();
    EXPECT_TRUE(exitedWith(outcome, 0));
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    if (ending == Ending::silence) {
        EXPECT_GT(after, 0.6);
        EXPECT_LT(after, 2.0);
    } else {
        EXPECT_LT(after, 0.5);
    }
    auto lines = talk.trace();
    EXPECT_TRUE(agent::hasInOrder(lines, "stop", "dispose"));
    EXPECT_TRUE(agent::endsWithLine(lines, "dispose"));
    EXPECT_GT(talk.child->stdoutText.size(), 0u);
    EXPECT_TRUE(isPattern(talk.child->stdoutText));
}

const EndingCase releases[] = {
    {.name = "OtherByte", .ending = Ending::otherByte},
    {.name = "Close", .ending = Ending::close},
    {.name = "Silence", .ending = Ending::silence},
};

INSTANTIATE_TEST_SUITE_P(Ways, Release, testing::ValuesIn(releases), agent::caseName);

// Every buffer the queue filled before the stop reaches the parent, in
// order, and the stop comes only after the run was marked finished: the
// testbed hands one more buffer to the callback at the stop, and it must
// neither be written nor come back.
TEST(Run, StreamIsTheQueuesAudioExactly) {
    Talk talk("");
    talk.hold(2000ms);
    talk.child->send("x");
    EXPECT_TRUE(exitedWith(talk.end(), 0));
    auto lines = talk.trace();
    const auto stop = std::find(lines.begin(), lines.end(), "stop") - lines.begin();
    ASSERT_LT(stop, static_cast<std::ptrdiff_t>(lines.size()));
    const auto delivered = std::count_if(lines.begin(), lines.begin() + stop,
                                         [](const auto& l) { return l.rfind("deliver ", 0) == 0; });
    EXPECT_GT(delivered, 50);
    EXPECT_FALSE(hasLine(lines, "dry"));
    // The buffer delivered last before the stop may still be in its
    // callback when the run ends: that callback either saw the stop flag
    // (nothing written, nothing handed back) or had passed it and may finish
    // its write and hand-back after the stop. Any other buffer is done with
    // by then.
    std::string inFlight;
    for (auto line = lines.begin(); line != lines.begin() + stop; ++line) {
        if (line->rfind("deliver ", 0) == 0)
            inFlight = "enqueue " + line->substr(8, line->find(' ', 8) - 8);
        else if (*line == inFlight)
            inFlight.clear();
    }
    const std::size_t size = talk.child->stdoutText.size();
    const std::size_t whole = static_cast<std::size_t>(delivered) * 640;
    if (inFlight.empty())
        EXPECT_EQ(size, whole);
    else
        EXPECT_TRUE(size == whole || size == whole - 640) << size << " bytes of " << whole;
    EXPECT_TRUE(isPattern(talk.child->stdoutText));
    for (auto line = lines.begin() + stop; line != lines.end(); ++line) {
        if (!inFlight.empty() && *line == inFlight) {
            inFlight.clear(); // the one callback that had passed the flag
            continue;
        }
        EXPECT_NE(line->rfind("enqueue", 0), 0u) << "handed back after the stop: " << *line;
    }
}

// With the clock twenty times faster, 47 s of uptime pass in 2.35 s.
TEST(Run, EndsAtTheLimitWhileHeld) {
    Talk talk("scale=20");
    talk.hold(6000ms);
    harness::Outcome outcome = talk.end();
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_GT(outcome.seconds, 2.3);
    EXPECT_LT(outcome.seconds, 3.4);
    EXPECT_TRUE(isPattern(talk.child->stdoutText));
}

// How the parent treats the stream while it holds.
enum class Reader {
    reads,  // it reads everything at once
    stops,  // it never reads, so the pipe fills
    closes, // it closes its reading end after half a second
};

// A run that delivery or the parent ends, not the release.
struct RunCase {
    const char* name;
    const char* script;
    Reader reader;
    std::chrono::milliseconds hold; // how long the parent holds
    double within;                  // seconds by which the agent has ended
    std::size_t least;              // bytes the stream has at least
    std::size_t most;               // and at the most
    const char* line = nullptr;     // a line the trace must have
    bool lendsAll = false;          // every buffer comes back: the queue never runs dry
};

// The end of a 64 KiB pipe, where a parent that never reads finds what the
// agent wrote before the pipe was full.
std::string drained(const harness::Fd& fd) {
    fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    std::string stream;
    char bytes[4096];
    for (ssize_t n; (n = read(fd.get(), bytes, sizeof bytes)) > 0;)
        stream.append(bytes, static_cast<std::size_t>(n));
    return stream;
}

class RunEnds : public testing::TestWithParam<RunCase> {};

// Whatever ends the run, the run itself was started, so its status is 0,
// and what reached the parent is the queue's audio from its start.
TEST_P(RunEnds, WithStatusZeroAndAnUnbrokenStream) {
    const RunCase& c = GetParam();
    harness::Pipe stream = harness::makePipe();
    harness::Options options;
    if (c.reader == Reader::stops)
        options.out = Stdio::of(stream.write.get());
    Talk talk(c.script, options);
    stream.write.reset();
    if (c.reader == Reader::closes) {
        talk.hold(500ms);
        talk.child->out.reset();
    }
    talk.hold(c.hold);
    harness::Outcome outcome = talk.end();
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_LT(outcome.seconds, c.within) << "the run went on after its end";
    const std::string audio =
        c.reader == Reader::stops ? drained(stream.read) : talk.child->stdoutText;
    EXPECT_GE(audio.size(), c.least);
    EXPECT_LE(audio.size(), c.most);
    EXPECT_TRUE(isPattern(audio));
    const auto lines = talk.trace();
    if (c.line != nullptr) {
        EXPECT_TRUE(hasLine(lines, c.line));
    }
    if (c.lendsAll) {
        EXPECT_FALSE(hasLine(lines, "dry"));
    }
}

constexpr std::size_t anyLength = 1 << 30;

const RunCase runs[] = {
    // Empty buffers are handed back like any other; the run goes on until
    // the silence after the hold, 0.8 s after it.
    {.name = "EmptyBuffers",
     .script = "empty=3",
     .reader = Reader::reads,
     .hold = 1000ms,
     .within = 3.0,
     .least = 640,
     .most = anyLength,
     .line = "deliver 3 0",
     .lendsAll = true},
    {.name = "FailedHandBack",
     .script = "fail=handback:5",
     .reader = Reader::reads,
     .hold = 3000ms,
     .within = 2.0,
     .least = 5 * 640,
     .most = 5 * 640},
    // A pipe of 64 KiB holds about two seconds of audio.
    {.name = "ParentStopsReading",
     .script = "",
     .reader = Reader::stops,
     .hold = 6000ms,
     .within = 4.5,
     .least = 30000,
     .most = anyLength},
    {.name = "ParentClosesItsReadingEnd",
     .script = "",
     .reader = Reader::closes,
     .hold = 2000ms,
     .within = 1.6,
     .least = 0,
     .most = anyLength},
};

INSTANTIATE_TEST_SUITE_P(Ways, RunEnds, testing::ValuesIn(runs), agent::caseName);

// Standard output opened with flags of its own: an appended file keeps what
// it held, and O_DIRECT, which refuses writes of 640 bytes at an unaligned
// place, is cleared like any flag but O_APPEND.
struct OutputFile {
    const char* name;
    int flags;
    std::string earlier; // what the file holds before the run
};

const OutputFile outputFiles[] = {
    {.name = "Appended", .flags = O_APPEND, .earlier = "earlier take\n"},
    {.name = "Direct", .flags = O_DIRECT, .earlier = ""},
};

class OutputFlags : public testing::TestWithParam<OutputFile> {};

TEST_P(OutputFlags, CaptureReachesTheFile) {
    if (GetParam().flags & O_DIRECT)
        AGENT_SKIP_ON_WINDOWS("Windows has no O_DIRECT for the agent to clear");
    harness::TempDir dir;
    const std::string path = dir.file("capture.raw");
    harness::writeFile(path, GetParam().earlier);
    harness::Fd file(open(path.c_str(), O_WRONLY | O_CLOEXEC | GetParam().flags));
    if (!file && errno == EINVAL)
        GTEST_SKIP() << "this file system cannot open files with these flags";
    ASSERT_TRUE(file);
    harness::Options options;
    options.out = Stdio::of(file.get());
    Talk talk("", options);
    talk.hold(800ms);
    talk.child->send("x");
    EXPECT_TRUE(exitedWith(talk.end(), 0));
    const std::string content = harness::readFile(path);
    const std::size_t kept = GetParam().earlier.size();
    ASSERT_GT(content.size(), kept);
    EXPECT_EQ(content.substr(0, kept), GetParam().earlier);
    EXPECT_TRUE(isPattern(content.substr(kept)));
}

INSTANTIATE_TEST_SUITE_P(Files, OutputFlags, testing::ValuesIn(outputFiles), agent::caseName);

// Standard output is an open file shared with whoever else holds it, the
// next program of a pipeline say, which must not be left writing into a
// non-blocking pipe: on every path after the run changed its flags, the
// agent leaves them as it found them.
struct FoundFlagsCase {
    const char* name;
    const char* script;
    bool released; // held for a while and then let go; else held once only
    bool direct;   // a file opened with O_DIRECT, which the run clears, not a pipe
    int status;
};

const FoundFlagsCase foundFlagsCases[] = {
    {.name = "RunEnded", .script = "", .released = true, .direct = false, .status = 0},
    {.name = "CreationFailed",
     .script = "fail=new",
     .released = true,
     .direct = false,
     .status = 3},
    {.name = "EnqueueFailed",
     .script = "fail=enqueue:2",
     .released = true,
     .direct = false,
     .status = 3},
    {.name = "StartFailed", .script = "fail=start", .released = true, .direct = false, .status = 3},
    {.name = "HoldEndedBeforeStart", .script = "", .released = false, .direct = false, .status = 3},
    {.name = "DirectFileRunEnded", .script = "", .released = true, .direct = true, .status = 0},
};

class FoundFlags : public testing::TestWithParam<FoundFlagsCase> {};

TEST_P(FoundFlags, AreThoseLeftBehind) {
    const FoundFlagsCase& c = GetParam();
    harness::TempDir dir;
    harness::Pipe stream = harness::makePipe();
    harness::Fd file;
    if (c.direct) {
        file.reset(
            open(dir.file("capture.raw").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_DIRECT, 0600));
        if (!file && errno == EINVAL)
            GTEST_SKIP() << "this file system cannot open files with O_DIRECT";
        ASSERT_TRUE(file);
    }
    const int shared = c.direct ? file.get() : stream.write.get();
    const int before = fcntl(shared, F_GETFL);
    harness::Options options;
    options.out = Stdio::of(shared);
    Talk talk(c.script, options);
    if (c.released) {
        talk.hold(600ms);
        talk.child->send("x");
    } else {
        talk.child->send("P");
    }
    EXPECT_TRUE(exitedWith(talk.end(), c.status));
    EXPECT_EQ(fcntl(shared, F_GETFL), before);
}

INSTANTIATE_TEST_SUITE_P(Paths, FoundFlags, testing::ValuesIn(foundFlagsCases), agent::caseName);

} // namespace
