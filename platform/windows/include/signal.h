// signal() for Windows with SIGPIPE, which the C runtime lacks: a write to
// a pipe whose reader has gone simply fails there, so ignoring SIGPIPE
// succeeds without doing anything. This header stands before the
// compiler's own for the program's sources only; the layer's part is in
// platform/windows/posix.cpp.
#pragma once
// As gnulib's replacement headers do, this one counts as the system's, whose
// #include_next the pedantic warnings leave alone.
#pragma GCC system_header

#include_next <signal.h>

#ifndef SIGPIPE
#define SIGPIPE 13
#endif

// Ignoring SIGPIPE returns SIG_DFL (the previous action, as there never was
// another) and changes nothing; any other signal goes to the C runtime's
// signal().
__p_sig_fn_t micagent_signal(int number, __p_sig_fn_t action);

#undef signal
#define signal micagent_signal
