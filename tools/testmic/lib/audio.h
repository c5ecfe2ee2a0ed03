// The audio that the test microphone plays: a file read and converted to
// what the microphone carries (16-bit mono at 16 kHz), or the built-in
// signal that sounds like speech.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testmic {

constexpr int rate = 16000;

// Audio of the microphone's format, or why a file could not give it.
struct Loaded {
    std::vector<std::int16_t> samples;
    std::string error;       // empty when samples hold the audio
    bool unreadable = false; // the file could not be opened or read at all
};

// Reads a WAV file (PCM of 8, 16, 24 or 32 bits, or floating point, at any
// rate and with any number of channels), or raw s16le mono 16 kHz audio in
// a file named .raw or .pcm. A WAV file is mixed down to one channel and
// resampled to 16 kHz as one period of a loop, so that its end runs on into
// its start without a click.
Loaded load(const std::string& path);

// What a WAV file holds, decoded and mixed down but not resampled: the
// samples in [-1, 1] and their rate.
struct Decoded {
    std::vector<double> mono;
    int rate = 0;
    std::string error;
};
Decoded decodeWav(const std::string& bytes);

// Resamples one period of a loop to the microphone's rate, treating what
// follows its last sample as its first again.
std::vector<std::int16_t> resampleLoop(const std::vector<double>& mono, int fromRate);

// The built-in signal: a few seconds of voiced syllables with the pitch,
// formants and rhythm of speech, and pauses between words. It is the same
// on every run, and no sample of it is zero, so that captured silence never
// passes for it.
std::vector<std::int16_t> speechLike();

} // namespace testmic
