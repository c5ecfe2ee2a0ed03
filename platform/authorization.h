// The microphone authorization service: whether this program may record, and
// a way to ask the user when that was never decided.
//
// This header is portable; each platform directory implements it in one file.
#pragma once

#include <functional>

// The kinds of media whose capture needs the user's consent. Only audio is
// ever asked about.
enum AVMediaType { AVMediaTypeAudio };

namespace AVCaptureDevice {

// Answers at once with the authorization status for capturing the given
// media: 0 not determined, 1 restricted, 2 denied, 3 authorized. An
// implementation may return other values; callers treat them as "not
// authorized".
int authorizationStatusForMediaType(AVMediaType media);

// Asks the user for access to the given media, showing whatever consent
// prompt the platform has. The completion is called exactly once with the
// user's decision, possibly on another thread and possibly before this call
// returns; it may also never be called if the user never decides. The
// completion is kept alive for as long as the platform may still call it.
void requestAccessForMediaType(AVMediaType media, std::function<void(bool granted)> completion);

} // namespace AVCaptureDevice
