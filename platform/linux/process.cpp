// The Linux layer's set-up of the process, run by the first autorelease-pool
// scope, and the end of the process when memory runs out. Nothing else
// belongs here.
#include "process.h"
#include "pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>

namespace linuxlayer {
namespace {

std::atomic<bool> prepared{false};
std::atomic<int> outOfMemoryStatus{2};

[[noreturn]] void outOfMemory() {
    _exit(outOfMemoryStatus.load());
}

// Fills each standard descriptor that the parent left closed with a
// placeholder, held for the life of the process and never closed. Otherwise
// a descriptor that the layer or libpulse opens (the connection's socket,
// the wake-up, a memory file that the server hands over with a stream) could
// take number 0, 1 or 2 at any time, and an answer or audio meant for
// standard output would be written into the sound server's protocol, or a
// hold read from it. The placeholder is a path-only descriptor: reading,
// writing, polling and changing its flags fail as on a closed descriptor
// (EBADF, POLLNVAL), so the program still gives the statuses that it gives
// for one.
void holdStandardSlots() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Lower numbers are filled first, so the placeholder takes fd.
        const int placeholder = open("/dev/null", O_PATH | O_CLOEXEC);
        if (placeholder >= 0 && placeholder != fd)
            close(placeholder);
    }
}

// libpulse reports its troubles, a failed assertion among them, on standard
// error unless told to use the system log, and this program must never
// write there. setenv is safe only while no other thread can read the
// environment, which is why this runs before the program starts any. Without
// the variable the library would write there, so a failure to set it is a
// failure to connect.
bool logToSyslog() {
    const char* logging = std::getenv("PULSE_LOG_SYSLOG");
    return (logging != nullptr && std::string_view(logging) == "1") ||
           setenv("PULSE_LOG_SYSLOG", "1", 1) == 0;
}

} // namespace

bool processPrepared() {
    return prepared.load();
}

void captureBeingSetUp() {
    outOfMemoryStatus.store(3);
}

} // namespace linuxlayer

void preparePlatformProcess() {
    std::set_new_handler(linuxlayer::outOfMemory);
    linuxlayer::holdStandardSlots();
    if (linuxlayer::logToSyslog())
        linuxlayer::prepared.store(true);
}
