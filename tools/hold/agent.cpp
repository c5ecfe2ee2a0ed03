#include "agent.h"
#include "protocol.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

bool executable(const std::string& path) {
    return whyNotRunnable(path).empty();
}

// Owns the spawn's file actions and attributes, once they are made; error
// says why they could not be.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = 0;
    bool hasActions = false, hasAttributes = false;
    SpawnSetup() {
        error = posix_spawn_file_actions_init(&actions);
        hasActions = error == 0;
        if (error == 0)
            error = posix_spawnattr_init(&attributes);
        hasAttributes = hasActions && error == 0;
    }
    ~SpawnSetup() {
        if (hasActions)
            posix_spawn_file_actions_destroy(&actions);
        if (hasAttributes)
            posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What a number in the table's words stands for, put in.
std::string filled(std::string text, const std::string& name, int value) {
    const std::string field = "{" + name + "}";
    if (const auto at = text.find(field); at != std::string::npos)
        text.replace(at, field.size(), std::to_string(value));
    return text;
}

// The words of the protocol's table that the packages share.
std::string words(const Ending& ending, bool allow) {
    if (!ending.known)
        return "the agent's ending is unknown: it could not be waited for";
    if (ending.status == -1)
        return filled(protocol::killedWords, "signal", ending.signal);
    const auto& known = allow ? protocol::allowWords : protocol::talkWords;
    if (ending.status >= 0 && ending.status < static_cast<int>(std::size(known)) &&
        *known[ending.status] != '\0')
        return known[ending.status];
    return filled(protocol::unknownWords, "status", ending.status);
}

} // namespace

std::string whyNotRunnable(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return "it is not a file";
    if (access(path.c_str(), X_OK) != 0)
        return "it is not executable";
    return "";
}

std::string findAgent() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        if (executable(dir + "micagent"))
            return dir + "micagent";
    }
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir = rest.substr(0, colon);
        if (!dir.empty() && executable(dir + "/micagent"))
            return dir + "/micagent";
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return "";
}

// The agent runs in a process group of its own, so that a Ctrl-C at the
// terminal reaches this program only, and the agent ends the way the
// protocol says. It gets the default SIGPIPE that this program gave up.
// A SIGCHLD that this program inherited as ignored would have the kernel
// reap the agent unasked, and its status would be lost: it is set back to
// the default first.
int spawn(const std::string& path, const char* mode, const sigset_t& childMask, Agent* agent) {
    struct sigaction child {};
    if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == SIG_IGN)
        signal(SIGCHLD, SIG_DFL);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return errno;
    Fd inRead(in[0]), inWrite(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0)
        return errno;
    Fd outRead(out[0]), outWrite(out[1]);
    SpawnSetup setup;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    // Each step returns its error; an agent started after one failed would
    // lack a pipe, its group or its signals.
    int error = setup.error;
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    if (error == 0)
        error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP |
                                                                POSIX_SPAWN_SETSIGMASK |
                                                                POSIX_SPAWN_SETSIGDEF);
    if (error == 0)
        error = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&setup.attributes, &childMask);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (error != 0)
        return error;
    std::string program = path;
    std::string modeText = mode;
    char* argv[] = {program.data(), modeText.data(), nullptr};
    // posix_spawn returns its error rather than setting errno.
    error =
        posix_spawn(&agent->pid, path.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (error != 0)
        return error;
    agent->in = std::move(inWrite);
    agent->out = std::move(outRead);
    return 0;
}

Ending reap(pid_t pid) {
    int raw = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    return reap(pid, waited, raw);
}

Ending reap(pid_t pid, pid_t waited, int raw) {
    Ending ending;
    if (waited != pid)
        ending.known = false;
    else if (WIFEXITED(raw))
        ending.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        ending.signal = WTERMSIG(raw);
    return ending;
}

int exitStatus(const Ending& ending) {
    return ending.known && ending.status >= 0 ? ending.status : EX_SOFTWARE;
}

void sayEnding(const Ending& ending, bool allow) {
    std::fprintf(stderr, "agent: %s (status %d)\n", words(ending, allow).c_str(), ending.status);
    // This program always holds, so a refusal comes from the sound server.
    if (ending.status == 2)
        std::fputs(
            "  Usually no sound server answered (see PULSE_SERVER), or it has no microphone,\n"
            "  only a speaker's monitor (PULSE_SOURCE names a source), or access is denied.\n",
            stderr);
}
