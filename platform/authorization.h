// The microphone authorization service: whether this program may record, and
// a way to ask the user when that was never decided.
//
// This header is portable; each platform directory implements it in one file.
#pragma once

#include <functional>

// The kinds of media whose capture needs the user's consent. Only audio is
// ever asked about.
enum AVMediaType { AVMediaTypeAudio };

// The values of the authorization status that mean something. A status is
// an int because an implementation may report others, which callers treat
// as "not authorized".
enum AuthorizationStatus : int {
    // Never decided: the user may still be asked.
    statusNotDetermined = 0,
    // Not this program's to decide: the system or its set-up forbids it.
    statusRestricted = 1,
    // The user, or whoever speaks for them, said no.
    statusDenied = 2,
    // Capture is allowed.
    statusAuthorized = 3,
};

namespace AVCaptureDevice {

// Answers with the authorization status for capturing the given media, one
// of AuthorizationStatus or another value. It may wait a few seconds for a
// service that is slow to answer, but no longer. On a platform with more
// than one source, a status query also fixes the source that the next
// capture records from (while the same autorelease-pool scope holds the
// connection): the one that the answer judged, never another that the
// system picks in between.
int authorizationStatusForMediaType(AVMediaType media);

// Asks the user for access to the given media, showing whatever consent
// prompt the platform has. The completion is called exactly once with the
// user's decision, possibly on another thread and possibly before this call
// returns; it may also never be called if the user never decides. The
// completion is kept alive for as long as the platform may still call it.
void requestAccessForMediaType(AVMediaType media, std::function<void(bool granted)> completion);

} // namespace AVCaptureDevice
