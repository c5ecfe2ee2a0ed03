#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sound {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using clock = std::chrono::steady_clock;

// How long a server may take to come up, even beside many others.
constexpr auto startLimit = std::chrono::seconds(20);

// The 16 kHz clock keeps everything in the graph at the rate of the sink,
// so nothing resamples and the microphone is bit-exact.
constexpr const char* pipewireClock = R"(context.properties = {
    default.clock.rate          = 16000
    default.clock.allowed-rates = [ 16000 ]
}
)";

constexpr const char* pipewireSink = R"(
    { factory = adapter
      args = { factory.name = support.null-audio-sink  node.name = "mic_sink"
               media.class = "Audio/Sink"  audio.rate = 16000  audio.channels = 1
               audio.position = [ MONO ]  object.linger = true } }
)";

constexpr const char* pipewireSource = R"(
    { factory = adapter
      args = { factory.name = support.null-audio-sink  node.name = "mic"
               media.class = "Audio/Source/Virtual"  audio.rate = 16000  audio.channels = 1
               audio.position = [ MONO ]  priority.session = 3000  object.linger = true } }
)";

// Runs a control program to its end; its output when it succeeded.
std::optional<std::string> control(const Env& env, const std::string& program,
                                   std::vector<std::string> args) {
    proc::Options options;
    options.args = std::move(args);
    options.env = env;
    options.in.kind = proc::Stdio::null;
    options.err.kind = proc::Stdio::null;
    proc::Run run = proc::run(program, options, std::chrono::seconds(10));
    if (!run.outcome.exited || run.outcome.status != 0)
        return std::nullopt;
    return run.out;
}

std::optional<std::string> pactl(const Env& env, std::vector<std::string> args) {
    auto out = control(env, "/usr/bin/pactl", std::move(args));
    if (out && !out->empty() && out->back() == '\n')
        out->pop_back();
    return out;
}

