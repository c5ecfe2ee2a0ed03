// The one connection to the sound server that the Linux layer's services
// share: where it is made, how long it lives, and what it learns on the way
// (the settings' source, the server's first answer about it, the source
// that a status query pinned). Only the files of platform/linux include this
// header; it implements no service of its own.
//
// Everything that may stall (the settings, the context, the connection,
// which reads a cookie) is the event thread's first job. A connection whose
// answer did not come in time is abandoned: nothing waits for it again, not
// even at exit.
#pragma once

#include "eventthread.h"
#include "source.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linuxlayer {

// The error that Connection::shared gives when nothing listens where the
// settings point and they name no server: the one case in which the layer
// records from ALSA instead (alsa.h). libpulse's own codes are positive.
inline constexpr int errorNothingListens = -1;

class Connection {
  public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The connection in use by this process, made on first use within
    // patience. Later calls return the same one for as long as anybody
    // holds it; it is also held by the innermost autorelease-pool scope, so
    // a status query and the capture queue that follows it share one
    // connection. A server that refuses it because it is too busy to take
    // it (its queue of connections full) is asked again, a little later each
    // time, within the same patience. Returns null and stores libpulse's
    // error code in *error when no connection was made in time
    // (PA_ERR_TIMEOUT), the server refused or was not there, the settings
    // are ones that the library cannot survive (PA_ERR_INVALID), or the
    // process was not prepared for the layer (PA_ERR_INTERNAL; see
    // process.h). A refusal because nothing listens, with no server named,
    // is errorNothingListens.
    static std::shared_ptr<Connection> shared(int* error);

    // Runs job on the event thread (see EventThread::post).
    void post(Job job) noexcept { thread_.post(std::move(job)); }

    // Marks the connection as one that did not answer in time, so that
    // nothing waits for it again: when its last holder lets go, it is kept
    // as it is instead of being closed.
    void abandon() { abandoned_ = true; }

    // On the event thread: the context, and a call to make when the
    // connection fails (at once if it has failed already). Answers that
    // libpulse would otherwise drop silently use it to say so.
    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return thread_.api(); }
    void onLoss(std::function<void()> call);

    // The source that the settings ask for, read while the connection was
    // made and fixed for its life, so that the status query and the capture
    // resolve the same source.
    const SourceRequest& request() const { return request_; }

    // On the program's thread: the question about the source that the
    // connection asked the moment it was made, already answered, the first
    // time it is asked for, so that the status query that comes first finds
    // its answer waiting instead of asking again. Null on later calls, or
    // when the question could not be asked.
    std::shared_ptr<SourceQuestion> takeFirstQuestion();

    // On the program's thread: fixes the source that the next capture on
    // this connection records from, by its own name. The status query calls
    // it with the source that it allowed, so that a capture never records
    // from a source that the answer did not judge, even if the server's
    // default changes in between.
    void pinCaptureSource(std::string name) { pinned_ = std::move(name); }
    const std::string& pinnedCaptureSource() const { return pinned_; }

  private:
    Connection() = default;
    ~Connection();
    // The deleter of every holder's reference: closes the connection and
    // frees it, or keeps it when its event thread may still call into it.
    static void closeOrKeep(Connection* connection);
    void setUp();
    void close();
    void connect();
    void failed(int error);
    bool busy() const;
    static void onContextState(pa_context* context, void* connection);
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                        void* connection);

    EventThread thread_;
    // Written before the thread starts, then read by the event thread.
    Clock::time_point deadline_;
    // The event thread's last job, made with the connection so that closing
    // it takes no memory, and its answer.
    Job closing_{[this] { close(); }};
    Reply<bool> closed_;

    // Given 0 when the context is ready and the server has answered the
    // first question about the source, or libpulse's error once it fails.
    Reply<int> ready_;

    // Event thread only.
    pa_context* context_ = nullptr;
    bool connected_ = false;     // the context was ready once
    bool attemptFailed_ = false; // the present attempt's failure was seen
    std::chrono::milliseconds backoff_{5};
    std::vector<std::function<void()>> lossCalls_;

    std::atomic<bool> abandoned_{false};

    // Written by the event thread before ready_ is given, read by the
    // program's thread only after.
    SourceRequest request_;
    bool serverNamed_ = false;
    std::shared_ptr<SourceQuestion> first_;
    bool firstAsked_ = false;

    // Program's thread only.
    bool firstTaken_ = false;
    std::string pinned_;
};

} // namespace linuxlayer
