#include "loop.h"

#include "pcm.h"

#include <unistd.h>

#include <cerrno>

namespace testmic {

LoopingPlayer::LoopingPlayer(const sound::Server& server, const std::vector<std::int16_t>& samples)
    : period_(pcm::toS16le(samples)), audio_(proc::makePipe()), ended_(proc::makePipe()) {
    // The writer runs before the player starts, so that the pipe is full
    // from the first read: the player never waits for audio, and the pipe's
    // two seconds of audio give the writer that long to be late.
    writer_ = std::thread([this] { feed(); });
    try {
        // The player reads the pipe as its standard input, and only it
        // holds the pipe's reading end once this one is closed.
        player_ = server.play(audio_.read.get());
        audio_.read.reset();
    } catch (...) {
        stopping_ = true;
        audio_.read.reset();
        writer_.join();
        throw;
    }
}

LoopingPlayer::~LoopingPlayer() {
    stopping_ = true;
    // The player's end closes the pipe's last reader, which ends the
    // writer's write with EPIPE.
    player_.reset();
    audio_.read.reset();
    writer_.join();
}

void LoopingPlayer::feed() {
    std::size_t at = 0;
    for (;;) {
        const std::size_t chunk = std::min<std::size_t>(period_.size() - at, 65536);
        const ssize_t n = write(audio_.write.get(), period_.data() + at, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at = (at + static_cast<std::size_t>(n)) % period_.size();
    }
    if (!stopping_) {
        const char byte = 0;
        [[maybe_unused]] ssize_t ignored = write(ended_.write.get(), &byte, 1);
    }
}

} // namespace testmic
