// What micagent-testmic plays: files of the common formats, rates and
// channel counts converted to the microphone's 16 kHz mono as soxr converts
// them, raw audio as it is, files it refuses however large or endless, the
// noise floor, and the built-in signal that sounds like speech.
#include "agent.h"
#include "audio.h"
#include "harness.h"
#include "pcm.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <numeric>

namespace {

using agent::operator<<;

using pcm::putLE;

struct Format {
    const char* name;
    int rate;
    int channels;
    int bits;
    bool floating;
    bool extensible;
};

// A WAV file of the given format whose channel c holds channel(c, t).
template <class Channel> std::string wavOf(const Format& f, double seconds, Channel channel) {
    const auto frames = static_cast<std::size_t>(std::lround(seconds * f.rate));
    std::string data;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < f.channels; ++c) {
            const double v = channel(c, static_cast<double>(i) / f.rate);
            if (f.floating && f.bits == 32) {
                const float x = static_cast<float>(v);
                std::uint32_t u;
                std::memcpy(&u, &x, 4);
                putLE(data, u, 4);
            } else if (f.floating) {
                std::uint64_t u;
                std::memcpy(&u, &v, 8);
                putLE(data, u, 8);
            } else if (f.bits == 8) {
                putLE(data, static_cast<std::uint64_t>(std::lround(v * 127) + 128), 1);
            } else {
                const double full = std::ldexp(1.0, f.bits - 1) - 1;
                putLE(data, static_cast<std::uint64_t>(std::llround(v * full)), f.bits / 8);
            }
        }
    }
    std::string fmt;
    const int code = f.floating ? 3 : 1;
    putLE(fmt, f.extensible ? 0xFFFE : code, 2);
    putLE(fmt, static_cast<std::uint64_t>(f.channels), 2);
    putLE(fmt, static_cast<std::uint64_t>(f.rate), 4);
    putLE(fmt, static_cast<std::uint64_t>(f.rate * f.channels * f.bits / 8), 4);
    putLE(fmt, static_cast<std::uint64_t>(f.channels * f.bits / 8), 2);
    putLE(fmt, static_cast<std::uint64_t>(f.bits), 2);
    if (f.extensible) {
        putLE(fmt, 22, 2);
        putLE(fmt, static_cast<std::uint64_t>(f.bits), 2);
        putLE(fmt, 0, 4);
        putLE(fmt, static_cast<std::uint64_t>(code), 2);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string wav = "RIFF";
    putLE(wav, 4 + 8 + fmt.size() + 8 + 4 + 8 + data.size(), 4);
    wav += "WAVEfmt ";
    putLE(wav, fmt.size(), 4);
    wav += fmt;
    // A chunk that is not audio, which a reader must step over.
    wav += "LIST";
    putLE(wav, 4, 4);
    wav += "INFO";
    wav += "data";
    putLE(wav, data.size(), 4);
    return wav + data;
}

double tone(double hz, double t) {
    return std::sin(2 * std::numbers::pi * hz * t);
}

// The signal-to-noise ratio of samples at 16 kHz against what they should be.
template <class Expected> double snr(const std::vector<std::int16_t>& samples, Expected expected) {
    double signal = 0, error = 0;
    for (std::size_t m = 0; m < samples.size(); ++m) {
        const double e = expected(static_cast<double>(m) / 16000);
        signal += e * e;
        error += std::pow(samples[m] / 32767.0 - e, 2);
    }
    return 10 * std::log10(signal / std::max(error, 1e-30));
}

const Format formats[] = {
    {"Pcm16Stereo44100", 44100, 2, 16, false, false},
    {"Float32Mono48000", 48000, 1, 32, true, false},
    {"Pcm24Three22050", 22050, 3, 24, false, false},
    {"Pcm8Mono8000", 8000, 1, 8, false, false},
    {"Pcm32ExtensibleStereo96000", 96000, 2, 32, false, true},
    {"Float64Stereo32000", 32000, 2, 64, true, false},
    {"Pcm16Mono11025", 11025, 1, 16, false, false},
};

class Formats : public testing::TestWithParam<Format> {};

// Each channel carries its own tone; the microphone carries their mean at
// 16 kHz, and one second of the file is one second of the loop.
TEST_P(Formats, ArriveAsTheMeanOfTheirChannelsAt16kHz) {
    const Format& f = GetParam();
    harness::TempDir dir;
    // Tones that fit a whole number of periods into the second and lie below
    // the lower of the two rates' halves.
    const double hz[] = {250, 600, 1500};
    auto channel = [&](int c, double t) { return 0.3 * tone(hz[c % 3], t); };
    harness::writeFile(dir.file("in.wav"), wavOf(f, 1.0, channel));
    const testmic::Loaded loaded = testmic::load(dir.file("in.wav"));
    ASSERT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.samples.size(), 16000u);
    const double ratio = snr(loaded.samples, [&](double t) {
        double sum = 0;
        for (int c = 0; c < f.channels; ++c)
            sum += channel(c, t);
        return sum / f.channels;
    });
    std::cout << ratio << " dB SNR\n";
    // Eight bits carry about 48 dB; the others far more than a recognizer
    // needs.
    EXPECT_GT(ratio, f.bits == 8 ? 30 : 60) << ratio << " dB";
}

