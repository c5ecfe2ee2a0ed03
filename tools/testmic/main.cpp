// micagent-testmic: a test microphone for the tests of applications built
// over the agent. It starts a private sound server whose default source is a
// real microphone that hears a file (or a built-in signal that sounds like
// speech) over a floor of noise, in a loop or once, from the start or from
// the moment an application records, and gives its clients' environment to
// a command, or prints it for a shell. With --kind alsa there is no server:
// ALSA's default device is the tool's own capture plugin, and no server
// listens for the command. Whatever way it ends, it stops what it started
// and removes its folder; killed outright, its servers die with it and the
// folder goes at the next start.
#include "audio.h"
#include "loop.h"
#include "pcm.h"
#include "server.h"

#include <climits>
#include <dlfcn.h>
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

// The server could not be started, or went away while it was wanted.
constexpr int serverFailed = EX_SOFTWARE;

struct Options {
    std::optional<sound::Kind> kind;
    bool alsa = false; // --kind alsa: no server, ALSA's default device
    sound::Source source = sound::Source::microphone;
    bool sourceGiven = false;
    std::optional<std::string> play;
    bool silence = false;
    bool onRecord = false;
    bool once = false;
    double lead = 0;
    std::optional<double> noiseFloor; // NaN: off; nothing: as the audio has it
    bool printEnv = false;
    std::vector<std::string> command;
};

void usage(std::FILE* to) {
    std::fprintf(
        to, "usage: micagent-testmic [--play FILE | --silence] [--kind pulseaudio|pipewire|alsa]\n"
            "                        [--source microphone|monitor-only|none]\n"
            "                        [--on-record] [--once] [--lead SECONDS]\n"
            "                        [--noise-floor DBFS|off]\n"
            "                        [--print-env | [--] COMMAND [ARG...]]\n");
}

void help() {
    usage(stdout);
    std::printf(
        "Starts a private sound server with a test microphone for an application's tests.\n"
        "  --play FILE    the microphone hears FILE in a loop: audio that libsndfile reads\n"
        "                 (WAV, FLAC, Ogg...) of any rate and channels, or raw s16le 16 kHz\n"
        "                 mono named .raw or .pcm; at most an hour (default: a built-in\n"
        "                 signal that sounds like speech)\n"
        "  --silence      the microphone hears nothing but its noise floor\n"
        "  --on-record    silent until the first stream records the microphone, which\n"
        "                 then hears the file from its first sample\n"
        "  --once         the file once, then silence (default: in a loop)\n"
        "  --lead SECONDS silence before the file, in each period\n"
        "  --noise-floor DBFS|off\n"
        "                 the level of the microphone's own noise (default -90, none\n"
        "                 under a file of 16 kHz mono 16-bit or raw audio)\n"
        "  --kind KIND    pulseaudio or pipewire (default: pulseaudio if installed), or\n"
        "                 alsa: no sound server, ALSA's default capture device plays\n"
        "                 (each recording hears the file from its first sample)\n"
        "  --source WHAT  microphone (default), monitor-only (speakers and no microphone),\n"
        "                 or none (no source at all)\n"
        "  --print-env    print the clients' environment for eval and go on in the\n"
        "                 background, until killed or until the calling shell ends\n"
        "  COMMAND        run it with the clients' environment; the server lives as long\n"
        "                 as it does, and its exit status is returned\n"
        "  -h, --help     show this help\n"
        "  --version      show the version\n"
        "Without a command it prints the clients' environment and runs until SIGINT,\n"
        "SIGTERM or SIGHUP, or until the process that started it ends.\n"
        "See man micagent-testmic.\n");
}

