// Whether a take reaches the moment its hold was let go: a parec that
// records all along beside the parent marks how far the played signal had
// come at that moment, and the take's last sample must lie there or later.
// parec's own latency makes the mark a little early, never late. The two
// are compared with each other, not with the played signal, so that a
// server that broke the signal for both does not matter here; whether the
// take is right is judged apart.
#pragma once

#include "side_by_side.h"
#include "sound_server.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace release {

class ParecBeside {
  public:
    explicit ParecBeside(const sound::PrivateServer& server)
        : parec_(sidebyside::startParec(server)) {}

    // Reads parec until the moment and keeps what it had recorded by then;
    // parec ends there.
    void markAt(std::chrono::steady_clock::time_point moment) {
        const auto left = moment - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero())
            parec_->pump(std::chrono::ceil<std::chrono::milliseconds>(left));
        untilMark_ = parec_->stdoutText;
        kill(parec_->pid(), SIGINT);
        parec_->wait(std::chrono::seconds(5));
    }

    // How many samples the take's end lies after parec's position at the
    // mark; nothing when the take is not what parec recorded where both ran.
    std::optional<long> takeEndAfterMark(const std::string& take) const {
        const auto later = sidebyside::startAfter(take, untilMark_);
        if (!later)
            return std::nullopt;
        return *later + static_cast<long>(take.size() / 2) -
               static_cast<long>(untilMark_.size() / 2);
    }

  private:
    std::unique_ptr<harness::Child> parec_;
    std::string untilMark_;
};

// How far past the mark a take may reach: the parent's tail, parec's
// latency and a sanitized agent's slowness, with room to spare.
inline constexpr long generousBound = 16000 / 4;

} // namespace release