// The header that the tools write is read back as the format it says, and
// it reads a file built by hand (wavOf, with a chunk between) as that.
TEST_P(Formats, HeaderWrittenIsReadAsItsFormat) {
    const Format& f = GetParam();
    pcm::Format format;
    format.encoding = f.floating ? pcm::Encoding::floating : pcm::Encoding::integer;
    format.channels = f.channels;
    format.rate = f.rate;
    format.bits = f.bits;
    format.extensible = f.extensible;
    const std::string data(static_cast<std::size_t>(format.blockBytes()) * 3, '\x01');
    const std::string file = pcm::wavHeader(format, static_cast<std::uint32_t>(data.size())) + data;
    const pcm::Wav wav = pcm::readWav(file);
    EXPECT_EQ(wav.error, "");
    EXPECT_EQ(wav.format, format);
    EXPECT_EQ(wav.data, data);
    EXPECT_EQ(pcm::getLE(file, 4, 4), file.size() - 8);
    const std::string built = wavOf(f, 0.01, [](int, double) { return 0.0; });
    EXPECT_EQ(pcm::readWav(built).format, format);
}

INSTANTIATE_TEST_SUITE_P(Wav, Formats, testing::ValuesIn(formats), agent::caseName);

// At the microphone's own format nothing is changed, sample for sample.
TEST(Conversion, LeavesTheMicrophonesOwnFormatAsItIs) {
    harness::TempDir dir;
    const Format own{"", 16000, 1, 16, false, false};
    harness::writeFile(dir.file("in.wav"), wavOf(own, 0.5, [](int, double t) {
                           return 0.5 * tone(440, t) + 0.2 * tone(3100, t);
                       }));
    const testmic::Loaded wav = testmic::load(dir.file("in.wav"));
    EXPECT_TRUE(wav.native);
    const std::string raw = pcm::toS16le(wav.samples);
    harness::writeFile(dir.file("in.raw"), raw);
    const testmic::Loaded again = testmic::load(dir.file("in.raw"));
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.samples, wav.samples);
    const std::string bytes = harness::readFile(dir.file("in.wav"));
    EXPECT_EQ(bytes.substr(bytes.size() - raw.size()), raw);
}

// A loop resampled as a loop: where it runs from its end to its start, the
// step between the two samples is no larger than any other step of the
// tone, so the seam makes no click.
TEST(Conversion, ResamplesTheSeamAsAnyOtherPlace) {
    harness::TempDir dir;
    const Format f{"", 44100, 1, 32, true, false};
    harness::writeFile(dir.file("in.wav"),
                       wavOf(f, 0.5, [](int, double t) { return 0.5 * tone(500, t); }));
    const std::vector<std::int16_t> out = testmic::load(dir.file("in.wav")).samples;
    ASSERT_EQ(out.size(), 8000u);
    int largest = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
        largest = std::max(largest, std::abs(out[i] - out[i - 1]));
    EXPECT_LE(std::abs(out.front() - out.back()), largest + 2);
}

// A file made by libsndfile itself, of the given major format and
// encoding, whose channel c holds channel(c, t).
template <class Channel>
void writeSound(const std::string& path, int format, int rate, int channels, double seconds,
                Channel channel) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
    std::vector<double> data;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data.push_back(channel(c, static_cast<double>(i) / rate));
    EXPECT_EQ(sf_writef_double(file, data.data(), static_cast<sf_count_t>(frames)),
              static_cast<sf_count_t>(frames));
    sf_close(file);
}

// What soxr itself makes of a file as libsndfile decodes it, mixed down, as
// one period of a loop: the conversion of the loop three times over, of
// which the middle period is kept.
std::vector<double> soxrOfLoop(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return {};
    std::vector<double> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_double(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<double> mono;
    for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(info.channels)) {
        double sum = 0;
        for (int c = 0; c < info.channels; ++c)
            sum += frames[i + static_cast<std::size_t>(c)];
        mono.push_back(sum / info.channels);
    }
    if (info.samplerate == 16000)
        return mono;
    std::vector<double> thrice;
    for (int k = 0; k < 3; ++k)
        thrice.insert(thrice.end(), mono.begin(), mono.end());
    const double ratio = 16000.0 / info.samplerate;
    std::vector<double> out(static_cast<std::size_t>(std::ceil(thrice.size() * ratio)) + 16);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t made = 0;
    soxr_oneshot(info.samplerate, 16000, 1, thrice.data(), thrice.size(), nullptr, out.data(),
                 out.size(), &made, &io, &quality, nullptr);
    // Each period is a whole number of output samples in the files here.
    const auto period = static_cast<std::size_t>(std::lround(mono.size() * ratio));
    return {out.begin() + static_cast<long>(period), out.begin() + static_cast<long>(2 * period)};
}

