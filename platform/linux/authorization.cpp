// The authorization service on Linux. There is no consent prompt: the status
// says whether the sound server lets this program record from a microphone
// at all. Nothing here opens a capture stream.
#include "authorization.h"

#include "server.h"

namespace {

// What an answer about the source means. A monitor carries what the
// computer plays, not the user's voice. The server falls back to one when it
// has no microphone, and that must not pass for a microphone; a monitor the
// user named is their choice. A source that is allowed is the one that the
// next capture records from, by its own name.
int statusOf(const std::optional<linuxlayer::SourceFacts>& facts, linuxlayer::Server& server) {
    if (!facts || (facts->monitor && !server.sourceNamed()))
        return statusRestricted;
    server.fixCaptureSource(facts->name);
    return statusAuthorized;
}

// One question about the source, asked after the connection's own.
struct Lookup {
    linuxlayer::Server* server = nullptr;
    linuxlayer::Reply<int> answer;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (info != nullptr) {
        try {
            lookup->answer.give(statusOf(
                linuxlayer::SourceFacts{info->name, info->monitor_of_sink != PA_INVALID_INDEX},
                *lookup->server));
        } catch (...) {
            // No memory left for the name: the end of the list answers.
        }
    }
    // The end of the list, or an error such as no source of that name.
    lookup->answer.give(statusRestricted);
}

int askAgain(const std::shared_ptr<linuxlayer::Server>& server) {
    linuxlayer::Server* s = server.get();
    auto lookup = std::make_shared<Lookup>();
    lookup->server = s;
    const bool posted = server->post([s, lookup] {
        // libpulse drops a question silently when the connection fails, so
        // the loss answers it instead. The call keeps the lookup alive for
        // as long as the connection may still answer into it.
        s->onLoss([lookup] { lookup->answer.give(statusRestricted); });
        pa_operation* operation = pa_context_get_source_info_by_name(
            s->context(), s->source().c_str(), onSourceInfo, lookup.get());
        if (operation == nullptr)
            lookup->answer.give(statusRestricted);
        else
            pa_operation_unref(operation);
    });
    if (!posted)
        return statusRestricted;
    const std::optional<int> status =
        lookup->answer.wait(linuxlayer::Clock::now() + linuxlayer::patience);
    if (!status) {
        server->abandon();
        return statusRestricted;
    }
    return *status;
}

} // namespace

int AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    try {
        int error = 0;
        std::shared_ptr<linuxlayer::Server> server = linuxlayer::Server::shared(&error);
        if (!server)
            return error == PA_ERR_ACCESS ? statusDenied : statusRestricted;
        // The first query on a connection finds the answer that came with
        // it; a later one asks the server again, which may have changed.
        std::optional<linuxlayer::SourceFacts> facts;
        if (server->takeFirstAnswer(&facts))
            return statusOf(facts, *server);
        return askAgain(server);
    } catch (...) {
        return statusRestricted;
    }
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType media,
                                                std::function<void(bool)> completion) {
    completion(authorizationStatusForMediaType(media) == statusAuthorized);
}
