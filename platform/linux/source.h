// Which source the Linux layer records from: what the user's settings ask
// for, what the server says of it, and the one rule that turns the two into
// the source to record. Only the files of platform/linux include this
// header; it implements no service of its own.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "eventthread.h"

namespace linuxlayer {

// The source that the user's own settings name (PULSE_SOURCE, else the
// default-source of the client configuration, read where and as libpulse
// reads it), or the server's default when they name none.
struct SourceRequest {
    std::string name = "@DEFAULT_SOURCE@";
    bool named = false;
};

// What the server said of the source that was asked for: its own name, and
// whether it is a sink's monitor.
struct SourceFacts {
    std::string name;
    bool monitor = false;

    // The facts of one entry of the server's answer; the one place where
    // they are read from it.
    static SourceFacts of(const pa_source_info& info);
};

// Everything that the choice of a source stands on: what was asked for,
// and what the server answered (nothing when it knows no such source, or
// the connection failed before it answered).
struct SourceInfo {
    SourceRequest asked;
    std::optional<SourceFacts> facts;
};

// Why no source is recorded.
enum class NoSource {
    // The server knows no source of that name, or did not say.
    unknown,
    // The server's default fell back to a sink's monitor, which carries
    // what the computer plays, not the user's voice.
    fallbackMonitor,
};

// The source to record, by its own name, or why there is none.
struct SourceChoice {
    std::optional<std::string> source;
    NoSource why = NoSource::unknown; // only when there is no source
};

// The one rule: a source that exists is recorded, except a monitor that
// the user did not name (a monitor they name is their choice).
SourceChoice chooseSource(const SourceInfo& info);

// Where a record stream goes: the source that a status query pinned, by
// its own name, so that it never records from a source that the answer did
// not judge; without a query, the source that the settings name, or null
// for the server's default.
const char* recordFrom(const std::string& pinned, const SourceRequest& request);

// One question to the server about the requested source, asked on the
// event thread, answered there into a Reply that the program's thread
// waits for.
class SourceQuestion {
  public:
    explicit SourceQuestion(SourceRequest request) : request_(std::move(request)) {}

    // On the event thread: sends the question on context. False when
    // libpulse could not send it, in which case no answer will come. The
    // caller keeps the question alive for as long as the connection may
    // answer into it.
    bool ask(pa_context* context);

    // On the event thread: the connection was lost before the answer, which
    // libpulse then drops without a word; the question is answered as for
    // no such source.
    void lose();

    Reply<SourceInfo> answer;
    // Called on the event thread right after the server's answer was given,
    // if set before the question is asked.
    std::function<void()> answered;

  private:
    static void onInfo(pa_context*, const pa_source_info* info, int end, void* self);

    const SourceRequest request_;
    // Event thread only: the entry of the list, given with its end.
    std::optional<SourceFacts> facts_;
};

} // namespace linuxlayer
