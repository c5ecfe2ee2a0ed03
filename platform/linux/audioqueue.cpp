// The audio input queue on Linux: one record stream of the sound server per
// queue. The server converts whatever its source delivers to the queue's
// format; the event thread of the shared connection fills the lent buffers
// and runs the callback.
#include "audioqueue.h"

#include "server.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr QueueStatus badArgument = -50;
constexpr QueueStatus noServer = -66;
constexpr QueueStatus badState = -67;

bool toSampleFormat(const StreamFormat& f, pa_sample_spec* sample) {
    const std::uint32_t endianness = f.formatFlags & formatFlagBigEndian;
    if (f.formatID != formatLinearPCM || f.bitsPerChannel != 16 ||
        (f.formatFlags & ~formatFlagBigEndian) != (formatFlagSignedInteger | formatFlagPacked) ||
        f.framesPerPacket != 1 || f.channelsPerFrame == 0 ||
        f.bytesPerFrame != 2 * f.channelsPerFrame || f.bytesPerPacket != f.bytesPerFrame ||
        f.reserved != 0 || !(f.sampleRate >= 1 && f.sampleRate <= PA_RATE_MAX) ||
        f.sampleRate != static_cast<std::uint32_t>(f.sampleRate))
        return false;
    sample->format = endianness != 0 ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE;
    sample->rate = static_cast<std::uint32_t>(f.sampleRate);
    sample->channels = static_cast<std::uint8_t>(f.channelsPerFrame);
    return f.channelsPerFrame <= PA_CHANNELS_MAX && pa_sample_spec_valid(sample) != 0;
}

} // namespace

struct AudioQueue {
    std::shared_ptr<linuxlayer::Server> server;
    pa_stream* stream = nullptr;
    AudioQueueInputCallback callback = nullptr;
    void* userData = nullptr;
    std::uint32_t frameSize = 2;

    std::vector<std::unique_ptr<QueueBuffer>> buffers;
    std::vector<std::unique_ptr<unsigned char[]>> storage;

    // The lent buffers, oldest first. The callback hands buffers back on
    // the event thread while the program may lend them on its own, so they
    // have a lock of their own; it is never held while the callback runs.
    std::mutex lentLock;
    std::deque<QueueBuffer*> lent;
    std::uint32_t filling = 0; // bytes already in the oldest lent buffer

    // Read and written with the event lock held.
    bool started = false;
    bool stopped = false;

    bool owns(const QueueBuffer* buffer) const {
        for (const auto& b : buffers)
            if (b.get() == buffer)
                return true;
        return false;
    }

    // Copies captured bytes (or silence for a hole, when bytes is null)
    // into the lent buffers and hands each full one to the callback. With
    // no buffer lent, the rest is dropped.
    void take(const unsigned char* bytes, std::size_t count) {
        while (count > 0 && !stopped) {
            QueueBuffer* buffer = nullptr;
            std::uint32_t offset = 0;
            {
                std::lock_guard guard(lentLock);
                if (lent.empty())
                    return;
                buffer = lent.front();
                offset = filling;
            }
            const std::size_t room = buffer->capacity - offset;
            const std::size_t piece = count < room ? count : room;
            auto* target = static_cast<unsigned char*>(buffer->data) + offset;
            if (bytes != nullptr) {
                std::copy(bytes, bytes + piece, target);
                bytes += piece;
            } else {
                std::fill(target, target + piece, 0);
            }
            count -= piece;
            bool full = false;
            {
                std::lock_guard guard(lentLock);
                filling = static_cast<std::uint32_t>(offset + piece);
                if (filling == buffer->capacity) {
                    lent.pop_front();
                    filling = 0;
                    full = true;
                }
            }
            if (full) {
                buffer->validBytes = buffer->capacity;
                callback(userData, this, buffer, nullptr, 0, nullptr);
            }
        }
    }

    // Ends the stream so that the event thread never calls back again. With
    // the event lock held.
    void close() {
        stopped = true;
        if (stream == nullptr)
            return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
    }
};

