// A private sound server for the tests of the Linux layer: a pulseaudio
// daemon with its own folder and socket, loading only a null sink at 16 kHz
// mono whose monitor is the default source, so that what a test plays into
// the sink is what a client records.
#pragma once

#include "harness.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sound {

struct ServerOptions {
    bool refuseClients = false; // clients without the server's cookie are refused
    bool withSource = true;     // false: no sink, so no capture source at all
};

class PrivateServer {
  public:
    explicit PrivateServer(ServerOptions options = {});
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // The environment for a client of this server: its address and a home
    // of its own.
    std::map<std::string, std::optional<std::string>> clientEnv() const;

    // Plays raw s16le mono 16 kHz audio from a file into the sink until the
    // returned child is gone, with a short latency so that the sink runs
    // in small steps. An idle null sink renders two seconds ahead, so the
    // small steps begin only once that much has passed; play waits for it.
    std::unique_ptr<harness::Child> play(const std::string& path) const;

    // Ends the daemon at once, as a crash would.
    void kill();

    // Ends the daemon at once and starts a new one on the same socket.
    void restart();

    const harness::TempDir& dir() const { return dir_; }

  private:
    void start();

    ServerOptions options_;
    harness::TempDir dir_;
    std::unique_ptr<harness::Child> daemon_;
    harness::Fd log_;
    int tcpPort_ = 0;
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

} // namespace sound
