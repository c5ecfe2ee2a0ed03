// A private sound server: a pulseaudio daemon, or a PipeWire graph with its
// PulseAudio service, each with its own folder and socket. Its microphone is
// a real source fed by a null sink at 16 kHz mono, so that what is played
// into the sink is what a client records, sample for sample. The test
// microphone serves applications' tests with it; the project's own tests
// judge their captures over it (harness/sound_server.h).
#pragma once

#include "process.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sound {

enum class Kind { pulseaudio, pipewire };

inline const char* name(Kind kind) {
    return kind == Kind::pulseaudio ? "pulseaudio" : "pipewire";
}

enum class Source {
    microphone,  // the null sink and a real source "mic" over its monitor, the default
    monitorOnly, // the null sink alone: the default source falls back to its monitor
    none,        // no sink and no source at all
};

struct ServerOptions {
    Kind kind = Kind::pulseaudio;
    Source source = Source::microphone;
    bool refuseClients = false; // pulseaudio only: clients without its cookie are refused
    // Whether the pacer (see play()) keeps what it records, in
    // recordingPath(), for whoever judges captures against it. A program
    // that serves for hours, with nothing to judge, has it record into
    // nothing: it still sets the server's pace, but no file grows by 32 kB a
    // second.
    bool keepRecording = false;
};

class Server {
  public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The environment for a client of this server: its address and a home
    // of its own.
    std::map<std::string, std::optional<std::string>> clientEnv() const;

    // Plays raw s16le mono 16 kHz audio from a file into the sink until the
    // returned child is gone. The first call also starts the pacer, which
    // records the default source asking for 10 ms steps: both kinds of
    // server then run the sink and the source in steps that small, as a
    // player of a short latency would make them, so the player itself may
    // keep a buffer of 200 ms, which a busy machine does not starve as soon
    // as it would a short one, and a capture still gets its first audio as
    // soon as before (about 30 to 40 ms after the agent starts, on either
    // kind). An idle pulseaudio null sink renders two seconds ahead, so the
    // small steps begin only once that much has passed; play waits for it.
    // PipeWire's graph runs in small steps at once and needs only a moment
    // for the stream to flow.
    std::unique_ptr<proc::Child> play(const std::string& path) const;

    // Plays the same audio read from a descriptor, a pipe that a writer
    // keeps full, say, as play() plays a file. The player reads it as its
    // standard input, so that no other child of this process, the pacer
    // included, holds it open: the writer sees the player's end.
    std::unique_ptr<proc::Child> play(int audio) const;

    // Where the pacer writes what it records, if it keeps it: raw s16le
    // mono 16 kHz, from just before the first play() until the server goes.
    std::string recordingPath() const { return dir_.file("witness.raw"); }
    // Whether the pacer runs, as it does from the first play() on.
    bool pacing() const { return pacer_ != nullptr; }

    // Ends the server at once, as a crash would: its clients lose it.
    void kill();

    // Stops the server's processes where they stand, as a hung server would:
    // connections stay open and nothing answers. kill() still ends them.
    void freeze();

    // Lets a frozen server go on from where it stopped.
    void thaw();

    // Ends the server at once and starts a new one on the same socket.
    void restart();

    // Removes the microphone while the server runs, as unplugging it would.
    void unloadSource();

    static std::string sinkName() { return "mic_sink"; }
    static std::string sourceName() { return "mic"; }
    static std::string monitorName() { return "mic_sink.monitor"; }

    const proc::TempDir& dir() const { return dir_; }

  private:
    void start();
    void startPulseaudio();
    void startPipewire();
    void spawn(const std::string& program, std::vector<std::string> args);
    std::map<std::string, std::optional<std::string>> serverEnv() const;
    // The server's own environment with its local socket named, for the
    // control programs that run as its owner.
    std::map<std::string, std::optional<std::string>> controlEnv() const;
    // The local socket on which this kind of server speaks the PulseAudio
    // protocol.
    std::string socketPath() const;
    [[noreturn]] void fail(const std::string& what) const;
    // Starts the pacer, unless it runs, and then a player of the given
    // file, or of its standard input when there is none.
    std::unique_ptr<proc::Child> startPlayer(const std::string& path, proc::Stdio in) const;

    ServerOptions options_;
    proc::TempDir dir_;
    int tcpPort_ = 0;
    // The session bus outlives a restart, as it would on a desktop.
    std::unique_ptr<proc::Child> bus_;
    std::vector<std::unique_ptr<proc::Child>> daemons_; // oldest first
    // The pacer, started by the first play().
    mutable std::unique_ptr<proc::Child> pacer_;
};

} // namespace sound
