// How every test and the benchmark judge a capture from a private server:
// first against the signal that was played into its sink; where that fails,
// against a witness, a parec that recorded the same source over the same
// time. A server on a loaded machine may break the signal (a starved player,
// a graph that missed its time), but then it breaks it for every client
// alike: a take that is what the witness recorded, sample for sample, is
// right, and the fallback is said. A take unlike both is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sound {

struct Judgement {
    enum Verdict {
        played,    // an unbroken piece of the played signal
        witnessed, // not that, but what the witness recorded over the same time
        unlike,    // neither
    };
    Verdict verdict = unlike;
    // The silent samples that the take begins with.
    std::size_t lead = 0;
    // Where the take's first sample, its silence counted, lies: in the
    // played signal when played (negative when the silence began before the
    // signal did), in the witness's recording when witnessed.
    long at = 0;
    // Empty when played; what the server did to the signal when witnessed;
    // why the take fails when unlike.
    std::string reason;

    explicit operator bool() const { return verdict != unlike; }
};

// How many silent samples a take begins with.
std::size_t silentLead(const std::vector<std::int16_t>& take);

// Where a take lies within a recording: the offset at which all of it, its
// leading silence included, equals the recording sample for sample. A take
// of nothing but silence lies nowhere, since silence matches any pause.
std::optional<std::size_t> within(const std::vector<std::int16_t>& recording,
                                  const std::vector<std::int16_t>& take);

// Judges takes from one server together, so that their places can be
// compared: each against the played signal, and when any is not an unbroken
// piece of it, each against the witness, whose recording then gives every
// place.
std::vector<Judgement> judge(const std::vector<std::int16_t>& played,
                             const std::vector<std::int16_t>& witness,
                             const std::vector<std::vector<std::int16_t>>& takes);

// One take alone.
Judgement judge(const std::vector<std::int16_t>& played, const std::vector<std::int16_t>& witness,
                const std::vector<std::int16_t>& take);

// Judges takes (raw bytes) against a played signal and the recording of a
// witness that is still running, both files: where any take is not the
// signal, the witness's file is read again for a few seconds, for it
// receives the takes' last samples a moment after their clients did, later
// still on a busy machine. An empty name stands for a witness that recorded
// nothing. A fallback to the witness is said on standard error.
std::vector<Judgement> judgeFiles(const std::string& playedPath, const std::string& witnessPath,
                                  const std::vector<std::string>& takes);

// How many samples later than a reference a take starts, where the reference
// is a recording of the same source begun at about the same moment: the
// shift at which the two agree sample for sample wherever both ran, past the
// silence each may begin with, for at least 100 ms. Nothing when no shift
// within most samples does. This holds whether or not the server broke the
// signal, since it broke it for both.
std::optional<long> startAfter(const std::vector<std::int16_t>& take,
                               const std::vector<std::int16_t>& reference, long most = 8000);

} // namespace sound
