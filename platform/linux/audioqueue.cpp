// The audio input queue on Linux: one record stream of the sound server per
// queue. The server converts whatever its source delivers to the queue's
// format; the event thread of the shared connection fills the lent buffers
// and runs the callback.
#include "audioqueue.h"

#include "connection.h"
#include "process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// It lives for as long as the stream may call back into it (the stream
// holds it from its making to its closing, on the event thread), which may
// be after the program has disposed of the queue, and for ever if the event
// thread never comes back.
struct Capture {
    Capture(linuxlayer::Connection* connection, AudioQueueInputCallback callback, void* userData,
            pa_sample_spec sample, const char* source)
        : connection(connection), callback(callback), userData(userData), sample(sample),
          source(source != nullptr ? std::optional<std::string>(source) : std::nullopt) {}

    // Fixed when made, read by both threads. The connection outlives every
    // stream on it: it is closed only after the jobs posted before, this
    // stream's closing among them.
    linuxlayer::Connection* const connection;
    const AudioQueueInputCallback callback;
    void* const userData;
    const pa_sample_spec sample;
    // Where the stream records: the source that the status query pinned,
    // the one the settings name, or nothing for the server's default.
    const std::optional<std::string> source;
    // Written by the program's thread before the stream is opened, then
    // only read: the handle the callback is given.
    AudioQueueRef queue = nullptr;

    // Event thread only, no lock: the stream, the reference that it holds
    // on this capture from its making to its closing, the watch for a
    // stalled stream, and when the stream last brought audio.
    pa_stream* stream = nullptr;
    std::shared_ptr<Capture> heldByStream;
    pa_time_event* stallWatch = nullptr;
    linuxlayer::Clock::time_point lastAudio{};

    // Given by the event thread, waited for by the program's thread (its
    // own lock): true once the stream records, false if it never will.
    linuxlayer::Reply<bool> ready;

    // Under lentLock. Made by the program's thread (AudioQueueAllocateBuffer)
    // and only read by the event thread, which finds a buffer through lent.
    std::vector<std::unique_ptr<QueueBuffer>> buffers;
    std::vector<std::unique_ptr<unsigned char[]>> storage;

    // Under lentLock, by both threads: the lent buffers, oldest first, the
    // bytes already in the oldest, whether the stream was lost, and when
    // the capture was started. The callback hands buffers back on the event
    // thread while the program may lend them on its own; the lock is never
    // held while the callback runs.
    std::mutex lentLock;
    std::deque<QueueBuffer*> lent;
    std::uint32_t filling = 0;
    bool lost = false;
    linuxlayer::Clock::time_point startedAt{};

    // Held by the event thread while the callback runs, and by the stop
    // (program's thread) while it raises stopped: once the stop has it, no
    // callback runs and none will. started is raised by the program's
    // thread under lentLock and read by the event thread without a lock.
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

    // Ends the stream so that the event thread never calls back again, and
    // lets go of the stream's reference last: this may be what frees the
    // capture.
    void close() {
        if (stallWatch != nullptr) {
            connection->api()->time_free(stallWatch);
            stallWatch = nullptr;
        }
        if (stream == nullptr)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        const std::shared_ptr<Capture> last = std::move(heldByStream);
    }
};

pa_usec_t rtclockAt(linuxlayer::Clock::time_point when) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(when - linuxlayer::Clock::now());
    return pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(left.count(), 0));
}

// A stream that brings no audio for the layer's patience after the start is
// as lost as one whose server went: a server that stopped where it stood
// (a hung or frozen one) would otherwise keep the run held in silence. One
// that comes back sooner loses nothing, since it hands over what it kept.
void onStallWatch(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* capture = static_cast<Capture*>(data);
    const auto now = linuxlayer::Clock::now();
    linuxlayer::Clock::time_point since;
    {
        std::lock_guard guard(capture->lentLock);
        if (capture->lost)
            return;
        if (!capture->started) {
            pa_context_rttime_restart(capture->connection->context(), event,
                                      rtclockAt(now + linuxlayer::patience));
            return;
        }
        since = std::max(capture->startedAt, capture->lastAudio);
    }
    if (now - since >= linuxlayer::patience) {
        capture->lose();
        return;
    }
    pa_context_rttime_restart(capture->connection->context(), event,
                              rtclockAt(since + linuxlayer::patience));
}

