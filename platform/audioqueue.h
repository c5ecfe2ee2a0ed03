// The audio input queue: a capture stream that fills buffers the program
// lends it and hands each filled one to a callback on the queue's own thread.
//
// This header is portable; each platform directory implements it in one file.
//
// The calls keep the shape of the platform's own, so that the program reads
// as it would there. Arguments that this program never uses (a run loop and
// its mode, flags, a start time, packet descriptions) therefore still exist,
// and must be null or 0: an implementation refuses anything else rather than
// guess at a meaning it does not have.
#pragma once

#include <cstdint>

// The result of a queue call: 0 on success, anything else on failure.
using QueueStatus = std::int32_t;

// The failures that the implementations report. A call given an argument it
// cannot take (a format, size, buffer or flag it does not support):
inline constexpr QueueStatus queueErrorBadArgument = -50;
// A call that the service behind the queue cannot carry out, because it is
// missing, refuses, or (on a testbed) was told to fail:
inline constexpr QueueStatus queueErrorUnavailable = -66;
// A call that does not fit the queue's state, such as a second start or a
// hand-back to a queue whose capture was lost:
inline constexpr QueueStatus queueErrorBadState = -67;

// The four-character code of linear PCM, "lpcm".
inline constexpr std::uint32_t formatLinearPCM = 0x6C70636D;
// Format flags of linear PCM. Samples are little-endian, interleaved and
// unsigned unless a flag says otherwise.
inline constexpr std::uint32_t formatFlagFloat = 1u << 0;
inline constexpr std::uint32_t formatFlagBigEndian = 1u << 1;
inline constexpr std::uint32_t formatFlagSignedInteger = 1u << 2;
inline constexpr std::uint32_t formatFlagPacked = 1u << 3;

// What the captured stream looks like.
struct StreamFormat {
    double sampleRate;
    std::uint32_t formatID;
    std::uint32_t formatFlags;
    std::uint32_t bytesPerPacket;
    std::uint32_t framesPerPacket;
    std::uint32_t bytesPerFrame;
    std::uint32_t channelsPerFrame;
    std::uint32_t bitsPerChannel;
    std::uint32_t reserved;
};

// A buffer that belongs to a queue. The queue sets the count of valid bytes
// before it hands the buffer to the callback.
struct QueueBuffer {
    void* const data;
    const std::uint32_t capacity;
    std::uint32_t validBytes;
};

// When a buffer's audio was captured; the program never looks inside.
struct CaptureTime;
// Where each packet of a variable-rate format lies; linear PCM has none.
struct PacketDescription;

struct AudioQueue;
using AudioQueueRef = AudioQueue*;
using AudioQueueBufferRef = QueueBuffer*;

// Called on the queue's own thread with each filled buffer. The buffer stays
// out of the queue until it is enqueued again.
using AudioQueueInputCallback = void (*)(void* userData, AudioQueueRef queue,
                                         AudioQueueBufferRef buffer, const CaptureTime* startTime,
                                         std::uint32_t packetCount,
                                         const PacketDescription* packets);

// Creates a stopped input queue that will capture in the given format and
// call callback with userData for every filled buffer. runLoop and
// runLoopMode must be null (callbacks then come on the queue's own thread)
// and flags 0. Stores the queue in *queue.
QueueStatus AudioQueueNewInput(const StreamFormat* format, AudioQueueInputCallback callback,
                               void* userData, const void* runLoop, const void* runLoopMode,
                               std::uint32_t flags, AudioQueueRef* queue);

// Makes a buffer of the given capacity in bytes that belongs to the queue and
// stores it in *buffer. The buffer is not yet enqueued.
QueueStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t capacity,
                                     AudioQueueBufferRef* buffer);

// Lends a buffer of this queue to it to be filled; buffers are filled in the
// order in which they were enqueued. For input queues packetCount is 0 and
// packets null. May be called from the callback.
QueueStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                    std::uint32_t packetCount, const PacketDescription* packets);

// Starts capturing; startTime must be null, which means at once. While no
// buffer is enqueued the captured audio is dropped.
QueueStatus AudioQueueStart(AudioQueueRef queue, const CaptureTime* startTime);

// Stops the delivery of buffers. immediate must be true (no layer has a
// stop that lets the buffers in progress finish); the call then returns only
// when no callback is running and none will run again. What it promises is
// only that: whether the capture underneath stops now or at the dispose is
// the platform's own, and no audio reaches the program either way.
QueueStatus AudioQueueStop(AudioQueueRef queue, bool immediate);

// Stops the queue if it runs and frees it with all its buffers, and with
// them the capture underneath. immediate must be true; no callback runs once
// it returns. Must not be called from the callback, and neither must
// AudioQueueStop.
QueueStatus AudioQueueDispose(AudioQueueRef queue, bool immediate);
