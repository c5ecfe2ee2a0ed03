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
    // too, as a source that starts late gives it to every client.
    if (judged.verdict == sound::Judgement::played && judged.lead != 0 &&
        !sound::within(sound::samplesOf(harness::readFile(server.witnessPath())),
                       sound::samplesOf(take)))
        return testing::AssertionFailure()
               << judged.lead << " samples of silence before the signal";
    return testing::AssertionSuccess();
}
