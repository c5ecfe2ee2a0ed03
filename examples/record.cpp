// A parent of micagent in C++: records a few seconds from the microphone.
//
//     c++ -std=c++17 -o record record.cpp
//     ./record 3 take.raw
//
// runs the micagent found on PATH, holds for 3 seconds and saves the audio
// (raw 16-bit little-endian mono at 16 kHz) to take.raw. Copy record()
// into an application as it stands; main shows how to call it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// What a take came to: the audio, and how the agent ended. status is the
// agent's exit status, or -1 when it could not be started (error says why),
// was killed by a signal (signal says which), or could not be waited for
// (lost says why: its ending is unknown).
struct Take {
    std::vector<char> audio;
    int status = -1;
    int signal = 0;
    int error = 0;
    int lost = 0;
};

namespace {

// More than two reads' worth of hold bytes: the agent checks the hold twice
// before its capture starts, reading at most 32 bytes each time, so a burst
// of 64 at the spawn passes both checks at once and no speech is lost.
const std::string burst(64, 'P');
// Well within the 800 ms that the agent waits for the next hold byte.
constexpr auto holdEvery = std::chrono::milliseconds(100);
// At the moment of release, its sound is still on its way through the
// sound server and the agent; holding this much longer keeps it.
constexpr auto tail = std::chrono::milliseconds(60);

// Once the hold has ended, the agent has this long to end before it is
// killed: a wedged agent never holds the application.
constexpr auto endGrace = std::chrono::seconds(2);

// Owns a spawn's file actions and attributes once they are made.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = 0;
    bool hasActions = false, hasAttributes = false;
    SpawnSetup() {
        error = posix_spawn_file_actions_init(&actions);
        hasActions = error == 0;
        if (error == 0)
            error = posix_spawnattr_init(&attributes);
        hasAttributes = hasActions && error == 0;
    }
    ~SpawnSetup() {
        if (hasActions)
            posix_spawn_file_actions_destroy(&actions);
        if (hasAttributes)
            posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The agent's standard input and output, and the default SIGPIPE and
// SIGCHLD whatever this process does with them (an ignored signal stays
// ignored across exec). Returns 0 or the error number of what failed.
int prepare(SpawnSetup& setup, int in, int out) {
    if (setup.error != 0)
        return setup.error;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    int error = posix_spawn_file_actions_adddup2(&setup.actions, in, STDIN_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&setup.actions, out, STDOUT_FILENO);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (error == 0)
        error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);
    return error;
}

// While the agent runs, SIGCHLD must not be ignored (nor carry
// SA_NOCLDWAIT): the kernel would reap the agent unasked and its status
// would be lost. Only then is it changed, and put back as it was after.
class ChildStatusKept {
  public:
    ChildStatusKept() {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        if (saved_.sa_handler != SIG_IGN && (saved_.sa_flags & SA_NOCLDWAIT) == 0)
            return;
        struct sigaction kept = saved_;
        if (kept.sa_handler == SIG_IGN)
            kept.sa_handler = SIG_DFL;
        kept.sa_flags &= ~SA_NOCLDWAIT;
        changed_ = sigaction(SIGCHLD, &kept, nullptr) == 0;
    }
    ~ChildStatusKept() {
        if (changed_)
            sigaction(SIGCHLD, &saved_, nullptr);
    }
    ChildStatusKept(const ChildStatusKept&) = delete;
    ChildStatusKept& operator=(const ChildStatusKept&) = delete;

