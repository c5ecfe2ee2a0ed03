// The testbed's set-up of the process: it needs none, since it starts no
// thread of its own before the program asks for one and reads nothing that
// a parent's closed descriptor could disturb. Nothing else belongs here.
#include "pool.h"

void preparePlatformProcess() {}
