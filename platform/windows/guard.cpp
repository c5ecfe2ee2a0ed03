// The stack protector's canary for the Windows programs, in place of the one
// that GCC's libssp would link in; nothing else belongs here. libssp seeds
// its canary through CryptAcquireContext and CryptGenRandom, which load a
// cryptographic provider and cost the start of the process about 11 ms
// under Wine; the system's own random source (RtlGenRandom, in advapi32,
// which the agent imports anyway) gives the same unpredictable value for
// next to nothing. The protection is the compiler's, unchanged: only where
// its canary comes from, and how a failed check ends the process, are ours.
#include <cstdint>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <ntsecapi.h>

namespace {

// What the system's own check gives a process whose stack was overrun
// (STATUS_STACK_BUFFER_OVERRUN), so that it ends in silence, as by a signal
// on Linux, and a parent sees the usual code for it.
constexpr UINT overrun = 0xC0000409;

[[noreturn]] void overrunEnd() {
    TerminateProcess(GetCurrentProcess(), overrun);
    for (;;)
        Sleep(INFINITE);
}

} // namespace

extern "C" {

// Read by every protected function; set before any of them runs, by the
// first of the program's constructors.
std::uintptr_t __stack_chk_guard = 0;

[[noreturn]] void __stack_chk_fail() {
    overrunEnd();
}

// A fortified string or memory call that found its buffer too small.
[[noreturn]] void __chk_fail() {
    overrunEnd();
}
}

namespace {

// Runs among the C++ runtime's start-up calls, none of which is protected,
// before the program's own constructors; itself unprotected, since the
// canary changes under it. Should the random source fail, the canary is
// made as the system's own compilers make theirs: from the clocks and the
// process's and thread's ids.
__attribute__((constructor(101), no_stack_protector)) void seed() {
    std::uintptr_t value = 0;
    if (!RtlGenRandom(&value, sizeof value) || value == 0) {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        value = static_cast<std::uintptr_t>(counter.QuadPart) ^
                (static_cast<std::uintptr_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) ^
                (static_cast<std::uintptr_t>(GetCurrentProcessId()) << 16) ^ GetCurrentThreadId() ^
                reinterpret_cast<std::uintptr_t>(&value);
    }
    __stack_chk_guard = value;
}

} // namespace