std::optional<Options> parse(int argc, char* argv[]) {
    enum {
        playOption = 256,
        silenceOption,
        kindOption,
        sourceOption,
        printOption,
        versionOption,
        onRecordOption,
        onceOption,
        leadOption,
        floorOption
    };
    static const option longOptions[] = {{"play", required_argument, nullptr, playOption},
                                         {"silence", no_argument, nullptr, silenceOption},
                                         {"kind", required_argument, nullptr, kindOption},
                                         {"source", required_argument, nullptr, sourceOption},
                                         {"print-env", no_argument, nullptr, printOption},
                                         {"on-record", no_argument, nullptr, onRecordOption},
                                         {"once", no_argument, nullptr, onceOption},
                                         {"lead", required_argument, nullptr, leadOption},
                                         {"noise-floor", required_argument, nullptr, floorOption},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, versionOption},
                                         {nullptr, 0, nullptr, 0}};
    Options o;
    int c;
    // A leading + stops at the command, whose own options are its own.
    while ((c = getopt_long(argc, argv, "+h", longOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case playOption:
            if (value.empty()) {
                warnx("--play needs a file");
                return std::nullopt;
            }
            o.play = value;
            break;
        case onRecordOption:
            o.onRecord = true;
            break;
        case onceOption:
            o.once = true;
            break;
        case leadOption: {
            char* end = nullptr;
            o.lead = std::strtod(optarg, &end);
            if (value.empty() || *end != '\0' || !std::isfinite(o.lead) || o.lead < 0 ||
                o.lead > 3600) {
                warnx("--lead is a number of seconds from 0 to 3600, not '%s'", optarg);
                return std::nullopt;
            }
            break;
        }
        case floorOption:
            o.noiseFloor = testmic::floorLevel(value);
            if (!o.noiseFloor) {
                warnx("--noise-floor is off or a level in dBFS below 0, such as -90, not '%s'",
                      optarg);
                return std::nullopt;
            }
            break;
        case silenceOption:
            o.silence = true;
            break;
        case kindOption:
            o.alsa = value == "alsa";
            o.kind.reset();
            if (value == "pulseaudio")
                o.kind = sound::Kind::pulseaudio;
            else if (value == "pipewire")
                o.kind = sound::Kind::pipewire;
            else if (o.alsa)
                break;
            else {
                warnx("--kind is pulseaudio, pipewire or alsa, not '%s'", optarg);
                return std::nullopt;
            }
            break;
        case sourceOption:
            o.sourceGiven = true;
            if (value == "microphone")
                o.source = sound::Source::microphone;
            else if (value == "monitor-only")
                o.source = sound::Source::monitorOnly;
            else if (value == "none")
                o.source = sound::Source::none;
            else {
                warnx("--source is microphone, monitor-only or none, not '%s'", optarg);
                return std::nullopt;
            }
            break;
        case printOption:
            o.printEnv = true;
            break;
        case 'h':
            help();
            std::exit(0);
        case versionOption:
            std::printf("micagent-testmic %s\n", MICAGENT_VERSION);
            std::exit(0);
        default:
            return std::nullopt;
        }
    }
    o.command.assign(argv + optind, argv + argc);
    if (o.silence && o.play) {
        warnx("--play and --silence do not go together");
        return std::nullopt;
    }
    if (o.source == sound::Source::none &&
        (o.silence || o.play || o.onRecord || o.once || o.lead > 0 || o.noiseFloor)) {
        warnx("with --source none there is nothing to play into");
        return std::nullopt;
    }
    if (o.alsa && o.sourceGiven) {
        warnx("--source chooses what a sound server has; with --kind alsa the microphone is "
              "the only device");
        return std::nullopt;
    }
    if (o.printEnv && !o.command.empty()) {
        warnx("--print-env and a command do not go together");
        return std::nullopt;
    }
    return o;
}

