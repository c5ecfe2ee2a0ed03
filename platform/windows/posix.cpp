// The POSIX calls that the program makes on its standard streams (isatty,
// signal, poll, read, write and fcntl), on Windows, with the meaning that
// the program relies on; nothing else belongs here. Standard input is read
// by a thread of its own and non-blocking standard output is written by
// one, because neither a Windows parent's pipe nor a Linux parent's pipe
// under Wine offers both a wait with a timeout and a write that never
// blocks.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

// The layer calls the C runtime's own signal below.
#undef signal

namespace {

// The system's handle behind a descriptor, or null when it has none.
HANDLE handleOf(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || handle == -2 || handle == 0)
        return nullptr;
    return reinterpret_cast<HANDLE>(handle);
}

// What a failed read or write of a pipe, a file or the null device means.
bool isEnd(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

// Writes everything, blocking; false with errno set when the write fails.
bool writeAll(HANDLE handle, const char* bytes, std::size_t count) {
    while (count > 0) {
        const DWORD piece = count > 0x10000000 ? 0x10000000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, piece, &written, nullptr)) {
            errno = isEnd(GetLastError()) ? EPIPE : EIO;
            return false;
        }
        bytes += written;
        count -= written;
    }
    return true;
}

// Standard input, read by a thread of its own. The thread reads only when
// asked to, and at most as much as the last read asked for, so that what
// the program leaves unread stays in the pipe for the next reader as it
// would on Linux. A read that completes after a poll gave up is kept for
// the next poll or read. The thread blocks in ReadFile for as long as the
// parent writes nothing and ends with the process; it is never joined.
class Reader {
  public:
    explicit Reader(HANDLE handle) : handle_(handle) {}

    // Waits until a result is there, for timeoutMs (forever when negative);
    // returns poll's revents for it, or 0 on a timeout.
    short poll(int timeoutMs) {
        std::unique_lock lock(mutex_);
        ask(lock);
        const auto there = [this] { return available(); };
        if (timeoutMs < 0)
            changed_.wait(lock, there);
        else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), there))
            return 0;
        if (kept_.size() > keptAt_)
            return POLLIN;
        return end_ == End::closed ? POLLHUP : POLLERR;
    }

    ssize_t read(char* bytes, std::size_t count) {
        std::unique_lock lock(mutex_);
        if (count == 0)
            return 0;
        wanted_ = count;
        ask(lock);
        changed_.wait(lock, [this] { return available(); });
        if (kept_.size() > keptAt_) {
            const std::size_t piece = std::min(count, kept_.size() - keptAt_);
            std::memcpy(bytes, kept_.data() + keptAt_, piece);
            keptAt_ += piece;
            return static_cast<ssize_t>(piece);
        }
        if (end_ == End::closed)
            return 0;
        errno = EIO;
        return -1;
    }

  private:
    enum class End { none, closed, failed };

    bool available() const { return kept_.size() > keptAt_ || end_ != End::none; }

    // Has the thread read, unless a result is already there or on its way.
    void ask(std::unique_lock<std::mutex>&) {
        if (available() || reading_)
            return;
        reading_ = true;
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        changed_.notify_all();
    }

    void run() {
        std::vector<char> buffer;
        for (;;) {
            std::size_t size = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return reading_; });
                size = wanted_;
            }
            buffer.resize(size);
            DWORD got = 0;
            const BOOL done =
                ReadFile(handle_, buffer.data(), static_cast<DWORD>(size), &got, nullptr);
            const DWORD error = done ? ERROR_SUCCESS : GetLastError();
            std::lock_guard lock(mutex_);
            reading_ = false;
            if (done && got > 0) {
                kept_.assign(buffer.data(), buffer.data() + got);
                keptAt_ = 0;
            } else {
                // Nothing read: the end of a file or of the null device, or
                // the parent's end of the pipe closed. The end stays.
                end_ = done || isEnd(error) ? End::closed : End::failed;
            }
            changed_.notify_all();
            if (end_ != End::none)
                return;
        }
    }

    const HANDLE handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool reading_ = false;
    // The program reads 32 bytes at a time; the first poll, before any
    // read, reads as much.
    std::size_t wanted_ = 32;
    std::vector<char> kept_;
    std::size_t keptAt_ = 0;
    End end_ = End::none;
};

// Non-blocking standard output: the writer thread writes the pieces in
// order while the program goes on. The backlog it accepts stands for the
// room in a pipe: a piece that would take it past that is refused whole,
// so the stream never holds part of a piece, and the program learns that
// the reader does not keep up. Half a second of the program's audio is
// enough that a loaded machine's late thread is not taken for a full pipe,
// and little enough that a parent which stopped reading is noticed soon
// after its pipe is full.
class Writer {
  public:
    static constexpr std::size_t room = 16000;

    explicit Writer(HANDLE handle) : handle_(handle) {}

