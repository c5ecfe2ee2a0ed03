#include "push.h"

#include <unistd.h>

std::atomic<bool> finished{false};

void push(void*, AudioQueueRef queue, AudioQueueBufferRef buffer, const CaptureTime*, std::uint32_t,
          const PacketDescription*) {
    if (finished.load())
        return;
    // One write, never retried: with standard output non-blocking, a parent
    // that does not keep up ends the run rather than stalling the capture.
    const std::uint32_t count = buffer->validBytes;
    if (count != 0 && write(STDOUT_FILENO, buffer->data, count) != static_cast<ssize_t>(count)) {
        finished.exchange(true);
        return;
    }
    if (AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr) != 0)
        finished.exchange(true);
}
