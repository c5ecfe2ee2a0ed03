// Preloaded into a parent under test: the posix_spawn step that
// MICAGENT_FAIL_SPAWN names ("adddup2", "setflags", "setsigmask" or
// "setsigdefault") fails with ENOMEM, as it may where memory is short, and
// every other call is the C library's. A parent that goes on after such a
// failure starts its child without the descriptor or the signal state it
// asked for.
#include <dlfcn.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char* step) {
    const char* named = std::getenv("MICAGENT_FAIL_SPAWN");
    return named != nullptr && std::strcmp(named, step) == 0;
}

template <typename Function> Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int target) {
    if (failing("adddup2"))
        return ENOMEM;
    using Function = int (*)(posix_spawn_file_actions_t*, int, int);
    return real<Function>("posix_spawn_file_actions_adddup2")(actions, fd, target);
}

int posix_spawnattr_setflags(posix_spawnattr_t* attributes, short flags) {
    if (failing("setflags"))
        return EINVAL;
    using Function = int (*)(posix_spawnattr_t*, short);
    return real<Function>("posix_spawnattr_setflags")(attributes, flags);
}

int posix_spawnattr_setsigmask(posix_spawnattr_t* attributes, const sigset_t* mask) {
    if (failing("setsigmask"))
        return EINVAL;
    using Function = int (*)(posix_spawnattr_t*, const sigset_t*);
    return real<Function>("posix_spawnattr_setsigmask")(attributes, mask);
}

int posix_spawnattr_setsigdefault(posix_spawnattr_t* attributes, const sigset_t* defaults) {
    if (failing("setsigdefault"))
        return EINVAL;
    using Function = int (*)(posix_spawnattr_t*, const sigset_t*);
    return real<Function>("posix_spawnattr_setsigdefault")(attributes, defaults);
}
}