// What each kind of server needs installed, and the Debian package of each.
struct Need {
    const char* program;
    const char* package;
};
const std::vector<Need>& needs(sound::Kind kind) {
    static const std::vector<Need> pulseaudio = {{"/usr/bin/pulseaudio", "pulseaudio"},
                                                 {"/usr/bin/pactl", "pulseaudio-utils"},
                                                 {"/usr/bin/pacat", "pulseaudio-utils"}};
    static const std::vector<Need> pipewire = {
        {"/usr/bin/pipewire", "pipewire"},       {"/usr/bin/pipewire-pulse", "pipewire-pulse"},
        {"/usr/bin/wireplumber", "wireplumber"}, {"/usr/bin/pw-link", "pipewire-bin"},
        {"/usr/bin/dbus-daemon", "dbus"},        {"/usr/bin/pactl", "pulseaudio-utils"},
        {"/usr/bin/pacat", "pulseaudio-utils"}};
    return kind == sound::Kind::pulseaudio ? pulseaudio : pipewire;
}

// The packages to install for a kind of server, or "" when it is installed.
std::string missing(sound::Kind kind) {
    std::string packages;
    std::set<std::string> named;
    for (const Need& need : needs(kind))
        if (access(need.program, X_OK) != 0 && named.insert(need.package).second)
            packages += (packages.empty() ? "" : " ") + std::string(need.package);
    return packages;
}

// The kind to start, or nothing when it is not installed (which has been
// said, in one line with the packages to install).
std::optional<sound::Kind> chooseKind(const Options& options) {
    if (options.kind) {
        const std::string packages = missing(*options.kind);
        if (packages.empty())
            return options.kind;
        warnx("%s is not installed; install it with: sudo apt-get install %s",
              sound::name(*options.kind), packages.c_str());
        return std::nullopt;
    }
    const std::string forPulseaudio = missing(sound::Kind::pulseaudio);
    if (forPulseaudio.empty())
        return sound::Kind::pulseaudio;
    const std::string forPipewire = missing(sound::Kind::pipewire);
    if (forPipewire.empty())
        return sound::Kind::pipewire;
    warnx("neither pulseaudio nor PipeWire is installed; install one with: sudo apt-get install "
          "%s (or, for PipeWire: %s)",
          forPulseaudio.c_str(), forPipewire.c_str());
    return std::nullopt;
}

// The signals that end the server reach the main loop through a pipe,
// with whether a process sent them to this one alone (kill) or the terminal
// sent them to the whole foreground group, the command's included.
struct Caught {
    int signal;
    bool sentAlone;
};
int signalPipe = -1;

void onSignal(int number, siginfo_t* info, void*) {
    const int saved = errno;
    const Caught caught{number, info->si_code == SI_USER || info->si_code == SI_QUEUE};
    [[maybe_unused]] ssize_t ignored = write(signalPipe, &caught, sizeof caught);
    errno = saved;
}

// The signals that end a process by default and come from outside it: the
// faults of its own code (SIGSEGV, SIGABRT...) apart, which a handler could
// not return from.
const std::vector<int>& endingSignals() {
    static const std::vector<int> numbers = [] {
        std::vector<int> list = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU, SIGXFSZ};
        for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
            list.push_back(number);
        return list;
    }();
    return numbers;
}

// Catches the ending signals from now on. Caught, they are reset for every
// program started, as they are at any exec.
proc::Pipe catchSignals() {
    proc::Pipe caught = proc::makePipe();
    fcntl(caught.write.get(), F_SETFL, O_NONBLOCK);
    signalPipe = caught.write.get();
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : endingSignals())
        sigaction(number, &action, nullptr);
    return caught;
}

// A process of the tool's group, and so of its command's, that blocks the
// signals that end the server: one sent to the whole group, which the
// command has had already, stays pending in it, and so is told from one
// sent to the tool alone. Nothing else tells them apart.
struct Witness {
    pid_t pid = -1;
    proc::Fd ask; // a byte N: take signal N off the witness's pending ones
};

Witness startWitness() {
    proc::Pipe asks = proc::makePipe();
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, number);
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only what is safe in the child of a threaded process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int read = asks.read.get();
        close_range(0, static_cast<unsigned>(read) - 1, 0);
        close_range(static_cast<unsigned>(read) + 1, ~0U, 0);
        unsigned char number = 0;
        while (::read(read, &number, 1) == 1) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            const timespec now{0, 0};
            sigtimedwait(&one, nullptr, &now);
        }
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0)
        return {};
    return Witness{pid, std::move(asks.write)};
}

