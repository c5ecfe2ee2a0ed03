/*
 * Runs a private PulseAudio daemon out of its own directory, and makes and recognises the signal
 * that is played through it. Constructing the server starts the daemon and returns only once pactl
 * gets an answer from it. After that clientEnv tells other programs how to reach the daemon, and
 * play sends it a file of samples. A recording is turned back into samples by samplesOf and
 * located in the played signal by align, which can skip leading silence because signal yields no
 * zero samples.
 */
#include "sound_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace sound {
namespace {

std::map<std::string, std::optional<std::string>> daemonEnv(const std::string& dir) {
    return {{"HOME", dir},
            {"XDG_CONFIG_HOME", dir + "/config"},
            {"XDG_RUNTIME_DIR", dir},
            {"PULSE_RUNTIME_PATH", dir + "/runtime"},
            {"PULSE_STATE_PATH", dir + "/state"},
            {"PULSE_SERVER", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

// True only when pactl ended by itself with status 0, so a daemon that is not up yet just gives
// false and start can ask again.
bool control(const std::map<std::string, std::optional<std::string>>& env,
             std::vector<std::string> args) {
    harness::Options options;
    options.args = std::move(args);
    options.env = env;
    options.in.kind = harness::Stdio::null;
    options.out.kind = harness::Stdio::null;
    options.err.kind = harness::Stdio::null;
    harness::Run run = harness::run("/usr/bin/pactl", options, std::chrono::seconds(10));
    return run.outcome.exited && run.outcome.status == 0;
}

// A TCP port that nobody listens on at the moment.
int freePort() {
    harness::Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero from the initialisation, which lets the kernel pick a free one;
    // getsockname then tells which it was.
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

} // namespace

PrivateServer::PrivateServer(ServerOptions options) : options_(options) {
    mkdir((dir_.path() + "/client").c_str(), 0700);
    log_.reset(
        open((dir_.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // Picked here and not in start, so that the port stays the same over a restart and an
    // environment from clientEnv remains valid.
    if (options.refuseClients)
        tcpPort_ = freePort();
    start();
}

void PrivateServer::restart() {
    kill();
    start();
}

void PrivateServer::start() {
    const ServerOptions& options = options_;
    const std::string& d = dir_.path();
    const std::string protocol =
        "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native";
    harness::Options daemon;
    // With -n the daemon skips its default script and loads just the modules named here; the
    // negative idle time keeps it running while no client is connected.
    daemon.args = {"-n",
                   "--daemonize=no",
                   "--exit-idle-time=-1",
                   "--realtime=no",
                   "--high-priority=no",
                   "--use-pid-file=no",
                   "--system=no",
                   "--log-target=stderr",
                   "-L",
                   protocol};
    // Clients on the local socket are let in by their user id, so refusal
    // is shown over TCP, where a client must bring the server's cookie.
    if (options.refuseClients) {
        daemon.args.push_back("-L");
        daemon.args.push_back("module-native-protocol-tcp listen=127.0.0.1 auth-anonymous=0 port=" +
                              std::to_string(tcpPort_));
    }
    if (options.withSource) {
        daemon.args.push_back("-L");
        // Whatever is played into this sink can be recorded from its monitor, which is made the
        // default source below. Rate and channel count match what play sends.
        daemon.args.push_back("module-null-sink sink_name=mic rate=16000 channels=1");
    }
    daemon.env = daemonEnv(d);
    daemon.in.kind = harness::Stdio::null;
    daemon.out = harness::Stdio::of(log_.get());
    daemon.err = harness::Stdio::of(log_.get());
    daemon_ = std::make_unique<harness::Child>("/usr/bin/pulseaudio", daemon);

    // The daemon answers its owner over the socket even when it refuses
    // others, since pactl runs with the daemon's own home and cookie.
    auto env = daemonEnv(d);
    env["PULSE_SERVER"] = "unix:" + d + "/native";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!control(env, {"info"})) {
        // Looked at only after a failed try, and one try may itself take up to 10 seconds, so the
        // wait can run past the 15.
        if (std::chrono::steady_clock::now() > limit)
            throw std::runtime_error("the sound server did not come up:\n" +
                                     harness::readFile(d + "/log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (options.withSource && !control(env, {"set-default-source", "mic.monitor"}))
        throw std::runtime_error("cannot set the default source");
}

PrivateServer::~PrivateServer() {
    kill();
}

void PrivateServer::kill() {
    // An empty daemon_ makes this a no-op, so it may be called again after a kill. The wait comes
    // before the reset so that the old process is gone when restart starts the next one.
    if (daemon_) {
        ::kill(daemon_->pid(), SIGKILL);
        daemon_->wait(std::chrono::seconds(5));
        daemon_.reset();
    }
}

std::map<std::string, std::optional<std::string>> PrivateServer::clientEnv() const {
    const std::string client = dir_.path() + "/client";
    // A nonzero port means that clients are to be refused: they go over TCP with a home of their
    // own, where the daemon's cookie is not found.
    const std::string address = tcpPort_ != 0 ? "tcp:127.0.0.1:" + std::to_string(tcpPort_)
                                              : "unix:" + dir_.path() + "/native";
    return {{"PULSE_SERVER", address},
            {"HOME", client},
            {"XDG_CONFIG_HOME", client},
            {"XDG_RUNTIME_DIR", client},
            {"PULSE_RUNTIME_PATH", std::nullopt},
            {"PULSE_COOKIE", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

std::unique_ptr<harness::Child> PrivateServer::play(const std::string& path) const {
    harness::Options options;
    options.args = {"--playback",        "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                    "--latency-msec=20", path};
    options.env = clientEnv();
    options.in.kind = harness::Stdio::null;
    options.out.kind = harness::Stdio::null;
    options.err.kind = harness::Stdio::null;
    auto player = std::make_unique<harness::Child>("/usr/bin/pacat", options);
    // The caller is held up until playback is under way, so the file must last longer than this
    // for the returned player to be still playing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return player;
}

std::vector<std::int16_t> signal(std::size_t samples) {
    std::vector<std::int16_t> result(samples);
    // The fixed seed gives the same samples on every call, and a shorter signal is the beginning
    // of a longer one. The seed must not be zero, since the shifts and xors would then yield zero
    // forever.
    std::uint32_t state = 0x2545F491;
    for (auto& sample : result) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Never zero, so that silence cannot pass for the signal.
        auto value = static_cast<std::int16_t>(state >> 16);
        sample = value == 0 ? std::int16_t{1} : value;
    }
    return result;
}

void writeSamples(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        // Low byte first, as s16le asks: -2 becomes 0xFFFE and is written as FE FF.
        auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xff));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    harness::writeFile(path, bytes);
}

std::vector<std::int16_t> samplesOf(const std::string& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples. Below, the casts to unsigned char keep
    // a low byte such as FE from spreading its sign over the high one.
    std::vector<std::int16_t> result(bytes.size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                              static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return result;
}

// Finds where the capture, without its leading zeros, occurs in the played signal exactly and up
// to its last sample. With 5 7 9 4 played and 0 0 7 9 captured, lead becomes 2 and the result is
// 1. A single differing or missing sample gives nothing.
std::optional<std::size_t> align(const std::vector<std::int16_t>& played,
                                 const std::vector<std::int16_t>& captured, std::size_t* lead) {
    std::size_t start = 0;
    while (start < captured.size() && captured[start] == 0)
        ++start;
    *lead = start;
    // An empty or wholly silent capture matches nowhere; lead then holds its full length.
    if (start == captured.size())
        return std::nullopt;
    const std::size_t length = captured.size() - start;
    // Written as a sum because played.size() - length would wrap around when the capture is longer
    // than what was played.
    for (std::size_t offset = 0; offset + length <= played.size(); ++offset) {
        if (played[offset] != captured[start])
            continue;
        if (std::equal(captured.begin() + static_cast<std::ptrdiff_t>(start), captured.end(),
                       played.begin() + static_cast<std::ptrdiff_t>(offset)))
            return offset;
    }
    return std::nullopt;
}

} // namespace sound
