// The semaphore with a timed wait, the same on every platform. Deadlines are
// nanoseconds on std::chrono::steady_clock, the clock that every platform's
// dispatch_time counts on.
#include "dispatch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class Semaphore {
  public:
    explicit Semaphore(long count) : count_(count) {}

    long signal() {
        std::lock_guard lock(mutex_);
        ++count_;
        bool woke = waiters_ > 0;
        changed_.notify_one();
        return woke ? 1 : 0;
    }

    long wait(dispatch_time_t deadline) {
        using namespace std::chrono;
        const steady_clock::time_point until{nanoseconds(deadline)};
        std::unique_lock lock(mutex_);
        ++waiters_;
        bool taken = changed_.wait_until(lock, until, [this] { return count_ > 0; });
        --waiters_;
        if (!taken)
            return 1;
        --count_;
        return 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_;
    long waiters_ = 0;
};

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    return std::make_shared<Semaphore>(value < 0 ? 0 : value);
}

long dispatch_semaphore_signal(const dispatch_semaphore_t& semaphore) {
    return semaphore->signal();
}

long dispatch_semaphore_wait(const dispatch_semaphore_t& semaphore, dispatch_time_t deadline) {
    return semaphore->wait(deadline);
}
