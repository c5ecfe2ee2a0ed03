// The uptime clock on Linux. It holds only the clock's reading; the clock
// counts the time the machine spends in suspend, as an uptime should.
#include "uptime.h"

#include <time.h>

double NSProcessInfo::systemUptime() const {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
