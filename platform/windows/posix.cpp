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
#include <system_error>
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

// Wine gives a program whose parent closed a standard descriptor a handle
// there all the same, which looks like a file's and fails every call with
// ERROR_INVALID_HANDLE; Windows itself gives none. A write of no bytes, which
// changes no file, tells the two apart. Only a file's handle is asked, since
// a pipe's reader may take a write of no bytes for its end.
bool closedUnderWine(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return false;
    DWORD written = 0;
    return !WriteFile(handle, "", 0, &written, nullptr) && GetLastError() == ERROR_INVALID_HANDLE;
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

// Standard input, read by a thread of its own, which reads whatever the
// parent has written, as much as has come up to a bound, and keeps it for the
// program's polls and reads: under Wine every hand-over between the threads
// costs far more than the read itself, so a flood of holds must not be taken
// a read's worth at a time. The bytes read ahead of the program are gone
// from the pipe, which nobody else reads once the agent has it. As on Linux,
// the parent's end closed wins over bytes still kept. The thread blocks in
// ReadFile for as long as the parent writes nothing and ends with the
// process; it is never joined.
class Reader {
  public:
    explicit Reader(HANDLE handle) : handle_(handle) {}

    // Waits until a result is there, for timeoutMs (forever when negative);
    // returns poll's revents for it, or 0 on a timeout.
    short poll(int timeoutMs) {
        std::unique_lock lock(mutex_);
        start();
        const auto there = [this] { return available(); };
        if (timeoutMs < 0)
            changed_.wait(lock, there);
        else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), there))
            return 0;
        short found = unread() > 0 ? POLLIN : 0;
        if (end_ == End::closed)
            found |= POLLHUP;
        else if (end_ == End::failed)
            found |= POLLERR;
        return found;
    }

    ssize_t read(char* bytes, std::size_t count) {
        std::unique_lock lock(mutex_);
        if (count == 0)
            return 0;
        start();
        changed_.wait(lock, [this] { return available(); });
        if (unread() > 0) {
            const std::size_t piece = std::min(count, unread());
            std::memcpy(bytes, kept_.data() + keptAt_, piece);
            keptAt_ += piece;
            changed_.notify_all();
            return static_cast<ssize_t>(piece);
        }
        if (end_ == End::closed)
            return 0;
        errno = EIO;
        return -1;
    }

  private:
    enum class End { none, closed, failed };

    // What one ReadFile asks for, and the most kept unread: more than a
    // pipe's usual size, so that a parent's whole backlog comes in a read.
    static constexpr std::size_t piece = 65536;

    std::size_t unread() const { return kept_.size() - keptAt_; }
    bool available() const { return unread() > 0 || end_ != End::none; }

    void start() {
        if (started_)
            return;
        std::thread([this] { run(); }).detach();
        started_ = true;
    }

    void run() {
        std::vector<char> buffer(piece);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return unread() < piece; });
            }
            DWORD got = 0;
            const BOOL done =
                ReadFile(handle_, buffer.data(), static_cast<DWORD>(piece), &got, nullptr);
            const DWORD error = done ? ERROR_SUCCESS : GetLastError();
            std::lock_guard lock(mutex_);
            if (done && got > 0) {
                kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(keptAt_));
                keptAt_ = 0;
                kept_.insert(kept_.end(), buffer.data(), buffer.data() + got);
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
        if (!started_ && !start(lock)) {
            errno = EAGAIN;
            return -1;
        }
        pieces_.emplace_back(bytes, bytes + count);
        backlog_ += count;
        changed_.notify_all();
        return static_cast<ssize_t>(count);
    }

    // Starts the thread ahead of the first piece, so that the first audio
    // does not wait for a thread to come up; false when none can be made.
    bool start() {
        std::lock_guard lock(mutex_);
        return started_ || start(lock);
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
    bool start(const std::lock_guard<std::mutex>&) {
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        started_ = true;
        return true;
    }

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
    } catch (const std::system_error&) {
        errno = EAGAIN;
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
        if (nonblocking)
            return outputWriter(handle)->write(text, count);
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
    } catch (const std::system_error&) {
        errno = EAGAIN;
        return -1;
    }
    input->revents = static_cast<short>(found & (input->events | POLLERR | POLLHUP));
    return ready + (input->revents != 0 ? 1 : 0);
}

int fcntl(int fd, int command, ...) {
    const HANDLE handle = handleOf(fd);
    if (handle == nullptr || (fd == STDOUT_FILENO && closedUnderWine(handle))) {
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
    if (nonblocking && !outputNonblocking) {
        lock.unlock();
        if (!outputWriter(handle)->start()) {
            errno = EAGAIN;
            return -1;
        }
        lock.lock();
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
