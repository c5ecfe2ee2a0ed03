// The Linux layer called directly, against a private sound server: the
// statuses it reports and the buffers its queue delivers.
#include "agent.h"
#include "audioqueue.h"
#include "authorization.h"
#include "capture_format.h"
#include "environment_scope.h"
#include "judged.h"
#include "pool.h"
#include "sound_server.h"

#include <pulse/pulseaudio.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Points libpulse at a server for one test.
using ServerAddress = EnvironmentScope;

int status() {
    return AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio);
}

using agent::operator<<;
using sound::Kind;
using sound::Source;

// What the status says of a server, its sources and the user's settings. A
// monitor is refused only as the server's fallback: a source that the
// settings name is the user's choice, and the variable wins over the file.
struct Setting {
    const char* name;
    sound::ServerOptions server;
    const char* variable = nullptr; // PULSE_SOURCE
    const char* file = nullptr;     // default-source in the user's client.conf
    int status;
};

const Setting settings[] = {
    {.name = "PulseaudioMicrophone", .server = {}, .status = statusAuthorized},
    {.name = "PipewireMicrophone", .server = {.kind = Kind::pipewire}, .status = statusAuthorized},
    {.name = "PulseaudioMonitorFallback",
     .server = {.source = Source::monitorOnly},
     .status = statusRestricted},
    {.name = "PipewireMonitorFallback",
     .server = {.kind = Kind::pipewire, .source = Source::monitorOnly},
     .status = statusRestricted},
    {.name = "PulseaudioMonitorNamedByVariable",
     .server = {.source = Source::monitorOnly},
     .variable = "mic_sink.monitor",
     .status = statusAuthorized},
    {.name = "PipewireMonitorNamedInFile",
     .server = {.kind = Kind::pipewire, .source = Source::monitorOnly},
     .file = "mic_sink.monitor",
     .status = statusAuthorized},
    {.name = "PulseaudioUnknownNameInFile",
     .server = {},
     .file = "nosuch",
     .status = statusRestricted},
    {.name = "PulseaudioVariableOverFile",
     .server = {},
     .variable = "mic",
     .file = "nosuch",
     .status = statusAuthorized},
    {.name = "PulseaudioNoSource", .server = {.source = Source::none}, .status = statusRestricted},
    {.name = "PipewireNoSource",
     .server = {.kind = Kind::pipewire, .source = Source::none},
     .status = statusRestricted},
    {.name = "PulseaudioRefuses", .server = {.refuseClients = true}, .status = statusDenied},
    // The server's default by its special name is no source in particular.
    {.name = "PulseaudioMonitorFallbackNamedAsTheDefault",
     .server = {.source = Source::monitorOnly},
     .variable = "@DEFAULT_SOURCE@",
     .status = statusRestricted},
    {.name = "PipewireMonitorFallbackNamedAsTheDefaultInFile",
     .server = {.kind = Kind::pipewire, .source = Source::monitorOnly},
     .file = "@DEFAULT_SOURCE@",
     .status = statusRestricted},
    {.name = "PulseaudioMicrophoneNamedAsTheDefault",
     .server = {},
     .variable = "@DEFAULT_SOURCE@",
     .status = statusAuthorized},
};

class Status : public testing::TestWithParam<Setting> {};

TEST_P(Status, FollowsTheServerAndTheSettings) {
    const Setting& setting = GetParam();
    sound::PrivateServer server(setting.server);
    auto env = server.clientEnv();
    env["PULSE_SOURCE"] =
        setting.variable != nullptr ? std::optional<std::string>(setting.variable) : std::nullopt;
    if (setting.file != nullptr) {
        const std::string folder = *env["HOME"] + "/.config/pulse";
        std::filesystem::create_directories(folder);
        harness::writeFile(folder + "/client.conf",
                           std::string("; chosen by hand\ndefault-source = ") + setting.file +
                               "\n");
    }
    ServerAddress address(env);
    // The first scope prepares the process for the layer, as main's does.
    AutoreleasePool pool;
    EXPECT_EQ(status(), setting.status);
    // There is no prompt: a request reports the same answer.
    std::optional<bool> granted;
    AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [&](bool g) { granted = g; });
    EXPECT_EQ(granted, setting.status == statusAuthorized);
}

