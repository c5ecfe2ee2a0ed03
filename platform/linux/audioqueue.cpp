// The audio input queue on Linux: one record stream of the sound server per
// queue. The server converts whatever its source delivers to the queue's
// format; the event thread of the shared connection fills the lent buffers
// and runs the callback.
#include "audioqueue.h"

#include "server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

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

// What the event thread and the program's thread share about one stream.
// It lives until the event thread has closed the stream, which may be after
// the program has disposed of the queue.
struct Capture {
    Capture(linuxlayer::Server* server, AudioQueueInputCallback callback, void* userData,
            pa_sample_spec sample)
        : server(server), callback(callback), userData(userData), sample(sample) {}

    // The connection outlives every stream on it: it is closed only after
    // the jobs posted before, this stream's closing among them.
    linuxlayer::Server* const server;
    const AudioQueueInputCallback callback;
    void* const userData;
    const pa_sample_spec sample;
    AudioQueueRef queue = nullptr; // the handle the callback is given

    // Event thread only.
    pa_stream* stream = nullptr;
    linuxlayer::Reply<bool> ready; // true once the stream records, false if it never will

    std::vector<std::unique_ptr<QueueBuffer>> buffers;
    std::vector<std::unique_ptr<unsigned char[]>> storage;

    // The lent buffers, oldest first, and whether the stream was lost. The
    // callback hands buffers back on the event thread while the program may
    // lend them on its own, so they have a lock of their own, never held
    // while the callback runs.
    std::mutex lentLock;
    std::deque<QueueBuffer*> lent;
    std::uint32_t filling = 0; // bytes already in the oldest lent buffer
    bool lost = false;

    // Held by the event thread while the callback runs, and by the stop
    // while it raises stopped: once the stop has it, no callback runs and
    // none will.
    std::mutex callbackLock;
    std::atomic<bool> stopped{false};
    std::atomic<bool> started{false};

    bool owns(const QueueBuffer* buffer) const {
        return std::any_of(buffers.begin(), buffers.end(),
                           [buffer](const auto& b) { return b.get() == buffer; });
    }

    void deliver(QueueBuffer* buffer) {
        std::lock_guard guard(callbackLock);
        if (!stopped)
            callback(userData, queue, buffer, nullptr, 0, nullptr);
    }

    // Copies captured bytes into the lent buffers and hands each full one
    // to the callback. With no buffer lent, the rest is dropped.
    void take(const unsigned char* bytes, std::size_t count) {
        while (count > 0 && !stopped) {
            QueueBuffer* buffer = nullptr;
            std::uint32_t offset = 0;
            {
                std::lock_guard guard(lentLock);
                if (lent.empty() || lost)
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
                deliver(buffer);
            }
        }
    }

    // The stream is gone, or now records from somewhere else. The buffer
    // in progress goes to the callback with what it holds, and every
    // hand-back after it is refused, so the program learns of the loss as
    // of any delivery failure instead of waiting on a silent stream.
    void lose() {
        QueueBuffer* last = nullptr;
        {
            std::lock_guard guard(lentLock);
            if (lost)
                return;
            lost = true;
            if (started && !lent.empty()) {
                last = lent.front();
                lent.pop_front();
                last->validBytes = filling;
                filling = 0;
            }
        }
        if (last != nullptr)
            deliver(last);
    }

    // Ends the stream so that the event thread never calls back again.
    void close() {
        if (stream == nullptr)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

void onReadable(pa_stream* stream, std::size_t, void* data) {
    auto* capture = static_cast<Capture*>(data);
    while (!capture->stopped && pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t count = 0;
        if (pa_stream_peek(stream, &bytes, &count) < 0 || count == 0)
            return;
        // What the stream brings before the start is not the queue's audio.
        if (capture->started)
            capture->take(static_cast<const unsigned char*>(bytes), count);
        pa_stream_drop(stream);
    }
}

void onStreamState(pa_stream* stream, void* data) {
    auto* capture = static_cast<Capture*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        capture->ready.give(true);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        capture->ready.give(false);
        capture->lose();
    }
}

// The server moves a stream when its source goes away (or the user moves
// it). The new source may be a monitor, so the run ends instead.
void onMoved(pa_stream*, void* data) {
    static_cast<Capture*>(data)->lose();
}

// Starts the record stream of a capture; on the event thread.
void openStream(const std::shared_ptr<Capture>& capture) {
    linuxlayer::Server& server = *capture->server;
    capture->stream = pa_stream_new(server.context(), "capture", &capture->sample, nullptr);
    if (capture->stream == nullptr) {
        capture->ready.give(false);
        return;
    }
    pa_stream_set_state_callback(capture->stream, onStreamState, capture.get());
    pa_stream_set_read_callback(capture->stream, onReadable, capture.get());
    pa_stream_set_moved_callback(capture->stream, onMoved, capture.get());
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
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &capture->sample));
    // The source is the one the status query found, by its own name, and
    // never one the server picks later. Without a query the stream goes to
    // the source that the settings name, or to the server's default.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const std::string fixed = server.captureSource();
    const char* source = !fixed.empty()         ? fixed.c_str()
                         : server.sourceNamed() ? server.source().c_str()
                                                : nullptr;
    if (pa_stream_connect_record(capture->stream, source, &attr, flags) < 0)
        capture->ready.give(false);
}

} // namespace

