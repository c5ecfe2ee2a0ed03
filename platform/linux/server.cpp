// The Linux layer's shared connection to the sound server: where it is made,
// how jobs reach its event thread, and how it ends. No service is
// implemented here.
#include "server.h"

#include "pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace linuxlayer {
namespace {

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

// Holds the standard descriptors that the parent left closed on the null
// device while the connection is made. Otherwise the connection's socket or
// its wake-up descriptor would take their numbers, and an answer or audio
// meant for standard output would be written into the sound server's
// protocol. They are let go only once the connection has all it needs; a
// connection that is abandoned may still open descriptors at any time, so
// for it they stay held.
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
    void keep() { held_.clear(); }
    StandardSlots(const StandardSlots&) = delete;
    StandardSlots& operator=(const StandardSlots&) = delete;

  private:
    std::vector<int> held_;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Reads the default-source lines of one client configuration file into
// *source, as libpulse reads them: comments start with "#" or ";", a later
// line wins over an earlier one, an empty value takes the setting back, and
// ".include FILE" reads another file in place.
void readDefaultSource(const std::string& path, std::optional<std::string>* source, int depth = 0) {
    // Plain stdio: the streams of the C++ library would bring their locale
    // machinery into the agent's memory for a few lines of text.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
    if (!file)
        return;
    char* text = nullptr;
    std::size_t size = 0;
    while (getline(&text, &size, file.get()) >= 0) {
        std::string line(text);
        line = trimmed(line.substr(0, line.find_first_of("#;")));
        if (line.starts_with(".include")) {
            const std::string included = trimmed(line.substr(8));
            if (depth < 8 && !included.empty())
                readDefaultSource(included, source, depth + 1);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "default-source")
            continue;
        const std::string value = trimmed(line.substr(equals + 1));
        if (value.empty())
            source->reset();
        else
            *source = value;
    }
    std::free(text);
}

// The *.conf files of a configuration folder, in the order libpulse reads
// them.
std::vector<std::string> confFiles(const std::string& folder) {
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.ends_with(".conf"))
                files.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home)
        return home;
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr)
        return user->pw_dir;
    return "";
}

// The source that the user's settings name for every client of libpulse,
// found where libpulse itself looks: PULSE_SOURCE, else the one client
// configuration file it reads (PULSE_CLIENTCONFIG, else ~/.pulse/client.conf,
// else ~/.config/pulse/client.conf, else the system's), followed by that
// file's .d folder. The files may sit on a home that stalls, so this runs
// where the connection is made.
std::optional<std::string> namedSource() {
    if (const char* variable = std::getenv("PULSE_SOURCE"); variable != nullptr)
        return variable;
    std::string main;
    if (const char* variable = std::getenv("PULSE_CLIENTCONFIG");
        variable != nullptr && *variable) {
        main = variable;
    } else {
        const std::string home = homeFolder();
        main = "/etc/pulse/client.conf";
        if (!home.empty() && exists(home + "/.pulse/client.conf"))
            main = home + "/.pulse/client.conf";
        else if (!home.empty() && exists(home + "/.config/pulse/client.conf"))
            main = home + "/.config/pulse/client.conf";
    }
    std::optional<std::string> source;
    readDefaultSource(main, &source);
    for (const std::string& file : confFiles(main + ".d"))
        readDefaultSource(file, &source);
    return source;
}

} // namespace

void Server::onContextState(pa_context* context, void* data) {
    auto* server = static_cast<Server*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        server->ready_.give(0);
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
    for (auto& job : jobs)
        job();
}

void Server::onLoss(std::function<void()> call) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        call();
    else
        lossCalls_.push_back(std::move(call));
}

void Server::post(std::function<void()> job) {
    {
        std::lock_guard guard(jobsLock_);
        jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice, and a failed write only means
    // that the event thread is gone, in which case nothing would run the
    // job anyway.
    [[maybe_unused]] ssize_t written = write(wakeup_, &one, sizeof one);
}

// Runs on the connecting thread. Gives made 0 once the event thread runs
// and the connection is under way, or libpulse's error; does not touch the
// object after that, since the program's thread may by then have let go.
void Server::build(const std::shared_ptr<Reply<int>>& made) {
    auto source = namedSource();
    sourceNamed_ = source.has_value();
    source_ = source.value_or("@DEFAULT_SOURCE@");
    loop_ = pa_threaded_mainloop_new();
    wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop_ == nullptr || wakeup_ < 0) {
        made->give(PA_ERR_INTERNAL);
        return;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    wakeupEvent_ = api->io_new(api, wakeup_, PA_IO_EVENT_INPUT, onJobs, this);
    context_ = pa_context_new(api, "micagent");
    if (context_ == nullptr || wakeupEvent_ == nullptr) {
        made->give(PA_ERR_INTERNAL);
        return;
    }
    pa_context_set_state_callback(context_, onContextState, this);
    // Asking must never start a sound server as a side effect.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int error = pa_context_errno(context_);
        made->give(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
        return;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        made->give(PA_ERR_INTERNAL);
        return;
    }
    running_ = true;
    made->give(0);
}

std::shared_ptr<Server> Server::shared(int* error) {
    std::lock_guard guard(cacheLock);
    if (auto server = cache.lock())
        return server;
    // libpulse reports its troubles on standard error unless told to use
    // the system log, and this program must never write there. Without the
    // variable it would, so a failure to set it is a failure to connect.
    const char* logging = std::getenv("PULSE_LOG_SYSLOG");
    if ((logging == nullptr || std::string_view(logging) != "1") &&
        setenv("PULSE_LOG_SYSLOG", "1", 1) != 0) {
        *error = PA_ERR_INTERNAL;
        return nullptr;
    }
    const auto deadline = Clock::now() + patience;
    std::shared_ptr<Server> server(new Server, release);
    auto made = std::make_shared<Reply<int>>();
    StandardSlots slots;
    // The connecting thread gets no reference of its own: if the program
    // gives up on it, the server is abandoned and kept, and otherwise the
    // program's thread is the one that frees it.
    std::thread([raw = server.get(), made] { raw->build(made); }).detach();

    const std::optional<int> built = made->wait(deadline);
    std::optional<int> ready;
    if (built == 0)
        ready = server->ready_.wait(deadline);
    if (!built || (built == 0 && !ready)) {
        *error = PA_ERR_TIMEOUT;
        server->abandon();
        slots.keep();
        return nullptr;
    }
    if (*built != 0 || *ready != 0) {
        *error = *built != 0 ? *built : *ready;
        return nullptr;
    }
    cache = server;
    autorelease(server);
    return server;
}

void Server::release(Server* server) {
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
        server->post([server, done] {
            pa_context_set_state_callback(server->context_, nullptr, nullptr);
            pa_context_disconnect(server->context_);
            pa_threaded_mainloop_get_api(server->loop_)->io_free(server->wakeupEvent_);
            server->wakeupEvent_ = nullptr;
            done->give(true);
        });
        // A thread that does not come back in time is left as it is.
        if (!done->wait(Clock::now() + patience)) {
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
