// The tests' process harness: the children, pipes and folders of the
// library beneath (process.h), a child that is held as the agent's parent
// holds it, and the words for how a child ended. Every test process ignores
// SIGPIPE, so that a child that goes away early shows up as a failed write
// in the test, never as the death of the test process.
#pragma once

#include "process.h"

#include <chrono>
#include <optional>
#include <string>

namespace harness {

using proc::environment;
using proc::Fd;
using proc::lines;
using proc::makePipe;
using proc::makeTerminal;
using proc::Options;
using proc::Outcome;
using proc::Pipe;
using proc::readFile;
using proc::Run;
using proc::run;
using proc::Stdio;
using proc::TempDir;
using proc::Terminal;
using proc::writeFile;

std::string describe(const Outcome& outcome);

// A running child, which a test may also hold as the agent's parent does.
class Child : public proc::Child {
  public:
    using proc::Child::Child;

    // Collects output for the given time, sending "P" every interval if one
    // is given. Returns early when the child has closed both output pipes.
    void pump(std::chrono::milliseconds duration,
              std::optional<std::chrono::milliseconds> interval = std::nullopt);
};

} // namespace harness
