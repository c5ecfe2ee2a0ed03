// What the tests of the agent share: where the built agents are, how to give
// the testbed a script and read its trace back, the checks that say what
// went wrong when they fail, and the names of table cases.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Only the tests that run the agents as children are told where they are;
// the tests that call its routines in their own process have no use for it.
// A run of the same suites against the Windows agents under Wine names
// their launchers in MICAGENT_TEST_TESTBED and MICAGENT_TEST_REAL.
#ifdef AGENT_TESTBED
inline std::string chosen(const char* variable, const char* built) {
    const char* given = std::getenv(variable);
    return given != nullptr && *given != '\0' ? given : built;
}
inline const std::string testbed = chosen("MICAGENT_TEST_TESTBED", AGENT_TESTBED);
inline const std::string real = chosen("MICAGENT_TEST_REAL", AGENT_REAL);
#endif

// Whether the agents under test are the Windows ones, under Wine. A case
// that cannot exist there skips, saying why.
inline const bool windows = std::getenv("MICAGENT_TEST_WINDOWS") != nullptr;
#define AGENT_SKIP_ON_WINDOWS(why)                                                                 \
    if (agent::windows)                                                                            \
    GTEST_SKIP() << "not on Windows: " << (why)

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

// Whether a child ended by itself, in time, with the given status. A child
// that was killed at the timeout may still have exited in the meantime, so
// the timeout is checked apart from the exit.
inline testing::AssertionResult exitedWith(const harness::Outcome& outcome, int status) {
    if (outcome.exited && !outcome.timedOut && outcome.signal == 0 && outcome.status == status)
        return testing::AssertionSuccess() << harness::describe(outcome);
    return testing::AssertionFailure() << "expected an exit with status " << status
                                       << ", but the child " << harness::describe(outcome);
}

// Whether a stream is whole buffers of the testbed's counting pattern from
// its start, with nothing lost, doubled or reordered.
inline testing::AssertionResult isPattern(const std::string& stream) {
    if (stream.size() % 640 != 0)
        return testing::AssertionFailure()
               << "not whole buffers of 640 bytes: " << stream.size() << " bytes";
    for (std::size_t i = 0; i + 1 < stream.size(); i += 2) {
        const unsigned sample =
            static_cast<unsigned char>(stream[i]) | static_cast<unsigned char>(stream[i + 1]) << 8;
        const unsigned expected = (i / 2) & 0xffff;
        if (sample != expected)
            return testing::AssertionFailure()
                   << "sample " << sample << " at byte " << i << " of " << stream.size()
                   << ", where the pattern has " << expected;
    }
    return testing::AssertionSuccess() << stream.size() / 640 << " buffers of the pattern";
}

namespace detail {

// The trace as a failure message shows it: the first lines, one a line.
inline std::string shown(const std::vector<std::string>& lines) {
    constexpr std::size_t most = 30;
    std::string text =
        "the trace has " + std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines");
    for (std::size_t i = 0; i < lines.size() && i < most; ++i)
        text += "\n  " + lines[i];
    if (lines.size() > most)
        text += "\n  ...";
    return text;
}

inline std::ptrdiff_t where(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
}

} // namespace detail

// Whether the trace has the line. Both answers say where to look, so that
// EXPECT_FALSE explains itself as well as EXPECT_TRUE.
inline testing::AssertionResult hasLine(const std::vector<std::string>& lines,
                                        std::string_view line) {
    const std::ptrdiff_t at = detail::where(lines, line);
    if (at == static_cast<std::ptrdiff_t>(lines.size()))
        return testing::AssertionFailure()
               << "no line \"" << line << "\"; " << detail::shown(lines);
    return testing::AssertionSuccess()
           << "\"" << line << "\" is line " << at + 1 << "; " << detail::shown(lines);
}

// Whether some line of the trace begins with the prefix.
inline testing::AssertionResult hasLineStarting(const std::vector<std::string>& lines,
                                                std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix))
            return testing::AssertionSuccess()
                   << "line " << i + 1 << " is \"" << lines[i] << "\"; " << detail::shown(lines);
    return testing::AssertionFailure()
           << "no line begins with \"" << prefix << "\"; " << detail::shown(lines);
}

// Whether the trace ends with the line.
inline testing::AssertionResult endsWithLine(const std::vector<std::string>& lines,
                                             std::string_view line) {
    if (!lines.empty() && lines.back() == line)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "the last line is not \"" << line << "\"; " << detail::shown(lines);
}

// Whether the trace has both lines, the first before the second.
inline testing::AssertionResult hasInOrder(const std::vector<std::string>& lines,
                                           std::string_view first, std::string_view second) {
    const std::ptrdiff_t a = detail::where(lines, first);
    const std::ptrdiff_t b = detail::where(lines, second);
    const auto end = static_cast<std::ptrdiff_t>(lines.size());
    if (a < end && b < end && a < b)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "no \"" << first << "\" before \"" << second << "\"; " << detail::shown(lines);
}

// A case of a parameterised table: anything with a name column.
template <class Case>
concept NamedCase = requires(const Case& c) {
    std::string_view(c.name);
};

// Prints a table case by its name in gtest's messages. A test file makes it
// seen with `using agent::operator<<;` in the namespace of its cases.
template <NamedCase Case> std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// Names the cases of a parameterised table after their name column:
// INSTANTIATE_TEST_SUITE_P(..., testing::ValuesIn(cases), agent::caseName).
struct CaseName {
    template <NamedCase Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};
inline constexpr CaseName caseName{};

} // namespace agent
