// The hold signal, capture delivery and the late completion of a prompt,
// called in this process with real pipes, files and sockets put in place of
// its standard descriptors.
#include "agent.h"
#include "ask.h"
#include "audioqueue.h"
#include "capture_format.h"
#include "harness.h"
#include "held.h"
#include "push.h"
#include "script.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

using harness::Fd;

namespace {

using agent::operator<<;

// Puts a descriptor in place of one of this process's standard ones for the
// length of a test.
class Redirect {
  public:
    Redirect(int target, int source) : target_(target), saved_(dup(target)) {
        EXPECT_GE(saved_.get(), 0);
        EXPECT_EQ(dup2(source, target), target);
    }
    ~Redirect() { dup2(saved_.get(), target_); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

  private:
    int target_;
    Fd saved_;
};

// Gives the testbed a script for one test and takes it back afterwards.
class Scripted {
  public:
    Scripted(const std::string& script, const harness::TempDir& dir) : dir_(dir) {
        setenv("MICAGENT_TESTBED", (script + " trace=" + dir.file("trace")).c_str(), 1);
        testbed::reload();
    }
    ~Scripted() {
        unsetenv("MICAGENT_TESTBED");
        testbed::reload();
    }
    std::vector<std::string> trace() const {
        return harness::lines(harness::readFile(dir_.file("trace")));
    }

  private:
    const harness::TempDir& dir_;
};

// The bytes waiting in a pipe, read without waiting for more.
std::string pending(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char bytes[4096];
    std::string text;
    for (ssize_t n; (n = read(fd, bytes, sizeof bytes)) > 0;)
        text.append(bytes, static_cast<std::size_t>(n));
    fcntl(fd, F_SETFL, flags);
    return text;
}

// ---------------------------------------------------------------- held

struct HoldCase {
    const char* name;
    std::string written;
    bool closeWriter = false;
    bool expected;
    std::size_t left = 0; // bytes still waiting afterwards
};

class Hold : public testing::TestWithParam<HoldCase> {};

TEST_P(Hold, OverAPipe) {
    const HoldCase& c = GetParam();
    harness::Pipe pipe = harness::makePipe();
    ASSERT_EQ(write(pipe.write.get(), c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    if (c.closeWriter)
        pipe.write.reset();
    Redirect input(STDIN_FILENO, pipe.read.get());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(held(), c.expected);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 0.3) << "an answer that was waiting took long";
    EXPECT_EQ(pending(pipe.read.get()).size(), c.left);
}

const HoldCase holds[] = {
    {.name = "ThreeHolds", .written = "PPP", .expected = true},
    {.name = "OtherByteLast", .written = "PPx", .expected = false},
    {.name = "OtherByteFirst", .written = "xPP", .expected = false},
    {.name = "NulByte", .written = std::string("P\0P", 3), .expected = false},
    {.name = "FortyHolds", .written = std::string(40, 'P'), .expected = true, .left = 8},
    {.name = "OtherByteBeyondTheRead",
     .written = std::string(32, 'P') + "x",
     .expected = true,
     .left = 1},
    {.name = "WriterClosed", .written = "", .closeWriter = true, .expected = false},
    // The hang-up wins over the data still waiting.
    {.name = "HoldsThenClose", .written = "PPP", .closeWriter = true, .expected = false, .left = 3},
};

INSTANTIATE_TEST_SUITE_P(Waiting, Hold, testing::ValuesIn(holds), agent::caseName);

TEST(HoldSilence, EndsAfterTheWindow) {
    harness::Pipe pipe = harness::makePipe();
    Redirect input(STDIN_FILENO, pipe.read.get());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(held());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 0.7);
    EXPECT_LT(seconds, 2.0);
}

TEST(HoldSilence, HoldArrivingLateInTheWindowCounts) {
    harness::Pipe pipe = harness::makePipe();
    Redirect input(STDIN_FILENO, pipe.read.get());
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)!write(pipe.write.get(), "P", 1);
    });
    EXPECT_TRUE(held());
    late.join();
}