// Whether a signal came to the whole group; it is taken off the witness.
bool cameToGroup(const Witness& witness, int number) {
    if (witness.pid < 0)
        return false;
    // The sender's kill reaches the group's processes one after another.
    poll(nullptr, 0, 20);
    const std::string status = proc::readFile("/proc/" + std::to_string(witness.pid) + "/status");
    const auto at = status.find("ShdPnd:");
    if (at == std::string::npos)
        return false;
    const unsigned long long pending = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    if ((pending & 1ULL << (number - 1)) == 0)
        return false;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t ignored = write(witness.ask.get(), &byte, 1);
    return true;
}

proc::Fd pidfd(pid_t pid) {
    return proc::Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// A process whose end is watched: through a descriptor that poll sees
// become readable, or, on a kernel without them, by asking now and then.
struct Watched {
    pid_t pid = -1;
    proc::Fd fd;
};

Watched watch(pid_t pid) {
    return Watched{pid, pidfd(pid)};
}

// Whether a child has ended, asked without reaping it.
bool childEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Whether a process that is not a child has ended.
bool processEnded(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

std::string quoted(const std::string& value) {
    std::string text = "'";
    for (char c : value)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What a client of the server needs: its address, a settings file and a
// cookie of its own (so that the user's own settings name no other server
// or source, and nothing is written into the user's home), none of the
// user's choices of source or sink, and for a test, what the microphone
// plays and whom to stop.
Env clientEnv(const sound::Server& server, const std::string& signalPath) {
    const std::string client = server.dir().file("client");
    Env env = {{"PULSE_SERVER", server.clientEnv().at("PULSE_SERVER")},
               {"PULSE_CLIENTCONFIG", client + "/client.conf"},
               {"PULSE_COOKIE", client + "/cookie"},
               {"PULSE_SOURCE", std::nullopt},
               {"PULSE_SINK", std::nullopt}};
    if (!signalPath.empty())
        env.emplace_back("MICAGENT_TESTMIC_SIGNAL", signalPath);
    env.emplace_back("MICAGENT_TESTMIC_PID", std::to_string(getpid()));
    return env;
}

std::string shellText(const Env& env) {
    std::string text, unset;
    for (const auto& [name, value] : env) {
        if (value)
            text += name + "=" + quoted(*value) + "; export " + name + ";\n";
        else
            unset += " " + name;
    }
    if (!unset.empty())
        text += "unset" + unset + ";\n";
    return text;
}

void writeAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
    }
}

// Puts /dev/null in the place of a standard descriptor.
void detach(int target) {
    proc::Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    dup2(null.get(), target);
}

// Starts the command with the clients' environment and the signals as a
// program expects to find them; its pid, or -1 with the status to exit
// with in *status.
pid_t startCommand(const std::vector<std::string>& command, const Env& changes, int* status) {
    std::vector<std::string> envText = proc::environment({changes.begin(), changes.end()});
    std::vector<char*> envp, argv;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // This process ignores SIGPIPE (see main); the command gets it back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    for (int number : endingSignals())
        sigaddset(&defaults, number);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        warn("cannot run %s", argv[0]);
        *status = error == ENOENT ? 127 : 126;
        return -1;
    }
    return pid;
}

// The file in a server's folder that names the process that owns it, and
// that the owner holds locked for as long as it runs: the lock goes with
// the process however it ends, where its pid may come back as another's and
// its name is the emulator's or the loader's when it runs under one.
constexpr const char* ownerFile = "micagent-testmic.pid";

