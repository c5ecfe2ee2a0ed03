#include "pcm.h"

#include <algorithm>
#include <sstream>

namespace pcm {
namespace {

// The format codes of the WAVE header.
constexpr std::uint64_t codePcm = 1;
constexpr std::uint64_t codeFloat = 3;
constexpr std::uint64_t codeExtensible = 0xFFFE;

} // namespace

void putLE(std::string& to, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t getLE(std::string_view from, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(from[at + i])) << (8 * i);
    return value;
}

std::string wavHeader(const Format& format, std::uint32_t dataBytes) {
    const std::uint64_t code = format.encoding == Encoding::floating ? codeFloat : codePcm;
    std::string fmt;
    putLE(fmt, format.extensible ? codeExtensible : code, 2);
    putLE(fmt, static_cast<std::uint64_t>(format.channels), 2);
    putLE(fmt, static_cast<std::uint64_t>(format.rate), 4);
    putLE(fmt,
          static_cast<std::uint64_t>(format.rate) * static_cast<std::uint64_t>(format.blockBytes()),
          4);
    putLE(fmt, static_cast<std::uint64_t>(format.blockBytes()), 2);
    putLE(fmt, static_cast<std::uint64_t>(format.bits), 2);
    if (format.extensible) {
        putLE(fmt, 22, 2);
        putLE(fmt, static_cast<std::uint64_t>(format.bits), 2); // valid bits
        putLE(fmt, 0, 4);                                       // no channel mask
        // The sub-format's GUID: the code, then the rest of the standard one.
        putLE(fmt, code, 2);
        fmt += std::string_view("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string header = "RIFF";
    putLE(header, std::uint64_t{4} + 8 + fmt.size() + 8 + dataBytes, 4);
    header += "WAVEfmt ";
    putLE(header, fmt.size(), 4);
    header += fmt;
    header += "data";
    putLE(header, dataBytes, 4);
    return header;
}

Wav readWav(std::string_view file) {
    Wav result;
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") {
        result.error = "not a WAV file";
        return result;
    }
    std::uint64_t code = 0;
    int block = 0;
    std::string_view data;
    bool haveFormat = false, haveData = false;
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::string_view id = file.substr(at, 4);
        const std::size_t size = getLE(file, at + 4, 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + size <= file.size()) {
            code = getLE(file, body, 2);
            result.format.channels = static_cast<int>(getLE(file, body + 2, 2));
            result.format.rate = static_cast<int>(getLE(file, body + 4, 4));
            block = static_cast<int>(getLE(file, body + 12, 2));
            result.format.bits = static_cast<int>(getLE(file, body + 14, 2));
            // The extensible header names the real format in the first two
            // bytes of its sub-format.
            result.format.extensible = code == codeExtensible;
            if (code == codeExtensible && size >= 40)
                code = getLE(file, body + 24, 2);
            haveFormat = true;
        } else if (id == "data") {
            // A file written as a stream may say a size it never reached.
            data = file.substr(body, std::min(size, file.size() - body));
            haveData = true;
            break;
        }
        at = body + size + (size & 1);
    }
    if (!haveFormat || !haveData) {
        result.error = haveFormat ? "a WAV file without audio data" : "a WAV file without a format";
        return result;
    }
    const int bits = result.format.bits;
    const bool integer = code == codePcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = code == codeFloat && (bits == 32 || bits == 64);
    if (!integer && !floating) {
        std::ostringstream why;
        why << "a WAV file of a format that is not played (format " << code << ", " << bits
            << " bits; PCM of 8, 16, 24 or 32 bits and floating point of 32 or 64 are)";
        result.error = why.str();
        return result;
    }
    result.format.encoding = floating ? Encoding::floating : Encoding::integer;
    if (result.format.channels < 1 || block != result.format.blockBytes() ||
        result.format.rate < 1000 || result.format.rate > 384000) {
        result.error = "a WAV file whose format chunk does not add up";
        return result;
    }
    result.data = data.substr(0, data.size() - data.size() % static_cast<std::size_t>(block));
    if (result.data.empty())
        result.error = "a WAV file with no audio in it";
    return result;
}

std::string toS16le(std::span<const std::int16_t> samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (const std::int16_t s : samples)
        putLE(bytes, static_cast<std::uint16_t>(s), 2);
    return bytes;
}

std::vector<std::int16_t> fromS16le(std::string_view bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(getLE(bytes, 2 * i, 2));
    return samples;
}

} // namespace pcm
