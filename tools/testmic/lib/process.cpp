#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace proc {
namespace {

// Whether the programs started from now on end with the thread that
// started them (endChildrenWithThisProcess).
std::atomic<bool> childrenEnd{false};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void setNonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail("fcntl");
}

// Reads what is there; false once the pipe has ended.
bool drain(Fd& fd, std::string& into) {
    char bytes[65536];
    for (;;) {
        ssize_t n = read(fd.get(), bytes, sizeof bytes);
        if (n > 0) {
            into.append(bytes, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        fd.reset();
        return false;
    }
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) {
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

Pipe makePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

Terminal makeTerminal() {
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        fail("posix_openpt");
    Fd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        fail("open pty");
    return Terminal{std::move(master), std::move(slave)};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "micagent-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, std::string_view text) {
    Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        fail("cannot write " + path);
    while (!text.empty()) {
        const ssize_t n = write(file.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write " + path);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close(file.release()) != 0)
        fail("cannot write " + path);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

std::vector<std::string>
environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

void endChildrenWithThisProcess() {
    childrenEnd = true;
}

Child::Child(const std::string& program, Options options) {
    // Each step returns its error: a child started after one failed would
    // lack a descriptor that the test set up for it.
    auto check = [](int error, const char* what) {
        if (error != 0) {
            errno = error;
            fail(what);
        }
    };
    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    struct Destroy {
        posix_spawn_file_actions_t* actions;
        ~Destroy() { posix_spawn_file_actions_destroy(actions); }
    } destroy{&actions};
    // The child's ends are closed here once it has its copies.
    std::vector<Fd> childEnds;
    const Stdio* requested[3] = {&options.in, &options.out, &options.err};
    Fd* mine[3] = {&in, &out, &err};
    Terminal* terminals[3] = {&inTerminal, &outTerminal, &errTerminal};
    for (int target = 0; target < 3; ++target) {
        const Stdio& wanted = *requested[target];
        int source = -1;
        switch (wanted.kind) {
        case Stdio::pipe: {
            Pipe p = makePipe();
            if (target == 0) {
                *mine[0] = std::move(p.write);
                setNonblocking(mine[0]->get());
                source = p.read.get();
                childEnds.push_back(std::move(p.read));
            } else {
                *mine[target] = std::move(p.read);
                setNonblocking(mine[target]->get());
                source = p.write.get();
                childEnds.push_back(std::move(p.write));
            }
            break;
        }
        case Stdio::terminal:
            *terminals[target] = makeTerminal();
            source = terminals[target]->slave.get();
            break;
        case Stdio::null: {
            Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
            source = null.get();
            childEnds.push_back(std::move(null));
            break;
        }
        case Stdio::closed:
            check(posix_spawn_file_actions_addclose(&actions, target),
                  "posix_spawn_file_actions_addclose");
            continue;
        case Stdio::given:
            source = wanted.fd;
            break;
        }
        check(posix_spawn_file_actions_adddup2(&actions, source, target),
              "posix_spawn_file_actions_adddup2");
    }

    std::vector<std::string> envText = environment(options.env);
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText{program};
    std::string path = program;
    if (childrenEnd && access("/usr/bin/setpriv", X_OK) == 0) {
        // The holder asks the kernel to kill the program when the thread
        // that started it ends, and then becomes the program.
        path = "/usr/bin/setpriv";
        argText = {path, "--pdeathsig", "KILL", program};
    }
    argText.insert(argText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    started_ = std::chrono::steady_clock::now();
    int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (error != 0) {
        errno = error;
        fail("posix_spawn " + program);
    }
}

Child::~Child() {
    if (!outcome_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool Child::send(std::string_view text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!text.empty()) {
        if (!in)
            return false;
        ssize_t n = write(in.get(), text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < limit) {
            collect(5);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

bool Child::collect(int timeoutMs) {
    pollfd fds[2];
    Fd* sources[2];
    std::string* sinks[2];
    nfds_t count = 0;
    if (out) {
        fds[count] = {out.get(), POLLIN, 0};
        sources[count] = &out;
        sinks[count++] = &stdoutText;
    }
    if (err) {
        fds[count] = {err.get(), POLLIN, 0};
        sources[count] = &err;
        sinks[count++] = &stderrText;
    }
    if (count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    if (poll(fds, count, timeoutMs) > 0)
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents != 0)
                drain(*sources[i], *sinks[i]);
    return out || err;
}

Outcome Child::wait(std::chrono::milliseconds timeout) {
    if (outcome_)
        return *outcome_;
    using clock = std::chrono::steady_clock;
    const auto limit = clock::now() + timeout;
    Outcome result;
    int status = 0;
    rusage usage{};
    for (;;) {
        collect(1);
        pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_)
            break;
        if (clock::now() >= limit) {
            result.timedOut = true;
            kill(pid_, SIGKILL);
            wait4(pid_, &status, 0, &usage);
            break;
        }
    }
    result.reaped = clock::now();
    result.seconds = std::chrono::duration<double>(result.reaped - started_).count();
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    while (collect(0)) {
        // The child is gone, but a copy of its pipes may have been passed on.
        if (clock::now() >= limit + std::chrono::seconds(1))
            break;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    outcome_ = result;
    return result;
}

Run run(const std::string& program, Options options, std::chrono::milliseconds timeout) {
    Child child(program, std::move(options));
    child.in.reset();
    Outcome outcome = child.wait(timeout);
    return Run{outcome, child.stdoutText, child.stderrText};
}

} // namespace proc