INSTANTIATE_TEST_SUITE_P(Settings, Status, testing::ValuesIn(settings), agent::caseName);

// The source that libpulse itself gives a record stream that names none,
// or nothing when that stream fails (as it does for a name the server does
// not know). It is the judge of where and how the settings are read.
std::string libpulseChoice() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "judge");
    std::string name;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_mainloop_iterate(loop, 1, nullptr);
        const pa_sample_spec sample{.format = PA_SAMPLE_S16LE, .rate = 16000, .channels = 1};
        pa_stream* stream = pa_stream_new(context, "judge", &sample, nullptr);
        if (pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_START_CORKED) >= 0) {
            while (pa_stream_get_state(stream) == PA_STREAM_CREATING)
                pa_mainloop_iterate(loop, 1, nullptr);
            if (pa_stream_get_state(stream) == PA_STREAM_READY)
                name = pa_stream_get_device_name(stream);
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return name;
}

// Client configuration files, below the home, that may or may not name a
// source the server does not know, as libpulse reads them. "@HOME@" in a
// file's text or a variable's value stands for the home.
struct Layout {
    const char* name;
    const char* configHome;                                 // XDG_CONFIG_HOME below the home
    std::vector<std::pair<const char*, std::string>> files; // path below the home, text
    bool followed;                                          // libpulse takes the name
    std::map<std::string, std::optional<std::string>> env = {};
};

const Layout layouts[] = {
    {.name = "ConfigFolder",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "default-source = nosuch\n"}},
     .followed = true},
    {.name = "OnlyBelowAnotherConfigHome",
     .configHome = "xdg",
     .files = {{"xdg/pulse/client.conf", "default-source = nosuch\n"}},
     .followed = false},
    {.name = "ConfigFolderWithAnotherConfigHome",
     .configHome = "xdg",
     .files = {{".config/pulse/client.conf", "default-source = nosuch\n"}},
     .followed = true},
    {.name = "OldFolderFirst",
     .configHome = ".config",
     .files = {{".pulse/client.conf", "default-source = nosuch\n"},
               {".config/pulse/client.conf", "default-source = mic\n"}},
     .followed = true},
    {.name = "EmptyValueInTheFolderTakesItBack",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "default-source = nosuch\n"},
               {".config/pulse/client.conf.d/z.conf", "default-source =\n"}},
     .followed = false},
    {.name = "FolderOverTheFile",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "default-source = mic\n"},
               {".config/pulse/client.conf.d/50-mine.conf",
                "; a comment\ndefault-source=nosuch\n"}},
     .followed = true},
    {.name = "Included",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", ".include @HOME@/other.conf\n"},
               {"other.conf", "default-source = nosuch\n"}},
     .followed = true},
    // Against the including file's folder, not the working directory.
    {.name = "IncludedByARelativeName",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", ".include other.conf\n"},
               {".config/pulse/other.conf", "default-source = nosuch\n"}},
     .followed = true},
    // Not an include but a setting without "=", which ends the file.
    {.name = "IncludeWithoutASpace",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf",
                ".include@HOME@/other.conf\ndefault-source = nosuch\n"},
               {"other.conf", "default-source = nosuch\n"}},
     .followed = false},
    {.name = "UnknownSettingEndsTheFile",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "volume = 11\ndefault-source = nosuch\n"}},
     .followed = false},
    {.name = "BadFlagEndsTheFile",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "autospawn = perhaps\ndefault-source = nosuch\n"}},
     .followed = false},
    {.name = "FlagThatTheLocaleTakes",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "autospawn = Yup\ndefault-source = nosuch\n"}},
     .followed = true},
    {.name = "BadNumberEndsTheFile",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf",
                "shm-size-bytes = 4294967296\ndefault-source = nosuch\n"}},
     .followed = false},
    {.name = "SectionsChangeNothing",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "[mine]\ndefault-source = nosuch\n"}},
     .followed = true},
    {.name = "PropertiesEndTheFile",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "[Properties]\ndefault-source = nosuch\n"}},
     .followed = false},
    // libpulse reads lines in pieces of 4095 bytes, each a line of its own.
    {.name = "LongLineIsSeveralLines",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf",
                ";" + std::string(4094, 'x') + "default-source = nosuch\n"}},
     .followed = true},
    {.name = "ConfigPathFolder",
     .configHome = ".config",
     .files = {{"elsewhere/client.conf", "default-source = nosuch\n"}},
     .followed = true,
     .env = {{"PULSE_CONFIG_PATH", "@HOME@/elsewhere"}}},
    {.name = "ConfigPathPassesTheHomeBy",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "default-source = nosuch\n"}},
     .followed = false,
     .env = {{"PULSE_CONFIG_PATH", "@HOME@/elsewhere"}}},
    {.name = "ClientConfigVariable",
     .configHome = ".config",
     .files = {{"mine.conf", "default-source = mic\n"},
               {"mine.conf.d/a.conf", "default-source = nosuch\n"},
               {".config/pulse/client.conf", "default-source = mic\n"}},
     .followed = true,
     .env = {{"PULSE_CLIENTCONFIG", "@HOME@/mine.conf"}}},
    {.name = "EmptyClientConfigVariableReadsNothing",
     .configHome = ".config",
     .files = {{".config/pulse/client.conf", "default-source = nosuch\n"}},
     .followed = false,
     .env = {{"PULSE_CLIENTCONFIG", ""}}},
};

