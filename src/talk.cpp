#include "talk.h"

#include "ask.h"
#include "audioqueue.h"
#include "held.h"
#include "protocol.h"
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
constexpr std::uint32_t bufferSize = protocol::pieceBytes; // 20 ms
constexpr double runLimit = protocol::limitSeconds;        // seconds

// Disposes of the queue on every path once it exists.
struct Disposer {
    void operator()(AudioQueue* queue) const { AudioQueueDispose(queue, true); }
};
using OwnedQueue = std::unique_ptr<AudioQueue, Disposer>;

// The flags that standard output had before the run made it non-blocking,
// put back when this goes. The open file is shared with whoever else holds
// it (the parent's shell, the next program of a pipeline), which would
// otherwise be left writing into a non-blocking pipe. It must go after the
// queue, whose callbacks write there until it is disposed.
struct FoundFlags {
    int fd = -1; // none changed
    int flags = 0;
    ~FoundFlags() {
        if (fd >= 0)
            fcntl(fd, F_SETFL, flags);
    }
};

// Only an O_APPEND that was there is kept: without it a capture into a file
// opened for appending would write over what the file held, while any other
// flag (O_DIRECT, say, which refuses 640-byte writes) is cleared as the
// non-blocking switch always did.
bool nonblocking(int fd, FoundFlags* found) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, O_NONBLOCK | (flags & O_APPEND)) < 0)
        return false;
    found->fd = fd;
    found->flags = flags;
    return true;
}

OwnedQueue prepare() {
    AudioQueueRef created = nullptr;
    if (AudioQueueNewInput(&captureFormat, push, nullptr, nullptr, nullptr, 0, &created) != 0)
        return nullptr;
    OwnedQueue queue(created);
    for (int i = 0; i < bufferCount; ++i) {
        AudioQueueBufferRef buffer = nullptr;
        if (AudioQueueAllocateBuffer(queue.get(), bufferSize, &buffer) != 0)
            return nullptr;
        if (AudioQueueEnqueueBuffer(queue.get(), buffer, 0, nullptr) != 0)
            return nullptr;
    }
    return queue;
}

} // namespace

int talk() {
    if (!held())
        return 2;
    if (!authorized())
        return 2;
    FoundFlags found;
    if (!nonblocking(STDOUT_FILENO, &found))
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
        if (NSProcessInfo::processInfo().systemUptime() >= deadline)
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