TEST(HoldSilence, NullDeviceIsNoHold) {
    Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Redirect input(STDIN_FILENO, null.get());
    EXPECT_FALSE(held());
}

// ---------------------------------------------------------------- push

// Where standard output goes while push delivers one buffer.
enum class Sink {
    pipe,       // an empty pipe with a reader
    fullPipe,   // a non-blocking pipe with no room left
    readerGone, // a pipe whose reading end is closed
    shortFile,  // a file that may grow by only 300 bytes
};

// A case gives what differs from a full buffer delivered into an empty pipe
// by a run that is going on, and everything that is expected.
struct DeliveryCase {
    const char* name;
    Sink sink = Sink::pipe;
    bool finishedBefore = false; // the flag as push finds it
    std::uint32_t validBytes = 640;
    bool handBackFails = false; // the queue refuses the buffer push hands back
    // What push leaves behind: how many of the buffer's bytes reached the
    // sink, the hand-back's trace line (null when there must be none) and
    // the flag.
    std::size_t written;
    const char* handBack;
    bool finishedAfter;
};

// One queue with one buffer of 640 bytes of "a" that is out of the queue, as
// push receives it, and the sink that standard output is put on while push
// runs. Nothing is checked while standard output is elsewhere: the report of
// a failure would end up in the sink.
class Delivery : public testing::TestWithParam<DeliveryCase> {
  protected:
    void SetUp() override {
        const DeliveryCase& c = GetParam();
        scripted_.emplace(c.handBackFails ? "fail=enqueue:1" : "", dir_);
        ASSERT_EQ(AudioQueueNewInput(&captureFormat, push, nullptr, nullptr, nullptr, 0, &queue_),
                  0);
        ASSERT_EQ(AudioQueueAllocateBuffer(queue_, 640, &buffer_), 0);
        std::fill_n(static_cast<char*>(buffer_->data), 640, 'a');
        buffer_->validBytes = c.validBytes;
        ASSERT_NO_FATAL_FAILURE(prepareSink(c.sink));
    }
    void TearDown() override {
        if (queue_ != nullptr)
            AudioQueueDispose(queue_, true);
        finished.store(false);
    }

