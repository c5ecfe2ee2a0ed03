// The Linux layer's shared connection to the sound server: where it is made,
// how it is asked again when the server is too busy to take it, and how it
// ends. No service is implemented here.
#include "connection.h"

#include "pool.h"
#include "process.h"
#include "settings.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

namespace linuxlayer {
namespace {

std::mutex cacheLock;
std::weak_ptr<Connection> cache;

// Connections that could not be closed. They are kept, never freed, because
// their event thread may still call back into them at any moment; the list
// only shows that they are not lost.
std::mutex keptLock;
std::vector<const void*>* kept = nullptr;

void keep(const void* connection) {
    std::lock_guard guard(keptLock);
    if (kept == nullptr)
        kept = new std::vector<const void*>;
    kept->push_back(connection);
}

// The longest pause before a server that was too busy is asked again.
constexpr std::chrono::milliseconds longestBackoff{100};

// What a non-blocking connection to the local socket at address gives: 0
// when the server takes it (it is closed at once), else the error, or
// nothing when the address is no local socket or no probe could be made.
std::optional<int> probe(std::string_view address) {
    if (address.starts_with("unix:"))
        address.remove_prefix(5);
    sockaddr_un where{};
    if (!address.starts_with('/') || address.size() >= sizeof where.sun_path)
        return std::nullopt;
    where.sun_family = AF_UNIX;
    address.copy(where.sun_path, address.size());
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return std::nullopt;
    const int error =
        connect(probe, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 ? 0 : errno;
    close(probe);
    return error;
}

// Whether the local socket at address is there and listening, but has no
// room in its queue of connections now (or has room again, a moment after
// it had none): a refusal worth another try, unlike a socket that nothing
// listens on or no socket at all.
bool socketBusy(std::string_view address) {
    const std::optional<int> error = probe(address);
    return error == 0 || error == EAGAIN || error == EINPROGRESS;
}

// Whether nothing listens at a local socket: there is none, or the kernel
// refuses at once to connect to it (a socket left by a server that is gone).
// Anything else (a server that takes the connection, one too busy, a socket
// that this user may not reach) is a server that is there.
bool nothingAt(std::string_view address) {
    const std::optional<int> error = probe(address);
    return error == ENOENT || error == ECONNREFUSED || error == ENOTDIR;
}

// libpulse has reported a refusal from every address that it tried; the
// addresses that it tries by default, with no server named, are asked
// again, so that a socket that refused this user is not taken for none: the
// per-user socket (PULSE_RUNTIME_PATH, else XDG_RUNTIME_DIR/pulse) and the
// system-wide one.
bool nothingListens() {
    std::string user;
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"))
        user = std::string(runtime) + "/native";
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        user = std::string(runtime) + "/pulse/native";
    return (user.empty() || nothingAt(user)) && nothingAt("/var/run/pulse/native");
}

} // namespace

// libpulse reports a refused connection as PA_ERR_CONNECTIONREFUSED whatever
// the reason, and tries its list of servers in turn, so the reason is asked
// of the sockets themselves: the last that the library tried (the one named
// when the settings name one), and, when PULSE_SERVER names none, the
// per-user socket that the library tries first (PULSE_RUNTIME_PATH, else
// XDG_RUNTIME_DIR/pulse).
bool Connection::busy() const {
    if (const char* tried = pa_context_get_server(context_); tried != nullptr && socketBusy(tried))
        return true;
    if (std::getenv("PULSE_SERVER") != nullptr)
        return false;
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"))
        return socketBusy(std::string(runtime) + "/native");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        return socketBusy(std::string(runtime) + "/pulse/native");
    return false;
}

void Connection::onContextState(pa_context* context, void* data) {
    auto* self = static_cast<Connection*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->connected_ = true;
        // The question that the status query asks first, asked the moment
        // the context is ready, so that the program's thread, woken once for
        // the connection, finds its answer with it.
        self->first_->answered = [self] { self->ready_.give(0); };
        self->firstAsked_ = self->first_->ask(context);
        if (!self->firstAsked_)
            self->ready_.give(0); // the query asks for itself
        return;
    }
    if (PA_CONTEXT_IS_GOOD(state))
        return;
    const int error = pa_context_errno(context);
    self->failed(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
}

// On the event thread, once for each attempt that fails: before the
// connection was made, a server too busy to take it is asked again within
// patience; otherwise the failure is the answer, and every call waiting for
// a loss is made.
void Connection::failed(int error) {
    if (attemptFailed_)
        return;
    attemptFailed_ = true;
    if (!connected_ && error == PA_ERR_CONNECTIONREFUSED && Clock::now() + backoff_ < deadline_ &&
        busy()) {
        const pa_usec_t later =
            pa_rtclock_now() + static_cast<pa_usec_t>(backoff_.count()) * PA_USEC_PER_MSEC;
        if (pa_context_rttime_new(context_, later, onRetry, this) != nullptr) {
            backoff_ = std::min(backoff_ * 2, longestBackoff);
            return;
        }
    }
    ready_.give(error);
    auto calls = std::move(lossCalls_);
    lossCalls_.clear();
    for (auto& call : calls)
        call();
}

void Connection::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                         void* data) {
    api->time_free(event);
    auto* self = static_cast<Connection*>(data);
    pa_context_set_state_callback(self->context_, nullptr, nullptr);
    pa_context_unref(self->context_);
    self->context_ = nullptr;
    self->connect();
}

void Connection::connect() {
    attemptFailed_ = false;
    context_ = pa_context_new(thread_.api(), "micagent");
    if (context_ == nullptr) {
        ready_.give(PA_ERR_INTERNAL);
        return;
    }
    pa_context_set_state_callback(context_, onContextState, this);
    // Asking must never start a sound server as a side effect. A refusal
    // may come through the state callback before this returns.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int error = pa_context_errno(context_);
        failed(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
    }
}

// The first job on the event thread. The settings are read here, where a
// stall in their files holds only this thread, and before the library reads
// them too: a configuration that would kill it, or that it would read for
// ever, is answered as no server instead.
void Connection::setUp() {
    const ClientSettings settings = readClientSettings();
    if (!settings.survivable) {
        ready_.give(PA_ERR_INVALID);
        return;
    }
    serverNamed_ = settings.serverNamed;
    request_.named = settings.source.has_value();
    request_.name = settings.source.value_or("@DEFAULT_SOURCE@");
    first_ = std::make_shared<SourceQuestion>(request_);
    connect();
}

void Connection::onLoss(std::function<void()> call) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        call();
    else
        lossCalls_.push_back(std::move(call));
}

