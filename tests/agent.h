// What the tests of the agent share: where the built agents are, how to give
// the testbed a script and read its trace back, the checks that say what
// went wrong when they fail, and the names of table cases.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// A run of the same suites against another build's agents names the folder
// of their launchers in MICAGENT_TEST_LAUNCHERS (one variable, since a CTest
// case discovered from GoogleTest keeps only the first of a list): there
// micagent and micagent-testbed run the agents, and the file `under` names
// what they run under, "Wine" or an emulator of another processor
// (qemu-user). A case that cannot exist there says so by its name and
// skips, saying why.
inline const std::string launchers = [] {
    const char* given = std::getenv("MICAGENT_TEST_LAUNCHERS");
    return std::string(given != nullptr ? given : "");
}();
inline const std::string launcher =
    launchers.empty() ? "" : harness::lines(harness::readFile(launchers + "/under")).at(0);
inline const bool windows = launcher == "Wine";
inline const bool emulated = !launcher.empty() && !windows;

// Only the tests that run the agents as children are told where the built
// ones are; the tests that call its routines in their own process have no
// use for it.
#ifdef AGENT_TESTBED
inline const std::string testbed =
    launchers.empty() ? AGENT_TESTBED : launchers + "/micagent-testbed";
inline const std::string real = launchers.empty() ? AGENT_REAL : launchers + "/micagent";
#endif

#define AGENT_SKIP_ON_WINDOWS(why)                                                                 \
    if (agent::windows)                                                                            \
    GTEST_SKIP() << "not on Windows: " << (why)
#define AGENT_SKIP_UNLESS_WINDOWS(why)                                                             \
    if (!agent::windows)                                                                           \
    GTEST_SKIP() << "only on Windows: " << (why)
#define AGENT_SKIP_UNLESS_NATIVE(why)                                                              \
    if (agent::windows || agent::emulated)                                                         \
    GTEST_SKIP() << "only for a native agent, not under " << agent::launcher << ": " << (why)

// What the agent wrote on standard error: all of it, but for the lines
// that Wine's own client library writes there about its connection to the
// wineserver ("wine client error:..."), which a Windows agent under Wine
// on a loaded machine may show as its process ends, and no Windows would.
inline std::string written(const std::string& text) {
    if (!windows)
        return text;
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 18, "wine client error:") != 0)
            kept.append(text, at, end - at);
        at = end;
    }
    return kept;
}

// What a launcher adds to the time from an agent's start, on a loaded
// machine, where a test bounds a time that the agent's start is part of:
// Wine starts its own processes first, and an emulator translates the
// agent's and its libraries' code as it first runs. Native agents get none.
inline const double startAllowance = windows ? 3.0 : emulated ? 1.5 : 0.0;
// How long a test waits for an agent's end before it kills it.
inline const std::chrono::milliseconds patience = std::chrono::seconds(windows ? 60 : 20);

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