    void prepareSink(Sink sink) {
        if (sink == Sink::shortFile) {
            file_.reset(open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(file_);
            return;
        }
        pipe_ = harness::makePipe();
        if (sink == Sink::readerGone)
            pipe_.read.reset();
        if (sink == Sink::fullPipe) {
            ASSERT_EQ(fcntl(pipe_.write.get(), F_SETFL, O_NONBLOCK), 0);
            const std::string filler(4096, 'f');
            for (ssize_t n; (n = write(pipe_.write.get(), filler.data(), filler.size())) > 0;)
                filled_ += static_cast<std::size_t>(n);
            ASSERT_GT(filled_, 0u);
        }
    }

    // Runs push with standard output on the sink, and with the file size
    // limited for the short file. Says what went wrong only once standard
    // output is back.
    void deliver() {
        const bool limited = GetParam().sink == Sink::shortFile;
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 300;
        int limitResult = 0;
        finished.store(GetParam().finishedBefore);
        {
            Redirect output(STDOUT_FILENO, limited ? file_.get() : pipe_.write.get());
            if (limited)
                limitResult = setrlimit(RLIMIT_FSIZE, &small);
            push(nullptr, queue_, buffer_, nullptr, 0, nullptr);
            if (limited)
                setrlimit(RLIMIT_FSIZE, &saved);
        }
        EXPECT_EQ(limitResult, 0) << "the file size could not be limited";
    }

    // What push wrote into the sink; a pipe with no reader cannot receive
    // anything.
    std::string received() {
        switch (GetParam().sink) {
        case Sink::shortFile:
            return harness::readFile(dir_.file("out"));
        case Sink::readerGone:
            return "";
        case Sink::pipe:
        case Sink::fullPipe:
            break;
        }
        std::string bytes = pending(pipe_.read.get());
        EXPECT_GE(bytes.size(), filled_) << "the filler was lost";
        return bytes.substr(std::min(filled_, bytes.size()));
    }

    harness::TempDir dir_;
    std::optional<Scripted> scripted_;
    AudioQueueRef queue_ = nullptr;
    AudioQueueBufferRef buffer_ = nullptr;
    harness::Pipe pipe_;
    Fd file_;
    std::size_t filled_ = 0;
};

TEST_P(Delivery, OneBuffer) {
    const DeliveryCase& c = GetParam();
    deliver();
    EXPECT_EQ(finished.load(), c.finishedAfter);
    const std::string bytes = received();
    EXPECT_EQ(bytes.size(), c.written);
    EXPECT_EQ(bytes.find_first_not_of('a'), std::string::npos) << "not the buffer's bytes";
    const auto lines = scripted_->trace();
    if (c.handBack != nullptr)
        EXPECT_TRUE(agent::hasLine(lines, c.handBack));
    else
        EXPECT_FALSE(agent::hasLineStarting(lines, "enqueue")) << "the buffer was handed back";
}

const DeliveryCase deliveries[] = {
    {.name = "WritesTheBufferAndHandsItBack",
     .written = 640,
     .handBack = "enqueue 1",
     .finishedAfter = false},
    {.name = "AfterTheStopDoesNothing",
     .finishedBefore = true,
     .written = 0,
     .handBack = nullptr,
     .finishedAfter = true},
    {.name = "EmptyBufferIsHandedBackUnwritten",
     .validBytes = 0,
     .written = 0,
     .handBack = "enqueue 1",
     .finishedAfter = false},
    // An empty buffer needs no room, so a full pipe does not end the run.
    {.name = "EmptyBufferIsHandedBackDespiteAFullPipe",
     .sink = Sink::fullPipe,
     .validBytes = 0,
     .written = 0,
     .handBack = "enqueue 1",
     .finishedAfter = false},
    {.name = "FullPipeEndsTheRunAndLosesTheBuffer",
     .sink = Sink::fullPipe,
     .written = 0,
     .handBack = nullptr,
     .finishedAfter = true},
    {.name = "ReaderGoneEndsTheRun",
     .sink = Sink::readerGone,
     .written = 0,
     .handBack = nullptr,
     .finishedAfter = true},
    // The file size limit makes the kernel report a short write of the
    // 640-byte buffer, deterministically.
    {.name = "ShortWriteEndsTheRunAndKeepsThePart",
     .sink = Sink::shortFile,
     .written = 300,
     .handBack = nullptr,
     .finishedAfter = true},
    {.name = "FailedHandBackEndsTheRunAfterTheWrite",
     .handBackFails = true,
     .written = 640,
     .handBack = "enqueue 1 failed",
     .finishedAfter = true},
};

INSTANTIATE_TEST_SUITE_P(Sinks, Delivery, testing::ValuesIn(deliveries), agent::caseName);

// ---------------------------------------------------------------- ask

// The completion arrives after ask gave up: it must find the flag and the
// semaphore alive (a sanitizer build sees it if not) and change nothing.
TEST(LateCompletion, DoesNoHarm) {
    harness::TempDir dir;
    Scripted script("status=0 decision=allow delay=1300 scale=90", dir);
    harness::Pipe pipe = harness::makePipe();
    int status;
    {
        Redirect output(STDOUT_FILENO, pipe.write.get());
        status = ask();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    EXPECT_EQ(status, 2);
    EXPECT_EQ(pending(pipe.read.get()), "");
    EXPECT_TRUE(agent::hasLine(script.trace(), "completion granted"));
}

} // namespace
