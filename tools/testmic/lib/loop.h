// A player that plays one period of audio into the private server's sink
// over and over, end to start with no gap, for as long as it lives.
#pragma once

#include "process.h"
#include "server.h"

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
    // steps (see sound::Server::play).
    LoopingPlayer(const sound::Server& server, const std::vector<std::int16_t>& samples);
    ~LoopingPlayer();
    LoopingPlayer(const LoopingPlayer&) = delete;
    LoopingPlayer& operator=(const LoopingPlayer&) = delete;

    // Becomes readable when the player has ended by itself, as it does
    // when the server goes away.
    int endedFd() const { return ended_.read.get(); }

  private:
    void feed();

    std::string period_; // s16le bytes
    proc::Pipe audio_;
    proc::Pipe ended_;
    std::atomic<bool> stopping_{false};
    std::thread writer_;
    std::unique_ptr<proc::Child> player_;
};

} // namespace testmic
