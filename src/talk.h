#pragma once

// Streams microphone audio to standard output while the parent holds, for at
// most about 47 seconds. Returns 0 once a started run has ended, 2 without a
// hold or without authorization, 3 when the capture could not be set up or
// started.
int talk();