  private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// Writes all of text; false once the agent no longer reads (it has ended).
bool send(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Runs `agent --talk` and holds for the given time and the tail after it,
// so that the audio reaches the moment the time is up. SIGPIPE must be ignored,
// so that an agent that has ended makes a write fail instead of ending this
// process.
Take record(const char* agent, double seconds) {
    Take take;
    // Our ends are close-on-exec from the moment they exist: an agent that
    // inherited the writing end of its own input (or a program that another
    // thread starts meanwhile) would keep it open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        take.error = errno;
        return take;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        take.error = errno;
        close(in[0]);
        close(in[1]);
        return take;
    }
    const ChildStatusKept keep;
    pid_t pid = -1;
    {
        SpawnSetup setup;
        take.error = prepare(setup, in[0], out[1]);
        std::string program = agent, mode = "--talk";
        char* argv[] = {program.data(), mode.data(), nullptr};
        if (take.error == 0)
            take.error =
                posix_spawnp(&pid, agent, &setup.actions, &setup.attributes, argv, environ);
    }
    close(in[0]);
    close(out[1]);
    if (take.error != 0) {
        close(in[1]);
        close(out[0]);
        return take;
    }

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end =
        start + tail +
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    bool holding = send(in[1], burst);
    auto next = start + holdEvery;
    // When the agent is killed if it has not ended by then.
    auto deadline = clock::time_point::max();
    bool killed = false;
    auto killAgent = [&] {
        kill(pid, SIGKILL);
        killed = true;
    };
    for (;;) {
        auto now = clock::now();
        if (holding && now >= end) {
            // Any byte other than "P" ends the hold at once.
            send(in[1], "R");
            close(in[1]);
            in[1] = -1;
            holding = false;
        } else if (holding && now >= next) {
            holding = send(in[1], "P");
            next += holdEvery;
        }
        if (!holding && deadline == clock::time_point::max())
            deadline = now + endGrace;
        if (now >= deadline) {
            // What it has not sent by now is not waited for.
            killAgent();
            break;
        }
        auto until = deadline - now;
        if (holding)
            until = std::min(next, end) - now;
        const int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until).count() + 1);
        // Read whatever comes at once: the agent never waits for a slow
        // reader, and a full pipe ends its capture.
        pollfd audio{out[0], POLLIN, 0};
        if (poll(&audio, 1, wait) < 0 && errno != EINTR)
            break;
        if (audio.revents == 0)
            continue;
        char buffer[8192];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the agent has ended
        take.audio.insert(take.audio.end(), buffer, buffer + n);
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);

    // An agent that closed its output may still be running: it has until
    // the same deadline to end.
    int raw = 0;
    pid_t waited;
    for (;;) {
        waited = waitpid(pid, &raw, killed ? 0 : WNOHANG);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited != 0)
            break;
        if (deadline == clock::time_point::max())
            deadline = clock::now() + endGrace;
        if (clock::now() >= deadline)
            killAgent();
        else
            poll(nullptr, 0, 20);
    }
    if (waited != pid)
        take.lost = errno;
    else if (WIFEXITED(raw))
        take.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        take.signal = WTERMSIG(raw);
    return take;
}

// The agent's exit status in words, those of the table that the packages
// share (a test checks them against it).
std::string words(const Take& take) {
    if (take.error != 0)
        return std::string("the agent could not be started: ") + std::strerror(take.error);
    if (take.lost != 0)
        return std::string("the agent's ending is unknown: it could not be waited for (") +
               std::strerror(take.lost) + ")";
    if (take.signal != 0)
        return "the agent was killed by signal " + std::to_string(take.signal);
    switch (take.status) {
    case 0:
        return "the capture ran and ended";
    case 1:
        return "the agent refused the invocation (a terminal on its input or output)";
    case 2:
        return "no permission to record, or the hold was not seen at the start";
    case 3:
        return "the capture could not be set up or started";
    default:
        return "the agent ended with unknown status " + std::to_string(take.status);
    }
}

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: record SECONDS FILE\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    signal(SIGPIPE, SIG_IGN);
    const Take take = record("micagent", seconds);
    if (take.error != 0) {
        std::fprintf(stderr, "%s.\n", words(take).c_str());
        return 127;
    }
    std::FILE* file = std::fopen(argv[2], "wb");
    bool saved = file != nullptr &&
                 (take.audio.empty() ||
                  std::fwrite(take.audio.data(), 1, take.audio.size(), file) == take.audio.size());
    if (file != nullptr && std::fclose(file) != 0)
        saved = false;
    if (!saved) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(stderr, "Recorded %.2f s to %s: %s.\n",
                 static_cast<double>(take.audio.size()) / 32000, argv[2], words(take).c_str());
    if (take.lost != 0)
        return 70; // EX_SOFTWARE: nobody knows whether the take ran
    return take.signal != 0 ? 128 + take.signal : take.status;
}