    ssize_t write(const char* bytes, std::size_t count) {
        std::lock_guard lock(mutex_);
        if (failed_) {
            errno = failure_;
            return -1;
        }
        if (backlog_ != 0 && backlog_ + count > room) {
            refused_ = true;
            errno = EAGAIN;
            return -1;
        }
        try {
            pieces_.emplace_back(bytes, bytes + count);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        backlog_ += count;
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        changed_.notify_all();
        return static_cast<ssize_t>(count);
    }

    // Waits until every piece accepted is written or failed, but not beyond
    // patience, and not at all once a piece was refused: a reader that does
    // not keep up would hold it up, where on Linux the agent would simply
    // end, and what is still waiting goes with the process. False when
    // pieces are still waiting, or when one failed.
    bool drain(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        if (!refused_)
            changed_.wait_for(lock, patience, [this] { return backlog_ == 0; });
        if (failed_)
            errno = failure_;
        return backlog_ == 0 && !failed_;
    }

  private:
    void run() {
        for (;;) {
            std::vector<char> piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !pieces_.empty(); });
                piece = std::move(pieces_.front());
                pieces_.pop_front();
            }
            const bool written = writeAll(handle_, piece.data(), piece.size());
            const int error = errno;
            std::lock_guard lock(mutex_);
            backlog_ -= piece.size();
            if (!written && !failed_) {
                // What is still waiting would only follow a gap: it goes.
                failed_ = true;
                failure_ = error;
                for (const auto& dropped : pieces_)
                    backlog_ -= dropped.size();
                pieces_.clear();
            }
            changed_.notify_all();
        }
    }

    const HANDLE handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> pieces_;
    std::size_t backlog_ = 0;
    bool started_ = false;
    bool refused_ = false;
    bool failed_ = false;
    int failure_ = 0;
};

// The threads of the standard streams live as long as the process, and so
// do these; they are made when first needed and never freed, since a
// thread may still be blocked in them when the process ends.
std::mutex streamsLock;
Reader* reader = nullptr;
Writer* writer = nullptr;
bool outputNonblocking = false;

Reader* inputReader(HANDLE handle) {
    std::lock_guard lock(streamsLock);
    if (reader == nullptr)
        reader = new Reader(handle);
    return reader;
}

Writer* outputWriter(HANDLE handle) {
    std::lock_guard lock(streamsLock);
    if (writer == nullptr)
        writer = new Writer(handle);
    return writer;
}

constexpr std::chrono::seconds drainPatience{1};

} // namespace

int micagent_isatty(int fd) {
    const HANDLE handle = handleOf(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return 0;
    }
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode))
        return 1;
    errno = ENOTTY;
    return 0;
}

ssize_t micagent_read(int fd, void* bytes, std::size_t count) {
    const HANDLE handle = handleOf(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    try {
        if (fd == STDIN_FILENO)
            return inputReader(handle)->read(static_cast<char*>(bytes), count);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    DWORD got = 0;
    const DWORD size = count > 0x10000000 ? 0x10000000 : static_cast<DWORD>(count);
    if (ReadFile(handle, bytes, size, &got, nullptr))
        return static_cast<ssize_t>(got);
    if (isEnd(GetLastError()))
        return 0;
    errno = EIO;
    return -1;
}

ssize_t micagent_write(int fd, const void* bytes, std::size_t count) {
    const HANDLE handle = handleOf(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    const auto* text = static_cast<const char*>(bytes);
    if (fd == STDOUT_FILENO) {
        bool nonblocking = false;
        Writer* thread = nullptr;
        {
            std::lock_guard lock(streamsLock);
            nonblocking = outputNonblocking;
            thread = writer;
        }
        try {
            if (nonblocking)
                return outputWriter(handle)->write(text, count);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        // A blocking write comes after whatever the thread still has.
        if (thread != nullptr && !thread->drain(drainPatience))
            return -1;
    }
    if (!writeAll(handle, text, count))
        return -1;
    return static_cast<ssize_t>(count);
}

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    int ready = 0;
    pollfd* input = nullptr;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd == STDIN_FILENO && handleOf(fds[i].fd) != nullptr && input == nullptr) {
            input = &fds[i];
        } else if (fds[i].fd >= 0) {
            fds[i].revents = POLLNVAL;
            ++ready;
        }
    }
    if (input == nullptr) {
        if (ready == 0 && timeoutMs != 0)
            Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return ready;
    }
    short found = 0;
    try {
        found = inputReader(handleOf(STDIN_FILENO))->poll(ready > 0 ? 0 : timeoutMs);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    input->revents = static_cast<short>(found & (input->events | POLLERR | POLLHUP));
    return ready + (input->revents != 0 ? 1 : 0);
}

int fcntl(int fd, int command, ...) {
    const HANDLE handle = handleOf(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    std::unique_lock lock(streamsLock);
    const int access = fd == STDOUT_FILENO ? O_WRONLY : fd == STDIN_FILENO ? O_RDONLY : O_RDWR;
    if (command == F_GETFL)
        return access | (fd == STDOUT_FILENO && outputNonblocking ? O_NONBLOCK : 0);
    if (command != F_SETFL) {
        errno = EINVAL;
        return -1;
    }
    va_list arguments;
    va_start(arguments, command);
    const int flags = va_arg(arguments, int);
    va_end(arguments);
    const bool nonblocking = (flags & O_NONBLOCK) != 0;
    if (fd != STDOUT_FILENO) {
        if (!nonblocking)
            return 0;
        errno = EINVAL;
        return -1;
    }
    const bool was = outputNonblocking;
    outputNonblocking = nonblocking;
    Writer* thread = writer;
    lock.unlock();
    // Back to blocking: what the thread accepted goes out first, so that
    // the stream ends with the last piece that the program was told went.
    if (was && !nonblocking && thread != nullptr)
        thread->drain(drainPatience);
    return 0;
}

__p_sig_fn_t micagent_signal(int number, __p_sig_fn_t action) {
    if (number == SIGPIPE)
        return SIG_DFL;
    return signal(number, action);
}
