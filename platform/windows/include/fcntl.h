// fcntl() for Windows, with the one use that matters to the program: a
// non-blocking standard output. This header stands before the compiler's
// own for the program's sources only, adds to it what it lacks, and is
// implemented in platform/windows/posix.cpp.
#pragma once
// As gnulib's replacement headers do, this one counts as the system's, whose
// #include_next the pedantic warnings leave alone.
#pragma GCC system_header

#include_next <fcntl.h>

#define F_GETFL 3
#define F_SETFL 4
// A bit that the C runtime's own open flags leave free.
#define O_NONBLOCK 0x40000000

// F_GETFL returns the descriptor's flags: O_NONBLOCK when the layer writes
// it without blocking, and the access mode (O_WRONLY for standard output,
// O_RDONLY for standard input, O_RDWR otherwise). F_SETFL with a third
// argument sets O_NONBLOCK, which only standard output takes; clearing it
// again first lets the pieces still on their way finish, for a second at
// most, unless one was refused. Other flags are ignored, as the C runtime
// fixes them at the open.
// Returns -1 with errno EBADF for a descriptor that is not open, EINVAL for
// another command or O_NONBLOCK on another descriptor.
int fcntl(int fd, int command, ...);