std::string atHome(std::string text, const std::string& home) {
    for (auto at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@"))
        text.replace(at, 6, home);
    return text;
}

// The layer's reader follows libpulse 16's rules; against another version
// the judge may find what it was never checked for, and says so first.
class Settings : public testing::TestWithParam<Layout> {
  protected:
    static void SetUpTestSuite() {
        const std::string version = pa_get_library_version();
        if (!version.starts_with("16."))
            std::printf("warning: libpulse %s is not 16.x: the agent's reader of the client "
                        "settings follows the rules of libpulse 16, checked against 16 only\n",
                        version.c_str());
    }
};

TEST_P(Settings, NameTheSourceThatLibpulseChooses) {
    const Layout& layout = GetParam();
    sound::PrivateServer server;
    auto env = server.clientEnv();
    const std::string home = *env["HOME"];
    env["XDG_CONFIG_HOME"] = home + "/" + layout.configHome;
    for (const auto& [name, value] : layout.env)
        env[name] = value ? std::optional<std::string>(atHome(*value, home)) : std::nullopt;
    for (const auto& [path, text] : layout.files) {
        std::filesystem::create_directories(std::filesystem::path(home + "/" + path).parent_path());
        harness::writeFile(home + "/" + path, atHome(text, home));
    }
    ServerAddress address(env);
    // The table says what libpulse does today; the judge checks that it
    // still does, so that the table cannot drift from the library.
    ASSERT_EQ(libpulseChoice().empty(), layout.followed);
    AutoreleasePool pool;
    EXPECT_EQ(status(), layout.followed ? statusRestricted : statusAuthorized);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Settings, testing::ValuesIn(layouts), agent::caseName);

// libpulse drops a question without a word when its connection fails; the
// answer must still come at once, not when patience runs out.
TEST(StatusQuery, LossDuringTheQueryIsAnsweredAtOnce) {
    sound::PrivateServer server;
    ServerAddress address(server.clientEnv());
    AutoreleasePool pool; // keeps the connection for the second query
    ASSERT_EQ(status(), statusAuthorized);
    server.freeze();
    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        server.kill();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status(), statusRestricted);
    const auto took = std::chrono::steady_clock::now() - start;
    killer.join();
    EXPECT_GE(took, 250ms) << "answered before the server was lost";
    EXPECT_LT(took, 1500ms);
}

TEST(StatusQuery, RestrictedWithoutAServer) {
    harness::TempDir dir;
    ServerAddress address({{"PULSE_SERVER", "unix:" + dir.file("none")}});
    AutoreleasePool pool;
    EXPECT_EQ(status(), statusRestricted);
}

