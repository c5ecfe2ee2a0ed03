// The players that play the microphone's audio into the private server's
// sink: one period over and over, end to start with no gap, or once and
// then a quiet loop; from the start, or from the moment the first
// recording stream opens on the server's default source.
#pragma once

#include "process.h"
#include "server.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testmic {

class LoopingPlayer {
  public:
    // Starts playing and returns once the sink plays the audio in small
    // steps (see sound::Server::play). With then, the period is played
    // once and then is looped instead. A held player has its stream open
    // but gives it nothing, so that it plays nothing, until release(), when
    // the stream has the period's first samples at once.
    LoopingPlayer(const sound::Server& server, const std::vector<std::int16_t>& period,
                  const std::vector<std::int16_t>& then = {}, bool held = false);
    ~LoopingPlayer();
    LoopingPlayer(const LoopingPlayer&) = delete;
    LoopingPlayer& operator=(const LoopingPlayer&) = delete;

    void release();

    // Becomes readable when the player has ended by itself, as it does
    // when the server goes away.
    int endedFd() const { return ended_.read.get(); }

  private:
    void feed();
    // Writes all of bytes; false once the player has gone.
    bool writeAll(const std::string& bytes);

    std::string period_, then_; // s16le bytes
    proc::Pipe audio_;
    proc::Pipe ended_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_;
    std::thread writer_;
    std::unique_ptr<proc::Child> player_;
};

// What the microphone plays.
struct Plan {
    std::vector<std::int16_t> period; // what the exported signal holds
    std::vector<std::int16_t> quiet;  // a loop heard before the period and after it once
    bool once = false;
    bool onRecord = false;
};

class Microphone {
  public:
    // Returns once the microphone plays, or, with onRecord, once it waits
    // for a recording stream and would see the first one.
    Microphone(const sound::Server& server, const Plan& plan);
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // Becomes readable when the microphone has stopped by itself, as it
    // does when the server goes away.
    int endedFd() const;

  private:
    void watch();
    // The streams that record the server's default source.
    std::set<std::string> recordingDefault() const;

    const sound::Server& server_;
    std::unique_ptr<LoopingPlayer> quiet_, player_;
    std::unique_ptr<proc::Child> events_; // pactl subscribe
    std::string defaultSource_;           // its index
    proc::Pipe ended_, stop_;
    std::thread watcher_;
};

} // namespace testmic
