// How the tests of a real server assert a capture: it is the played signal
// from its first sample, or, where a loaded server broke that signal for
// every client, what the server's witness recorded over the same time.
#pragma once

#include "sound_server.h"

#include <gtest/gtest.h>

#include <string>

inline testing::AssertionResult isPlayedBy(const sound::PrivateServer& server,
                                           const std::string& take) {
    const sound::Judgement judged = server.judge(take);
    if (!judged)
        return testing::AssertionFailure() << judged.reason;
    // Silence before the signal is the server's when the witness got it
    // too, as a source that starts late gives it to every client, or when
    // it is shorter than one of the agent's 20 ms pieces: the agent hands on
    // whole pieces of what the server gave, so silence of its own making
    // would fill one at least, while a new stream on PipeWire may begin
    // with a few milliseconds of silence that no other client gets (8 ms,
    // seen on a loaded machine).
    constexpr std::size_t piece = 320;
    if (judged.verdict == sound::Judgement::played && judged.lead >= piece &&
        !sound::within(sound::samplesOf(harness::readFile(server.witnessPath())),
                       sound::samplesOf(take)))
        return testing::AssertionFailure()
               << judged.lead << " samples of silence before the signal";
    return testing::AssertionSuccess();
}
