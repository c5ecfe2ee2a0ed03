// A program built with the agent's stack protector that overruns a buffer on
// its stack when asked, for the test of the canary: "overrun N" writes N
// bytes into a buffer of 16 and returns; "guard" writes the canary's value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" std::uintptr_t __stack_chk_guard;

namespace {

// Not inlined, so that the canary is checked on its return.
__attribute__((noinline)) int fill(std::size_t count) {
    char buffer[16];
    volatile char* bytes = buffer;
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = 'x';
    return bytes[0];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "guard") == 0) {
        std::printf("%llx", static_cast<unsigned long long>(__stack_chk_guard));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "overrun") == 0)
        return fill(std::strtoul(argv[2], nullptr, 10)) == 'x' ? 0 : 1;
    return 1;
}
