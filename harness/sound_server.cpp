#include "sound_server.h"

#include "pcm.h"

#include <algorithm>
#include <sstream>

namespace sound {
namespace {

ServerOptions withWitness(ServerOptions options) {
    options.keepRecording = true;
    return options;
}

} // namespace

PrivateServer::PrivateServer(ServerOptions options) : Server(withWitness(options)) {}

std::unique_ptr<proc::Child> PrivateServer::play(const std::string& path) const {
    auto player = Server::play(path);
    playedPath_ = path;
    return player;
}

std::unique_ptr<proc::Child> PrivateServer::play(int audio) const {
    auto player = Server::play(audio);
    playedPath_.clear();
    return player;
}

PrivateServer::Playing PrivateServer::playSignal(std::size_t seconds) const {
    Playing playing{signal(seconds * 16000), nullptr};
    writeSamples(dir().file("signal.raw"), playing.samples);
    playing.player = play(dir().file("signal.raw"));
    return playing;
}

std::vector<Judgement> PrivateServer::judge(const std::vector<std::string>& takes) const {
    return judgeFiles(playedPath_, pacing() ? witnessPath() : "", takes);
}

Judgement PrivateServer::judge(const std::string& take) const {
    return judge(std::vector<std::string>{take}).front();
}

std::vector<std::int16_t> signal(std::size_t samples) {
    std::vector<std::int16_t> result(samples);
    std::uint32_t state = 0x2545F491;
    for (auto& sample : result) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Never zero, so that silence cannot pass for the signal.
        auto value = static_cast<std::int16_t>(state >> 16);
        sample = value == 0 ? std::int16_t{1} : value;
    }
    return result;
}

void writeSamples(const std::string& path, const std::vector<std::int16_t>& samples) {
    proc::writeFile(path, pcm::toS16le(samples));
}

std::vector<std::int16_t> samplesOf(const std::string& bytes) {
    return pcm::fromS16le(bytes);
}

std::optional<std::size_t> align(const std::vector<std::int16_t>& played,
                                 const std::vector<std::int16_t>& captured, std::size_t* lead) {
    const std::size_t start = silentLead(captured);
    *lead = start;
    if (start == captured.size())
        return std::nullopt;
    const std::size_t length = captured.size() - start;
    for (std::size_t offset = 0; offset + length <= played.size(); ++offset) {
        if (played[offset] != captured[start])
            continue;
        if (std::equal(captured.begin() + static_cast<std::ptrdiff_t>(start), captured.end(),
                       played.begin() + static_cast<std::ptrdiff_t>(offset)))
            return offset;
    }
    return std::nullopt;
}

std::string agreement(const std::vector<std::int16_t>& played,
                      const std::vector<std::int16_t>& captured) {
    const std::size_t start = silentLead(captured);
    // The longest run of the signal that the capture begins with, found by
    // its first sample and then followed for as long as it agrees.
    std::size_t best = 0;
    for (std::size_t offset = 0; start < captured.size() && offset < played.size(); ++offset) {
        std::size_t n = 0;
        while (start + n < captured.size() && offset + n < played.size() &&
               captured[start + n] == played[offset + n])
            ++n;
        best = std::max(best, n);
    }
    const std::size_t rest = start + best;
    const auto zeros = static_cast<std::size_t>(
        std::count(captured.begin() + static_cast<std::ptrdiff_t>(rest), captured.end(), 0));
    std::ostringstream text;
    text << start << " silent samples, then " << best << " of the signal, then "
         << captured.size() - rest << " others (" << zeros << " of them silent)";
    return text.str();
}

} // namespace sound