// Makes this process the owner of a folder. The file is locked before it
// takes its name, so that no other start finds it unlocked meanwhile.
proc::Fd own(const std::string& folder) {
    const std::string path = folder + "/" + ownerFile;
    proc::Fd file(open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file || flock(file.get(), LOCK_EX) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(file.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) ||
        rename((path + ".new").c_str(), path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    return file;
}

// The ALSA microphone's plugin: beside this program, as in the build and
// the packages, else where an install puts it, in lib/micagent/alsa beside
// the bin folder. Empty when it is in neither place.
std::string alsaPlugin() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    const std::filesystem::path folder =
        std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path();
    for (const char* place : {"libasound_module_pcm_micagenttest.so",
                              "../lib/micagent/alsa/libasound_module_pcm_micagenttest.so"})
        if (const auto path = folder / place; access(path.c_str(), R_OK) == 0)
            return path.lexically_normal().string();
    return {};
}

// Whether ALSA's library, which loads the plugin into the agent's ALSA
// child, is on this machine; said when it is not.
bool alsaInstalled() {
    if (alsaPlugin().empty()) {
        warnx("the ALSA microphone's plugin (libasound_module_pcm_micagenttest.so) is not "
              "beside micagent-testmic nor in ../lib/micagent/alsa");
        return false;
    }
    void* library = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        warnx("ALSA's library is not installed; install it with: sudo apt-get install libasound2");
        return false;
    }
    dlclose(library);
    return true;
}

// ALSA-lib's strings in its configuration: quoted, with the quote and the
// backslash escaped.
std::string alsaString(const std::string& value) {
    std::string text = "\"";
    for (char c : value)
        text += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return text + "\"";
}

// The microphone of --kind alsa, in folder: ALSA's whole configuration for
// the command, whose default device is the plugin playing the plan, and a
// pulse runtime folder with no socket and a client.conf that names no server,
// so that the agent finds no server and records from ALSA. Throws when a file
// cannot be written.
Env alsaMicrophone(const proc::TempDir& folder, const testmic::Plan& plan) {
    const std::string signalPath = folder.file("signal.raw");
    proc::writeFile(signalPath, pcm::toS16le(plan.period));
    std::string device =
        "pcm.!default {\n    type micagenttest\n    signal " + alsaString(signalPath) + "\n";
    if (plan.once) {
        proc::writeFile(folder.file("quiet.raw"), pcm::toS16le(plan.quiet));
        device += "    after " + alsaString(folder.file("quiet.raw")) + "\n";
    }
    // The configuration replaces ALSA's own (and the user's), so that no
    // other default, the sound server's included, takes the device's place.
    proc::writeFile(folder.file("asound.conf"), "pcm_type.micagenttest {\n    lib " +
                                                    alsaString(alsaPlugin()) + "\n}\n" + device +
                                                    "}\n");
    std::filesystem::create_directory(folder.file("pulse"));
    proc::writeFile(folder.file("client.conf"), "autospawn = no\n");
    Env env = {{"ALSA_CONFIG_PATH", folder.file("asound.conf")},
               {"PULSE_RUNTIME_PATH", folder.file("pulse")},
               {"PULSE_CLIENTCONFIG", folder.file("client.conf")},
               {"PULSE_SERVER", std::nullopt},
               {"PULSE_COOKIE", std::nullopt},
               {"PULSE_SOURCE", std::nullopt},
               {"PULSE_SINK", std::nullopt},
               {"MICAGENT_TESTMIC_SIGNAL", signalPath},
               {"MICAGENT_TESTMIC_PID", std::to_string(getpid())}};
    return env;
}

// Removes the folders of servers whose tool was killed outright: their
// servers died with it (see main), their folders stayed.
void removeOrphans() {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(error), error)) {
        const std::string path = entry.path().string();
        struct stat about {};
        if (entry.path().filename().string().rfind("micagent-", 0) != 0 ||
            lstat(path.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != getuid())
            continue;
        // A folder without the file is being made.
        const proc::Fd owner(open((path + "/" + ownerFile).c_str(), O_RDONLY | O_CLOEXEC));
        if (owner && flock(owner.get(), LOCK_SH | LOCK_NB) == 0)
            std::filesystem::remove_all(path, error);
    }
}

