#include "audio.h"

#include "pcm.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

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

// The zeroth modified Bessel function, for the Kaiser window.
double bessel0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-12 * sum)
            break;
    }
    return sum;
}

// One sample of one channel of a frame, in [-1, 1].
double decodeSample(const char* at, pcm::Encoding encoding, int bits) {
    const auto* u = reinterpret_cast<const unsigned char*>(at);
    if (encoding == pcm::Encoding::floating) {
        if (bits == 32) {
            float f;
            std::memcpy(&f, u, 4);
            return std::isfinite(f) ? std::clamp(static_cast<double>(f), -1.0, 1.0) : 0.0;
        }
        double d;
        std::memcpy(&d, u, 8);
        return std::isfinite(d) ? std::clamp(d, -1.0, 1.0) : 0.0;
    }
    switch (bits) {
    case 8:
        return (static_cast<int>(u[0]) - 128) / 128.0;
    case 16:
        return static_cast<std::int16_t>(u[0] | u[1] << 8) / 32768.0;
    case 24: {
        std::int32_t v = u[0] | u[1] << 8 | u[2] << 16;
        if (v & 0x800000)
            v -= 0x1000000;
        return v / 8388608.0;
    }
    default: {
        const auto v = static_cast<std::int32_t>(u[0] | u[1] << 8 | u[2] << 16 |
                                                 static_cast<std::uint32_t>(u[3]) << 24);
        return v / 2147483648.0;
    }
    }
}

} // namespace

Decoded decodeWav(const std::string& bytes) {
    Decoded result;
    const pcm::Wav wav = pcm::readWav(bytes);
    if (!wav.error.empty()) {
        result.error = wav.error;
        return result;
    }
    const pcm::Format& f = wav.format;
    result.rate = f.rate;
    const auto block = static_cast<std::size_t>(f.blockBytes());
    const std::size_t frames = wav.data.size() / block;
    result.mono.resize(frames);
    const int width = f.bits / 8;
    for (std::size_t i = 0; i < frames; ++i) {
        const char* frame = wav.data.data() + i * block;
        double sum = 0;
        for (int c = 0; c < f.channels; ++c)
            sum += decodeSample(frame + c * width, f.encoding, f.bits);
        result.mono[i] = sum / f.channels;
    }
    return result;
}

std::vector<std::int16_t> resampleLoop(const std::vector<double>& mono, int fromRate) {
    const std::size_t in = mono.size();
    std::vector<std::int16_t> out;
    if (in == 0)
        return out;
    if (fromRate == rate) {
        out.reserve(in);
        for (double v : mono)
            out.push_back(quantize(v));
        return out;
    }
    const auto length = static_cast<std::size_t>(
        std::max(1.0, std::round(static_cast<double>(in) * rate / fromRate)));
    // The step is that of the loop's own length, so that the loop closes
    // exactly: its period differs from the file's by less than a sample.
    const double step = static_cast<double>(in) / static_cast<double>(length);
    // A windowed sinc whose cutoff lies a little below the lower of the two
    // Nyquist frequencies, in cycles per input sample.
    const double cutoff = 0.5 * std::min(1.0, 1.0 / step) * 0.94;
    constexpr double crossings = 16;
    const double halfWidth = crossings / (2 * cutoff); // in input samples
    constexpr double beta = 8.6;
    constexpr int phases = 256;
    const auto tableSize = static_cast<std::size_t>(std::ceil(halfWidth * phases)) + 2;
    std::vector<double> table(tableSize);
    for (std::size_t i = 0; i < tableSize; ++i) {
        const double d = static_cast<double>(i) / phases;
        if (d >= halfWidth)
            continue;
        const double x = 2 * cutoff * d;
        const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = d / halfWidth;
        table[i] = 2 * cutoff * sinc * bessel0(beta * std::sqrt(1 - r * r)) / bessel0(beta);
    }
    auto kernel = [&](double d) {
        const double at = std::abs(d) * phases;
        const auto i = static_cast<std::size_t>(at);
        if (i + 1 >= tableSize)
            return 0.0;
        const double frac = at - static_cast<double>(i);
        return table[i] * (1 - frac) + table[i + 1] * frac;
    };
    out.resize(length);
    const auto reach = static_cast<long>(std::ceil(halfWidth));
    const auto n = static_cast<long>(in);
    for (std::size_t m = 0; m < length; ++m) {
        const double t = static_cast<double>(m) * step;
        const auto centre = static_cast<long>(std::floor(t));
        double sum = 0;
        for (long k = centre - reach; k <= centre + reach + 1; ++k) {
            const long wrapped = ((k % n) + n) % n;
            sum += mono[static_cast<std::size_t>(wrapped)] * kernel(t - static_cast<double>(k));
        }
        out[m] = quantize(sum);
    }
    return out;
}

Loaded load(const std::string& path) {
    Loaded result;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        result.error = std::strerror(errno);
        result.unreadable = true;
        return result;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (file.bad()) {
        result.error = "cannot be read";
        result.unreadable = true;
        return result;
    }
    if (bytes.compare(0, 4, "RIFF") == 0) {
        Decoded decoded = decodeWav(bytes);
        if (!decoded.error.empty()) {
            result.error = decoded.error;
            return result;
        }
        result.samples = resampleLoop(decoded.mono, decoded.rate);
        return result;
    }
    if (!endsWith(path, ".raw") && !endsWith(path, ".pcm")) {
        result.error = "neither a WAV file nor raw audio (raw s16le mono 16 kHz audio is read "
                       "from a file named .raw or .pcm)";
        return result;
    }
    if (bytes.empty() || bytes.size() % 2 != 0) {
        result.error = bytes.empty() ? "empty" : "raw audio of an odd number of bytes";
        return result;
    }
    result.samples = pcm::fromS16le(bytes);
    return result;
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