TEST(StatusQuery, RestrictedWhenTheServerNeverAnswers) {
    harness::TempDir dir;
    harness::Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    dir.file("mute").copy(where.sun_path, sizeof where.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    ServerAddress address({{"PULSE_SERVER", "unix:" + dir.file("mute")}});
    AutoreleasePool pool;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status(), statusRestricted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// What the queue's callback saw.
struct Seen {
    std::mutex lock;
    std::string bytes;
    std::vector<std::uint32_t> sizes;
    std::vector<QueueStatus> handbacks;
    std::atomic<int> calls{0};
    std::atomic<bool> onCallerThread{false};
    std::thread::id caller = std::this_thread::get_id();
};

void record(void* data, AudioQueueRef queue, AudioQueueBufferRef buffer, const CaptureTime*,
            std::uint32_t, const PacketDescription*) {
    auto* seen = static_cast<Seen*>(data);
    {
        std::lock_guard guard(seen->lock);
        seen->bytes.append(static_cast<const char*>(buffer->data), buffer->validBytes);
        seen->sizes.push_back(buffer->validBytes);
    }
    if (std::this_thread::get_id() == seen->caller)
        seen->onCallerThread = true;
    const QueueStatus handback = AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
    {
        std::lock_guard guard(seen->lock);
        seen->handbacks.push_back(handback);
    }
    ++seen->calls;
}

// Makes a queue that calls record with seen, and lends it buffers of 640
// bytes; call it through ASSERT_NO_FATAL_FAILURE.
void prepare(Seen* seen, AudioQueueRef* queue, std::vector<AudioQueueBufferRef>* buffers,
             int count = 4) {
    ASSERT_EQ(AudioQueueNewInput(&captureFormat, record, seen, nullptr, nullptr, 0, queue), 0);
    for (int i = 0; i < count; ++i) {
        AudioQueueBufferRef buffer = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(*queue, 640, &buffer), 0);
        ASSERT_EQ(AudioQueueEnqueueBuffer(*queue, buffer, 0, nullptr), 0);
        buffers->push_back(buffer);
    }
}

TEST(Queue, DeliversWholeBuffersOfThePlayedSignal) {
    sound::PrivateServer server;
    const auto playing = server.playSignal(30);
    ServerAddress address(server.clientEnv());
    AutoreleasePool pool;

    Seen seen;
    AudioQueueRef queue = nullptr;
    std::vector<AudioQueueBufferRef> buffers;
    ASSERT_NO_FATAL_FAILURE(prepare(&seen, &queue, &buffers));
    for (AudioQueueBufferRef buffer : buffers)
        EXPECT_NE(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), 0) << "lent twice";
    ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(AudioQueueStop(queue, true), 0);
    const int calls = seen.calls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.calls, calls) << "a callback after the stop";
    EXPECT_EQ(AudioQueueDispose(queue, true), 0);

    EXPECT_FALSE(seen.onCallerThread);
    // 1.5 s is 75 buffers; the server needs a moment to begin.
    EXPECT_GT(calls, 55);
    EXPECT_LT(calls, 80);
    for (std::uint32_t size : seen.sizes)
        ASSERT_EQ(size, 640u);
    EXPECT_TRUE(isPlayedBy(server, seen.bytes));
}

TEST(Queue, RefusesOtherFormatsAndSizes) {
    sound::PrivateServer server;
    ServerAddress address(server.clientEnv());
    AutoreleasePool pool;
    Seen seen;
    AudioQueueRef queue = nullptr;
    StreamFormat floats = captureFormat;
    floats.formatFlags = formatFlagFloat | formatFlagPacked;
    EXPECT_NE(AudioQueueNewInput(&floats, record, &seen, nullptr, nullptr, 0, &queue), 0);
    EXPECT_NE(AudioQueueNewInput(&captureFormat, record, &seen, nullptr, nullptr, 1, &queue), 0);
    ASSERT_EQ(AudioQueueNewInput(&captureFormat, record, &seen, nullptr, nullptr, 0, &queue), 0);
    AudioQueueBufferRef buffer = nullptr;
    EXPECT_NE(AudioQueueAllocateBuffer(queue, 641, &buffer), 0);
    EXPECT_NE(AudioQueueAllocateBuffer(queue, 0, &buffer), 0);
    EXPECT_EQ(AudioQueueDispose(queue, true), 0);
}

