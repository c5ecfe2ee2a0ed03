#pragma once

// Whether the parent still holds the talk control: waits up to 800 ms for
// input on standard input and consumes up to 32 bytes of it. True only when
// every byte read is "P".
bool held();
