// The authorization service on Linux: there is no consent prompt, so the
// status says whether the sound server lets this program record at all.
// Nothing here opens a capture stream.
#include "authorization.h"

#include "server.h"

namespace {

constexpr int restricted = 1;
constexpr int denied = 2;
constexpr int authorized = 3;

struct Lookup {
    linuxlayer::Server* server = nullptr;
    bool answered = false;
    bool found = false;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (info != nullptr)
        lookup->found = true;
    if (eol != 0) {
        lookup->answered = true;
        lookup->server->wake();
    }
}

} // namespace

int AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    int error = 0;
    std::shared_ptr<linuxlayer::Server> server = linuxlayer::Server::shared(&error);
    if (!server)
        return error == PA_ERR_ACCESS ? denied : restricted;
    linuxlayer::Server::Lock lock(*server);
    // The server resolves its default source by this name, so one round
    // trip tells whether there is one.
    Lookup lookup;
    lookup.server = server.get();
    pa_operation* operation = pa_context_get_source_info_by_name(
        server->context(), "@DEFAULT_SOURCE@", onSourceInfo, &lookup);
    if (operation == nullptr)
        return restricted;
    const bool answered =
        server->await([&] { return lookup.answered; }, linuxlayer::Server::patience);
    // A late answer must not find the lookup gone.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return answered && lookup.found ? authorized : restricted;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType media,
                                                std::function<void(bool)> completion) {
    completion(authorizationStatusForMediaType(media) == authorized);
}
