// The testbed's base of semaphore deadlines: the steady clock that the shared
// semaphore waits on, with every delta shortened by the script's scale, so
// that a long wait for a decision takes a fraction of its real time.
#include "dispatch.h"

#include "common/steady.h"
#include "script.h"

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    const std::int64_t base =
        when == DISPATCH_TIME_NOW ? steadyNanoseconds() : static_cast<std::int64_t>(when);
    return static_cast<dispatch_time_t>(
        base + static_cast<std::int64_t>(static_cast<double>(delta) / testbed::script().scale));
}