std::shared_ptr<SourceQuestion> Connection::takeFirstQuestion() {
    if (firstTaken_ || !firstAsked_)
        return nullptr;
    firstTaken_ = true;
    return first_;
}

std::shared_ptr<Connection> Connection::shared(int* error) {
    std::lock_guard guard(cacheLock);
    if (auto connection = cache.lock())
        return connection;
    if (!processPrepared()) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    std::shared_ptr<Connection> connection(new Connection, closeOrKeep);
    connection->deadline_ = Clock::now() + patience;
    // Neither the loop nor its thread reads a file, so they are made here;
    // everything that may stall is the first job. The job gets no reference
    // of its own: if the program gives up on the connection, it is abandoned
    // and kept, and otherwise the program's thread is the one that frees it,
    // after every job posted before.
    if (!connection->thread_.make() ||
        !connection->thread_.start(Job([raw = connection.get()] { raw->setUp(); }))) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    const std::optional<int> ready = connection->ready_.wait(connection->deadline_);
    if (!ready) {
        *error = PA_ERR_TIMEOUT;
        connection->abandon();
        return nullptr;
    }
    if (*ready != 0) {
        *error = *ready == PA_ERR_CONNECTIONREFUSED && !connection->serverNamed_ && nothingListens()
                     ? errorNothingListens
                     : *ready;
        return nullptr;
    }
    cache = connection;
    autorelease(connection);
    return connection;
}

void Connection::closeOrKeep(Connection* connection) {
    // An abandoned connection may answer at any time, and one whose last
    // holder is a job on the event thread cannot stop that thread from
    // within; the process ends soon after either.
    EventThread& thread = connection->thread_;
    if (connection->abandoned_ || thread.inThread()) {
        keep(connection);
        return;
    }
    if (thread.running()) {
        thread.post(std::move(connection->closing_));
        // A thread that does not come back in time is left as it is.
        if (!connection->closed_.wait(Clock::now() + patience)) {
            keep(connection);
            return;
        }
        thread.stop();
    }
    delete connection;
}

// The last job on the event thread.
void Connection::close() {
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    thread_.closeWakeup();
    closed_.give(true);
}

Connection::~Connection() {
    if (context_ != nullptr)
        pa_context_unref(context_);
}

} // namespace linuxlayer
