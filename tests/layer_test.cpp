// The Linux layer called directly, against a private sound server: the
// statuses it reports and the buffers its queue delivers.
#include "audioqueue.h"
#include "authorization.h"
#include "pool.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Points libpulse at a server for one test.
class ServerAddress {
  public:
    explicit ServerAddress(const std::map<std::string, std::optional<std::string>>& env) {
        for (const auto& [name, value] : env) {
            const char* old = getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~ServerAddress() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

int status() {
    return AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio);
}

TEST(Status, AuthorizedWithAServerAndASource) {
    sound::PrivateServer server;
    ServerAddress address(server.clientEnv());
    EXPECT_EQ(status(), 3);
    bool granted = false;
    AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio, [&](bool g) { granted = g; });
    EXPECT_TRUE(granted);
}

TEST(Status, DeniedWhenTheServerRefuses) {
    sound::PrivateServer server(sound::ServerOptions{.refuseClients = true});
    ServerAddress address(server.clientEnv());
    EXPECT_EQ(status(), 2);
}

TEST(Status, RestrictedWithoutASource) {
    sound::PrivateServer server(sound::ServerOptions{.source = sound::Source::none});
    ServerAddress address(server.clientEnv());
    EXPECT_EQ(status(), 1);
}

TEST(Status, RestrictedWithoutAServer) {
    harness::TempDir dir;
    ServerAddress address({{"PULSE_SERVER", "unix:" + dir.file("none")}});
    EXPECT_EQ(status(), 1);
}

TEST(Status, RestrictedWhenTheServerNeverAnswers) {
    harness::TempDir dir;
    harness::Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    dir.file("mute").copy(where.sun_path, sizeof where.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    ServerAddress address({{"PULSE_SERVER", "unix:" + dir.file("mute")}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// What the queue's callback saw.
struct Seen {
    std::mutex lock;
    std::string bytes;
    std::vector<std::uint32_t> sizes;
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
    ++seen->calls;
    AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

constexpr StreamFormat captureFormat{
    16000.0, formatLinearPCM, formatFlagSignedInteger | formatFlagPacked, 2, 1, 2, 1, 16, 0};

TEST(Queue, DeliversWholeBuffersOfThePlayedSignal) {
    sound::PrivateServer server;
    const auto played = sound::signal(16000 * 30);
    sound::writeSamples(server.dir().file("signal.raw"), played);
    auto player = server.play(server.dir().file("signal.raw"));
    ServerAddress address(server.clientEnv());
    AutoreleasePool pool;

    Seen seen;
    AudioQueueRef queue = nullptr;
    ASSERT_EQ(AudioQueueNewInput(&captureFormat, record, &seen, nullptr, nullptr, 0, &queue), 0);
    for (int i = 0; i < 4; ++i) {
        AudioQueueBufferRef buffer = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(queue, 640, &buffer), 0);
        ASSERT_EQ(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), 0);
        EXPECT_NE(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), 0) << "lent twice";
    }
    ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
    std::this_thread::sleep_for(1500ms);
    AudioQueueStop(queue, true);
    const int calls = seen.calls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.calls, calls) << "a callback after the stop";
    AudioQueueDispose(queue, true);

    EXPECT_FALSE(seen.onCallerThread);
    // 1.5 s is 75 buffers; the server needs a moment to begin.
    EXPECT_GT(calls, 55);
    EXPECT_LT(calls, 80);
    for (std::uint32_t size : seen.sizes)
        ASSERT_EQ(size, 640u);
    std::size_t lead = 0;
    EXPECT_TRUE(sound::align(played, sound::samplesOf(seen.bytes), &lead).has_value());
    EXPECT_EQ(lead, 0u);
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
    AudioQueueDispose(queue, true);
}

// Stopping and disposing of a queue that was never started, or whose
// server has gone, is safe.
TEST(Queue, OutlivesItsServer) {
    auto server = std::make_unique<sound::PrivateServer>();
    ServerAddress address(server->clientEnv());
    AutoreleasePool pool;
    Seen seen;
    AudioQueueRef queue = nullptr;
    ASSERT_EQ(AudioQueueNewInput(&captureFormat, record, &seen, nullptr, nullptr, 0, &queue), 0);
    AudioQueueBufferRef buffer = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(queue, 640, &buffer), 0);
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), 0);
    ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    server->kill();
    std::this_thread::sleep_for(300ms);
    AudioQueueStop(queue, true);
    AudioQueueDispose(queue, true);
}

} // namespace
