#pragma once

// Answers whether this program may record from the microphone, prompting the
// user when that was never decided: writes "Y" or "N" to standard output and
// returns 0 when access is granted, 2 otherwise or when no answer could be
// given.
int ask();

// Whether the microphone may be recorded from now, without asking anybody.
bool authorized();