// Runs the server and whatever it serves; the status to exit with. report
// is where the environment goes for --print-env (none otherwise), starter
// the process whose end stops it (if any).
int serve(const Options& options, std::optional<sound::Kind> kind, const testmic::Plan* plan,
          proc::Pipe& caught, proc::Fd report, const Watched& starter) {
    const char* name = kind ? sound::name(*kind) : "ALSA microphone";
    // Nothing here is judged, and the tool may run for hours. The folder's
    // lock goes last, once the folder is gone.
    proc::Fd owned;
    std::optional<sound::Server> server;
    std::optional<testmic::Microphone> player;
    std::optional<proc::TempDir> folder;
    Env env;
    if (!kind) {
        try {
            folder.emplace();
            owned = own(folder->path());
            env = alsaMicrophone(*folder, *plan);
        } catch (const std::exception& error) {
            warnx("the ALSA microphone could not be made: %s", error.what());
            return serverFailed;
        }
    } else {
        sound::ServerOptions serverOptions;
        serverOptions.kind = *kind;
        serverOptions.source = options.source;
        std::string signalPath;
        try {
            server.emplace(serverOptions);
            owned = own(server->dir().path());
            proc::writeFile(server->dir().file("client") + "/client.conf", "autospawn = no\n");
            if (plan != nullptr) {
                signalPath = server->dir().file("signal.raw");
                proc::writeFile(signalPath, pcm::toS16le(plan->period));
                player.emplace(*server, *plan);
            }
        } catch (const std::exception& error) {
            warnx("the %s server could not be started: %s", name, error.what());
            return serverFailed;
        }
        env = clientEnv(*server, signalPath);
    }

    Watched child;
    Witness witness;
    if (!options.command.empty()) {
        witness = startWitness();
        int status = 0;
        const pid_t pid = startCommand(options.command, env, &status);
        if (pid < 0)
            return status;
        child = watch(pid);
    } else if (report) {
        writeAll(report.get(), shellText(env));
        report.reset();
        for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            detach(target);
    } else {
        writeAll(STDOUT_FILENO, shellText(env));
        if (isatty(STDERR_FILENO))
            std::fprintf(stderr,
                         "micagent-testmic: a private %s is running; the environment of its "
                         "clients is above. Ctrl-C stops it.\n",
                         name);
        // The end of standard output tells a reader that the server is
        // ready and the environment complete.
        detach(STDOUT_FILENO);
    }

    auto commandStatus = [&] {
        int status = 0;
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    const bool asking = (child.pid > 0 && !child.fd) || (starter.pid > 0 && !starter.fd);
    bool playerWatched = player.has_value();
    for (;;) {
        std::vector<pollfd> fds = {{caught.read.get(), POLLIN, 0}};
        if (playerWatched)
            fds.push_back({player->endedFd(), POLLIN, 0});
        if (child.fd)
            fds.push_back({child.fd.get(), POLLIN, 0});
        if (starter.fd)
            fds.push_back({starter.fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), asking ? 200 : -1) < 0) {
            if (errno == EINTR)
                continue;
            warn("poll");
            return serverFailed;
        }
        if (child.pid > 0 && !child.fd && childEnded(child.pid))
            return commandStatus();
        if (starter.pid > 0 && !starter.fd && processEnded(starter.pid))
            return 0;
        for (const pollfd& fd : fds) {
            if (fd.revents == 0)
                continue;
            if (fd.fd == caught.read.get()) {
                Caught got{};
                if (read(fd.fd, &got, sizeof got) != sizeof got)
                    continue;
                if (child.pid < 0)
                    return 0;
                // A signal from the terminal, or sent to the whole group,
                // has reached the command already; one sent to this
                // program alone is passed on.
                if (got.sentAlone && !cameToGroup(witness, got.signal))
                    kill(child.pid, got.signal);
            } else if (playerWatched && fd.fd == player->endedFd()) {
                warnx("the player stopped: the %s server went away", name);
                if (child.pid < 0)
                    return serverFailed;
                playerWatched = false;
            } else if (child.fd && fd.fd == child.fd.get()) {
                return commandStatus();
            } else if (starter.fd && fd.fd == starter.fd.get()) {
                return 0;
            }
        }
    }
}

