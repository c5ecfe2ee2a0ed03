#include "judge.h"

#include "harness.h"
#include "sound_server.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

namespace sound {

std::size_t silentLead(const std::vector<std::int16_t>& take) {
    return static_cast<std::size_t>(
        std::find_if(take.begin(), take.end(), [](std::int16_t s) { return s != 0; }) -
        take.begin());
}

namespace {

// For a failure's report: how much of the take, past its silence, is the
// witness's recording, and what follows that part.
std::string besideWitness(const std::vector<std::int16_t>& witness,
                          const std::vector<std::int16_t>& take) {
    std::string text = agreement(witness, take);
    const std::string signal = "of the signal";
    if (const auto at = text.find(signal); at != std::string::npos)
        text.replace(at, signal.size(), "of the witness's recording");
    return text;
}

Judgement againstPlayed(const std::vector<std::int16_t>& played,
                        const std::vector<std::int16_t>& take) {
    Judgement j;
    const auto offset = align(played, take, &j.lead);
    if (offset) {
        j.verdict = Judgement::played;
        j.at = static_cast<long>(*offset) - static_cast<long>(j.lead);
    }
    return j;
}

Judgement againstWitness(const std::vector<std::int16_t>& played,
                         const std::vector<std::int16_t>& witness,
                         const std::vector<std::int16_t>& take) {
    Judgement j;
    j.lead = silentLead(take);
    std::ostringstream text;
    if (const auto at = within(witness, take)) {
        j.verdict = Judgement::witnessed;
        j.at = static_cast<long>(*at);
        text << "the server broke the signal for every client: the take has "
             << agreement(played, take)
             << ", and is what the witness recorded over the same time, sample for sample";
    } else {
        text << "the " << 2 * take.size() << " bytes captured are not the played signal; "
             << agreement(played, take) << "; nor are they what the witness recorded ("
             << witness.size() << " samples) over the same time: beside it the take has "
             << besideWitness(witness, take);
    }
    j.reason = text.str();
    return j;
}

} // namespace

std::optional<std::size_t> within(const std::vector<std::int16_t>& recording,
                                  const std::vector<std::int16_t>& take) {
    const std::size_t lead = silentLead(take);
    if (lead == take.size() || take.size() > recording.size())
        return std::nullopt;
    // Found by the first sound, which the signal makes rare, then followed
    // from the take's first sample.
    for (std::size_t at = lead; at + take.size() - lead <= recording.size(); ++at) {
        if (recording[at] != take[lead])
            continue;
        const std::size_t from = at - lead;
        if (std::equal(take.begin(), take.end(),
                       recording.begin() + static_cast<std::ptrdiff_t>(from)))
            return from;
    }
    return std::nullopt;
}

std::vector<Judgement> judge(const std::vector<std::int16_t>& played,
                             const std::vector<std::int16_t>& witness,
                             const std::vector<std::vector<std::int16_t>>& takes) {
    std::vector<Judgement> judged;
    for (const auto& take : takes)
        judged.push_back(againstPlayed(played, take));
    if (std::all_of(judged.begin(), judged.end(), [](const Judgement& j) { return bool(j); }))
        return judged;
    for (std::size_t i = 0; i < takes.size(); ++i) {
        const bool wasPlayed = bool(judged[i]);
        judged[i] = againstWitness(played, witness, takes[i]);
        // A take that is the played signal is judged beside the witness only
        // to be placed with the others; the server broke nothing of it.
        if (wasPlayed && judged[i])
            judged[i].reason = "the played signal, placed in the witness's recording beside "
                               "takes that are not";
    }
    return judged;
}

Judgement judge(const std::vector<std::int16_t>& played, const std::vector<std::int16_t>& witness,
                const std::vector<std::int16_t>& take) {
    return judge(played, witness, std::vector<std::vector<std::int16_t>>{take}).front();
}

std::vector<Judgement> judgeFiles(const std::string& playedPath, const std::string& witnessPath,
                                  const std::vector<std::string>& takes) {
    std::vector<std::vector<std::int16_t>> samples;
    for (const std::string& take : takes)
        samples.push_back(samplesOf(take));
    const auto played =
        playedPath.empty() ? std::vector<std::int16_t>{} : samplesOf(harness::readFile(playedPath));
    const auto passed = [](const std::vector<Judgement>& judged) {
        return std::all_of(judged.begin(), judged.end(),
                           [](const Judgement& j) { return bool(j); });
    };
    // The witness's recording is read only when it is needed, since it grows
    // for as long as the server runs.
    std::vector<Judgement> judged = judge(played, {}, samples);
    std::vector<bool> wasPlayed;
    for (const auto& take : samples)
        wasPlayed.push_back(bool(judge(played, {}, take)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!passed(judged) && !witnessPath.empty()) {
        judged = judge(played, samplesOf(harness::readFile(witnessPath)), samples);
        if (passed(judged) || std::chrono::steady_clock::now() > limit)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::size_t i = 0; i < judged.size(); ++i)
        if (judged[i].verdict == Judgement::witnessed && !wasPlayed[i])
            std::cerr << "judged beside the witness: " << judged[i].reason << std::endl;
    return judged;
}

std::optional<long> startAfter(const std::vector<std::int16_t>& take,
                               const std::vector<std::int16_t>& reference, long most) {
    const auto takeLead = static_cast<long>(silentLead(take));
    const auto referenceLead = static_cast<long>(silentLead(reference));
    const auto takeSize = static_cast<long>(take.size());
    const auto referenceSize = static_cast<long>(reference.size());
    constexpr long overlap = 1600;
    for (long later = -most; later <= most; ++later) {
        const long from = std::max(takeLead, referenceLead - later);
        const long to = std::min(takeSize, referenceSize - later);
        if (to - from < overlap)
            continue;
        long i = from;
        while (i < to &&
               take[static_cast<std::size_t>(i)] == reference[static_cast<std::size_t>(i + later)])
            ++i;
        if (i == to)
            return later;
    }
    return std::nullopt;
}

} // namespace sound
