// The hold signal, capture delivery and the late completion of a prompt,
// called in this process with real pipes, files and sockets put in place of
// its standard descriptors.
#include "ask.h"
#include "audioqueue.h"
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
#include <thread>

using harness::Fd;

namespace {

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

std::size_t pending(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char bytes[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = read(fd, bytes, sizeof bytes)) > 0;)
        total += static_cast<std::size_t>(n);
    fcntl(fd, F_SETFL, flags);
    return total;
}

// ---------------------------------------------------------------- held

struct HoldCase {
    const char* name;
    std::string written;
    bool closeWriter;
    bool expected;
    std::size_t left;
};

std::ostream& operator<<(std::ostream& os, const HoldCase& c) {
    return os << c.name;
}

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
    EXPECT_EQ(pending(pipe.read.get()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Waiting, Hold,
    testing::Values(HoldCase{"ThreeHolds", "PPP", false, true, 0},
                    HoldCase{"OtherByteLast", "PPx", false, false, 0},
                    HoldCase{"OtherByteFirst", "xPP", false, false, 0},
                    HoldCase{"NulByte", std::string("P\0P", 3), false, false, 0},
                    HoldCase{"FortyHolds", std::string(40, 'P'), false, true, 8},
                    HoldCase{"OtherByteBeyondTheRead", std::string(32, 'P') + "x", false, true, 1},
                    HoldCase{"WriterClosed", "", true, false, 0},
                    // The hang-up wins over the data still waiting.
                    HoldCase{"HoldsThenClose", "PPP", true, false, 3}),
    [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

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

constexpr StreamFormat captureFormat{
    16000.0, formatLinearPCM, formatFlagSignedInteger | formatFlagPacked, 2, 1, 2, 1, 16, 0};

// One queue with one buffer of 640 bytes that is out of the queue, as push
// receives it.
class Delivery : public testing::Test {
  protected:
    void prepare(const std::string& script = "") {
        scripted_.emplace(script, dir_);
        finished.store(false);
        ASSERT_EQ(AudioQueueNewInput(&captureFormat, push, nullptr, nullptr, nullptr, 0, &queue_),
                  0);
        ASSERT_EQ(AudioQueueAllocateBuffer(queue_, 640, &buffer_), 0);
        std::fill_n(static_cast<char*>(buffer_->data), 640, 'a');
        buffer_->validBytes = 640;
    }
    void TearDown() override {
        if (queue_ != nullptr)
            AudioQueueDispose(queue_, true);
        finished.store(false);
    }
    bool handedBack() const {
        auto lines = scripted_->trace();
        return std::find(lines.begin(), lines.end(), "enqueue 1") != lines.end();
    }
    void deliver() { push(nullptr, queue_, buffer_, nullptr, 0, nullptr); }

    harness::TempDir dir_;
    std::optional<Scripted> scripted_;
    AudioQueueRef queue_ = nullptr;
    AudioQueueBufferRef buffer_ = nullptr;
};

TEST_F(Delivery, WritesTheBufferAndHandsItBack) {
    prepare();
    harness::Pipe pipe = harness::makePipe();
    Redirect output(STDOUT_FILENO, pipe.write.get());
    deliver();
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(handedBack());
    EXPECT_EQ(pending(pipe.read.get()), 640u);
}

TEST_F(Delivery, AfterTheStopDoesNothing) {
    prepare();
    harness::Pipe pipe = harness::makePipe();
    Redirect output(STDOUT_FILENO, pipe.write.get());
    finished.store(true);
    deliver();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(handedBack());
    EXPECT_EQ(pending(pipe.read.get()), 0u);
}

TEST_F(Delivery, EmptyBufferIsHandedBackUnwritten) {
    prepare();
    harness::Pipe pipe = harness::makePipe();
    Redirect output(STDOUT_FILENO, pipe.write.get());
    buffer_->validBytes = 0;
    deliver();
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(handedBack());
    EXPECT_EQ(pending(pipe.read.get()), 0u);
}

TEST_F(Delivery, FullPipeEndsTheRunAndLosesTheBuffer) {
    prepare();
    harness::Pipe pipe = harness::makePipe();
    fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'f');
    std::size_t before = 0;
    for (ssize_t n; (n = write(pipe.write.get(), filler.data(), filler.size())) > 0;)
        before += static_cast<std::size_t>(n);
    Redirect output(STDOUT_FILENO, pipe.write.get());
    deliver();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(handedBack());
    EXPECT_EQ(pending(pipe.read.get()), before);
}

TEST_F(Delivery, ReaderGoneEndsTheRun) {
    prepare();
    harness::Pipe pipe = harness::makePipe();
    pipe.read.reset();
    Redirect output(STDOUT_FILENO, pipe.write.get());
    deliver();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(handedBack());
}

// A file that may grow by only 300 more bytes makes the kernel report a
// short write of a 640-byte buffer, deterministically.
TEST_F(Delivery, ShortWriteEndsTheRunAndKeepsThePart) {
    prepare();
    harness::TempDir dir;
    const std::string path = dir.file("out");
    Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 300;
    {
        Redirect output(STDOUT_FILENO, file.get());
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        deliver();
        setrlimit(RLIMIT_FSIZE, &saved);
    }
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(handedBack());
    EXPECT_EQ(harness::readFile(path), std::string(300, 'a'));
}

TEST_F(Delivery, FailedHandBackEndsTheRunAfterTheWrite) {
    prepare("fail=enqueue:1");
    harness::Pipe pipe = harness::makePipe();
    Redirect output(STDOUT_FILENO, pipe.write.get());
    deliver();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(pending(pipe.read.get()), 640u);
    auto lines = scripted_->trace();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "enqueue 1 failed"), lines.end());
}

// ---------------------------------------------------------------- ask

// The completion arrives after ask gave up: it must find the flag and the
// semaphore alive (a sanitizer build sees it if not) and change nothing.
TEST(LateCompletion, DoesNoHarm) {
    harness::TempDir dir;
    Scripted script("status=0 decision=allow delay=1300 scale=90", dir);
    harness::Pipe pipe = harness::makePipe();
    {
        Redirect output(STDOUT_FILENO, pipe.write.get());
        EXPECT_EQ(ask(), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    EXPECT_EQ(pending(pipe.read.get()), 0u);
    auto lines = script.trace();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "completion granted"), lines.end());
}

} // namespace
