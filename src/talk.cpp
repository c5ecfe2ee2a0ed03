#include "talk.h"

#include "ask.h"
#include "audioqueue.h"
#include "held.h"
#include "push.h"
#include "uptime.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr StreamFormat captureFormat{
    .sampleRate = 16000.0,
    .formatID = formatLinearPCM,
    .formatFlags = formatFlagSignedInteger | formatFlagPacked,
    .bytesPerPacket = 2,
    .framesPerPacket = 1,
    .bytesPerFrame = 2,
    .channelsPerFrame = 1,
    .bitsPerChannel = 16,
    .reserved = 0,
};
constexpr int bufferCount = 4;
constexpr std::uint32_t bufferSize = 640; // 20 ms
constexpr double runLimit = 47.0;         // seconds

void dispose(AudioQueue* queue) {
    AudioQueueDispose(queue, true);
}

using OwnedQueue = std::unique_ptr<AudioQueue, decltype(&dispose)>;

// The existing flags are kept: clearing O_APPEND would make a capture into a
// file opened for appending write over what the file held.
bool nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

OwnedQueue prepare() {
    AudioQueueRef created = nullptr;
    if (AudioQueueNewInput(&captureFormat, push, nullptr, nullptr, nullptr, 0, &created) != 0)
        return OwnedQueue(nullptr, dispose);
    OwnedQueue queue(created, dispose);
    for (int i = 0; i < bufferCount; ++i) {
        AudioQueueBufferRef buffer = nullptr;
        if (AudioQueueAllocateBuffer(queue.get(), bufferSize, &buffer) != 0)
            return OwnedQueue(nullptr, dispose);
        if (AudioQueueEnqueueBuffer(queue.get(), buffer, 0, nullptr) != 0)
            return OwnedQueue(nullptr, dispose);
    }
    return queue;
}

} // namespace

int talk() {
    if (!held())
        return 2;
    if (!authorized())
        return 2;
    if (!nonblocking(STDOUT_FILENO))
        return 3;
    OwnedQueue queue = prepare();
    if (!queue)
        return 3;
    if (!held())
        return 3;
    if (AudioQueueStart(queue.get(), nullptr) != 0)
        return 3;

    const double deadline = NSProcessInfo::processInfo().systemUptime() + runLimit;
    while (!finished.load()) {
        if (!(NSProcessInfo::processInfo().systemUptime() < deadline))
            break;
        if (!held())
            break;
    }
    // Set before the stop, so that a callback racing the stop neither writes
    // nor hands its buffer back.
    finished.exchange(true);
    AudioQueueStop(queue.get(), true);
    queue.reset();
    return 0;
}