// --print-env: the server runs in a process of its own, in a session of its
// own, while this one prints its environment and returns. Forked before any
// thread or child exists, so that the server's process owns them all.
int daemonize(const Options& options, std::optional<sound::Kind> kind, const testmic::Plan* plan) {
    const Watched starter = watch(getppid());
    proc::Pipe report = proc::makePipe();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        warn("fork");
        return EX_OSERR;
    }
    if (pid == 0) {
        report.read.reset();
        setsid();
        proc::Pipe caught = catchSignals();
        return serve(options, kind, plan, caught, std::move(report.write), starter);
    }
    report.write.reset();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(report.read.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!text.empty()) {
        writeAll(STDOUT_FILENO, text);
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : serverFailed;
}

// Fills whichever of the standard descriptors are closed with /dev/null, so
// that no descriptor opened later lands on one and is taken for it.
void fillStandardDescriptors() {
    for (;;) {
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

// What the microphone plays, from the options; nothing when the file could
// not be read (which has been said), with the status to exit with.
std::optional<testmic::Plan> planOf(const Options& options, int* status) {
    std::vector<std::int16_t> audio;
    bool native = false;
    if (options.silence) {
        audio.assign(testmic::rate, 0);
    } else if (options.play) {
        testmic::Loaded loaded = testmic::load(*options.play);
        if (!loaded.error.empty()) {
            warnx("cannot play %s: %s", options.play->c_str(), loaded.error.c_str());
            *status = loaded.unreadable ? EX_NOINPUT : EX_DATAERR;
            return std::nullopt;
        }
        audio = std::move(loaded.samples);
        native = loaded.native;
    } else {
        audio = testmic::speechLike();
    }
    const auto lead = static_cast<std::size_t>(std::lround(options.lead * testmic::rate));
    if (audio.size() + lead > testmic::longest) {
        warnx("the lead and the file are longer than an hour, the most that is played");
        *status = EX_DATAERR;
        return std::nullopt;
    }
    // A file in the microphone's own format is played as it is, unless a
    // floor is asked for.
    const double floor = options.noiseFloor ? *options.noiseFloor : native ? std::nan("") : -90.0;
    testmic::Plan plan;
    plan.period.assign(lead, 0);
    plan.period.insert(plan.period.end(), audio.begin(), audio.end());
    testmic::addFloor(plan.period, floor);
    // The quiet loop's noise is not the period's, whose start it would
    // repeat.
    plan.quiet.assign(testmic::rate, 0);
    testmic::addFloor(plan.quiet, floor, 0x68E31DA4);
    plan.once = options.once;
    plan.onRecord = options.onRecord;
    return plan;
}

} // namespace

int main(int argc, char* argv[]) {
    fillStandardDescriptors();
    // A player or a reader that has gone must show as a failed write (the
    // looping player learns so that the server went away), never end the
    // server and leave its daemons and folder behind. The command gets the
    // default back (startCommand).
    signal(SIGPIPE, SIG_IGN);
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
        usage(stderr);
        return EX_USAGE;
    }
    // No kind: the ALSA microphone.
    std::optional<sound::Kind> kind;
    if (options->alsa ? !alsaInstalled() : !(kind = chooseKind(*options)))
        return EX_UNAVAILABLE;

    int status = 0;
    const std::optional<testmic::Plan> plan = planOf(*options, &status);
    if (!plan)
        return status;
    const testmic::Plan* played = options->source == sound::Source::none ? nullptr : &*plan;

    // Killed outright, the tool takes its servers and players with it.
    proc::endChildrenWithThisProcess();
    removeOrphans();
    if (options->printEnv)
        return daemonize(*options, kind, played);
    proc::Pipe caught = catchSignals();
    const Watched starter = options->command.empty() ? watch(getppid()) : Watched{};
    return serve(*options, kind, played, caught, proc::Fd(), starter);
}
