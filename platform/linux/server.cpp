// The Linux layer's shared connection to the sound server: where it is made,
// how jobs reach its event thread, and how it ends. No service is
// implemented here.
#include "server.h"

#include "pool.h"
#include "settings.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace linuxlayer {
namespace {

// libpulse reports its troubles, a failed assertion among them, on standard
// error unless told to use the system log, and this program must never
// write there. setenv is safe only while no other thread can read the
// environment, so the variable is set while the program's static objects
// are made, before main: no thread of the process exists yet, and the only
// one that the layer starts comes with the first connection. Without the
// variable the library would write there, so a failure to set it is a
// failure to connect.
const bool logsToSyslog = [] {
    const char* logging = std::getenv("PULSE_LOG_SYSLOG");
    return (logging != nullptr && std::string_view(logging) == "1") ||
           setenv("PULSE_LOG_SYSLOG", "1", 1) == 0;
}();

std::mutex cacheLock;
std::weak_ptr<Server> cache;

// Connections that could not be closed. They are kept, never freed, because
// their event thread may still call back into them at any moment; the list
// only shows that they are not lost.
std::mutex keptLock;
std::vector<const void*>* kept = nullptr;

void keep(const void* server) {
    std::lock_guard guard(keptLock);
    if (kept == nullptr)
        kept = new std::vector<const void*>;
    kept->push_back(server);
}

// Fills each standard descriptor that the parent left closed with a
// placeholder, held for the life of the process and never closed. Otherwise
// a descriptor that the layer or libpulse opens (the connection's socket,
// the wake-up, a memory file that the server hands over with a stream) could
// take number 0, 1 or 2 at any time, and an answer or audio meant for
// standard output would be written into the sound server's protocol, or a
// hold read from it. The placeholder is a path-only descriptor: reading,
// writing, polling and changing its flags fail as on a closed descriptor
// (EBADF, POLLNVAL), so the program still gives the statuses that it gives
// for one.
void holdStandardSlots() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Lower numbers are filled first, so the placeholder takes fd.
        const int placeholder = open("/dev/null", O_PATH | O_CLOEXEC);
        if (placeholder >= 0 && placeholder != fd)
            close(placeholder);
    }
}

// Starts the loop's thread on the core that this thread runs on, which this
// thread gives up at once by waiting for the connection. On a busy machine
// a new thread that may go to any core waits for one, milliseconds at a
// time (a median of 3 ms with one busy process a core), all of it before
// the first byte to the server; on this core it runs the moment this thread
// sleeps. *cores is set, before the start, to the cores that the new thread
// takes back as its first step, or emptied when it is started as it is.
bool startHere(pa_threaded_mainloop* loop, cpu_set_t* cores) {
    CPU_ZERO(cores);
    cpu_set_t allowed;
    const int here = sched_getcpu();
    bool pinned = here >= 0 && sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(here, &one);
        *cores = allowed;
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        if (!pinned)
            CPU_ZERO(cores);
    }
    const bool started = pa_threaded_mainloop_start(loop) >= 0;
    if (pinned)
        sched_setaffinity(0, sizeof allowed, &allowed);
    return started;
}

} // namespace

void Server::onContextState(pa_context* context, void* data) {
    auto* server = static_cast<Server*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        server->askFirst();
        return;
    }
    if (PA_CONTEXT_IS_GOOD(state))
        return;
    const int error = pa_context_errno(context);
    server->ready_.give(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
    auto calls = std::move(server->lossCalls_);
    server->lossCalls_.clear();
    for (auto& call : calls)
        call();
}

// On the event thread, the moment the context is ready: the question that
// the status query asks first, so that the program's thread, woken once for
// the connection, finds its answer with it. Under load every wake-up of a
// thread costs milliseconds before the first audio.
void Server::askFirst() {
    pa_operation* operation =
        pa_context_get_source_info_by_name(context_, source_.c_str(), onFirstSourceInfo, this);
    if (operation == nullptr) {
        ready_.give(0); // the query asks for itself
        return;
    }
    pa_operation_unref(operation);
}

void Server::onFirstSourceInfo(pa_context*, const pa_source_info* info, int, void* data) {
    auto* server = static_cast<Server*>(data);
    std::lock_guard guard(server->answersLock_);
    if (info != nullptr) {
        try {
            server->firstAnswer_ =
                SourceFacts{info->name, info->monitor_of_sink != PA_INVALID_INDEX};
        } catch (...) {
            // No memory left to keep the answer: the query asks again.
            server->firstLost_ = true;
        }
        return; // the end of the list follows
    }
    // The end of the list, or an error such as no source of that name.
    server->firstAsked_ = !server->firstLost_;
    server->ready_.give(0);
}

bool Server::takeFirstAnswer(std::optional<SourceFacts>* facts) {
    std::lock_guard guard(answersLock_);
    if (!firstAsked_)
        return false;
    firstAsked_ = false;
    *facts = std::move(firstAnswer_);
    firstAnswer_.reset();
    return true;
}

void Server::fixCaptureSource(std::string name) {
    std::lock_guard guard(answersLock_);
    captureSource_ = std::move(name);
}

std::string Server::captureSource() {
    std::lock_guard guard(answersLock_);
    return captureSource_;
}

