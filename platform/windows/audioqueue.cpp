// The audio input queue on Windows: one WASAPI shared-mode capture stream
// per queue, event driven, with the system's conversion from whatever the
// endpoint delivers to the queue's format. The queue's thread is the layer's
// COM thread (the one that answered the status query), which owns every COM
// object of the stream, fills the lent buffers and runs the callback.
#include "audioqueue.h"

#include "common/lending.h"
#include "endpoint.h"
#include "process.h"

#include <audioclient.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace {

// The conversions that the system does for a shared-mode stream whose
// format is not the engine's (older systems than Windows 10 lack them and
// refuse the format).
constexpr DWORD streamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                              AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                              AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
// The stream's buffer, in units of 100 ns: 200 ms, which a late thread on a
// loaded machine does not overrun; the events still come every period of
// the engine (10 ms).
constexpr REFERENCE_TIME bufferDuration = 2'000'000;
// How often the thread looks at its quit event and at the stream's silence
// while no audio comes.
constexpr DWORD idleWait = 100; // ms

using Clock = Lending::Clock;

bool toWaveFormat(const StreamFormat& f, WAVEFORMATEX* wave) {
    if (f.formatID != formatLinearPCM || f.bitsPerChannel != 16 ||
        f.formatFlags != (formatFlagSignedInteger | formatFlagPacked) || f.framesPerPacket != 1 ||
        f.channelsPerFrame == 0 || f.channelsPerFrame > 8 ||
        f.bytesPerFrame != 2 * f.channelsPerFrame || f.bytesPerPacket != f.bytesPerFrame ||
        f.reserved != 0 || !(f.sampleRate >= 1000 && f.sampleRate <= 384000) ||
        f.sampleRate != static_cast<DWORD>(f.sampleRate))
        return false;
    wave->wFormatTag = WAVE_FORMAT_PCM;
    wave->nChannels = static_cast<WORD>(f.channelsPerFrame);
    wave->nSamplesPerSec = static_cast<DWORD>(f.sampleRate);
    wave->wBitsPerSample = 16;
    wave->nBlockAlign = static_cast<WORD>(f.bytesPerFrame);
    wave->nAvgBytesPerSec = wave->nSamplesPerSec * wave->nBlockAlign;
    wave->cbSize = 0;
    return true;
}

// What the queue's thread and the program's thread share about one stream.
// It lives until the queue's thread has let the stream go, which may be
// after the program has disposed of the queue.
struct Capture {
    Capture(AudioQueueInputCallback callback, void* userData, WAVEFORMATEX wave,
            std::wstring endpoint)
        : wave(wave), endpoint(std::move(endpoint)), lending(callback, userData) {}

    const WAVEFORMATEX wave;
    const std::wstring endpoint; // empty: the default endpoint

    // Set by the thread once the stream runs (true) or never will (false),
    // and once it has let the stream go.
    std::mutex readyLock;
    std::condition_variable readyChanged;
    std::optional<bool> ready;
    bool threadDone = false;

    // When the audio service last showed that it was there: the queue's
    // making, the stream's start, its latest packet. Written by the queue's
    // thread, read by the program's thread for how long it may still wait.
    std::atomic<Clock::rep> heard{Clock::now().time_since_epoch().count()};

    const winlayer::Handle audioEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    const winlayer::Handle quitEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    // The lent buffers, with their own locks (see lending.h): the program's
    // thread makes, lends, starts and stops; the queue's thread is the
    // stream's thread, which fills the buffers, runs the callback and marks
    // the loss.
    Lending lending;

    void becomeReady(bool running) {
        std::lock_guard guard(readyLock);
        if (!ready)
            ready = running;
        readyChanged.notify_all();
    }

    Clock::time_point lastHeard() const { return Clock::time_point(Clock::duration(heard.load())); }
    void hear() { heard.store(Clock::now().time_since_epoch().count()); }

    // A stream that brings no audio for the layer's patience after the start
    // is as lost as one whose endpoint went: an audio service that stopped
    // where it stood, or a server behind it that went away without a word
    // (as Wine's driver reports it), would otherwise keep the run held in
    // silence. One that comes back sooner loses nothing, since it hands over
    // what it kept.
    bool stalled() const {
        const Lending::State state = lending.state();
        return state.started && !state.lost &&
               Clock::now() - std::max(state.startedAt, lastHeard()) >= winlayer::patience;
    }