void onReadable(pa_stream* stream, std::size_t, void* data) {
    auto* capture = static_cast<Capture*>(data);
    while (!capture->stopped && pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t count = 0;
        if (pa_stream_peek(stream, &bytes, &count) < 0 || count == 0)
            return;
        capture->lastAudio = linuxlayer::Clock::now();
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
        if (capture->stallWatch == nullptr)
            capture->stallWatch = pa_context_rttime_new(
                capture->connection->context(),
                rtclockAt(linuxlayer::Clock::now() + linuxlayer::patience), onStallWatch, capture);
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
    capture->stream =
        pa_stream_new(capture->connection->context(), "capture", &capture->sample, nullptr);
    if (capture->stream == nullptr) {
        capture->ready.give(false);
        return;
    }
    capture->heldByStream = capture;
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
    // Never moved: a source that the server picks later was judged by no
    // status query.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const char* source = capture->source ? capture->source->c_str() : nullptr;
    if (pa_stream_connect_record(capture->stream, source, &attr, flags) < 0)
        capture->ready.give(false);
}

} // namespace

struct AudioQueue {
    AudioQueue(std::shared_ptr<linuxlayer::Connection> connection, std::shared_ptr<Capture> made)
        : connection(std::move(connection)), capture(std::move(made)),
          closing([capture = capture] { capture->close(); }) {
        capture->queue = this;
    }

    // Stops the callbacks at once, and has the event thread close the
    // stream after them with the job made with the queue, so that nothing
    // here needs memory.
    ~AudioQueue() {
        stop();
        connection->post(std::move(closing));
    }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    void stop() {
        std::lock_guard guard(capture->callbackLock);
        capture->stopped = true;
    }

    const std::shared_ptr<linuxlayer::Connection> connection;
    const std::shared_ptr<Capture> capture;
    linuxlayer::Job closing;
};

namespace {

// Makes the queue once its arguments are known to be good. The queue owns
// the capture from the start, so that a stream whose opening failed or
// came too late is closed by the queue's end.
QueueStatus newInput(const pa_sample_spec& sample, AudioQueueInputCallback callback, void* userData,
                     AudioQueueRef* made) {
    int error = 0;
    std::shared_ptr<linuxlayer::Connection> connection = linuxlayer::Connection::shared(&error);
    if (!connection)
        return queueErrorUnavailable;
    auto capture = std::make_shared<Capture>(
        connection.get(), callback, userData, sample,
        linuxlayer::recordFrom(connection->pinnedCaptureSource(), connection->request()));
    auto queue = std::make_unique<AudioQueue>(connection, capture);
    connection->post(linuxlayer::Job([capture] { openStream(capture); }));
    const std::optional<bool> ready =
        capture->ready.wait(linuxlayer::Clock::now() + linuxlayer::patience);
    if (ready != true) {
        if (!ready)
            connection->abandon();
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
    linuxlayer::captureBeingSetUp();
    return newInput(sample, callback, userData, queue);
}

QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer) {
    if (queue == nullptr || buffer == nullptr || capacity == 0 ||
        capacity % pa_frame_size(&queue->capture->sample) != 0)
        return queueErrorBadArgument;
    Capture& c = *queue->capture;
    std::lock_guard guard(c.lentLock);
    c.storage.push_back(std::make_unique<unsigned char[]>(capacity));
    c.buffers.push_back(
        std::make_unique<QueueBuffer>(QueueBuffer{c.storage.back().get(), capacity, 0}));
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
    c.lent.push_back(buffer);
    return 0;
}

QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime) {
    if (queue == nullptr || startTime != nullptr)
        return queueErrorBadArgument;
    Capture& c = *queue->capture;
    std::lock_guard guard(c.lentLock);
    if (c.lost || c.stopped || c.started)
        return queueErrorBadState;
    c.startedAt = linuxlayer::Clock::now();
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
