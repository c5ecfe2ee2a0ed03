// The private sound servers as the tests use them: each capture judged
// against what was played and, where a loaded server broke that for every
// client, against the witness, the recorder that paces the server, which
// keeps what it records here.
#pragma once

#include "harness.h"
#include "judge.h"
#include "server.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sound {

// How gtest shows a kind in its messages.
inline void PrintTo(Kind kind, std::ostream* os) {
    *os << name(kind);
}

class PrivateServer : public Server {
  public:
    explicit PrivateServer(ServerOptions options = {});

    // As Server::play, and what is judged against.
    std::unique_ptr<proc::Child> play(const std::string& path) const;
    // As Server::play; nothing is judged against it.
    std::unique_ptr<proc::Child> play(int audio) const;

    // The signal() of the given length, written to signal.raw in the
    // server's folder and played as play() does, until this goes.
    struct Playing {
        std::vector<std::int16_t> samples;
        std::unique_ptr<proc::Child> player;
    };
    Playing playSignal(std::size_t seconds) const;

    // Where the witness writes what it records: raw s16le mono 16 kHz, from
    // just before the first play() until the server goes.
    std::string witnessPath() const { return recordingPath(); }

    // Judges takes from this server (raw bytes) together, against what the
    // last play() played and, where any is not that, against the witness,
    // which is given a moment to receive the takes' last samples. A fallback
    // to the witness is said on standard error.
    std::vector<Judgement> judge(const std::vector<std::string>& takes) const;
    Judgement judge(const std::string& take) const;

  private:
    // The file last played (empty when it was a descriptor).
    mutable std::string playedPath_;
};

// A deterministic, loud, non-repeating signal of the given number of
// samples.
std::vector<std::int16_t> signal(std::size_t samples);

// Writes samples as raw little-endian bytes.
void writeSamples(const std::string& path, const std::vector<std::int16_t>& samples);

// Reads raw little-endian bytes as samples.
std::vector<std::int16_t> samplesOf(const std::string& bytes);

// Where captured audio lies within the played signal: the offset at which
// every captured sample matches, or nothing when no offset does. Silence
// captured before the signal started is skipped and counted in *lead.
std::optional<std::size_t> align(const std::vector<std::int16_t>& played,
                                 const std::vector<std::int16_t>& captured, std::size_t* lead);

// For a failure's report: how much of a captured stream that align()
// refused is the played signal, and what follows that part.
std::string agreement(const std::vector<std::int16_t>& played,
                      const std::vector<std::int16_t>& captured);

} // namespace sound
