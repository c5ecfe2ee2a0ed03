// The Windows layer's set-up of the process, run once by the outermost pool
// scope before any thread exists, and the end of the process when memory
// runs out or once the audio service was left unanswered. Nothing else
// belongs here.
#include "process.h"
#include "pool.h"

#include <atomic>
#include <new>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace winlayer {
namespace {

std::atomic<UINT> outOfMemoryStatus{2};
std::atomic<bool> unanswered{false};

// TerminateProcess, not exit: no exit handler or library's detach runs, and
// the other threads stop where they are.
[[noreturn]] void outOfMemory() {
    TerminateProcess(GetCurrentProcess(), outOfMemoryStatus.load());
    for (;;)
        Sleep(INFINITE);
}

} // namespace

void captureBeingSetUp() {
    outOfMemoryStatus.store(3);
}

void leftUnanswered() {
    unanswered.store(true);
}

} // namespace winlayer

namespace {

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The end of a process that left the audio service unanswered. Wine's
// TerminateProcess first has its server end every other thread with a
// signal, and its sound driver's thread that waits in the C library for the
// hung server's answer crashes as that signal unwinds it (a cleanup routine
// read from its clobbered stack): the whole process then dies by SIGSEGV
// whenever that comes before this thread's own end, about one run in four
// on a loaded machine. Under Wine the Linux system call that ends every
// thread at once, with the status and no signal, leaves nothing to race.
[[noreturn]] void endUnanswered(int status) {
#if defined(__x86_64__)
    if (underWine())
        asm volatile("syscall"
                     :
                     : "a"(231L /* exit_group */), "D"(static_cast<long>(status))
                     : "rcx", "r11", "memory");
#endif
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;)
        Sleep(INFINITE);
}

} // namespace

// The C runtime's start-up calls exit with what main returned; the build
// links this in its place (the linker's --wrap).
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (winlayer::unanswered.load())
        endUnanswered(status);
    __real_exit(status);
}

// The standard streams need nothing here: they are read and written through
// their system handles, in binary, by the calls of posix.cpp, whose reader
// and writer threads start with the first call that needs them; and Windows
// gives a child no closed descriptor 0 to 2 that a later handle could take
// for its own.
void preparePlatformProcess() {
    std::set_new_handler(winlayer::outOfMemory);
}
