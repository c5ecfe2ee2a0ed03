#include "audio.h"

#include "pcm.h"
#include "process.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace testmic {
namespace {

bool endsWith(const std::string& text, const std::string& end) {
    if (text.size() < end.size())
        return false;
    std::string tail = text.substr(text.size() - end.size());
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == end;
}

std::int16_t quantize(double value) {
    // The scale of decoding 16-bit samples, so that they come back as
    // they were.
    const double scaled = std::round(value * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

std::string tooLong() {
    return "longer than an hour of audio, the most that is played";
}

Loaded failed(std::string error, bool unreadable = false) {
    Loaded result;
    result.error = std::move(error);
    result.unreadable = unreadable;
    return result;
}

// Raw s16le samples read from the descriptor, at most limit of them.
Loaded readRaw(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(std::strerror(errno), true);
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > 2 * limit)
            return failed(tooLong());
    }
    if (bytes.empty() || bytes.size() % 2 != 0)
        return failed(bytes.empty() ? "empty" : "raw audio of an odd number of bytes");
    Loaded result;
    result.samples = pcm::fromS16le(bytes);
    result.native = true;
    return result;
}

struct CloseSound {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using Sound = std::unique_ptr<SNDFILE, CloseSound>;

struct DeleteSoxr {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using Resampler = std::unique_ptr<soxr, DeleteSoxr>;

Resampler resampler(int fromRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    Resampler made(soxr_create(fromRate, rate, 1, &error, &io, &quality, nullptr));
    if (error != nullptr)
        throw std::runtime_error(std::string("soxr: ") + error);
    return made;
}

// Converts mono audio to the microphone's rate in steps, adding what it
// gives to out; with no input, flushes what the filter still holds.
void convert(soxr_t resampler, const float* in, std::size_t frames, std::vector<float>& out) {
    float buffer[8192];
    for (;;) {
        std::size_t used = 0, made = 0;
        const soxr_error_t error =
            soxr_process(resampler, in, frames, &used, buffer, std::size(buffer), &made);
        if (error != nullptr)
            throw std::runtime_error(std::string("soxr: ") + error);
        out.insert(out.end(), buffer, buffer + made);
        if (in != nullptr) {
            in += used;
            frames -= used;
            if (frames == 0 && made < std::size(buffer))
                return;
        } else if (made == 0) {
            return;
        }
    }
}

// One period of a loop at the microphone's rate. The filter needs audio on
// either side of every sample: past the end it is given the start again,
// and before the start the end, each for a stretch of input that is a
// whole number of output samples long, so that the pieces join where the
// samples fall.
class LoopConverter {
  public:
    explicit LoopConverter(int fromRate)
        : fromRate_(fromRate), main_(resampler(fromRate)),
          unit_(static_cast<std::size_t>(fromRate / std::gcd(fromRate, rate))) {
        // A tenth of a second of input is far more than the filter reaches.
        const auto wanted = static_cast<std::size_t>(fromRate / 10 + 1);
        context_ = (wanted + unit_ - 1) / unit_ * unit_;
    }

    void add(const float* mono, std::size_t frames) {
        const std::size_t toHead = std::min(frames, context_ - std::min(context_, head_.size()));
        head_.insert(head_.end(), mono, mono + toHead);
        tail_.insert(tail_.end(), mono, mono + frames);
        if (tail_.size() > 4 * context_)
            tail_.erase(tail_.begin(), tail_.end() - static_cast<long>(context_));
        frames_ += frames;
        convert(main_.get(), mono, frames, out_);
    }

    std::vector<float> finish() {
        const auto length = static_cast<std::size_t>(
            std::max(1.0, std::round(static_cast<double>(frames_) * rate / fromRate_)));
        // Too short to carry its own context: it is converted as it stands.
        const bool loops = frames_ >= 2 * context_;
        if (loops)
            convert(main_.get(), head_.data(), head_.size(), out_);
        convert(main_.get(), nullptr, 0, out_);
        out_.resize(length, 0.0f);
        if (!loops)
            return std::move(out_);
        // The start again, heard after the end.
        std::vector<float> seam(tail_.end() - static_cast<long>(context_), tail_.end());
        seam.insert(seam.end(), head_.begin(), head_.end());
        std::vector<float> joined;
        Resampler again = resampler(fromRate_);
        convert(again.get(), seam.data(), seam.size(), joined);
        convert(again.get(), nullptr, 0, joined);
        const std::size_t at = context_ / unit_ * static_cast<std::size_t>(rate) /
                               static_cast<std::size_t>(fromRate_ / unit_);
        const std::size_t replaced =
            std::min({at / 2, length, joined.size() - std::min(joined.size(), at)});
        std::copy_n(joined.begin() + static_cast<long>(at), replaced, out_.begin());
        return std::move(out_);
    }

