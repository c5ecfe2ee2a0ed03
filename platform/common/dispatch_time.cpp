// The base of semaphore deadlines on the real platforms: the steady clock
// that the shared semaphore waits on, in real time. Nothing else belongs
// here; the testbed has its own, which runs faster when told to.
#include "dispatch.h"

#include "common/steady.h"

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    const std::int64_t base =
        when == DISPATCH_TIME_NOW ? steadyNanoseconds() : static_cast<std::int64_t>(when);
    return static_cast<dispatch_time_t>(base + delta);
}
