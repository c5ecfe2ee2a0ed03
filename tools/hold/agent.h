// The agent as a child process: found, started on two pipes, reaped, and
// its ending said in words.
#pragma once

#include "fd.h"

#include <signal.h>
#include <sys/types.h>

#include <string>

struct Agent {
    pid_t pid = -1;
    Fd in;  // the agent's standard input, our end
    Fd out; // the agent's standard output, our end
};

// The agent beside this program, else the first on PATH; empty when there
// is none.
std::string findAgent();

// Why the path cannot be run as the agent, or nothing when it can.
std::string whyNotRunnable(const std::string& path);

// Starts the agent with the given signal mask, so that the signals this
// program blocks for itself reach the agent as usual. Returns 0 or the
// error number of what failed.
int spawn(const std::string& path, const char* mode, const sigset_t& childMask, Agent* agent);

// How the agent ended.
struct Ending {
    int status = -1; // the exit status, or -1 when a signal ended it
    int signal = 0;
    bool known = true; // false when the agent could not be waited for
};

Ending reap(pid_t pid);

// The ending of a waitpid() for pid that returned `waited` and `raw`.
Ending reap(pid_t pid, pid_t waited, int raw);

// What this program exits with for the agent's ending.
int exitStatus(const Ending& ending);

// Says the ending on standard error, with the usual causes of a refusal.
void sayEnding(const Ending& ending, bool allow);
