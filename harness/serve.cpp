// micagent-sound-server: a private sound server for tests written in other
// languages than C++ (the parent packages' own suites), driven over pipes.
//
//   micagent-sound-server [--kind pulseaudio|pipewire]
//                         [--source microphone|monitor-only|none] [--seconds N]
//
// It starts the server, writes the signal that it plays into the sink as raw
// s16le mono 16 kHz to signal.raw in the server's folder, starts playing it
// (unless there is no sink), and prints the client's environment on standard
// output, one line each: NAME=VALUE to set, or NAME alone to remove, then
// SIGNAL=PATH and a last line READY. It then reads one command a line on
// standard input and answers each with a line "ok":
//   kill      ends the server at once, as a crash would
//   restart   kills it and starts a new one on the same socket
//   unload    removes the microphone while the server runs
//   freeze    stops the server's processes where they stand
// The end of standard input stops everything and removes the folder. A
// failure to start says why on standard error and exits 1.
#include "sound_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: micagent-sound-server [--kind pulseaudio|pipewire]"
                 " [--source microphone|monitor-only|none] [--seconds N]\n";
    std::exit(2);
}

} // namespace

int main(int argc, char* argv[]) {
    sound::ServerOptions options;
    long seconds = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        if (flag == "--kind" && value == "pulseaudio")
            options.kind = sound::Kind::pulseaudio;
        else if (flag == "--kind" && value == "pipewire")
            options.kind = sound::Kind::pipewire;
        else if (flag == "--source" && value == "microphone")
            options.source = sound::Source::microphone;
        else if (flag == "--source" && value == "monitor-only")
            options.source = sound::Source::monitorOnly;
        else if (flag == "--source" && value == "none")
            options.source = sound::Source::none;
        else if (flag == "--seconds" && (seconds = std::atol(value.c_str())) > 0)
            continue;
        else
            usage();
    }
    try {
        sound::PrivateServer server(options);
        const std::string signalPath = server.dir().file("signal.raw");
        std::optional<sound::PrivateServer::Playing> playing;
        if (options.source != sound::Source::none)
            playing = server.playSignal(static_cast<std::size_t>(seconds));
        else
            sound::writeSamples(signalPath,
                                sound::signal(static_cast<std::size_t>(seconds) * 16000));
        for (const auto& [name, value] : server.clientEnv())
            std::cout << name << (value ? "=" + *value : "") << "\n";
        std::cout << "SIGNAL=" << signalPath << "\nREADY" << std::endl;
        std::string command;
        while (std::getline(std::cin, command)) {
            if (command == "kill")
                server.kill();
            else if (command == "restart")
                server.restart();
            else if (command == "unload")
                server.unloadSource();
            else if (command == "freeze")
                server.freeze();
            else {
                std::cout << "unknown command " << command << std::endl;
                continue;
            }
            std::cout << "ok" << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "micagent-sound-server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