  private:
    int fromRate_;
    Resampler main_;
    std::size_t unit_;    // input frames that make a whole number of output samples
    std::size_t context_; // input frames of context on either side
    std::vector<float> head_, tail_, out_;
    std::size_t frames_ = 0;
};

// What libsndfile reads, mixed down and converted.
Loaded readSound(int fd, std::size_t limit) {
    SF_INFO info{};
    Sound sound(sf_open_fd(fd, SFM_READ, &info, SF_FALSE));
    if (!sound)
        return failed(std::string("not audio that libsndfile reads (") + sf_strerror(nullptr) +
                      ")");
    if (info.channels < 1 || info.samplerate < 1)
        return failed("a format of no channels or no rate");
    // The frames a limit of output samples comes from.
    const double perSecond = info.samplerate;
    const auto most =
        static_cast<sf_count_t>(std::ceil(static_cast<double>(limit) * perSecond / rate));
    if (info.seekable && info.frames > most)
        return failed(tooLong());
    const bool sameRate = info.samplerate == rate;
    Loaded result;
    result.native =
        sameRate && info.channels == 1 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    std::optional<LoopConverter> converter;
    if (!sameRate)
        converter.emplace(info.samplerate);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> frames(4096 * channels), mono(4096);
    sf_count_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(sound.get(), frames.data(), 4096);
        if (got <= 0)
            break;
        total += got;
        if (total > most)
            return failed(tooLong());
        const auto count = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < count; ++i) {
            double sum = 0;
            for (std::size_t c = 0; c < channels; ++c) {
                const float v = frames[i * channels + c];
                sum += std::isfinite(v) ? std::clamp(static_cast<double>(v), -1.0, 1.0) : 0.0;
            }
            mono[i] = static_cast<float>(sum / static_cast<double>(channels));
        }
        if (converter) {
            converter->add(mono.data(), count);
        } else {
            for (std::size_t i = 0; i < count; ++i)
                result.samples.push_back(quantize(mono[i]));
        }
    }
    if (sf_error(sound.get()) != SF_ERR_NO_ERROR)
        return failed(std::string("cannot be decoded (") + sf_strerror(sound.get()) + ")");
    if (total == 0)
        return failed("holds no audio");
    if (converter) {
        for (float v : converter->finish())
            result.samples.push_back(quantize(v));
        if (result.samples.size() > limit)
            return failed(tooLong());
    }
    return result;
}

} // namespace

