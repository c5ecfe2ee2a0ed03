// micagent-testmic's microphone where no sound server runs, and the tests'
// capture device for ALSA: an ioplug plugin
// (libasound_module_pcm_micagenttest.so), no sound card, no root. It plays
// a raw S16_LE 16 kHz mono file from its first sample at each open, in a
// loop or once, paced on the monotonic clock, and fails as its
// configuration says:
//
//   pcm.!default {
//       type micagenttest
//       signal "/path/of/the/signal.raw"
//       after "/path/of/quiet.raw" # the signal once, then this in a loop
//       open_errno 13      # the open fails with this errno
//       disconnect_ms 500  # the device is unplugged this long after the start
//       stall_ms 500       # it stops delivering this long after the start
//       overrun_ms 500     # it overruns this long after the start
//       suspend_ms 500     # the system suspends it this long after the start
//       rate 48000         # frames a second, 16000 unless given
//       channels 2         # each frame's channels all carry the sample
//   }
//
// alsa-lib, which loads it, is found in this process at run time rather
// than linked: the package that installs the plugin only recommends it.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <dlfcn.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The calls of alsa-lib that the plugin makes, from the copy that loaded it.
struct Alsa {
    decltype(&snd_config_iterator_first) first = nullptr;
    decltype(&snd_config_iterator_next) next = nullptr;
    decltype(&snd_config_iterator_end) end = nullptr;
    decltype(&snd_config_iterator_entry) entry = nullptr;
    decltype(&snd_config_get_id) getId = nullptr;
    decltype(&snd_config_get_integer) getInteger = nullptr;
    decltype(&snd_config_get_string) getString = nullptr;
    decltype(&snd_pcm_ioplug_create) create = nullptr;
    decltype(&snd_pcm_ioplug_delete) remove = nullptr;
    decltype(&snd_pcm_ioplug_set_param_list) setList = nullptr;
    decltype(&snd_pcm_ioplug_set_param_minmax) setMinmax = nullptr;
    decltype(&snd_pcm_ioplug_set_state) setState = nullptr;
};
Alsa alsa;

template <typename Call> bool find(void* library, const char* name, Call* call) {
    *call = reinterpret_cast<Call>(dlsym(library, name));
    return *call != nullptr;
}

// Whether alsa-lib's calls were found in this process.
bool loadAlsa() {
    if (alsa.setState != nullptr)
        return true;
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
    Alsa a;
    const bool found = library != nullptr && find(library, "snd_config_iterator_first", &a.first) &&
                       find(library, "snd_config_iterator_next", &a.next) &&
                       find(library, "snd_config_iterator_end", &a.end) &&
                       find(library, "snd_config_iterator_entry", &a.entry) &&
                       find(library, "snd_config_get_id", &a.getId) &&
                       find(library, "snd_config_get_integer", &a.getInteger) &&
                       find(library, "snd_config_get_string", &a.getString) &&
                       find(library, "snd_pcm_ioplug_create", &a.create) &&
                       find(library, "snd_pcm_ioplug_delete", &a.remove) &&
                       find(library, "snd_pcm_ioplug_set_param_list", &a.setList) &&
                       find(library, "snd_pcm_ioplug_set_param_minmax", &a.setMinmax) &&
                       find(library, "snd_pcm_ioplug_set_state", &a.setState);
    // The handle stays open: the library is the one that loaded this plugin.
    if (found)
        alsa = a;
    return found;
}

struct Device {
    snd_pcm_ioplug_t io{};
    std::vector<std::int16_t> signal;
    std::vector<std::int16_t> after; // played in a loop once the signal has been, if any
    bool played = false;             // whether the signal has been played once
    std::size_t next = 0; // the sample of the signal (or after) that the next frame takes
    int timer = -1;
    timespec started{};
    bool running = false;
    long disconnectMs = 0;
    long stallMs = 0;
    long overrunMs = 0;
    long suspendMs = 0;
    long rate = 16000;
    long channels = 1;
    snd_pcm_uframes_t position = 0; // frames the device has captured since the start
};

Device* of(snd_pcm_ioplug_t* io) {
    return static_cast<Device*>(io->private_data);
}

long elapsedMs(const Device& d) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - d.started.tv_sec) * 1000 + (now.tv_nsec - d.started.tv_nsec) / 1000000;
}

int start(snd_pcm_ioplug_t* io) {
    Device* d = of(io);
    clock_gettime(CLOCK_MONOTONIC, &d->started);
    d->position = 0;
    d->running = true;
    // The clock's tick wakes a reader that waits for a period.
    const itimerspec tick{{0, 5000000}, {0, 5000000}};
    timerfd_settime(d->timer, 0, &tick, nullptr);
    return 0;
}