// When the server goes, the buffer in progress reaches the callback with
// whatever it holds, its hand-back is refused, and nothing comes after it:
// the program learns of the loss as of any failed delivery.
TEST(Queue, HandsOverItsLastBufferWhenTheServerIsLost) {
    auto server = std::make_unique<sound::PrivateServer>();
    const auto playing = server->playSignal(10);
    ServerAddress address(server->clientEnv());
    AutoreleasePool pool;
    Seen seen;
    AudioQueueRef queue = nullptr;
    std::vector<AudioQueueBufferRef> buffers;
    ASSERT_NO_FATAL_FAILURE(prepare(&seen, &queue, &buffers));
    ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
    std::this_thread::sleep_for(500ms);
    server->kill();
    const auto limit = std::chrono::steady_clock::now() + 1500ms;
    auto refused = [&] {
        std::lock_guard guard(seen.lock);
        return !seen.handbacks.empty() && seen.handbacks.back() != 0;
    };
    while (!refused() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(refused()) << "no refused hand-back after the loss";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(AudioQueueStop(queue, true), 0);
    EXPECT_EQ(AudioQueueDispose(queue, true), 0);

    std::lock_guard guard(seen.lock);
    ASSERT_GT(seen.sizes.size(), 1u) << "no audio before the loss";
    EXPECT_LE(seen.sizes.back(), 640u);
    const auto firstRefused = std::find_if(seen.handbacks.begin(), seen.handbacks.end(),
                                           [](QueueStatus s) { return s != 0; });
    EXPECT_EQ(firstRefused, seen.handbacks.end() - 1) << "a callback after the refused hand-back";
}

// What a descriptor of this process is, as the kernel names it: a path, or
// a kind such as "socket:[...]"; empty when it is closed.
std::string what(int fd) {
    char target[512];
    const ssize_t size =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// A standard descriptor that the parent left closed never becomes one that
// the layer or libpulse opens (the socket, the wake-up, a memory file that
// the server hands over with a stream), for as long as the process runs:
// only a placeholder on the null device, or nothing, may take its number.
TEST(StandardDescriptors, ClosedOnesNeverCarryTheConnection) {
    sound::PrivateServer server;
    const auto playing = server.playSignal(10);
    ServerAddress address(server.clientEnv());
    const int closed[] = {STDIN_FILENO, STDERR_FILENO};
    std::vector<harness::Fd> saved;
    for (int fd : closed) {
        saved.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 3));
        close(fd);
    }
    auto check = [&](const char* when) {
        for (int fd : closed) {
            SCOPED_TRACE(std::string(when) + ", descriptor " + std::to_string(fd));
            const std::string now = what(fd);
            EXPECT_TRUE(now.empty() || now == "/dev/null") << now;
        }
    };
    {
        AutoreleasePool pool;
        EXPECT_EQ(status(), statusAuthorized);
        check("after the query");
        Seen seen;
        AudioQueueRef queue = nullptr;
        std::vector<AudioQueueBufferRef> buffers;
        ASSERT_NO_FATAL_FAILURE(prepare(&seen, &queue, &buffers));
        ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
        std::this_thread::sleep_for(700ms);
        check("during the capture");
        // What libpulse may open at any later moment takes a higher number.
        harness::Fd later(open("/dev/null", O_RDONLY | O_CLOEXEC));
        EXPECT_GT(later.get(), STDERR_FILENO);
        EXPECT_EQ(AudioQueueStop(queue, true), 0);
        EXPECT_EQ(AudioQueueDispose(queue, true), 0);
        EXPECT_GT(seen.calls, 10);
    }
    check("after the connection");
    for (std::size_t i = 0; i < saved.size(); ++i)
        dup2(saved[i].get(), closed[i]);
}

// Stopping and disposing of a queue that was never started, or whose
// server has gone, is safe.
TEST(Queue, OutlivesItsServer) {
    auto server = std::make_unique<sound::PrivateServer>();
    ServerAddress address(server->clientEnv());
    AutoreleasePool pool;
    Seen seen;
    AudioQueueRef queue = nullptr;
    std::vector<AudioQueueBufferRef> buffers;
    ASSERT_NO_FATAL_FAILURE(prepare(&seen, &queue, &buffers, 1));
    ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    server->kill();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(AudioQueueStop(queue, true), 0);
    EXPECT_EQ(AudioQueueDispose(queue, true), 0);
}

} // namespace
