// The hold itself: the agent is held for the time asked, and a little
// longer so that the take reaches the moment of its end, while its audio
// is read at once, measured, and handed to a writer that never holds up
// the hold.
#pragma once

#include "agent.h"
#include "levels.h"

#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// Catches Ctrl-C and SIGTERM, which end a take early, and keeps them
// blocked outside this program's waits, so that one that comes at any
// moment ends the wait at hand. Ignores SIGPIPE, so that a reader that has
// gone makes a write fail. *before gets the mask as it was, for the agent
// and the waits.
void catchInterrupts(sigset_t* before);

// How many of those have come so far.
int interrupts();

// Waits for the agent's end and reaps it; a Ctrl-C or SIGTERM that comes
// after `seen` of them kills its group and ends the wait.
Ending reapOrKill(pid_t pid, int seen, const sigset_t& waitMask);

// Writes the take out from a thread of its own, so that an output that
// cannot take the audio yet never holds up the hold bytes or the reading of
// the agent's pipe; what the output cannot take yet waits here.
class Writer {
  public:
    explicit Writer(int fd);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put(const char* data, std::size_t size);

    // Readable once writing has failed.
    int failedFd() const { return failed_.get(); }

    // The error number of the failure so far, or 0.
    int error();

    // Waits until everything put has been written, or writing failed.
    // Returns 0, or the error number of the failure.
    int finish();

    // finish() that a Ctrl-C or SIGTERM after `seen` of them ends, for an
    // output that nobody reads: what is not written yet is given up, and
    // EINTR returned.
    int finish(int seen, const sigset_t& waitMask);

  private:
    void run();

    int fd_;
    Fd failed_;
    Fd done_; // readable once the thread has written all, or given up
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> pending_;
    bool closing_ = false;
    bool abandoned_ = false;
    int error_ = 0;
    std::thread thread_; // last, so that it starts when the rest is ready
};

// What the relay made of a take.
struct Take {
    std::uint64_t bytes = 0;
    Levels levels;
    double heldFor = 0; // from the spawn until the hold was let go
    bool interrupted = false;
    bool cutShort = false;   // the agent stopped while it was still held
    bool outputLost = false; // writing failed, and the hold was let go then
    int seen = 0;            // the interrupts that the relay has answered
};

// Holds the agent for the given time (or until an interrupt), hands its
// audio to the output and measures it. Nothing here waits for the output.
// waitMask is the signal mask under which it waits.
Take relay(Agent& agent, double seconds, Writer& output, bool showMeter, const sigset_t& waitMask);
