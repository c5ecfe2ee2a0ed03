#pragma once

#include "audioqueue.h"

#include <atomic>

// Set once a capture run is over: by push when delivery fails, by talk when
// the run ends. It never goes back to false.
extern std::atomic<bool> finished;

// The capture queue's callback: writes the buffer's valid bytes to standard
// output in one write and hands the buffer back to the queue. Any failure
// sets finished instead.
void push(void* userData, AudioQueueRef queue, AudioQueueBufferRef buffer,
          const CaptureTime* startTime, std::uint32_t packetCount,
          const PacketDescription* packets);
