// The uptime clock on Windows. It holds only the clock's reading:
// GetTickCount64, which counts the time the machine spends asleep or
// hibernating, as an uptime should (QueryUnbiasedInterruptTime leaves that
// out), and which every Windows since Vista and Wine have. Its steps of
// 10 to 16 ms are nothing beside the run's limit of 47 s.
#include "uptime.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

double NSProcessInfo::systemUptime() const {
    return static_cast<double>(GetTickCount64()) / 1e3;
}
