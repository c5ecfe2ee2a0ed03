// The testbed's audio input queue: no device, a thread that fills the lent
// buffers at a steady pace with a counting pattern, the failures that the
// script asks for, and a trace line for every call. The buffers are lent
// as the real platforms lend theirs (common/lending.h); only the pace, the
// pattern and the script are the testbed's.
//
// The pattern is one 16-bit little-endian sample per step of a counter that
// starts at 0. A buffer that finds no buffer lent (the queue ran dry) still
// moves the counter on, so a stream with a lost buffer shows a gap.
#include "audioqueue.h"
#include "common/lending.h"
#include "script.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t onlyCapacity = 640;

// Set on the queue's thread while it runs the callback, so that an enqueue
// can tell a hand-back from the program's own lending of a buffer.
thread_local bool inCallback = false;

bool expectedFormat(const StreamFormat& f) {
    return f.sampleRate == 16000.0 && f.formatID == formatLinearPCM &&
           f.formatFlags == (formatFlagSignedInteger | formatFlagPacked) && f.bytesPerPacket == 2 &&
           f.framesPerPacket == 1 && f.bytesPerFrame == 2 && f.channelsPerFrame == 1 &&
           f.bitsPerChannel == 16 && f.reserved == 0;
}

} // namespace

struct AudioQueue {
    AudioQueue(AudioQueueInputCallback callback, void* userData)
        : callback(callback), userData(userData), lending(delivered, this) {
        lending.setQueue(this);
    }
    // The thread goes first, so that no callback can find the buffers gone.
    ~AudioQueue() { halt(); }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    const AudioQueueInputCallback callback;
    void* const userData;
    Lending lending;

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
    // The buffers in the order made, by which the trace names them.
    std::vector<const QueueBuffer*> made;

    int allocations = 0;
    int enqueues = 0;
    int handbacks = 0;
    // Touched by the queue's thread alone.
    int filled = 0;
    std::uint16_t counter = 0;

    int indexOf(const QueueBuffer* buffer) {
        std::lock_guard guard(lock);
        const auto at = std::find(made.begin(), made.end(), buffer);
        return at == made.end() ? 0 : static_cast<int>(at - made.begin()) + 1;
    }

    // What the lending calls: the program's callback, traced.
    static void delivered(void* data, AudioQueueRef queue, AudioQueueBufferRef buffer,
                          const CaptureTime* time, std::uint32_t packets,
                          const PacketDescription* descriptions) {
        auto* self = static_cast<AudioQueue*>(data);
        testbed::trace("deliver " + std::to_string(self->indexOf(buffer)) + " " +
                       std::to_string(buffer->validBytes));
        inCallback = true;
        self->callback(self->userData, queue, buffer, time, packets, descriptions);
        inCallback = false;
    }

    // One buffer's worth of the stream: the pattern, or a buffer handed over
    // empty where the script asks for one every so often. Whether a buffer
    // was lent to take it.
    bool fill() {
        const int every = testbed::script().emptyEvery;
        if (every > 0 && (filled + 1) % every == 0) {
            if (lending.handOver()) {
                ++filled;
                return true;
            }
            counter = static_cast<std::uint16_t>(counter + onlyCapacity / 2);
            return false;
        }
        unsigned char bytes[onlyCapacity];
        for (std::uint32_t i = 0; i + 1 < onlyCapacity; i += 2) {
            bytes[i] = static_cast<unsigned char>(counter & 0xff);
            bytes[i + 1] = static_cast<unsigned char>(counter >> 8);
            ++counter;
        }
        if (lending.take(bytes, onlyCapacity) == 0)
            return false;
        ++filled;
        return true;
    }

    // The queue's thread. Buffers fall due on a fixed schedule, so a slow
    // callback does not stretch the stream. When the stop comes, one buffer
    // that is still lent is delivered at once: a program that stops the
    // queue before it raises its own stop flag would then be seen writing
    // and handing back after the stop.
    void run() {
        using clock = std::chrono::steady_clock;
        const auto pace = std::chrono::milliseconds(testbed::script().pace);
        auto due = clock::now() + pace;
        for (;;) {
            {
                std::unique_lock held(lock);
                wake.wait_until(held, due, [this] { return stopping; });
                if (stopping)
                    break;
            }
            due += pace;
            if (!fill())
                testbed::trace("dry");
        }
        fill();
    }

    void halt() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (worker.joinable())
            worker.join();
        lending.stop();
    }
};

QueueStatus AudioQueueNewInput(const StreamFormat* format, AudioQueueInputCallback callback,
                               void* userData, const void* runLoop, const void* runLoopMode,
                               std::uint32_t flags, AudioQueueRef* queue) {
    if (format == nullptr || !expectedFormat(*format) || callback == nullptr ||
        runLoop != nullptr || runLoopMode != nullptr || flags != 0 || queue == nullptr) {
        testbed::trace("new refused");
        return queueErrorBadArgument;
    }
    if (testbed::script().failNew) {
        testbed::trace("new failed");
        return queueErrorUnavailable;
    }
    *queue = new AudioQueue(callback, userData);
    testbed::trace("new");
    return 0;
}

QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer) {
    if (queue == nullptr || capacity != onlyCapacity || buffer == nullptr) {
        testbed::trace("alloc refused");
        return queueErrorBadArgument;
    }
    if (++queue->allocations == testbed::script().failAlloc) {
        testbed::trace("alloc failed");
        return queueErrorUnavailable;
    }
    *buffer = queue->lending.allocate(capacity);
    {
        std::lock_guard guard(queue->lock);
        queue->made.push_back(*buffer);
    }
    testbed::trace("alloc " + std::to_string(capacity));
    return 0;
}

QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets) {
    if (queue == nullptr) {
        testbed::trace("enqueue refused");
        return queueErrorBadArgument;
    }
    const int index = queue->indexOf(buffer);
    if (index == 0 || packetCount != 0 || packets != nullptr) {
        testbed::trace("enqueue refused");
        return queueErrorBadArgument;
    }
    const testbed::Script& s = testbed::script();
    const bool scripted =
        ++queue->enqueues == s.failEnqueue || (inCallback && ++queue->handbacks == s.failHandback);
    if (scripted) {
        testbed::trace("enqueue " + std::to_string(index) + " failed");
        return queueErrorUnavailable;
    }
    if (const QueueStatus status = queue->lending.enqueue(buffer); status != 0) {
        testbed::trace("enqueue refused");
        return status;
    }
    testbed::trace("enqueue " + std::to_string(index));
    return 0;
}

QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime) {
    if (queue == nullptr || startTime != nullptr || queue->worker.joinable()) {
        testbed::trace("start refused");
        return queueErrorBadArgument;
    }
    if (testbed::script().failStart) {
        testbed::trace("start failed");
        return queueErrorUnavailable;
    }
    if (const QueueStatus status = queue->lending.start(); status != 0) {
        testbed::trace("start refused");
        return status;
    }
    testbed::trace("start");
    queue->worker = std::thread([queue] { queue->run(); });
    return 0;
}

QueueStatus AudioQueueStop(AudioQueueRef queue, bool immediate) {
    if (queue == nullptr || !immediate) {
        testbed::trace("stop refused");
        return queueErrorBadArgument;
    }
    testbed::trace("stop");
    queue->halt();
    return 0;
}

QueueStatus AudioQueueDispose(AudioQueueRef queue, bool immediate) {
    if (queue == nullptr || !immediate) {
        testbed::trace("dispose refused");
        return queueErrorBadArgument;
    }
    delete queue;
    testbed::trace("dispose");
    return 0;
}
