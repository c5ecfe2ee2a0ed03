// poll() for Windows, which has none that waits on a pipe or a file. This
// header stands before the compiler's own headers for the program's sources
// only; the layer's implementation is platform/windows/posix.cpp.
#pragma once
// As gnulib's replacement headers do, this one counts as the system's, whose
// #include_next the pedantic warnings leave alone.
#pragma GCC system_header

// What a poll waits for and what it found.
struct pollfd {
    int fd;
    short events;
    short revents;
};

using nfds_t = unsigned long;

inline constexpr short POLLIN = 0x0001;
inline constexpr short POLLERR = 0x0008;
inline constexpr short POLLHUP = 0x0010;
inline constexpr short POLLNVAL = 0x0020;

// Waits up to timeoutMs milliseconds (forever when negative) until one of
// the descriptors is ready, and returns how many are, 0 on a timeout. Only
// standard input can be waited on: a reader thread reads from it at most
// as much as the last read asked for, and keeps a result that comes after
// a poll has given up for the next poll or read. Data is POLLIN, the end of
// the input (the parent's end closed) is POLLHUP, a failed read POLLERR.
// Any other descriptor is POLLNVAL.
int poll(pollfd* fds, nfds_t count, int timeoutMs);
