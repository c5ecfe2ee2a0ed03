// The audio that the test microphone plays: a file read and converted to
// what the microphone carries (16-bit mono at 16 kHz), or the built-in
// signal that sounds like speech, and the floor of noise beneath either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testmic {

constexpr int rate = 16000;

// The longest audio played: an hour of the microphone's samples, 115 MB.
// A longer file, or a stream that does not end, is refused before it can
// take the memory of the machine.
constexpr std::size_t longest = std::size_t{3600} * rate;

// Audio of the microphone's format, or why a file could not give it.
struct Loaded {
    std::vector<std::int16_t> samples;
    std::string error;       // empty when samples hold the audio
    bool unreadable = false; // the file could not be opened or read at all
    // Whether the file held the microphone's format already (16-bit mono at
    // 16 kHz, or raw audio), so that its samples are the file's own.
    bool native = false;
};

// Reads audio of any format that libsndfile reads (WAV of every kind,
// FLAC, Ogg, MP3 where the library has it...), or raw s16le mono 16 kHz
// audio from a file named .raw or .pcm, as a stream of at most limit
// samples once converted. Several channels are mixed down to one; another
// rate is converted at soxr's high quality as one period of a loop, so that
// its end runs on into its start without a click. Pipes are read too; a
// fifo with no writer holds nothing.
Loaded load(const std::string& path, std::size_t limit = longest);

// A floor of noise as a real microphone has: triangular dither whose RMS
// is the given level in dB of full scale, the same on every run.
class Noise {
  public:
    explicit Noise(double dbfs, std::uint32_t seed = 0x2545F491);
    // The sample with the noise added, kept within 16 bits.
    std::int16_t add(std::int16_t sample);

  private:
    double next();
    double amplitude_;
    std::uint32_t state_;
};

// The level of a noise floor from its option's text ("off" or a level in
// dBFS below 0), or nothing when the text is neither; off is NaN.
std::optional<double> floorLevel(const std::string& text);

// Adds a floor of noise to audio; with no level (NaN), leaves it as it is.
void addFloor(std::vector<std::int16_t>& samples, double dbfs, std::uint32_t seed = 0x2545F491);

// The built-in signal: a few seconds of voiced syllables with the pitch,
// formants and rhythm of speech, and pauses between words. It is the same
// on every run, and no sample of it is zero, so that captured silence never
// passes for it.
std::vector<std::int16_t> speechLike();

} // namespace testmic
