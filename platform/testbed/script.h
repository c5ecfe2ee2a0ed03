// The testbed's script: what a test asks the stand-in platform to do, read
// from the environment variable MICAGENT_TESTBED, and the trace through
// which the stand-in reports what the program did with it.
//
// The variable holds items "key=value" separated by blanks or semicolons:
//   status=N          the authorization status, any integer (default 3)
//   decision=D        the user's answer to a prompt: allow, deny or never
//   delay=MS          real milliseconds before the answer arrives
//   completion=C      thread (default) or inline, before the request returns
//   scale=X           the uptime clock and semaphore deadlines run X times
//                     faster than real time
//   pace=MS           real milliseconds between filled buffers (default 20)
//   empty=K           every K-th filled buffer has 0 valid bytes
//   fail=WHAT         new, start, alloc:K, enqueue:K (the K-th enqueue of a
//                     queue) or handback:K (the K-th enqueue from a
//                     callback); may be given more than once
//   trace=PATH        append one line per platform call to PATH
// A malformed script aborts the program, so that a test cannot pass on a
// script the testbed did not understand.
#pragma once

#include <string>

namespace testbed {

enum class Decision { allow, deny, never };

struct Script {
    int status = 3;
    Decision decision = Decision::allow;
    int delay = 0;
    bool inlineCompletion = false;
    double scale = 1.0;
    int pace = 20;
    int emptyEvery = 0;
    bool failNew = false;
    bool failStart = false;
    int failAlloc = 0;
    int failEnqueue = 0;
    int failHandback = 0;
    std::string trace;
};

// The script in force, read from the environment on first use.
const Script& script();

// Reads the environment again; for tests that run several scripts in one
// process. No platform object may be in use while it runs.
void reload();

// Appends one line to the trace file, if the script names one. Safe from
// any thread; lines are never interleaved.
void trace(const std::string& line);

} // namespace testbed
