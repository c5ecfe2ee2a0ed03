// Programs run as children on real pipes, pseudo-terminals, files or closed
// descriptors, talked to and reaped with a timeout, so that nothing waits
// for ever on a stuck child; and the descriptors, folders and files around
// them. The private servers run their daemons so; the tests' harness builds
// on it. Writing to a child that has gone raises SIGPIPE: whoever uses this
// decides what that does to the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// Owns one descriptor and closes it when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Both ends of a fresh pipe, close-on-exec.
struct Pipe {
    Fd read;
    Fd write;
};
Pipe makePipe();

// A pseudo-terminal: the side the test keeps and the side a child gets.
struct Terminal {
    Fd master;
    Fd slave;
};
Terminal makeTerminal();

// A temporary directory that is removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
// Writes the whole of text, or throws saying why not (a full disk, say).
void writeFile(const std::string& path, std::string_view text);
std::vector<std::string> lines(const std::string& text);

// What one of the child's standard descriptors is.
struct Stdio {
    enum Kind { pipe, terminal, null, closed, given };
    Kind kind = pipe;
    int fd = -1; // for given: the descriptor the child gets a copy of

    static Stdio of(int fd) { return Stdio{given, fd}; }
};

struct Options {
    std::vector<std::string> args;
    Stdio in, out, err;
    // Variables set (or, with no value, removed) on top of this process's
    // environment.
    std::map<std::string, std::optional<std::string>> env;
};

struct Outcome {
    bool exited = false;
    int status = -1;
    int signal = 0;
    bool timedOut = false;
    double seconds = 0; // from the start until the child was reaped
    std::chrono::steady_clock::time_point reaped;
    double cpuSeconds = 0; // user and system time of the child
};

// This process's environment with the changes made (a variable set, or
// removed where it has no value), as NAME=VALUE entries for a new program.
std::vector<std::string>
environment(const std::map<std::string, std::optional<std::string>>& changes);

// From now on, every program started is killed by the kernel when the
// thread that started it ends, however this process ends (SIGKILL
// included), through util-linux's setpriv, which becomes the program
// (where it is installed, as it is wherever util-linux is).
void endChildrenWithThisProcess();

// A running child. Whatever it writes on piped standard output and error is
// collected while the test talks to it. A child still running when this
// goes is killed and reaped.
class Child {
  public:
    Child(const std::string& program, Options options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // The test's ends of the piped descriptors (empty when not piped) and of
    // the terminals.
    Fd in, out, err;
    Terminal inTerminal, outTerminal, errTerminal;

    // Writes all of text to the child's standard input; false when the pipe
    // is gone.
    bool send(std::string_view text);

    // Collects output until both pipes end, then reaps the child, killing it
    // once timeout has passed.
    Outcome wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string stdoutText, stderrText;

  protected:
    // Collects what is there within the time; false once neither output
    // pipe is left.
    bool collect(int timeoutMs);

  private:
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::optional<Outcome> outcome_;
};

// Runs a program to its end with no input and returns what happened.
struct Run {
    Outcome outcome;
    std::string out, err;
};
Run run(const std::string& program, Options options,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace proc
