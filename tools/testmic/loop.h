// A player that plays one period of audio into the private server's sink
// over and over, end to start with no gap, for as long as it lives.
#pragma once

#include "sound_server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testmic {

class LoopingPlayer {
  public:
    // Starts playing and returns once the sink plays the audio in small
    // steps (see sound::PrivateServer::play).
    LoopingPlayer(const sound::PrivateServer& server, const std::vector<std::int16_t>& samples);
    ~LoopingPlayer();
    LoopingPlayer(const LoopingPlayer&) = delete;
    LoopingPlayer& operator=(const LoopingPlayer&) = delete;

    // Becomes readable when the player has ended by itself, as it does
    // when the server goes away.
    int endedFd() const { return ended_.read.get(); }

  private:
    void feed();

    std::string period_; // s16le bytes
    harness::Pipe audio_;
    harness::Pipe ended_;
    std::atomic<bool> stopping_{false};
    std::thread writer_;
    std::unique_ptr<harness::Child> player_;
};

} // namespace testmic