void Server::onJobs(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* server = static_cast<Server*>(data);
    std::uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        return;
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard guard(server->jobsLock_);
        jobs.swap(server->jobs_);
    }
    for (auto& job : jobs) {
        // Nothing may leave the library's thread by an exception. A job
        // that fails so (no memory left) is dropped, and whoever waits for
        // its answer stops at the deadline.
        try {
            job();
        } catch (...) {
        }
    }
}

void Server::onLoss(std::function<void()> call) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        call();
    else
        lossCalls_.push_back(std::move(call));
}

bool Server::post(std::function<void()> job) noexcept {
    try {
        std::lock_guard guard(jobsLock_);
        jobs_.push_back(std::move(job));
    } catch (...) {
        return false;
    }
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice, and a failed write only means
    // that the event thread is gone, in which case nothing would run the
    // job anyway.
    [[maybe_unused]] ssize_t written = write(wakeup_, &one, sizeof one);
    return true;
}

// The first job on the event thread. The settings are read here, where a
// stall in their files holds only this thread, and before the library reads
// them too: a configuration that would kill it, or that it would read for
// ever, is answered as no server instead. Gives ready_ libpulse's error when
// the connection cannot even be tried; otherwise the context's state does.
void Server::setUp() {
    if (CPU_COUNT(&cores_) > 0)
        sched_setaffinity(0, sizeof cores_, &cores_);
    try {
        const ClientSettings settings = readClientSettings();
        if (!settings.survivable) {
            ready_.give(PA_ERR_INVALID);
            return;
        }
        sourceNamed_ = settings.source.has_value();
        source_ = settings.source.value_or("@DEFAULT_SOURCE@");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "micagent");
        if (context_ == nullptr) {
            ready_.give(PA_ERR_INTERNAL);
            return;
        }
        pa_context_set_state_callback(context_, onContextState, this);
        // Asking must never start a sound server as a side effect.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            const int error = pa_context_errno(context_);
            ready_.give(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
        }
    } catch (...) {
        ready_.give(PA_ERR_INTERNAL);
    }
}

std::shared_ptr<Server> Server::shared(int* error) {
    try {
        std::lock_guard guard(cacheLock);
        if (auto server = cache.lock())
            return server;
        if (!logsToSyslog) {
            *error = PA_ERR_INTERNAL;
            return nullptr;
        }
        holdStandardSlots();
        const auto deadline = Clock::now() + patience;
        std::shared_ptr<Server> server(new Server, release);
        // Neither the loop nor its thread reads a file, so they are made
        // here; everything that may stall is the first job.
        server->loop_ = pa_threaded_mainloop_new();
        server->wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (server->loop_ == nullptr || server->wakeup_ < 0) {
            *error = PA_ERR_INTERNAL;
            return nullptr;
        }
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(server->loop_);
        server->wakeupEvent_ =
            api->io_new(api, server->wakeup_, PA_IO_EVENT_INPUT, onJobs, server.get());
        // Queued before the thread starts, so that its first look at the
        // wake-up finds the job: the start is the only hand-off before the
        // first byte to the server. The job gets no reference of its own:
        // if the program gives up on the connection, it is abandoned and
        // kept, and otherwise the program's thread is the one that frees it,
        // after every job posted before.
        if (server->wakeupEvent_ == nullptr ||
            !server->post([raw = server.get()] { raw->setUp(); }) ||
            !startHere(server->loop_, &server->cores_)) {
            *error = PA_ERR_INTERNAL;
            return nullptr;
        }
        server->running_ = true;
        const std::optional<int> ready = server->ready_.wait(deadline);
        if (!ready) {
            *error = PA_ERR_TIMEOUT;
            server->abandon();
            return nullptr;
        }
        if (*ready != 0) {
            *error = *ready;
            return nullptr;
        }
        cache = server;
        autorelease(server);
        return server;
    } catch (...) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
}

void Server::release(Server* server) {
    // Nothing may leave a deleter by an exception. With no memory left to
    // close the connection, it is left as it is, as an abandoned one is.
    try {
        closeOrKeep(server);
    } catch (...) {
    }
}

void Server::closeOrKeep(Server* server) {
    // An abandoned connection may answer at any time, and one whose last
    // holder is a job on the event thread cannot stop that thread from
    // within; the process ends soon after either.
    if (server->abandoned_ ||
        (server->loop_ != nullptr && pa_threaded_mainloop_in_thread(server->loop_))) {
        keep(server);
        return;
    }
    if (server->running_) {
        auto done = std::make_shared<Reply<bool>>();
        const bool posted = server->post([server, done] {
            if (server->context_ != nullptr) {
                pa_context_set_state_callback(server->context_, nullptr, nullptr);
                pa_context_disconnect(server->context_);
            }
            pa_threaded_mainloop_get_api(server->loop_)->io_free(server->wakeupEvent_);
            server->wakeupEvent_ = nullptr;
            done->give(true);
        });
        // A thread that does not come back in time is left as it is.
        if (!posted || !done->wait(Clock::now() + patience)) {
            keep(server);
            return;
        }
        pa_threaded_mainloop_stop(server->loop_);
    }
    if (server->wakeupEvent_ != nullptr)
        pa_threaded_mainloop_get_api(server->loop_)->io_free(server->wakeupEvent_);
    if (server->context_ != nullptr)
        pa_context_unref(server->context_);
    if (server->loop_ != nullptr)
        pa_threaded_mainloop_free(server->loop_);
    if (server->wakeup_ >= 0)
        close(server->wakeup_);
    delete server;
}

} // namespace linuxlayer