int stop(snd_pcm_ioplug_t* io) {
    Device* d = of(io);
    d->running = false;
    const itimerspec off{};
    timerfd_settime(d->timer, 0, &off, nullptr);
    return 0;
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Device* d = of(io);
    if (!d->running)
        return static_cast<snd_pcm_sframes_t>(d->position % io->buffer_size);
    if (d->disconnectMs > 0 && elapsedMs(*d) >= d->disconnectMs) {
        alsa.setState(io, SND_PCM_STATE_DISCONNECTED);
        return -ENODEV;
    }
    // What a reader that came too late finds: the device's buffer ran full.
    if (d->overrunMs > 0 && elapsedMs(*d) >= d->overrunMs) {
        alsa.setState(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    if (d->suspendMs > 0 && elapsedMs(*d) >= d->suspendMs) {
        alsa.setState(io, SND_PCM_STATE_SUSPENDED);
        return -ESTRPIPE;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ns = static_cast<std::int64_t>(now.tv_sec - d->started.tv_sec) * 1000000000 +
                    (now.tv_nsec - d->started.tv_nsec);
    std::int64_t frames = ns * d->rate / 1000000000;
    if (d->stallMs > 0)
        frames =
            std::min<std::int64_t>(frames, static_cast<std::int64_t>(d->stallMs) * d->rate / 1000);
    d->position = static_cast<snd_pcm_uframes_t>(frames);
    return static_cast<snd_pcm_sframes_t>(d->position % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Device* d = of(io);
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        const std::vector<std::int16_t>& from = d->played ? d->after : d->signal;
        const std::int16_t sample = from[d->next];
        for (unsigned c = 0; c < io->channels; ++c) {
            const snd_pcm_channel_area_t& area = areas[c];
            auto* at = static_cast<char*>(area.addr) + (area.first + area.step * (offset + i)) / 8;
            std::memcpy(at, &sample, sizeof sample);
        }
        if (++d->next == from.size()) {
            d->next = 0;
            d->played = d->played || !d->after.empty();
        }
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

int pollRevents(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int count,
                unsigned short* revents) {
    std::uint64_t ticks = 0;
    if (count > 0 && (fds[0].revents & POLLIN) != 0) [[maybe_unused]]
        const ssize_t got = read(of(io)->timer, &ticks, sizeof ticks);
    *revents = count > 0 && fds[0].revents != 0 ? POLLIN : 0;
    return 0;
}

int close(snd_pcm_ioplug_t* io) {
    Device* d = of(io);
    ::close(d->timer);
    delete d;
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.poll_revents = pollRevents;
    c.close = close;
    return c;
}();

bool readSignal(const char* path, std::vector<std::int16_t>* signal) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    std::int16_t sample = 0;
    while (std::fread(&sample, sizeof sample, 1, file) == 1)
        signal->push_back(sample);
    std::fclose(file);
    return !signal->empty();
}

int constrain(snd_pcm_ioplug_t* io, unsigned rate, unsigned channels) {
    // ALSA's rate conversion reads its device through mmap, which ioplug
    // emulates over transfer.
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    int error = 0;
    if ((error = alsa.setList(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (error = alsa.setList(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (error = alsa.setMinmax(io, SND_PCM_IOPLUG_HW_CHANNELS, channels, channels)) < 0 ||
        (error = alsa.setMinmax(io, SND_PCM_IOPLUG_HW_RATE, rate, rate)) < 0 ||
        (error = alsa.setMinmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0 ||
        (error = alsa.setMinmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (error = alsa.setMinmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1024 * 1024)) < 0)
        return error;
    return 0;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(micagenttest) {
    (void)root;
    const char* signalPath = nullptr;
    long openErrno = 0;
    long disconnectMs = 0;
    long stallMs = 0;
    long overrunMs = 0;
    long suspendMs = 0;
    long rate = 16000;
    long channels = 1;
    const char* afterPath = nullptr;
    if (!loadAlsa())
        return -ENOSYS;
    for (snd_config_iterator_t i = alsa.first(conf), next = alsa.next(i); i != alsa.end(conf);
         i = next, next = alsa.next(i)) {
        snd_config_t* entry = alsa.entry(i);
        const char* id = nullptr;
        if (alsa.getId(entry, &id) < 0)
            continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "signal" && alsa.getString(entry, &signalPath) >= 0)
            continue;
        if (key == "after" && alsa.getString(entry, &afterPath) >= 0)
            continue;
        const std::pair<const char*, long*> integers[] = {
            {"open_errno", &openErrno}, {"disconnect_ms", &disconnectMs}, {"stall_ms", &stallMs},
            {"overrun_ms", &overrunMs}, {"suspend_ms", &suspendMs},       {"rate", &rate},
            {"channels", &channels}};
        bool known = false;
        for (const auto& [name, value] : integers)
            if (key == name)
                known = alsa.getInteger(entry, value) >= 0;
        if (!known)
            return -EINVAL;
    }
    if (rate <= 0 || channels <= 0 || channels > 8)
        return -EINVAL;
    if (openErrno > 0)
        return static_cast<int>(-openErrno);
    if (stream != SND_PCM_STREAM_CAPTURE || signalPath == nullptr)
        return -EINVAL;
    auto* d = new Device;
    d->disconnectMs = disconnectMs;
    d->stallMs = stallMs;
    d->overrunMs = overrunMs;
    d->suspendMs = suspendMs;
    d->rate = rate;
    d->channels = channels;
    if (!readSignal(signalPath, &d->signal) ||
        (afterPath != nullptr && !readSignal(afterPath, &d->after))) {
        delete d;
        return -EINVAL;
    }
    d->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "micagent test microphone";
    d->io.callback = &callbacks;
    d->io.private_data = d;
    d->io.poll_fd = d->timer;
    d->io.poll_events = POLLIN;
    d->io.mmap_rw = 0;
    int error = alsa.create(&d->io, name, stream, mode);
    if (error < 0) {
        ::close(d->timer);
        delete d;
        return error;
    }
    if ((error = constrain(&d->io, static_cast<unsigned>(rate), static_cast<unsigned>(channels))) <
        0) {
        alsa.remove(&d->io);
        return error;
    }
    *pcmp = d->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(micagenttest);
}
