#include "harness.h"

#include <signal.h>

#include <algorithm>
#include <sstream>

namespace harness {
namespace {

const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

std::string describe(const Outcome& o) {
    std::ostringstream text;
    if (o.timedOut)
        text << "timed out, ";
    if (o.exited)
        text << "exited with status " << o.status;
    else
        text << "killed by signal " << o.signal;
    text << " after " << o.seconds << " s";
    return text.str();
}

void Child::pump(std::chrono::milliseconds duration,
                 std::optional<std::chrono::milliseconds> interval) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + duration;
    auto nextSend = clock::now();
    for (;;) {
        auto now = clock::now();
        if (now >= end)
            return;
        if (interval && now >= nextSend) {
            send("P");
            nextSend += *interval;
        }
        auto until = interval ? std::min(end, nextSend) : end;
        int ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count());
        bool piped = out || err;
        if (!collect(std::max(ms, 0)) && piped)
            return;
    }
}

} // namespace harness