struct SoundFormat {
    const char* name;
    const char* file;
    int format;
    int rate;
    int channels;
};

const SoundFormat soundFormats[] = {
    {"Wav8", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, 1},
    {"Wav16", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1},
    {"Wav24", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 32000, 2},
    {"Wav32", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 96000, 1},
    {"WavFloat", "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1},
    {"Flac", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1},
    {"OggVorbis", "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, 2},
    {"Stereo44100", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
};

class SoundFormats : public testing::TestWithParam<SoundFormat> {};

// Whatever the format, what the microphone plays is soxr's conversion of
// what libsndfile decodes, within the 16 bits it is played in.
TEST_P(SoundFormats, ConvertAsSoxrConvertsThem) {
    const SoundFormat& f = GetParam();
    harness::TempDir dir;
    const std::string path = dir.file(f.file);
    const double hz[] = {300, 1100};
    writeSound(path, f.format, f.rate, f.channels, 1.0,
               [&](int c, double t) { return 0.3 * tone(hz[c % 2], t) + 0.1 * tone(3000, t); });
    const testmic::Loaded loaded = testmic::load(path);
    ASSERT_EQ(loaded.error, "");
    const std::vector<double> expected = soxrOfLoop(path);
    ASSERT_EQ(loaded.samples.size(), expected.size());
    const double ratio = snr(loaded.samples, [&](double t) {
        return expected[static_cast<std::size_t>(std::lround(t * 16000))];
    });
    std::cout << ratio << " dB SNR against soxr\n";
    // 16 bits of a signal 12 dB below full scale carry about 86 dB.
    EXPECT_GT(ratio, 80) << ratio << " dB";
    EXPECT_FALSE(loaded.native);
}

INSTANTIATE_TEST_SUITE_P(Files, SoundFormats, testing::ValuesIn(soundFormats), agent::caseName);

// A tone above the microphone's 8 kHz half rate is filtered out rather than
// folded back below it.
TEST(Conversion, StopsWhatLiesAboveHalfTheRate) {
    harness::TempDir dir;
    for (int from : {44100, 48000}) {
        const std::string path = dir.file("high.wav");
        writeSound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, from, 1, 1.0,
                   [](int, double t) { return 0.5 * tone(8200, t); });
        const testmic::Loaded loaded = testmic::load(path);
        ASSERT_EQ(loaded.error, "");
        double energy = 0;
        for (std::int16_t v : loaded.samples)
            energy += static_cast<double>(v) * v;
        const double rms = std::sqrt(energy / static_cast<double>(loaded.samples.size())) / 32768;
        const double down = 20 * std::log10(0.5 / std::sqrt(2.0) / std::max(rms, 1e-12));
        std::cout << from << " Hz: 8.2 kHz is " << down << " dB down\n";
        EXPECT_GE(down, 90) << from;
    }
}

struct BadFile {
    const char* name;
    const char* file;
    std::string bytes;
    const char* says;
    bool unreadable;
};

const BadFile badFiles[] = {
    {"OddRaw", "odd.raw", "abc", "odd number of bytes", false},
    {"EmptyRaw", "empty.pcm", "", "empty", false},
    {"NotAudio", "sound.mp3", "ID3xxxx", "not audio that libsndfile reads (", false},
    {"Text", "notes.wav", "these are notes, not a sound\n", "libsndfile", false},
    {"NoData", "nodata.wav", std::string("RIFF\x04\x00\x00\x00WAVE", 12), "libsndfile", false},
};

class BadFiles : public testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, AreRefusedWithWhatTheyAre) {
    harness::TempDir dir;
    harness::writeFile(dir.file(GetParam().file), GetParam().bytes);
    const testmic::Loaded loaded = testmic::load(dir.file(GetParam().file));
    EXPECT_TRUE(loaded.samples.empty());
    EXPECT_NE(loaded.error.find(GetParam().says), std::string::npos) << loaded.error;
    EXPECT_EQ(loaded.unreadable, GetParam().unreadable);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFiles, testing::ValuesIn(badFiles), agent::caseName);

// Files of no end, or whose header promises far more than the limit, are
// refused without taking the memory they would need; a directory, a
// missing file and a fifo nobody writes are refused at once.
TEST(Files, BeyondTheLimitOrWithoutAnEndAreRefused) {
    harness::TempDir dir;
    // A WAV header that promises 2 GB of audio, over a hole.
    {
        pcm::Format format;
        const std::string header = pcm::wavHeader(format, 0x7FFFFF00u);
        harness::writeFile(dir.file("huge.wav"), header);
        ASSERT_EQ(truncate(dir.file("huge.wav").c_str(), 0x7FFFFF00 + 44), 0);
    }
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.raw"));
    for (const char* name : {"huge.wav", "zero.raw"}) {
        const testmic::Loaded loaded = testmic::load(dir.file(name));
        EXPECT_TRUE(loaded.samples.empty()) << name;
        EXPECT_NE(loaded.error.find("longer than an hour"), std::string::npos) << loaded.error;
        EXPECT_FALSE(loaded.unreadable) << name;
    }
    // An endless stream that is no audio, and a limit met by a stream of
    // audio that goes on.
    EXPECT_NE(testmic::load("/dev/urandom").error, "");
    const testmic::Loaded endless = testmic::load(dir.file("zero.raw"), 16000);
    EXPECT_NE(endless.error.find("longer than an hour"), std::string::npos) << endless.error;

    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const testmic::Loaded fifo = testmic::load(dir.file("fifo"));
    EXPECT_TRUE(fifo.samples.empty());
    EXPECT_NE(fifo.error, "");
    const testmic::Loaded folder = testmic::load(dir.path());
    EXPECT_TRUE(folder.unreadable);
    EXPECT_NE(folder.error.find("directory"), std::string::npos) << folder.error;
    const testmic::Loaded missing = testmic::load(dir.file("missing.wav"));
    EXPECT_TRUE(missing.unreadable);
    EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
}

// The floor is noise of the level asked for, centred, the same on every
// run, and it leaves no sample at zero for long.
TEST(NoiseFloor, IsDitherOfTheLevelAsked) {
    for (double level : {-90.0, -70.0}) {
        std::vector<std::int16_t> silence(160000, 0);
        testmic::addFloor(silence, level);
        double sum = 0, energy = 0;
        for (std::int16_t v : silence) {
            sum += v;
            energy += static_cast<double>(v) * v;
        }
        const double n = static_cast<double>(silence.size());
        const double rms = 20 * std::log10(std::sqrt(energy / n) / 32768);
        EXPECT_NEAR(rms, level, 1.5) << level;
        EXPECT_LT(std::abs(sum / n), 0.05) << level;
        std::vector<std::int16_t> again(160000, 0);
        testmic::addFloor(again, level);
        EXPECT_EQ(again, silence);
    }
    EXPECT_EQ(testmic::floorLevel("-90"), -90.0);
    EXPECT_TRUE(std::isnan(*testmic::floorLevel("off")));
    for (const char* bad : {"", "loud", "3", "-90dB", "nan", "-inf"})
        EXPECT_FALSE(testmic::floorLevel(bad)) << bad;
}

// The built-in signal is a few seconds of speech's rhythm: voiced stretches
// with a speaking voice's pitch between pauses, never a zero sample, and
// loud enough for a voice detector without clipping.
TEST(SpeechLike, HasTheRhythmAndPitchOfSpeech) {
    const std::vector<std::int16_t> s = testmic::speechLike();
    EXPECT_GE(s.size(), 2u * 16000);
    EXPECT_LE(s.size(), 5u * 16000);
    EXPECT_EQ(std::count(s.begin(), s.end(), 0), 0);
    EXPECT_EQ(s, testmic::speechLike()) << "the same on every call";
    int peak = 0;
    for (std::int16_t v : s)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_GT(peak, 8000);
    EXPECT_LT(peak, 32000);
    // 20 ms frames: loud ones, quiet ones (the pauses), and in the loud ones
    // a period between 100 and 250 Hz found by autocorrelation.
    std::size_t loud = 0, quiet = 0, pitched = 0;
    for (std::size_t at = 0; at + 640 <= s.size(); at += 320) {
        double energy = 0;
        for (std::size_t i = at; i < at + 320; ++i)
            energy += static_cast<double>(s[i]) * s[i];
        const double rms = std::sqrt(energy / 320);
        if (rms < 100) {
            ++quiet;
            continue;
        }
        if (rms < 1000)
            continue;
        ++loud;
        std::size_t best = 0;
        double bestScore = 0;
        for (std::size_t lag = 16000 / 300; lag <= 16000 / 80; ++lag) {
            double score = 0;
            for (std::size_t i = at; i < at + 320; ++i)
                score += static_cast<double>(s[i]) * s[i + lag];
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        if (best >= 16000 / 250 && best <= 16000 / 100 && bestScore > 0.3 * energy)
            ++pitched;
    }
    EXPECT_GT(quiet, 20u) << "pauses between words";
    EXPECT_GT(loud, 40u);
    // The others are the fricatives' hiss.
    EXPECT_GT(pitched, loud / 2) << pitched << " of " << loud << " loud frames are voiced";
}

} // namespace
