// The testbed's clocks: the uptime clock and the base of semaphore
// deadlines, both running as many times faster than real time as the script
// says, so that tests of long waits take seconds.
#include "dispatch.h"
#include "script.h"
#include "uptime.h"

#include <chrono>

namespace {

std::int64_t steadyNanoseconds() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

NSProcessInfo& NSProcessInfo::processInfo() {
    static NSProcessInfo info;
    return info;
}

double NSProcessInfo::systemUptime() const {
    return static_cast<double>(steadyNanoseconds()) / 1e9 * testbed::script().scale;
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    std::int64_t base =
        when == DISPATCH_TIME_NOW ? steadyNanoseconds() : static_cast<std::int64_t>(when);
    return static_cast<dispatch_time_t>(
        base + static_cast<std::int64_t>(static_cast<double>(delta) / testbed::script().scale));
}
