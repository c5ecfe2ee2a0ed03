// The Linux layer's shared connection to the sound server; no service is
// implemented here, only the connection and the waits on it.
#include "server.h"

#include "pool.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace linuxlayer {
namespace {

std::mutex cacheLock;
std::weak_ptr<Server> cache;

struct Deadline {
    pa_threaded_mainloop* loop;
    bool expired = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* deadline = static_cast<Deadline*>(data);
    deadline->expired = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

void onContextState(pa_context*, void* server) {
    static_cast<Server*>(server)->wake();
}

// Holds the standard descriptors that the parent left closed on the null
// device while the connection is made. Otherwise the connection's socket or
// pipes would take their numbers, and an answer or audio meant for standard
// output would be written into the sound server's protocol.
class StandardSlots {
  public:
    StandardSlots() {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
                continue;
            int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (placeholder == fd)
                held_.push_back(placeholder);
            else if (placeholder >= 0)
                close(placeholder);
        }
    }
    ~StandardSlots() {
        for (int fd : held_)
            close(fd);
    }
    StandardSlots(const StandardSlots&) = delete;
    StandardSlots& operator=(const StandardSlots&) = delete;

  private:
    std::vector<int> held_;
};

} // namespace

Server::Lock::Lock(const Server& server) : loop_(server.loop_) {
    pa_threaded_mainloop_lock(loop_);
}

Server::Lock::~Lock() {
    pa_threaded_mainloop_unlock(loop_);
}

void Server::wake() const {
    pa_threaded_mainloop_signal(loop_, 0);
}

bool Server::await(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    if (done())
        return true;
    Deadline deadline{loop_};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros), onDeadline, &deadline);
    if (timer == nullptr)
        return false;
    while (!done() && !deadline.expired)
        pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
}

bool Server::connect(int* error) {
    StandardSlots slots;
    // libpulse reports its troubles on standard error unless told to use
    // the system log, and this program must never write there.
    setenv("PULSE_LOG_SYSLOG", "1", 1);
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr)
        return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "micagent");
    if (context_ == nullptr)
        return false;
    pa_context_set_state_callback(context_, onContextState, this);
    // Asking must never start a sound server as a side effect.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *error = pa_context_errno(context_);
        return false;
    }
    if (pa_threaded_mainloop_start(loop_) < 0)
        return false;
    Lock lock(*this);
    auto settled = [this] {
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!await(settled, patience) || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        *error = pa_context_errno(context_);
        return false;
    }
    return true;
}

Server::~Server() {
    if (context_ != nullptr) {
        if (loop_ != nullptr) {
            Lock lock(*this);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        // The event thread must be gone before the context goes, since it
        // may still be dispatching for it.
        if (loop_ != nullptr)
            pa_threaded_mainloop_stop(loop_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr)
        pa_threaded_mainloop_free(loop_);
}

std::shared_ptr<Server> Server::shared(int* error) {
    *error = PA_ERR_CONNECTIONREFUSED;
    std::lock_guard guard(cacheLock);
    if (auto server = cache.lock())
        return server;
    std::shared_ptr<Server> server(new Server);
    if (!server->connect(error))
        return nullptr;
    cache = server;
    autorelease(server);
    return server;
}

} // namespace linuxlayer