struct AudioQueue {
    AudioQueue(std::shared_ptr<linuxlayer::Server> server, std::shared_ptr<Capture> capture)
        : server(std::move(server)), capture(std::move(capture)) {
        this->capture->queue = this;
    }

    // Stops the callbacks at once, and has the event thread close and free
    // the stream after them. With no memory left even for that job, the
    // stream is left to the end of the process, silent to the program.
    ~AudioQueue() {
        stop();
        server->post([capture = capture] { capture->close(); });
    }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    void stop() {
        std::lock_guard guard(capture->callbackLock);
        capture->stopped = true;
    }

    const std::shared_ptr<linuxlayer::Server> server;
    const std::shared_ptr<Capture> capture;
};

namespace {

// Makes the queue once its arguments are known to be good. The queue owns
// the capture from the start, so that a stream whose opening failed or
// came too late is closed by the queue's end.
QueueStatus newInput(const pa_sample_spec& sample, AudioQueueInputCallback callback, void* userData,
                     AudioQueueRef* made) {
    int error = 0;
    std::shared_ptr<linuxlayer::Server> server = linuxlayer::Server::shared(&error);
    if (!server)
        return queueErrorUnavailable;
    auto capture = std::make_shared<Capture>(server.get(), callback, userData, sample);
    auto queue = std::make_unique<AudioQueue>(server, capture);
    if (!server->post([capture] { openStream(capture); }))
        return queueErrorUnavailable;
    const std::optional<bool> ready =
        capture->ready.wait(linuxlayer::Clock::now() + linuxlayer::patience);
    if (ready != true) {
        if (!ready)
            server->abandon();
        return queueErrorUnavailable;
    }
    *made = queue.release();
    return 0;
}

} // namespace

QueueStatus AudioQueueNewInput(const StreamFormat* format, AudioQueueInputCallback callback,
                               void* userData, const void* runLoop, const void* runLoopMode,
                               std::uint32_t flags, AudioQueueRef* queue) {
    pa_sample_spec sample{};
    if (format == nullptr || !toSampleFormat(*format, &sample) || callback == nullptr ||
        runLoop != nullptr || runLoopMode != nullptr || flags != 0 || queue == nullptr)
        return queueErrorBadArgument;
    // Nothing may leave the layer by an exception; the only one possible
    // here is a lack of memory.
    try {
        return newInput(sample, callback, userData, queue);
    } catch (...) {
        return queueErrorUnavailable;
    }
}

QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer) {
    if (queue == nullptr || buffer == nullptr || capacity == 0 ||
        capacity % pa_frame_size(&queue->capture->sample) != 0)
        return queueErrorBadArgument;
    Capture& c = *queue->capture;
    std::lock_guard guard(c.lentLock);
    try {
        c.storage.push_back(std::make_unique<unsigned char[]>(capacity));
        c.buffers.push_back(
            std::make_unique<QueueBuffer>(QueueBuffer{c.storage.back().get(), capacity, 0}));
    } catch (...) {
        return queueErrorUnavailable;
    }
    *buffer = c.buffers.back().get();
    return 0;
}

QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets) {
    if (queue == nullptr || packetCount != 0 || packets != nullptr)
        return queueErrorBadArgument;
    Capture& c = *queue->capture;
    std::lock_guard guard(c.lentLock);
    if (!c.owns(buffer) || std::find(c.lent.begin(), c.lent.end(), buffer) != c.lent.end())
        return queueErrorBadArgument;
    if (c.lost)
        return queueErrorBadState;
    try {
        c.lent.push_back(buffer);
    } catch (...) {
        return queueErrorUnavailable;
    }
    return 0;
}

QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime) {
    if (queue == nullptr || startTime != nullptr)
        return queueErrorBadArgument;
    Capture& c = *queue->capture;
    std::lock_guard guard(c.lentLock);
    if (c.lost || c.stopped || c.started)
        return queueErrorBadState;
    c.started = true;
    return 0;
}

QueueStatus AudioQueueStop(AudioQueueRef queue, bool immediate) {
    if (queue == nullptr || !immediate)
        return queueErrorBadArgument;
    queue->stop();
    return 0;
}

QueueStatus AudioQueueDispose(AudioQueueRef queue, bool immediate) {
    if (queue == nullptr || !immediate)
        return queueErrorBadArgument;
    delete queue;
    return 0;
}
