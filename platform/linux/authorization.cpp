// The authorization service on Linux: there is no consent prompt, so the
// status says whether the sound server lets this program record at all.
// Nothing here opens a capture stream.
#include "authorization.h"

#include "server.h"

#include <string>

namespace {

constexpr int restricted = 1;
constexpr int denied = 2;
constexpr int authorized = 3;

struct Lookup {
    linuxlayer::Server* server = nullptr;
    bool answered = false;
    std::string source;
    bool found = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (info != nullptr && info->default_source_name != nullptr)
        lookup->source = info->default_source_name;
    lookup->answered = true;
    lookup->server->wake();
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (info != nullptr)
        lookup->found = true;
    if (eol != 0) {
        lookup->answered = true;
        lookup->server->wake();
    }
}

// Sends a query and waits for its answer; false when the server did not
// answer in time.
template <typename Send> bool ask(linuxlayer::Server& server, Lookup& lookup, Send send) {
    lookup.answered = false;
    pa_operation* operation = send();
    if (operation == nullptr)
        return false;
    bool answered = server.await([&] { return lookup.answered; }, linuxlayer::Server::patience);
    // A late answer must not find the lookup gone.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return answered;
}

} // namespace

int AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    int error = 0;
    std::shared_ptr<linuxlayer::Server> server = linuxlayer::Server::shared(&error);
    if (!server)
        return error == PA_ERR_ACCESS ? denied : restricted;
    linuxlayer::Server::Lock lock(*server);
    Lookup lookup;
    lookup.server = server.get();
    pa_context* context = server->context();
    if (!ask(*server, lookup,
             [&] { return pa_context_get_server_info(context, onServerInfo, &lookup); }))
        return restricted;
    if (lookup.source.empty())
        return restricted;
    if (!ask(*server, lookup, [&] {
            return pa_context_get_source_info_by_name(context, lookup.source.c_str(), onSourceInfo,
                                                      &lookup);
        }))
        return restricted;
    return lookup.found ? authorized : restricted;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType media,
                                                std::function<void(bool)> completion) {
    completion(authorizationStatusForMediaType(media) == authorized);
}
