// The audio input queue on Linux: one record stream of the sound server per
// queue. The server converts whatever its source delivers to the queue's
// format; the event thread of the shared connection fills the lent buffers
// and runs the callback. Where no server listens, the queue records from
// ALSA instead, through alsa.h.
#include "audioqueue.h"

#include "alsa.h"
#include "common/lending.h"
#include "connection.h"
#include "process.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
        : connection(connection), sample(sample),
          source(source != nullptr ? std::optional<std::string>(source) : std::nullopt),
          lending(callback, userData) {}

    // Fixed when made, read by both threads. The connection outlives every
    // stream on it: it is closed only after the jobs posted before, this
    // stream's closing among them.
    linuxlayer::Connection* const connection;
    const pa_sample_spec sample;
    // Where the stream records: the source that the status query pinned,
    // the one the settings name, or nothing for the server's default.
    const std::optional<std::string> source;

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

    // The lent buffers, with their own locks: the program's thread makes,
    // lends, starts and stops; the event thread is the stream's thread,
    // which fills the buffers, runs the callback and marks the loss. The
    // handle that the callback is given is set by the program's thread
    // before the stream is opened.
    Lending lending;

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
    const Lending::State state = capture->lending.state();
    if (state.lost)
        return;
    if (!state.started) {
        pa_context_rttime_restart(capture->connection->context(), event,
                                  rtclockAt(now + linuxlayer::patience));
        return;
    }
    const linuxlayer::Clock::time_point since = std::max(state.startedAt, capture->lastAudio);
    if (now - since >= linuxlayer::patience) {
        capture->lending.lose();
        return;
    }
    pa_context_rttime_restart(capture->connection->context(), event,
                              rtclockAt(since + linuxlayer::patience));
}

void onReadable(pa_stream* stream, std::size_t, void* data) {
    auto* capture = static_cast<Capture*>(data);
    while (!capture->lending.stopped() && pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t count = 0;
        if (pa_stream_peek(stream, &bytes, &count) < 0 || count == 0)
            return;
        capture->lastAudio = linuxlayer::Clock::now();
        // What the stream brings before the start is not the queue's audio.
        if (capture->lending.started())
            capture->lending.take(static_cast<const unsigned char*>(bytes), count);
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
        capture->lending.lose();
    }
}

// The server moves a stream when its source goes away (or the user moves
// it). The new source may be a monitor, so the run ends instead.
void onMoved(pa_stream*, void* data) {
    static_cast<Capture*>(data)->lending.lose();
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

// A queue records from the sound server, or from ALSA when none listens
// (alsa.h): exactly one of capture and alsa is set.
struct AudioQueue {
    AudioQueue(std::shared_ptr<linuxlayer::Connection> connection, std::shared_ptr<Capture> made)
        : connection(std::move(connection)), capture(std::move(made)),
          closing(linuxlayer::Job([capture = capture] { capture->close(); })),
          frameSize(static_cast<std::uint32_t>(pa_frame_size(&capture->sample))) {
        capture->lending.setQueue(this);
    }
    explicit AudioQueue(std::uint32_t frameSize) : frameSize(frameSize) {}

    // Stops the callbacks at once, and has the event thread close the
    // stream after them with the job made with the queue, so that nothing
    // here needs memory.
    ~AudioQueue() {
        stop();
        if (capture)
            connection->post(std::move(*closing));
    }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    Lending& lending() { return capture ? capture->lending : alsa->lending(); }
    // A queue whose ALSA capture could not be made has nothing to stop.
    void stop() {
        if (capture || alsa)
            lending().stop();
    }

    const std::shared_ptr<linuxlayer::Connection> connection;
    const std::shared_ptr<Capture> capture;
    std::optional<linuxlayer::Job> closing;
    std::unique_ptr<linuxlayer::AlsaCapture> alsa;
    const std::uint32_t frameSize;
};

namespace {

// Makes the queue once its arguments are known to be good. The queue owns
// the capture from the start, so that a stream whose opening failed or
// came too late is closed by the queue's end.
QueueStatus newInput(const StreamFormat& format, const pa_sample_spec& sample,
                     AudioQueueInputCallback callback, void* userData, AudioQueueRef* made) {
    int error = 0;
    std::shared_ptr<linuxlayer::Connection> connection;
    if (!linuxlayer::alsaJudged())
        connection = linuxlayer::Connection::shared(&error);
    if (!connection && (error == linuxlayer::errorNothingListens || linuxlayer::alsaJudged())) {
        auto queue =
            std::make_unique<AudioQueue>(static_cast<std::uint32_t>(pa_frame_size(&sample)));
        queue->alsa = linuxlayer::AlsaCapture::open(format, callback, userData, queue.get());
        if (!queue->alsa)
            return queueErrorUnavailable;
        *made = queue.release();
        return 0;
    }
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
    return newInput(*format, sample, callback, userData, queue);
}

QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer) {
    if (queue == nullptr || buffer == nullptr || capacity == 0 || capacity % queue->frameSize != 0)
        return queueErrorBadArgument;
    *buffer = queue->lending().allocate(capacity);
    return 0;
}

QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets) {
    if (queue == nullptr || packetCount != 0 || packets != nullptr)
        return queueErrorBadArgument;
    return queue->lending().enqueue(buffer);
}

QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime) {
    if (queue == nullptr || startTime != nullptr)
        return queueErrorBadArgument;
    return queue->lending().start();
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
