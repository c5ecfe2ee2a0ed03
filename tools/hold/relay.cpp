#include "relay.h"
#include "protocol.h"

#include "wav.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

// More than two reads' worth of hold bytes: the agent checks the hold twice
// before its capture starts, reading at most 32 bytes each time, so a burst
// at the spawn passes both checks at once and the capture starts at once.
constexpr std::size_t burstSize = protocol::burst;
constexpr auto holdInterval = std::chrono::milliseconds(200);
constexpr auto meterInterval = std::chrono::milliseconds(100);
// The audio of the moment of release is still on its way through the
// server and the agent's buffers then; the hold lasts this much longer, so
// that the take holds everything said until that moment.
constexpr auto tail = std::chrono::milliseconds(60);

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = interrupted + 1;
}

// Once the hold has been let go, the agent has this long to end before its
// group is killed, as the packages give it.
constexpr auto endGrace = std::chrono::seconds(2);

void killGroup(pid_t pid) {
    if (kill(-pid, SIGKILL) != 0)
        kill(pid, SIGKILL);
}

using Clock = std::chrono::steady_clock;

timespec until(Clock::time_point wake) {
    const auto left = std::max(Clock::duration::zero(), wake - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

} // namespace

void catchInterrupts(sigset_t* before) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, before);
}

int interrupts() {
    return interrupted;
}

Ending reapOrKill(pid_t pid, int seen, const sigset_t& waitMask) {
    // A pidfd turns the agent's end into something to wait on beside the
    // signals; without one the wait looks again every 100 ms. The system
    // call itself, since the cross toolchains' glibc headers declare its
    // wrapper without C linkage.
    const Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    bool killed = false;
    for (;;) {
        int raw = 0;
        const pid_t waited = waitpid(pid, &raw, killed ? 0 : WNOHANG);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited != 0)
            return reap(pid, waited, raw);
        if (interrupted > seen) {
            killGroup(pid);
            killed = true;
            continue;
        }
        pollfd ready{exited.get(), POLLIN, 0};
        const timespec tick{0, 100000000};
        ppoll(&ready, exited.get() < 0 ? 0 : 1, &tick, &waitMask);
    }
}

Writer::Writer(int fd) : fd_(fd), failed_(eventfd(0, EFD_CLOEXEC)), done_(eventfd(0, EFD_CLOEXEC)) {
    // Signals are for the relay, whose wait they must end.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Writer::~Writer() {
    finish();
}

int Writer::finish(int seen, const sigset_t& waitMask) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        wake_.notify_one();
    }
    // After the interrupt, a writer that is about to be done still is.
    const timespec last{0, 200000000};
    for (;;) {
        const bool late = interrupted > seen;
        pollfd ready{done_.get(), POLLIN, 0};
        if (ppoll(&ready, 1, late ? &last : nullptr, &waitMask) == 1)
            return finish();
        if (late)
            break;
    }
    // The thread may be in a write that never returns; it is left to end
    // with this program, dropping what it has not written.
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    pending_.clear();
    if (thread_.joinable())
        thread_.detach();
    return EINTR;
}

void Writer::put(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(data, size);
    wake_.notify_one();
}

int Writer::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

int Writer::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (abandoned_)
            return EINTR;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    return error_;
}

void Writer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) {
            const std::uint64_t one = 1;
            (void)!write(done_.get(), &one, sizeof one);
            return;
        }
        std::string piece = std::move(pending_.front());
        pending_.pop_front();
        if (error_ != 0)
            continue; // what cannot be written is dropped
        lock.unlock();
        const int error = writeAll(fd_, piece.data(), piece.size());
        lock.lock();
        error_ = error;
        if (error != 0) {
            const std::uint64_t one = 1;
            (void)!write(failed_.get(), &one, sizeof one);
        }
    }
}