// Whether a server accepts connections on a socket; a stale file left by a
// killed server does not count.
bool listening(const std::string& path) {
    proc::Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A TCP port that nobody listens on at the moment.
int freePort() {
    proc::Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

// Ends a child: TERM, then KILL when it has not gone within a few seconds.
void end(std::unique_ptr<proc::Child>& child) {
    if (!child)
        return;
    ::kill(child->pid(), SIGTERM);
    child->wait(std::chrono::seconds(3));
    child.reset();
}

// Polls a condition until it holds; false when the limit passed first.
bool await(clock::time_point limit, const std::function<bool()>& done) {
    while (!done()) {
        if (clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// The client settings of the players that the server's microphone hears.
constexpr const char* playerConfig = "player.conf";

Server::Server(ServerOptions options) : options_(options) {
    if (options.refuseClients && options.kind != Kind::pulseaudio)
        throw std::logic_error("only the pulseaudio server refuses clients");
    const std::string& d = dir_.path();
    mkdir((d + "/client").c_str(), 0700);
    if (options.kind == Kind::pipewire) {
        mkdir((d + "/run").c_str(), 0700);
        mkdir((d + "/state").c_str(), 0700);
        std::filesystem::create_directories(d + "/config/pipewire/pipewire.conf.d");
        std::string objects;
        if (options.source != Source::none)
            objects += pipewireSink;
        if (options.source == Source::microphone)
            objects += pipewireSource;
        proc::writeFile(d + "/config/pipewire/pipewire.conf.d/50-test-mic.conf",
                        std::string(pipewireClock) + "context.objects = [" + objects + "]\n");
    }
    // The players send their audio over the socket instead of shared
    // memory: pulseaudio 16 aborts on an assertion when a playing client
    // whose blocks it imported goes away while the sink rewinds them, as the
    // quiet loop does when a recording starts the file.
    proc::writeFile(dir_.file(playerConfig), "autospawn = no\nenable-shm = no\n");
    if (options.refuseClients)
        tcpPort_ = freePort();
    start();
}

Server::~Server() {
    end(pacer_);
    while (!daemons_.empty()) {
        end(daemons_.back());
        daemons_.pop_back();
    }
    end(bus_);
}

Env Server::serverEnv() const {
    const std::string& d = dir_.path();
    if (options_.kind == Kind::pulseaudio)
        return {{"HOME", d},
                {"XDG_CONFIG_HOME", d + "/config"},
                {"XDG_RUNTIME_DIR", d},
                {"PULSE_RUNTIME_PATH", d + "/runtime"},
                {"PULSE_STATE_PATH", d + "/state"},
                {"PULSE_SERVER", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    return {{"HOME", d},
            {"XDG_RUNTIME_DIR", d + "/run"},
            {"PIPEWIRE_RUNTIME_DIR", d + "/run"},
            {"XDG_CONFIG_HOME", d + "/config"},
            {"XDG_STATE_HOME", d + "/state"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/run/bus"},
            {"PULSE_SERVER", std::nullopt},
            {"PIPEWIRE_REMOTE", std::nullopt},
            {"PULSE_RUNTIME_PATH", std::nullopt},
            {"DISPLAY", std::nullopt}};
}

Env Server::controlEnv() const {
    Env env = serverEnv();
    env["PULSE_SERVER"] = "unix:" + socketPath();
    return env;
}

std::string Server::socketPath() const {
    return dir_.path() + (options_.kind == Kind::pulseaudio ? "/native" : "/run/pulse/native");
}

void Server::fail(const std::string& what) const {
    std::string text = what + "\n";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ignored))
        if (entry.path().extension() == ".log")
            text += "--- " + entry.path().filename().string() + "\n" +
                    proc::readFile(entry.path().string());
    throw std::runtime_error(text);
}

// Starts a daemon of the server with its output to a log of its own.
void Server::spawn(const std::string& program, std::vector<std::string> args) {
    const std::string name = std::filesystem::path(program).filename().string();
    proc::Fd log(open((dir_.path() + "/" + name + ".log").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    proc::Options options;
    options.args = std::move(args);
    options.env = serverEnv();
    options.in.kind = proc::Stdio::null;
    options.out = proc::Stdio::of(log.get());
    options.err = proc::Stdio::of(log.get());
    auto child = std::make_unique<proc::Child>(program, options);
    if (name == "dbus-daemon")
        bus_ = std::move(child);
    else
        daemons_.push_back(std::move(child));
}

void Server::start() {
    if (options_.kind == Kind::pulseaudio)
        startPulseaudio();
    else
        startPipewire();
}

void Server::startPulseaudio() {
    const std::string protocol =
        "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath();
    std::vector<std::string> args = {"-n",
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
    if (options_.refuseClients) {
        args.push_back("-L");
        args.push_back("module-native-protocol-tcp listen=127.0.0.1 auth-anonymous=0 port=" +
                       std::to_string(tcpPort_));
    }
    if (options_.source != Source::none) {
        args.push_back("-L");
        args.push_back("module-null-sink sink_name=" + sinkName() + " rate=16000 channels=1");
    }
    // A mono remap of a mono monitor copies every sample as it is.
    if (options_.source == Source::microphone) {
        args.push_back("-L");
        args.push_back("module-remap-source source_name=" + sourceName() +
                       " master=" + monitorName() + " channels=1 channel_map=mono");
    }
    spawn("/usr/bin/pulseaudio", args);

    // The daemon answers its owner over the socket even when it refuses
    // others, since pactl runs with the daemon's own home and cookie.
    const Env env = controlEnv();
    const auto limit = clock::now() + startLimit;
    if (!await(limit, [&] { return pactl(env, {"info"}).has_value(); }))
        fail("the sound server did not come up");
    if (options_.source == Source::microphone && !pactl(env, {"set-default-source", sourceName()}))
        fail("cannot set the default source");
}

void Server::startPipewire() {
    const std::string& d = dir_.path();
    const auto limit = clock::now() + startLimit;
    // WirePlumber wants a session bus; one of the server's own keeps it off
    // any desktop's.
    if (!bus_)
        spawn("/usr/bin/dbus-daemon",
              {"--session", "--nofork", "--nosyslog", "--address=unix:path=" + d + "/run/bus"});
    spawn("/usr/bin/pipewire", {});
    if (!await(limit, [&] { return listening(d + "/run/bus"); }))
        fail("the session bus did not come up");
    if (!await(limit, [&] { return listening(d + "/run/pipewire-0"); }))
        fail("pipewire did not come up");
    spawn("/usr/bin/wireplumber", {});
    spawn("/usr/bin/pipewire-pulse", {});
    if (!await(limit, [&] { return listening(socketPath()); }))
        fail("pipewire-pulse did not come up");

    // The virtual source's ports exist once the session manager has set
    // the node up; until then the link is refused.
    const Env env = controlEnv();
    auto link = [&] {
        return control(env, "/usr/bin/pw-link",
                       {sinkName() + ":monitor_MONO", sourceName() + ":input_MONO"})
            .has_value();
    };
    if (options_.source == Source::microphone && !await(limit, link))
        fail("cannot link the sink's monitor to the microphone");

    std::string source = options_.source == Source::microphone    ? sourceName()
                         : options_.source == Source::monitorOnly ? monitorName()
                                                                  : "";
    // The PulseAudio service keeps a dummy sink, whose monitor would then
    // be the default source, whenever there is no other sink.
    if (options_.source == Source::none && !pactl(env, {"unload-module", "module-always-sink"}))
        fail("cannot unload the dummy sink");
    auto ready = [&] {
        if (source.empty())
            return pactl(env, {"list", "short", "sources"}) == "";
        return pactl(env, {"get-default-source"}) == source &&
               pactl(env, {"get-default-sink"}) == sinkName();
    };
    if (!await(limit, ready))
        fail("the default source did not become " + (source.empty() ? "none" : source));
}

void Server::kill() {
    // Newest first, so that the service that clients talk to goes first.
    while (!daemons_.empty()) {
        ::kill(daemons_.back()->pid(), SIGKILL);
        daemons_.back()->wait(std::chrono::seconds(5));
        daemons_.pop_back();
    }
}

void Server::freeze() {
    for (const auto& daemon : daemons_)
        ::kill(daemon->pid(), SIGSTOP);
}

void Server::thaw() {
    for (const auto& daemon : daemons_)
        ::kill(daemon->pid(), SIGCONT);
}

void Server::restart() {
    kill();
    start();
}

void Server::unloadSource() {
    const Env env = controlEnv();
    if (options_.kind == Kind::pulseaudio) {
        if (!pactl(env, {"unload-module", "module-remap-source"}))
            fail("cannot unload the microphone");
    } else {
        if (!control(env, "/usr/bin/pw-cli", {"destroy", sourceName()}))
            fail("cannot destroy the microphone");
    }
    // The service forgets the node a moment after the graph does.
    auto gone = [&] {
        auto list = pactl(env, {"list", "short", "sources"});
        if (!list)
            return false;
        for (const std::string& line : proc::lines(*list)) {
            auto name = line.find('\t');
            if (name != std::string::npos &&
                line.substr(name + 1, line.find('\t', name + 1) - name - 1) == sourceName())
                return false;
        }
        return true;
    };
    if (!await(clock::now() + std::chrono::seconds(5), gone))
        fail("the microphone is still there");
}

Env Server::clientEnv() const {
    const std::string client = dir_.path() + "/client";
    const std::string address =
        tcpPort_ != 0 ? "tcp:127.0.0.1:" + std::to_string(tcpPort_) : "unix:" + socketPath();
    return {{"PULSE_SERVER", address},
            {"HOME", client},
            {"XDG_CONFIG_HOME", client},
            {"XDG_RUNTIME_DIR", client},
            {"PULSE_RUNTIME_PATH", std::nullopt},
            {"PULSE_COOKIE", std::nullopt},
            {"PULSE_SOURCE", std::nullopt},
            {"PULSE_SINK", std::nullopt},
            {"PULSE_CLIENTCONFIG", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

std::unique_ptr<proc::Child> Server::play(const std::string& path) const {
    proc::Stdio none;
    none.kind = proc::Stdio::null;
    return startPlayer(path, none);
}

std::unique_ptr<proc::Child> Server::play(int audio) const {
    return startPlayer("", proc::Stdio::of(audio));
}

std::unique_ptr<proc::Child> Server::startPlayer(const std::string& path, proc::Stdio in) const {
    if (!pacer_) {
        // As the server's owner, so that a server that refuses clients
        // still lets it in; on the default source, which is what every
        // test records.
        proc::Fd file(open(options_.keepRecording ? recordingPath().c_str() : "/dev/null",
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        proc::Options pacer;
        pacer.args = {"--record",     "--raw",        "--format=s16le",
                      "--rate=16000", "--channels=1", "--latency-msec=10"};
        pacer.env = controlEnv();
        pacer.in.kind = proc::Stdio::null;
        pacer.out = proc::Stdio::of(file.get());
        pacer.err.kind = proc::Stdio::null;
        pacer_ = std::make_unique<proc::Child>("/usr/bin/pacat", pacer);
    }
    proc::Options options;
    options.args = {"--playback",        "--raw",        "--format=s16le",
                    "--rate=16000",      "--channels=1", "--device=" + sinkName(),
                    "--latency-msec=200"};
    // Without a file pacat plays its standard input.
    if (!path.empty())
        options.args.push_back(path);
    options.env = clientEnv();
    options.env["PULSE_CLIENTCONFIG"] = dir_.file(playerConfig);
    options.in = in;
    options.out.kind = proc::Stdio::null;
    options.err.kind = proc::Stdio::null;
    auto player = std::make_unique<proc::Child>("/usr/bin/pacat", options);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(options_.kind == Kind::pulseaudio ? 2100 : 300));
    return player;
}

} // namespace sound
