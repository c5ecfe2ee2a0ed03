// The authorization service on Linux. There is no consent prompt: the status
// says whether the sound server (or, where none listens, ALSA) lets this
// program record from a microphone at all. Nothing here opens a capture
// stream of the server's.
#include "authorization.h"

#include "alsa.h"
#include "connection.h"

namespace {

// Asks the server about the requested source again, on a connection that
// already answered once: the server may have changed since.
std::optional<linuxlayer::SourceInfo>
askAgain(const std::shared_ptr<linuxlayer::Connection>& connection) {
    linuxlayer::Connection* c = connection.get();
    auto question = std::make_shared<linuxlayer::SourceQuestion>(connection->request());
    connection->post(linuxlayer::Job([c, question] {
        // libpulse drops a question silently when the connection fails, so
        // the loss answers it instead. The call keeps the question alive for
        // as long as the connection may still answer into it.
        c->onLoss([question] { question->lose(); });
        if (!question->ask(c->context()))
            question->lose();
    }));
    std::optional<linuxlayer::SourceInfo> info =
        question->answer.wait(linuxlayer::Clock::now() + linuxlayer::patience);
    if (!info)
        connection->abandon();
    return info;
}

} // namespace

int AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    int error = 0;
    std::shared_ptr<linuxlayer::Connection> connection = linuxlayer::Connection::shared(&error);
    if (!connection) {
        if (error == linuxlayer::errorNothingListens)
            return linuxlayer::alsaStatus();
        return error == PA_ERR_ACCESS ? statusDenied : statusRestricted;
    }
    // The first query on a connection finds the answer that came with it; a
    // later one asks the server again.
    std::optional<linuxlayer::SourceInfo> info;
    if (auto first = connection->takeFirstQuestion())
        info = first->answer.wait(linuxlayer::Clock::now());
    else
        info = askAgain(connection);
    if (!info)
        return statusRestricted;
    const linuxlayer::SourceChoice choice = linuxlayer::chooseSource(*info);
    if (!choice.source)
        return statusRestricted;
    connection->pinCaptureSource(*choice.source);
    return statusAuthorized;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType media,
                                                std::function<void(bool)> completion) {
    completion(authorizationStatusForMediaType(media) == statusAuthorized);
}
