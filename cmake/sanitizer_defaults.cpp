// Default options for the sanitizer runtimes, linked into every program of a
// sanitizer build so that tests and the children they start agree.

// libpulse is not built with the thread sanitizer: only the accesses of our
// own code are checked.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}

extern "C" const char* __asan_default_options() {
    return "detect_leaks=1";
}

extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1";
}
