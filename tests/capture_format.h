// The one capture format that the program asks for, as the tests that call
// a queue directly pass it: 16 kHz, 16-bit signed little-endian, mono.
#pragma once

#include "audioqueue.h"

inline constexpr StreamFormat captureFormat{
    .sampleRate = 16000.0,
    .formatID = formatLinearPCM,
    .formatFlags = formatFlagSignedInteger | formatFlagPacked,
    .bytesPerPacket = 2,
    .framesPerPacket = 1,
    .bytesPerFrame = 2,
    .channelsPerFrame = 1,
    .bitsPerChannel = 16,
    .reserved = 0,
};
