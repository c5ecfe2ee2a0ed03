// The clocks on Linux: the uptime clock counts the time in suspend, and
// semaphore deadlines are on the steady clock that the shared semaphore
// waits on.
#include "dispatch.h"
#include "uptime.h"

#include <chrono>
#include <time.h>

NSProcessInfo& NSProcessInfo::processInfo() {
    static NSProcessInfo info;
    return info;
}

double NSProcessInfo::systemUptime() const {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    using namespace std::chrono;
    const std::int64_t base =
        when == DISPATCH_TIME_NOW
            ? duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()
            : static_cast<std::int64_t>(when);
    return static_cast<dispatch_time_t>(base + delta);
}
