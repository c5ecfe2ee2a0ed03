// The standard streams' calls of <unistd.h> with their POSIX meaning on
// Windows, where the C runtime's versions differ: its isatty is true for the
// null device, and its read and write translate line ends and stop at 0x1A.
// This header stands before the compiler's own for the program's sources
// only, adds to it what it lacks and renames the three calls to the layer's
// (platform/windows/posix.cpp), as gnulib's replacement headers do.
#pragma once
// As gnulib's replacement headers do, this one counts as the system's, whose
// #include_next the pedantic warnings leave alone.
#pragma GCC system_header

#include_next <unistd.h>

#include <sys/types.h>

#include <cstddef>

// True only for a console: pipes, files and the null device are not
// terminals. Sets errno to ENOTTY (or EBADF for a descriptor that is not
// open) when it answers false.
int micagent_isatty(int fd);

// Reads up to count bytes into bytes, in binary. On standard input the read
// comes from the layer's reader thread (see poll in <poll.h>): a result that
// a poll saw arrive is handed over first. Returns the count read, 0 at the
// end of the input, or -1 with errno set.
ssize_t micagent_read(int fd, void* bytes, std::size_t count);

// Writes count bytes from bytes, in binary. On a non-blocking standard
// output (see fcntl in <fcntl.h>) the call never blocks: the piece is
// handed whole to the layer's writer thread, or refused whole with EAGAIN
// while the previous piece is still on its way, which means that the
// reader does not keep up. Otherwise it writes everything before it
// returns. A reader that has gone is EPIPE, as on a system whose SIGPIPE is
// ignored. Returns count or -1.
ssize_t micagent_write(int fd, const void* bytes, std::size_t count);

#undef isatty
#undef read
#undef write
#define isatty micagent_isatty
#define read micagent_read
#define write micagent_write
