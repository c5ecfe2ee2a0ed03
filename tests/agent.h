// What the process tests share: where the built agents are, and how to give
// the testbed a script and read its trace back.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {

inline const std::string testbed = AGENT_TESTBED;
inline const std::string real = AGENT_REAL;

// Options that run the testbed agent in the given mode with the given
// script, tracing into dir.
inline harness::Options scripted(const std::string& mode, const std::string& script,
                                 const harness::TempDir& dir) {
    harness::Options options;
    options.args = {mode};
    options.env["MICAGENT_TESTBED"] = script + " trace=" + dir.file("trace");
    return options;
}

inline std::vector<std::string> trace(const harness::TempDir& dir) {
    return harness::lines(harness::readFile(dir.file("trace")));
}

// Checks that a child ended by itself, in time, with the given status.
inline void expectStatus(const harness::Outcome& outcome, int status) {
    ASSERT_TRUE(outcome.exited) << harness::describe(outcome);
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, status);
}

// Whether a stream is whole buffers of the testbed's counting pattern from
// its start, with nothing lost, doubled or reordered; says why not in *why.
inline bool isPattern(const std::string& stream, std::string* why) {
    if (stream.size() % 640 != 0) {
        *why = "not whole buffers: " + std::to_string(stream.size()) + " bytes";
        return false;
    }
    for (std::size_t i = 0; i + 1 < stream.size(); i += 2) {
        const unsigned sample =
            static_cast<unsigned char>(stream[i]) | static_cast<unsigned char>(stream[i + 1]) << 8;
        if (sample != ((i / 2) & 0xffff)) {
            *why = "wrong sample at byte " + std::to_string(i);
            return false;
        }
    }
    return true;
}

} // namespace agent
