// The one connection to the sound server that the Linux layer's services
// share: where it is made, the event thread that talks to the server, and
// the bounded waits on its answers. Only the files of platform/linux include
// this header; it implements no service of its own.
//
// The program's thread never calls libpulse and never takes its lock. It
// makes and starts the event loop (neither reads a file) and hands the rest
// to the event thread as jobs: the settings, the context and the connection
// first, since the library reads its settings and its cookie from files
// that may stall, then every later call. Every answer comes back through a
// Reply that the program's thread waits for on its own clock. A connection
// whose answer did not come in time is abandoned: nothing waits for it
// again, not even at exit.
#pragma once

#include <pulse/pulseaudio.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linuxlayer {

using Clock = std::chrono::steady_clock;

// How long one step of the conversation with the server (connecting, one
// question, opening a stream) may take before it counts as no answer.
inline constexpr std::chrono::milliseconds patience{3000};

// An answer that one thread gives once and another waits for until a
// deadline. It is shared, so that an answer given after the waiter has left
// lands in live memory and is simply dropped.
template <typename T> class Reply {
  public:
    // Keeps the first answer; later ones are ignored.
    void give(T value) {
        std::lock_guard guard(lock_);
        if (value_)
            return;
        value_ = std::move(value);
        given_.notify_all();
    }

    // The answer, or nothing if none came before the deadline.
    std::optional<T> wait(Clock::time_point deadline) {
        std::unique_lock guard(lock_);
        given_.wait_until(guard, deadline, [this] { return value_.has_value(); });
        return value_;
    }

  private:
    std::mutex lock_;
    std::condition_variable given_;
    std::optional<T> value_;
};

// What the server said of the source when the connection was made: its
// own name, and whether it is a sink's monitor; nothing when there is no
// such source.
struct SourceFacts {
    std::string name;
    bool monitor = false;
};

// A connected client of the sound server.
class Server {
  public:
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The connection in use by this process, made on first use within
    // patience. Later calls return the same one for as long as anybody
    // holds it; it is also held by the innermost autorelease-pool scope, so
    // a status query and the capture queue that follows it share one
    // connection. Returns null and stores libpulse's error code in *error
    // when no connection was made in time (PA_ERR_TIMEOUT), the server
    // refused or was not there, or the settings are ones that the library
    // cannot survive (PA_ERR_INVALID). Never throws.
    static std::shared_ptr<Server> shared(int* error);

    // Runs job on the event thread, with the event lock held, where it may
    // call libpulse freely. Jobs run in the order in which they were
    // posted. A job must own (or outlive the connection with) whatever it
    // touches, since the caller may have stopped waiting for it. False when
    // the job could not even be queued (no memory left), in which case it
    // never runs.
    bool post(std::function<void()> job) noexcept;

    // Marks the connection as one that did not answer in time, so that
    // nothing waits for it again: when its last holder lets go, it is kept
    // as it is instead of being closed.
    void abandon() { abandoned_ = true; }

    // On the event thread: the context, and a call to make when the
    // connection fails (at once if it has failed already). Answers that
    // libpulse would otherwise drop silently use it to say so.
    pa_context* context() const { return context_; }
    void onLoss(std::function<void()> call);

    // The source that the user's own settings name (PULSE_SOURCE, else the
    // default-source of the client configuration, read where and as
    // libpulse reads it), or the server's default when they name none. Fixed
    // for the life of the connection, so that the status query and the
    // capture resolve the same source.
    const std::string& source() const { return source_; }
    bool sourceNamed() const { return sourceNamed_; }

    // What the server answered about source() while the connection was
    // made, stored in *facts (nothing when there is no such source), the
    // first time it is asked for: the status query that comes first finds
    // its answer waiting instead of asking again. False on later calls, or
    // when the question could not be asked.
    bool takeFirstAnswer(std::optional<SourceFacts>* facts);

    // The source that a status query allowed, by its own name, which the
    // next capture on this connection records from; empty before any such
    // answer. The query fixes it so that a capture never records from a
    // source that the answer did not judge, even if the server's default
    // changes in between.
    void fixCaptureSource(std::string name);
    std::string captureSource();

  private:
    Server() = default;
    ~Server() = default;
    // The deleter of every holder's reference: closes the connection and
    // frees it, or keeps it when its event thread may still call into it.
    static void release(Server* server);
    static void closeOrKeep(Server* server);
    void setUp();
    void askFirst();
    static void onContextState(pa_context* context, void* server);
    static void onFirstSourceInfo(pa_context*, const pa_source_info* info, int end, void* server);
    static void onJobs(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* server);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr; // made and first used on the event thread
    bool running_ = false;          // the event thread was started
    int wakeup_ = -1;
    // The cores that the event thread may use, which it takes back as its
    // first step: it is started on one. Written before it starts.
    cpu_set_t cores_{};
    pa_io_event* wakeupEvent_ = nullptr;

    std::mutex jobsLock_;
    std::vector<std::function<void()>> jobs_;

    // Given 0 when the context is ready and the server has answered the
    // first question about the source, or libpulse's error once it fails.
    Reply<int> ready_;
    // Event thread only.
    std::vector<std::function<void()>> lossCalls_;

    std::atomic<bool> abandoned_{false};
    // Written by the set-up job before ready_ is given, read only after.
    std::string source_;
    bool sourceNamed_ = false;

    std::mutex answersLock_;
    // Written by the event thread before ready_ is given; taken once.
    bool firstAsked_ = false;
    bool firstLost_ = false;
    std::optional<SourceFacts> firstAnswer_;
    std::string captureSource_;
};

} // namespace linuxlayer
