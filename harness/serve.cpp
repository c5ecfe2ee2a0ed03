// micagent-sound-server: a private sound server for tests written in other
// languages than C++ (the parent packages' own suites), driven over pipes,
// and the judgement of what they captured from it.
//
//   micagent-sound-server [--kind pulseaudio|pipewire]
//                         [--source microphone|monitor-only|none] [--seconds N]
//
// It starts the server, writes the signal that it plays into the sink as raw
// s16le mono 16 kHz to signal.raw in the server's folder, starts playing it
// (unless there is no sink) and the witness beside it, and prints the
// client's environment on standard output, one line each: NAME=VALUE to set,
// or NAME alone to remove, then SIGNAL=PATH, WITNESS=PATH (the raw file that
// the witness writes as it records) and a last line READY. It then reads one
// command a line on standard input and answers each with a line "ok":
//   kill      ends the server at once, as a crash would
//   restart   kills it and starts a new one on the same socket
//   unload    removes the microphone while the server runs
//   freeze    stops the server's processes where they stand
// The end of standard input stops everything and removes the folder. A
// failure to start says why on standard error and exits 1.
//
//   micagent-sound-server judge SIGNAL WITNESS [--beside PAREC] TAKE...
//
// judges raw takes from one server together, as the C++ tests judge theirs:
// against the played signal, and where any is not that, against the
// witness's recording (WITNESS may be "" for none). It prints a line for
// each take, its fields separated by tabs: the verdict (played, witnessed
// or unlike), where the take begins (in the signal when played, in the
// witness's recording when witnessed, its leading silence counted), how
// many silent samples it begins with, how many samples later than the
// recording PAREC (a parec started at about the same moment) it starts, or
// "none" when the two are not the same recording where both ran or there is
// no PAREC, and the reason (empty when played). It exits 0 when every take
// passed, 1 when one did not, 2 on a wrong invocation.
#include "sound_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: micagent-sound-server [--kind pulseaudio|pipewire]"
                 " [--source microphone|monitor-only|none] [--seconds N]\n"
                 "       micagent-sound-server judge SIGNAL WITNESS [--beside PAREC] TAKE...\n";
    std::exit(2);
}

int judge(int argc, char* argv[]) {
    if (argc < 5)
        usage();
    const std::string signal = argv[2];
    const std::string witness = argv[3];
    int first = 4;
    std::optional<std::string> beside;
    if (std::string(argv[first]) == "--beside") {
        if (argc < 7)
            usage();
        beside = harness::readFile(argv[first + 1]);
        first += 2;
    }
    std::vector<std::string> takes;
    for (int i = first; i < argc; ++i)
        takes.push_back(harness::readFile(argv[i]));
    const auto judged = sound::judgeFiles(signal, witness, takes);
    int status = 0;
    static const char* const verdicts[] = {"played", "witnessed", "unlike"};
    for (std::size_t i = 0; i < takes.size(); ++i) {
        const sound::Judgement& j = judged[i];
        std::optional<long> later;
        if (beside)
            later = sound::startAfter(sound::samplesOf(takes[i]), sound::samplesOf(*beside));
        std::cout << verdicts[j.verdict] << '\t' << j.at << '\t' << j.lead << '\t'
                  << (later ? std::to_string(*later) : "none") << '\t' << j.reason << '\n';
        if (!j)
            status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && std::string(argv[1]) == "judge")
        return judge(argc, argv);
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
        std::cout << "SIGNAL=" << signalPath << "\nWITNESS=" << server.witnessPath() << "\nREADY"
                  << std::endl;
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
