// The agent under hostile or careless parents, on the testbed: random input
// against a model of the hold rule, a flood of holds, odd descriptors and a
// parent that vanishes.
#include "agent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

using harness::Stdio;
using namespace std::chrono_literals;

namespace {

// What the hold rule predicts for input that is all waiting in the pipe
// from the start, with the parent's end kept open: every check reads the
// next 32 bytes (fewer at the end), holds while they are all "P", and finds
// silence once the input is used up.
struct Prediction {
    int status;
    std::size_t consumed;
};

Prediction predict(const std::string& input) {
    std::size_t at = 0;
    auto check = [&] {
        if (at >= input.size())
            return false;
        const std::size_t n = std::min<std::size_t>(32, input.size() - at);
        const bool holds = input.compare(at, n, std::string(n, 'P')) == 0;
        at += n;
        return holds;
    };
    if (!check())
        return {2, at};
    if (!check())
        return {3, at};
    while (check()) {
    }
    return {0, at};
}

std::string randomInput(std::mt19937& random) {
    std::uniform_int_distribution<int> length(0, 300);
    std::uniform_int_distribution<int> percent(0, 99);
    // One of the 255 byte values that are not "P": those from "P" on move up
    // by one.
    std::uniform_int_distribution<int> other(0, 254);
    const int n = length(random);
    // Mostly holds, some other bytes, so that runs end in every way.
    const int others = percent(random) < 10 ? 0 : 1 + percent(random) % 3;
    std::string input(static_cast<std::size_t>(n), 'P');
    for (int i = 0; i < others && n > 0; ++i) {
        const int byte = other(random);
        input[static_cast<std::size_t>(random() % static_cast<unsigned>(n))] =
            static_cast<char>(byte < 'P' ? byte : byte + 1);
    }
    return input;
}

struct Observed {
    int status = -1;
    std::size_t consumed = 0;
    std::string problem;
};

Observed observe(const std::string& input) {
    Observed result;
    harness::Pipe in = harness::makePipe();
    if (!input.empty() &&
        write(in.write.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        result.problem = "cannot fill the pipe";
        return result;
    }
    harness::Options options;
    options.args = {"--talk"};
    options.env["MICAGENT_TESTBED"] = "pace=5";
    options.in = Stdio::of(in.read.get());
    options.out.kind = Stdio::null;
    harness::Child child(agent::testbed, options);
    harness::Outcome outcome = child.wait(10s);
    if (!outcome.exited || outcome.timedOut) {
        result.problem = harness::describe(outcome);
        return result;
    }
    if (const std::string written = agent::written(child.stderrText); !written.empty())
        result.problem = "wrote to standard error: " + written.substr(0, 200);
    result.status = outcome.status;
    fcntl(in.read.get(), F_SETFL, O_NONBLOCK);
    char rest[512];
    ssize_t left = read(in.read.get(), rest, sizeof rest);
    result.consumed = input.size() - static_cast<std::size_t>(left > 0 ? left : 0);
    return result;
}

// Most inputs end within a few checks; those that run out of input wait
// 800 ms for more, so the cases run side by side.
TEST(RandomInput, MatchesTheHoldRule) {
    constexpr int cases = 3000;
    constexpr int workers = 12;
    std::mt19937 random(20261230);
    std::vector<std::string> inputs;
    for (int i = 0; i < cases; ++i)
        inputs.push_back(randomInput(random));
    std::atomic<int> next{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (int i; (i = next++) < cases;) {
                const Prediction expected = predict(inputs[static_cast<std::size_t>(i)]);
                const Observed seen = observe(inputs[static_cast<std::size_t>(i)]);
                if (seen.problem.empty() && seen.status == expected.status &&
                    seen.consumed == expected.consumed)
                    continue;
                std::lock_guard guard(lock);
                failures.push_back("case " + std::to_string(i) + " (" +
                                   std::to_string(inputs[static_cast<std::size_t>(i)].size()) +
                                   " bytes): expected status " + std::to_string(expected.status) +
                                   " after " + std::to_string(expected.consumed) + " bytes, got " +
                                   std::to_string(seen.status) + " after " +
                                   std::to_string(seen.consumed) + " " + seen.problem);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " cases differ, first: " << failures[0];
}

TEST(RandomInput, ModelAgreesWithTheHandWorkedCases) {
    EXPECT_EQ(predict("").status, 2);
    EXPECT_EQ(predict("x").status, 2);
    EXPECT_EQ(predict(std::string(32, 'P')).status, 3);
    EXPECT_EQ(predict(std::string(33, 'P')).status, 0);
    EXPECT_EQ(predict(std::string(64, 'P') + "x").consumed, 65u);
    // The read that finds the other byte takes the 31 holds after it too.
    EXPECT_EQ(predict(std::string(64, 'P') + "x" + std::string(40, 'P')).consumed, 96u);
}

// The parent writes holds as fast as it can while it reads the audio: the
// capture keeps its pace, and the run ends when the flood does.
TEST(Flood, AudioKeepsUpAndTheRunEndsWithTheFlood) {
    harness::TempDir dir;
    harness::Child child(agent::testbed, agent::scripted("--talk", "", dir));
    const std::string holds(65536, 'P');
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{child.in.get(), POLLOUT, 0}, {child.out.get(), POLLIN, 0}};
        poll(fds, 2, 10);
        if (fds[0].revents & POLLOUT) {
            ssize_t n = write(child.in.get(), holds.data(), holds.size());
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
        char bytes[65536];
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(child.out.get(), bytes, sizeof bytes);
            if (n > 0)
                child.stdoutText.append(bytes, static_cast<std::size_t>(n));
        }
    }
    const auto stopped = std::chrono::steady_clock::now();
    child.in.reset();
    EXPECT_TRUE(agent::exitedWith(child.wait(), 0));
    // Under Wine every read of 32 bytes costs a round trip through Wine's
    // server, so a flood there is an eighth of one on Linux, and the holds
    // left in the pipe at its end take longer to read (1.3 s, seen on a
    // loaded machine).
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(),
              agent::windows ? 3.0 : 1.0);
    EXPECT_GT(sent, agent::windows ? 1u << 17 : 1u << 20) << "the flood was not a flood";
    EXPECT_EQ(agent::written(child.stderrText), "");
    EXPECT_TRUE(agent::isPattern(child.stdoutText));
    // Two seconds at 20 ms a buffer, less the start.
    EXPECT_GT(child.stdoutText.size(), 90u * 640);
    EXPECT_FALSE(agent::hasLine(agent::trace(dir), "dry"));
}

// A backlog of holds with the end byte behind it, written at once: the end
// is seen as soon as the holds before it can be read, not a read's worth
// of holds at a time.
TEST(Flood, EndByteBehindABacklogIsSeenSoon) {
    harness::TempDir dir;
    harness::Child child(agent::testbed, agent::scripted("--talk", "", dir));
    child.pump(1000ms, 100ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.send(std::string(60000, 'P') + "x"));
    EXPECT_TRUE(agent::exitedWith(child.wait(), 0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 0.5);
    EXPECT_EQ(agent::written(child.stderrText), "");
}

TEST(Descriptors, SocketAsStandardOutput) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    harness::Fd mine(ends[0]), theirs(ends[1]);
    harness::TempDir dir;
    harness::Options options = agent::scripted("--talk", "", dir);
    options.out = Stdio::of(theirs.get());
    harness::Child child(agent::testbed, options);
    theirs.reset();
    child.out = std::move(mine);
    fcntl(child.out.get(), F_SETFL, O_NONBLOCK);
    child.pump(1000ms, 100ms);
    child.send("x");
    EXPECT_TRUE(agent::exitedWith(child.wait(), 0));
    EXPECT_GT(child.stdoutText.size(), 0u);
    EXPECT_TRUE(agent::isPattern(child.stdoutText));
}

// Both of the parent's pipe ends vanish at once, as when it dies.
TEST(Parent, DiesMidRun) {
    harness::TempDir dir;
    harness::Child child(agent::testbed, agent::scripted("--talk", "", dir));
    child.pump(700ms, 100ms);
    const auto died = std::chrono::steady_clock::now();
    child.in.reset();
    child.out.reset();
    EXPECT_TRUE(agent::exitedWith(child.wait(), 0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count(), 1.0);
}

} // namespace
