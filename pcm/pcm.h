// PCM audio in files: the WAV header written and read, and raw s16le
// samples. What the tools record and play and what the tests compare are
// all of this shape; the samples' conversion between formats and rates is
// left to whoever needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pcm {

enum class Encoding { integer, floating };

struct Format {
    Encoding encoding = Encoding::integer;
    int channels = 1;
    int rate = 16000;
    int bits = 16;
    // Whether the header is WAVE_FORMAT_EXTENSIBLE, which names the
    // encoding in a sub-format.
    bool extensible = false;

    int blockBytes() const { return channels * (bits / 8); }
    bool operator==(const Format&) const = default;
};

// What the microphone carries: 16-bit mono at 16 kHz.
inline constexpr Format microphone{};

// Appends the low bytes of value, least significant first.
void putLE(std::string& to, std::uint64_t value, int bytes);

// The bytes at at, least significant first; the caller checks the size.
std::uint64_t getLE(std::string_view from, std::size_t at, int bytes);

// The header of a WAV file of the format whose data chunk holds dataBytes:
// RIFF, a format chunk and the data chunk's head, 44 bytes for a plain
// format and 68 for an extensible one.
std::string wavHeader(const Format& format, std::uint32_t dataBytes);

// A WAV file read: its format and its audio, or why it has none. The
// formats read are PCM of 8, 16, 24 or 32 bits and floating point of 32 or
// 64, plain or extensible, at any rate from 1 to 384 kHz and with any
// number of channels; other chunks are passed over.
struct Wav {
    Format format;
    std::string_view data; // whole frames only, within the file given
    std::string error;     // empty when data holds the audio
};
Wav readWav(std::string_view file);

// Samples as raw little-endian bytes, and back (an odd last byte is
// dropped).
std::string toS16le(std::span<const std::int16_t> samples);
std::vector<std::int16_t> fromS16le(std::string_view bytes);

} // namespace pcm
