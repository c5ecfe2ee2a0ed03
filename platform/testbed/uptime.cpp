// The testbed's uptime clock: the steady clock, running as many times faster
// than real time as the script says, so that tests of a long run take
// seconds. Nothing else belongs here.
#include "uptime.h"
#include "script.h"

#include <chrono>

double NSProcessInfo::systemUptime() const {
    using namespace std::chrono;
    const double seconds = duration<double>(steady_clock::now().time_since_epoch()).count();
    return seconds * testbed::script().scale;
}
