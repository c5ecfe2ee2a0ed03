// The testbed's audio input queue: no device, a thread that fills the lent
// buffers at a steady pace with a counting pattern, the failures that the
// script asks for, and a trace line for every call.
//
// The pattern is one 16-bit little-endian sample per step of a counter that
// starts at 0. A buffer that finds no buffer lent (the queue ran dry) still
// moves the counter on, so a stream with a lost buffer shows a gap.
#include "audioqueue.h"
#include "script.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
        : callback(callback), userData(userData) {}
    // The thread goes first, so that no callback can find the buffers gone.
    ~AudioQueue() { halt(); }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    const AudioQueueInputCallback callback;
    void* const userData;

    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::unique_ptr<QueueBuffer>> buffers;
    std::vector<std::unique_ptr<unsigned char[]>> storage;
    std::deque<QueueBuffer*> lent;
    bool stopping = false;
    std::thread worker;

    int allocations = 0;
    int enqueues = 0;
    int handbacks = 0;
    int filled = 0;
    std::uint16_t counter = 0;

    int indexOf(const QueueBuffer* buffer) const {
        for (std::size_t i = 0; i < buffers.size(); ++i)
            if (buffers[i].get() == buffer)
                return static_cast<int>(i) + 1;
        return 0;
    }

    // Takes the oldest lent buffer and fills it, or notes that the queue ran
    // dry. Called with the lock held.
    QueueBuffer* fill() {
        if (lent.empty()) {
            counter = static_cast<std::uint16_t>(counter + onlyCapacity / 2);
            testbed::trace("dry");
            return nullptr;
        }
        QueueBuffer* buffer = lent.front();
        lent.pop_front();
        const int every = testbed::script().emptyEvery;
        if (every > 0 && ++filled % every == 0) {
            buffer->validBytes = 0;
        } else {
            auto* bytes = static_cast<unsigned char*>(buffer->data);
            for (std::uint32_t i = 0; i + 1 < buffer->capacity; i += 2) {
                bytes[i] = static_cast<unsigned char>(counter & 0xff);
                bytes[i + 1] = static_cast<unsigned char>(counter >> 8);
                ++counter;
            }
            buffer->validBytes = buffer->capacity;
        }
        testbed::trace("deliver " + std::to_string(indexOf(buffer)) + " " +
                       std::to_string(buffer->validBytes));
        return buffer;
    }

    void deliver(std::unique_lock<std::mutex>& held, QueueBuffer* buffer) {
        held.unlock();
        inCallback = true;
        callback(userData, this, buffer, nullptr, 0, nullptr);
        inCallback = false;
        held.lock();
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
        std::unique_lock held(lock);
        for (;;) {
            wake.wait_until(held, due, [this] { return stopping; });
            if (stopping) {
                if (!lent.empty())
                    deliver(held, fill());
                return;
            }
            due += pace;
            if (QueueBuffer* buffer = fill())
                deliver(held, buffer);
        }
    }

    void halt() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (worker.joinable())
            worker.join();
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
    std::lock_guard guard(queue->lock);
    if (++queue->allocations == testbed::script().failAlloc) {
        testbed::trace("alloc failed");
        return queueErrorUnavailable;
    }
    queue->storage.push_back(std::make_unique<unsigned char[]>(capacity));
    queue->buffers.push_back(
        std::make_unique<QueueBuffer>(QueueBuffer{queue->storage.back().get(), capacity, 0}));
    *buffer = queue->buffers.back().get();
    testbed::trace("alloc " + std::to_string(capacity));
    return 0;
}

QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets) {
    if (queue == nullptr) {
        testbed::trace("enqueue refused");
        return queueErrorBadArgument;
    }
    std::lock_guard guard(queue->lock);
    const int index = queue->indexOf(buffer);
    const bool alreadyLent =
        std::find(queue->lent.begin(), queue->lent.end(), buffer) != queue->lent.end();
    if (index == 0 || alreadyLent || packetCount != 0 || packets != nullptr) {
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
    queue->lent.push_back(buffer);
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
