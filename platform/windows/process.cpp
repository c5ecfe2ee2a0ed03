// The Windows layer's set-up of the process, run once by the outermost pool
// scope before any thread exists. Nothing else belongs here.
#include "pool.h"

// Nothing needs preparing: the standard streams are read and written
// through their system handles, in binary, by the calls of posix.cpp, whose
// reader and writer threads start with the first call that needs them; and
// Windows gives a child no closed descriptor 0 to 2 that a later handle
// could take for its own.
void preparePlatformProcess() {}