    // Takes every packet that the stream holds; false once the stream is
    // lost.
    bool drain(IAudioCaptureClient* packets) {
        for (;;) {
            UINT32 next = 0;
            if (FAILED(packets->GetNextPacketSize(&next)))
                return false;
            if (next == 0)
                return true;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            const HRESULT got = packets->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (got == AUDCLNT_S_BUFFER_EMPTY)
                return true;
            if (FAILED(got))
                return false;
            if (frames > 0)
                hear();
            // What the stream brings before the start is not the queue's
            // audio.
            if (lending.started() && !lending.stopped())
                lending.take((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? nullptr : data,
                             static_cast<std::size_t>(frames) * wave.nBlockAlign);
            if (FAILED(packets->ReleaseBuffer(frames)))
                return false;
        }
    }

    // Opens the stream and starts it: it runs from here, and its audio is
    // dropped until the queue's start, which then costs nothing and fills
    // the first buffer from the period in progress.
    bool open(winlayer::Com<IAudioClient>* client, winlayer::Com<IAudioCaptureClient>* packets) {
        winlayer::Com<IMMDeviceEnumerator> devices;
        winlayer::Com<IMMDevice> device;
        if (audioEvent.get() == nullptr || quitEvent.get() == nullptr ||
            !winlayer::enumerator(&devices))
            return false;
        if (endpoint.empty()
                ? !winlayer::defaultEndpoint(devices.get(), &device)
                : FAILED(devices->GetDevice(endpoint.c_str(), device.put())) || !device)
            return false;
        if (FAILED(
                device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client->putVoid())) ||
            !*client)
            return false;
        if (FAILED((*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, bufferDuration, 0,
                                         &wave, nullptr)) ||
            FAILED((*client)->SetEventHandle(audioEvent.get())) ||
            FAILED((*client)->GetService(__uuidof(IAudioCaptureClient), packets->putVoid())) ||
            !*packets)
            return false;
        return SUCCEEDED((*client)->Start());
    }

    // The queue's thread, a job of the COM thread: every COM object of the
    // stream is made, used and let go here.
    void run() {
        {
            winlayer::Com<IAudioClient> client;
            winlayer::Com<IAudioCaptureClient> packets;
            const bool running = open(&client, &packets);
            hear();
            becomeReady(running);
            if (running) {
                const HANDLE events[2] = {quitEvent.get(), audioEvent.get()};
                for (;;) {
                    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, idleWait);
                    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED)
                        break;
                    // The endpoint is gone (unplugged, disabled, or the
                    // audio service restarted), the stream failed, or it
                    // stalled.
                    const bool failed = !drain(packets.get());
                    if (failed || stalled()) {
                        lending.lose();
                        WaitForSingleObject(quitEvent.get(), INFINITE);
                        // A service that stopped answering would hold the
                        // stop and the release of the stream, and Wine's
                        // end of the process after them: its objects are
                        // never touched again.
                        if (!failed) {
                            client.leak();
                            packets.leak();
                            winlayer::leftUnanswered();
                        }
                        break;
                    }
                }
                if (client)
                    client->Stop();
            }
        }
        std::lock_guard guard(readyLock);
        threadDone = true;
        readyChanged.notify_all();
    }
};

} // namespace

struct AudioQueue {
    explicit AudioQueue(std::shared_ptr<Capture> capture) : capture(std::move(capture)) {
        this->capture->lending.setQueue(this);
    }

    // Stops the callbacks at once and has the queue's thread let the stream
    // go, waiting for that up to the layer's patience after the audio
    // service last showed that it was there: a service that hangs costs one
    // patience in all, whether it hung while the stream opened, while it ran
    // or while it stops. A thread that did not finish by then is left to the
    // end of the process, silent to the program, and abandoned.
    ~AudioQueue() {
        stop();
        SetEvent(capture->quitEvent.get());
        if (!thread)
            return;
        std::unique_lock guard(capture->readyLock);
        const bool done =
            capture->readyChanged.wait_until(guard, capture->lastHeard() + winlayer::patience,
                                             [this] { return capture->threadDone; });
        guard.unlock();
        if (!done)
            winlayer::abandon(thread);
    }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    void stop() { capture->lending.stop(); }

    const std::shared_ptr<Capture> capture;
    std::shared_ptr<winlayer::ComThread> thread;
};

namespace {

QueueStatus newInput(const WAVEFORMATEX& wave, AudioQueueInputCallback callback, void* userData,
                     AudioQueueRef* made) {
    auto capture = std::make_shared<Capture>(callback, userData, wave, winlayer::fixedEndpoint());
    auto queue = std::make_unique<AudioQueue>(capture);
    queue->thread = winlayer::post([capture] { capture->run(); });
    if (!queue->thread)
        return queueErrorUnavailable;
    std::unique_lock guard(capture->readyLock);
    capture->readyChanged.wait_until(guard, capture->lastHeard() + winlayer::patience,
                                     [&] { return capture->ready.has_value(); });
    const bool running = capture->ready == true;
    guard.unlock();
    if (!running)
        return queueErrorUnavailable;
    *made = queue.release();
    return 0;
}

} // namespace

QueueStatus AudioQueueNewInput(const StreamFormat* format, AudioQueueInputCallback callback,
                               void* userData, const void* runLoop, const void* runLoopMode,
                               std::uint32_t flags, AudioQueueRef* queue) {
    WAVEFORMATEX wave{};
    if (format == nullptr || !toWaveFormat(*format, &wave) || callback == nullptr ||
        runLoop != nullptr || runLoopMode != nullptr || flags != 0 || queue == nullptr)
        return queueErrorBadArgument;
    winlayer::captureBeingSetUp();
    return newInput(wave, callback, userData, queue);
}

QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer) {
    if (queue == nullptr || buffer == nullptr || capacity == 0 ||
        capacity % queue->capture->wave.nBlockAlign != 0)
        return queueErrorBadArgument;
    *buffer = queue->capture->lending.allocate(capacity);
    return 0;
}

QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets) {
    if (queue == nullptr || packetCount != 0 || packets != nullptr)
        return queueErrorBadArgument;
    return queue->capture->lending.enqueue(buffer);
}

QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime) {
    if (queue == nullptr || startTime != nullptr)
        return queueErrorBadArgument;
    return queue->capture->lending.start();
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
