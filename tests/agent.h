// What the process tests share: where the built agents are, and how to give
// the testbed a script and read its trace back.
#pragma once

#include "harness.h"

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

} // namespace agent
