// The testbed's uptime clock: the steady clock, running as many times faster
// than real time as the script says, so that tests of a long run take
// seconds. Nothing else belongs here.
#include "uptime.h"

#include "common/steady.h"
#include "script.h"

double NSProcessInfo::systemUptime() const {
    return static_cast<double>(steadyNanoseconds()) / 1e9 * testbed::script().scale;
}
