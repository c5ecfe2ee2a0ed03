// micagent: the microphone agent that a parent application spawns on pipes.
// It writes nothing but its answer or its audio; every failure is an exit
// status.
#include "ask.h"
#include "pool.h"
#include "talk.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

int main(int argc, char* argv[]) {
    // Opened first, the pool also prepares the process for the platform
    // before any thread exists (on Linux: the sound library's logging, the
    // closed standard descriptors, the end when memory runs out). It keeps
    // what the platform makes for the run until main ends: on
    // Linux, one connection to the sound server that the status query and
    // the capture share, so that the capture records the source that the
    // query judged, on the same connection. Its end closes that connection
    // and may wait for the sound library's thread, up to the few seconds of
    // patience that every wait of the layer has.
    AutoreleasePool pool;
    int status = 1;
    if (argc != 2 || isatty(STDIN_FILENO) || isatty(STDOUT_FILENO))
        return status;
    // A parent that stops reading must see a failed write, not a dead child.
    signal(SIGPIPE, SIG_IGN);
    if (std::strcmp(argv[1], "--allow") == 0)
        status = ask();
    else if (std::strcmp(argv[1], "--talk") == 0)
        status = talk();
    return status;
}
