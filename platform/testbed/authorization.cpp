// The testbed's authorization service: the status and the user's decision
// are whatever the script says, and every call is traced.
#include "authorization.h"
#include "script.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

void decide(const std::function<void(bool)>& completion, bool granted, int delay) {
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    testbed::trace(granted ? "completion granted" : "completion denied");
    completion(granted);
}

} // namespace

int AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    const int status = testbed::script().status;
    testbed::trace("status " + std::to_string(status));
    return status;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType, std::function<void(bool)> completion) {
    const testbed::Script& s = testbed::script();
    testbed::trace("request");
    if (s.decision == testbed::Decision::never) {
        // A prompt nobody answers keeps its completion, as a real one would.
        static std::mutex lock;
        static std::vector<std::function<void(bool)>> pending;
        std::lock_guard guard(lock);
        pending.push_back(std::move(completion));
        return;
    }
    const bool granted = s.decision == testbed::Decision::allow;
    if (s.inlineCompletion)
        decide(completion, granted, s.delay);
    else
        std::thread(decide, std::move(completion), granted, s.delay).detach();
}