Loaded load(const std::string& path, std::size_t limit) {
    // Not blocking, so that a fifo with no writer does not hold the tool
    // up: it reads as empty.
    proc::Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return failed(std::strerror(errno), true);
    struct stat about {};
    if (fstat(file.get(), &about) != 0)
        return failed(std::strerror(errno), true);
    if (S_ISDIR(about.st_mode))
        return failed("a directory", true);
    fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    if (endsWith(path, ".raw") || endsWith(path, ".pcm"))
        return readRaw(file.get(), limit);
    try {
        return readSound(file.get(), limit);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
}

Noise::Noise(double dbfs, std::uint32_t seed)
    // The RMS of the sum of two uniform values in [-a, a] is a * sqrt(2/3).
    : amplitude_(32768.0 * std::pow(10.0, dbfs / 20) * std::sqrt(1.5)), state_(seed | 1) {}

double Noise::next() {
    auto uniform = [this] {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(state_) / 2147483648.0 - 1.0;
    };
    return amplitude_ * (uniform() + uniform());
}

std::int16_t Noise::add(std::int16_t sample) {
    return static_cast<std::int16_t>(std::clamp(std::round(sample + next()), -32768.0, 32767.0));
}

std::optional<double> floorLevel(const std::string& text) {
    if (text == "off")
        return std::nan("");
    try {
        std::size_t used = 0;
        const double level = std::stod(text, &used);
        if (used == text.size() && std::isfinite(level) && level < 0 && level >= -140)
            return level;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void addFloor(std::vector<std::int16_t>& samples, double dbfs, std::uint32_t seed) {
    if (std::isnan(dbfs))
        return;
    Noise noise(dbfs, seed);
    for (std::int16_t& sample : samples)
        sample = noise.add(sample);
}

namespace {

// A resonator of the vocal tract: a two-pole filter at a formant's
// frequency and bandwidth, with unit gain at zero frequency.
struct Resonator {
    double y1 = 0, y2 = 0;
    double run(double x, double frequency, double bandwidth) {
        const double r = std::exp(-std::numbers::pi * bandwidth / rate);
        const double b = 2 * r * std::cos(2 * std::numbers::pi * frequency / rate);
        const double c = -r * r;
        const double y = (1 - b - c) * x + b * y1 + c * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct Syllable {
    double f1, f2, f3; // the vowel's formants
    double seconds;    // the vowel's length
    double hiss;       // seconds of a fricative before it, or 0
    double pauseAfter; // seconds of quiet after it
};

} // namespace

std::vector<std::int16_t> speechLike() {
    // Two short phrases of vowels as a voice says them, with a fricative
    // here and there and the gaps between words that a recognizer's voice
    // detector sees.
    static const Syllable syllables[] = {
        {730, 1090, 2440, 0.18, 0.00, 0.02}, {270, 2290, 3010, 0.14, 0.07, 0.09},
        {530, 1840, 2480, 0.22, 0.00, 0.03}, {300, 870, 2240, 0.16, 0.09, 0.16},
        {660, 1720, 2410, 0.20, 0.00, 0.02}, {490, 1350, 1690, 0.15, 0.06, 0.05},
        {390, 1990, 2550, 0.24, 0.00, 0.45}, {570, 840, 2410, 0.17, 0.08, 0.03},
        {270, 2290, 3010, 0.13, 0.00, 0.08}, {440, 1020, 2240, 0.21, 0.05, 0.04},
        {730, 1090, 2440, 0.26, 0.00, 0.50},
    };
    std::vector<double> out;
    std::uint32_t state = 0x9E3779B9;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    };
    Resonator r1, r2, r3, hissFilter;
    double phase = 0;
    double f1 = syllables[0].f1, f2 = syllables[0].f2, f3 = syllables[0].f3;
    const std::size_t count = std::size(syllables);
    double total = 0;
    for (const auto& s : syllables)
        total += s.hiss + s.seconds + s.pauseAfter;
    for (std::size_t i = 0; i < count; ++i) {
        const Syllable& s = syllables[i];
        const auto hissSamples = static_cast<std::size_t>(s.hiss * rate);
        for (std::size_t n = 0; n < hissSamples; ++n) {
            const double shape = std::sin(std::numbers::pi * static_cast<double>(n) /
                                          static_cast<double>(hissSamples));
            out.push_back(0.25 * shape * hissFilter.run(noise(), 4800, 1800));
        }
        const auto vowel = static_cast<std::size_t>(s.seconds * rate);
        for (std::size_t n = 0; n < vowel; ++n) {
            const double t = static_cast<double>(out.size()) / rate;
            const double within = static_cast<double>(n) / static_cast<double>(vowel);
            // The pitch falls over the phrase and rises on each stressed
            // syllable, as a speaking voice does.
            const double pitch =
                175 - 45 * t / total + 18 * std::sin(std::numbers::pi * within) * (i % 2 ? 0.4 : 1);
            phase += pitch / rate;
            phase -= std::floor(phase);
            // A glottal pulse: a rise and a quicker fall, then closed.
            const double open = 0.6;
            const double glottal =
                phase < open ? 0.5 * (1 - std::cos(std::numbers::pi * phase / open))
                             : std::max(0.0, std::cos(std::numbers::pi * (phase - open) / 0.3));
            const double source = glottal - 0.35 + 0.02 * noise();
            // The formants glide towards the vowel's in about 40 ms.
            const double glide = 1 - std::exp(-1.0 / (0.012 * rate));
            f1 += (s.f1 - f1) * glide;
            f2 += (s.f2 - f2) * glide;
            f3 += (s.f3 - f3) * glide;
            const double voiced = r3.run(r2.run(r1.run(source, f1, 80), f2, 100), f3, 150);
            const double attack = std::min(1.0, within / 0.12);
            const double release = std::min(1.0, (1 - within) / 0.25);
            out.push_back(voiced * std::sin(std::numbers::pi / 2 * attack) *
                          std::sin(std::numbers::pi / 2 * release));
        }
        const auto pause = static_cast<std::size_t>(s.pauseAfter * rate);
        out.insert(out.end(), pause, 0.0);
    }
    double peak = 0;
    for (double v : out)
        peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> samples;
    samples.reserve(out.size());
    for (double v : out) {
        // Half of full scale at the peak, over a faint floor of noise, as a
        // microphone in a quiet room gives.
        auto sample = quantize(0.5 * v / peak + 0.0003 * noise());
        samples.push_back(sample == 0 ? std::int16_t{1} : sample);
    }
    return samples;
}

} // namespace testmic