Take relay(Agent& agent, double seconds, Writer& output, bool showMeter, const sigset_t& waitMask) {
    const auto start = Clock::now();
    const auto holdUntil =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Take take;
    enum class Hold { held, tail, released } hold = Hold::held;
    Clock::time_point tailEnd{};
    auto release = [&] {
        // Any byte other than a hold releases the agent at once; the end of
        // its input says the same to an agent that reads on.
        (void)!write(agent.in.get(), "R", 1);
        agent.in.reset();
        hold = Hold::released;
    };
    const std::string burst(burstSize, 'P');
    if (writeAll(agent.in.get(), burst.data(), burst.size()) != 0) {
        hold = Hold::released; // the agent reads nothing
        take.cutShort = true;
    }
    auto nextHold = start + holdInterval;
    auto nextMeter = start;
    std::string carry; // an odd byte waiting for the other half of its sample
    char buffer[8192];

    for (;;) {
        // Signals are blocked here and let in only during the wait, so one
        // that comes after this check still ends the wait at once. One
        // that ends the hold is answered by the tail; one after that, by
        // the end of the agent's group and of the take.
        if (hold == Hold::held)
            take.seen = interrupted;
        else if (interrupted > take.seen) {
            killGroup(agent.pid);
            break;
        }
        const auto now = Clock::now();
        if (hold == Hold::held && (interrupted != 0 || now >= holdUntil)) {
            take.interrupted = interrupted != 0;
            take.heldFor = std::chrono::duration<double>(now - start).count();
            hold = Hold::tail;
            tailEnd = now + tail;
        }
        if (hold != Hold::released && output.error() != 0) {
            if (hold == Hold::held)
                take.heldFor = std::chrono::duration<double>(now - start).count();
            take.outputLost = true;
            release();
        }
        if (hold == Hold::tail && now >= tailEnd)
            release();
        if (hold != Hold::released && now >= nextHold) {
            if (write(agent.in.get(), "P", 1) != 1) {
                take.cutShort = hold == Hold::held; // the agent reads no more
                hold = Hold::released;
            }
            nextHold += holdInterval;
        }
        if (showMeter && now >= nextMeter) {
            meter(take.levels, std::chrono::duration<double>(now - start).count());
            nextMeter += meterInterval;
        }
        // Wait until the next thing this loop has to do, or until audio comes.
        auto wake = now + std::chrono::seconds(1);
        if (hold != Hold::released)
            wake = std::min(wake, nextHold);
        if (hold == Hold::held)
            wake = std::min(wake, holdUntil);
        if (hold == Hold::tail)
            wake = std::min(wake, tailEnd);
        if (showMeter)
            wake = std::min(wake, nextMeter);
        const timespec timeout = until(wake);
        pollfd ready[] = {{agent.out.get(), POLLIN, 0},
                          {hold == Hold::released ? -1 : output.failedFd(), POLLIN, 0}};
        if (ppoll(ready, 2, &timeout, &waitMask) < 0 && errno != EINTR)
            break;
        if (ready[0].revents == 0)
            continue;
        ssize_t n = read(agent.out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            take.cutShort = take.cutShort || hold == Hold::held;
            break;
        }
        if (!take.outputLost)
            output.put(buffer, static_cast<std::size_t>(n));
        take.bytes += static_cast<std::uint64_t>(n);
        carry.append(buffer, static_cast<std::size_t>(n));
        std::size_t i = 0;
        for (; i + 1 < carry.size(); i += 2)
            take.levels.add(
                static_cast<std::int16_t>(static_cast<unsigned char>(carry[i]) |
                                          static_cast<unsigned char>(carry[i + 1]) << 8));
        carry.erase(0, i);
    }
    agent.in.reset();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // A take that the agent ended while it was held was held until then.
    if (hold == Hold::held || take.heldFor == 0)
        take.heldFor = elapsed;
    if (showMeter) {
        meter(take.levels, elapsed);
        std::fputc('\n', stderr);
    }
    return take;
}
