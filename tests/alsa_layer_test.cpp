// The Linux layer called directly where no sound server listens: the
// statuses it reports from ALSA, and the buffers its queue delivers from the
// tests' capture plugin. The layer's child program is found beside this
// test, as beside the agent.
#include "alsa_device.h"
#include "audioqueue.h"
#include "authorization.h"
#include "capture_format.h"
#include "environment_scope.h"
#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

int status() {
    return AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio);
}

struct Device {
    const char* name;
    const char* settings; // the plugin's, or null for a card that is not there
    int status;
};

class AlsaStatus : public testing::TestWithParam<Device> {};

// 2 only for a refusal of access, 1 for no device; never 0.
TEST_P(AlsaStatus, SaysWhatTheDeviceDoes) {
    alsa::Home home;
    if (GetParam().settings != nullptr)
        home.device(GetParam().settings);
    else
        harness::writeFile(home.asoundrc(), "pcm.!default { type hw card 31 }\n");
    EnvironmentScope environment(home.env());
    AutoreleasePool pool;
    EXPECT_EQ(status(), GetParam().status);
}

const Device devices[] = {
    {.name = "Records", .settings = "", .status = statusAuthorized},
    {.name = "AccessRefused", .settings = "open_errno 13", .status = statusDenied},
    {.name = "NotPermitted", .settings = "open_errno 1", .status = statusDenied},
    {.name = "NoSuchDevice", .settings = "open_errno 2", .status = statusRestricted},
    {.name = "Busy", .settings = "open_errno 16", .status = statusRestricted},
    {.name = "NoCard", .settings = nullptr, .status = statusRestricted},
};

INSTANTIATE_TEST_SUITE_P(Devices, AlsaStatus, testing::ValuesIn(devices),
                         [](const auto& info) { return std::string(info.param.name); });

// What the queue's callback saw: every buffer's bytes in order, the
// threads it ran on, and the hand-backs that were refused.
struct Delivery {
    std::mutex lock;
    std::string bytes;
    std::vector<std::uint32_t> sizes;
    std::thread::id thread;
    bool otherThread = false;
    std::atomic<int> refused{0};
    std::atomic<bool> keep{true};
};

void collect(void* data, AudioQueueRef queue, AudioQueueBufferRef buffer, const CaptureTime*,
             std::uint32_t, const PacketDescription*) {
    auto* d = static_cast<Delivery*>(data);
    {
        std::lock_guard guard(d->lock);
        d->bytes.append(static_cast<const char*>(buffer->data), buffer->validBytes);
        d->sizes.push_back(buffer->validBytes);
        if (d->thread == std::thread::id())
            d->thread = std::this_thread::get_id();
        d->otherThread = d->otherThread || d->thread != std::this_thread::get_id();
    }
    if (d->keep && AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr) != 0)
        ++d->refused;
}

// Runs a queue of four 640-byte buffers on the plugin for the given time.
void record(const std::string& settings, std::chrono::milliseconds duration, Delivery* d) {
    alsa::Home home;
    home.device(settings);
    EnvironmentScope environment(home.env());
    AutoreleasePool pool;
    ASSERT_EQ(status(), statusAuthorized);
    AudioQueueRef queue = nullptr;
    ASSERT_EQ(AudioQueueNewInput(&captureFormat, collect, d, nullptr, nullptr, 0, &queue), 0);
    for (int i = 0; i < 4; ++i) {
        AudioQueueBufferRef buffer = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(queue, 640, &buffer), 0);
        ASSERT_EQ(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), 0);
    }
    ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);
    std::this_thread::sleep_for(duration);
    EXPECT_EQ(AudioQueueStop(queue, true), 0);
    EXPECT_EQ(AudioQueueDispose(queue, true), 0);
}

// Full 20 ms pieces, in order, on one thread that is not the program's.
TEST(AlsaQueue, DeliversTheSignalInTwentyMillisecondPieces) {
    Delivery d;
    record("", 1000ms, &d);
    std::lock_guard guard(d.lock);
    EXPECT_GT(d.sizes.size(), 30u);
    EXPECT_TRUE(std::all_of(d.sizes.begin(), d.sizes.end(), [](auto n) { return n == 640; }));
    EXPECT_FALSE(d.otherThread);
    EXPECT_NE(d.thread, std::this_thread::get_id());
    EXPECT_EQ(d.refused, 0);
    EXPECT_TRUE(alsa::isPluginSignal(d.bytes));
}

// The child records the one format that the program asks for; a queue of
// another is refused, and nothing is left behind.
TEST(AlsaQueue, RefusesAnotherFormat) {
    alsa::Home home;
    home.device();
    EnvironmentScope environment(home.env());
    AutoreleasePool pool;
    ASSERT_EQ(status(), statusAuthorized);
    StreamFormat other = captureFormat;
    other.sampleRate = 48000;
    Delivery d;
    AudioQueueRef queue = nullptr;
    EXPECT_NE(AudioQueueNewInput(&other, collect, &d, nullptr, nullptr, 0, &queue), 0);
    EXPECT_EQ(queue, nullptr);
}

// An unplugged device is a lost stream: the piece in progress comes with
// what it holds, and the hand-back after it is refused.
TEST(AlsaQueue, UnpluggedDeviceRefusesTheHandBack) {
    Delivery d;
    record("disconnect_ms 300", 1000ms, &d);
    std::lock_guard guard(d.lock);
    EXPECT_GE(d.refused, 1);
    EXPECT_GT(d.bytes.size(), 4u * 640);
    EXPECT_LT(d.bytes.size(), 32000u);
    EXPECT_TRUE(alsa::isPluginSignal(d.bytes.substr(0, d.bytes.size() / 640 * 640)));
}

} // namespace
