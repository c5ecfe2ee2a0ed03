// Linked into a test build of the agent: operator new as the C++ runtime's,
// except that it counts the allocations made once the platform has
// installed its new-handler, and fails the one that MICAGENT_FAIL_NEW
// numbers as an exhausted heap would: by calling that handler. Before it
// fails, it creates the file that MICAGENT_FAIL_MARK names, so that the test
// can tell a run that reached the failure from one that made fewer
// allocations. The agent links the C++ runtime statically, so this cannot
// be preloaded; it is linked in instead, on Linux and on Windows alike.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> counted{0};

long failingOne() {
    static const long number = [] {
        const char* text = std::getenv("MICAGENT_FAIL_NEW");
        return text != nullptr ? std::atol(text) : 0L;
    }();
    return number;
}

void* allocate(std::size_t size) {
    if (size == 0)
        size = 1;
    for (;;) {
        const std::new_handler handler = std::get_new_handler();
        if (handler != nullptr && ++counted == failingOne()) {
            if (const char* mark = std::getenv("MICAGENT_FAIL_MARK")) {
                // The C library's own memory, not operator new's; closed
                // before any child could inherit it.
                if (std::FILE* file = std::fopen(mark, "w"))
                    std::fclose(file);
            }
            handler();
            continue;
        }
        if (void* memory = std::malloc(size))
            return memory;
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}

void* operator new[](std::size_t size) {
    return allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