namespace {

void onReadable(pa_stream* stream, std::size_t, void* data) {
    auto* queue = static_cast<AudioQueue*>(data);
    while (!queue->stopped && pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t count = 0;
        if (pa_stream_peek(stream, &bytes, &count) < 0 || count == 0)
            return;
        // What the stream brings before the start is not the queue's audio.
        if (queue->started)
            queue->take(static_cast<const unsigned char*>(bytes), count);
        pa_stream_drop(stream);
    }
}

void onStreamState(pa_stream*, void* data) {
    static_cast<AudioQueue*>(data)->server->wake();
}

} // namespace

QueueStatus AudioQueueNewInput(const StreamFormat* format, AudioQueueInputCallback callback,
                               void* userData, const void* runLoop, const void* runLoopMode,
                               std::uint32_t flags, AudioQueueRef* queue) {
    pa_sample_spec sample{};
    if (format == nullptr || !toSampleFormat(*format, &sample) || callback == nullptr ||
        runLoop != nullptr || runLoopMode != nullptr || flags != 0 || queue == nullptr)
        return badArgument;
    int error = 0;
    auto created = std::make_unique<AudioQueue>();
    created->server = linuxlayer::Server::shared(&error);
    if (!created->server)
        return noServer;
    created->callback = callback;
    created->userData = userData;
    created->frameSize = static_cast<std::uint32_t>(pa_frame_size(&sample));

    linuxlayer::Server& server = *created->server;
    linuxlayer::Server::Lock lock(server);
    AudioQueue* q = created.get();
    q->stream = pa_stream_new(server.context(), "capture", &sample, nullptr);
    if (q->stream == nullptr)
        return noServer;
    pa_stream_set_state_callback(q->stream, onStreamState, q);
    pa_stream_set_read_callback(q->stream, onReadable, q);
    // The stream runs from here, and its audio is dropped until the start:
    // the start then costs no round trip, and the first buffer fills from
    // the fragment in progress instead of waiting for a fresh one. Asking
    // for a fragment of 20 ms makes the server hand over audio in that
    // rhythm instead of its default of two seconds.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &sample));
    if (pa_stream_connect_record(q->stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        q->close();
        return noServer;
    }
    auto settled = [q] {
        pa_stream_state_t state = pa_stream_get_state(q->stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!server.await(settled, linuxlayer::Server::patience) ||
        pa_stream_get_state(q->stream) != PA_STREAM_READY) {
        q->close();
        return noServer;
    }
    *queue = created.release();
    return 0;
}

QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer) {
    if (queue == nullptr || buffer == nullptr || capacity == 0 || capacity % queue->frameSize != 0)
        return badArgument;
    std::lock_guard guard(queue->lentLock);
    queue->storage.push_back(std::make_unique<unsigned char[]>(capacity));
    queue->buffers.push_back(
        std::make_unique<QueueBuffer>(QueueBuffer{queue->storage.back().get(), capacity, 0}));
    *buffer = queue->buffers.back().get();
    return 0;
}

QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets) {
    if (queue == nullptr || packetCount != 0 || packets != nullptr)
        return badArgument;
    std::lock_guard guard(queue->lentLock);
    if (!queue->owns(buffer) ||
        std::find(queue->lent.begin(), queue->lent.end(), buffer) != queue->lent.end())
        return badArgument;
    queue->lent.push_back(buffer);
    return 0;
}

QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime) {
    if (queue == nullptr || startTime != nullptr)
        return badArgument;
    linuxlayer::Server::Lock lock(*queue->server);
    if (queue->stopped || queue->started || pa_stream_get_state(queue->stream) != PA_STREAM_READY)
        return badState;
    queue->started = true;
    return 0;
}

QueueStatus AudioQueueStop(AudioQueueRef queue, bool immediate) {
    if (queue == nullptr || !immediate)
        return badArgument;
    // Callbacks run on the event thread with the event lock held, so once
    // the lock is taken none is running, and the closed stream calls no more.
    linuxlayer::Server::Lock lock(*queue->server);
    queue->close();
    return 0;
}

QueueStatus AudioQueueDispose(AudioQueueRef queue, bool immediate) {
    if (queue == nullptr || !immediate)
        return badArgument;
    {
        linuxlayer::Server::Lock lock(*queue->server);
        queue->close();
        if (queue->stream != nullptr)
            pa_stream_unref(queue->stream);
        queue->stream = nullptr;
    }
    delete queue;
    return 0;
}
