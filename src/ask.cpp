#include "ask.h"

#include "authorization.h"
#include "dispatch.h"
#include "protocol.h"

#include <memory>
#include <unistd.h>

namespace {

constexpr std::int64_t decisionWait = protocol::answerWaitSeconds * NSEC_PER_SEC;

} // namespace

bool authorized() {
    return AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio) == statusAuthorized;
}

int ask() {
    int status = AVCaptureDevice::authorizationStatusForMediaType(AVMediaTypeAudio);
    // The completion may outlive this call when the user decides late, so the
    // flag and the semaphore belong to whichever of the two lets go last.
    auto granted = std::make_shared<bool>(status == statusAuthorized);
    if (status == statusNotDetermined) {
        dispatch_semaphore_t decided = dispatch_semaphore_create(0);
        AVCaptureDevice::requestAccessForMediaType(AVMediaTypeAudio,
                                                   [granted, decided](bool answer) {
                                                       *granted = answer;
                                                       dispatch_semaphore_signal(decided);
                                                   });
        if (dispatch_semaphore_wait(decided, dispatch_time(DISPATCH_TIME_NOW, decisionWait)) != 0)
            return 2;
    }
    const char answer = *granted ? 'Y' : 'N';
    if (write(STDOUT_FILENO, &answer, 1) != 1)
        return 2;
    return *granted ? 0 : 2;
}
