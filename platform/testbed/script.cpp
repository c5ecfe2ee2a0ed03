// The testbed's script reader and trace writer; nothing in here stands in
// for a platform service itself.
#include "script.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>

namespace testbed {
namespace {

std::mutex traceLock;
Script current;
bool loaded = false;

[[noreturn]] void malformed(std::string_view item) {
    std::fprintf(stderr, "testbed: cannot read script item '%.*s'\n", static_cast<int>(item.size()),
                 item.data());
    std::abort();
}

int number(std::string_view item, std::string_view text) {
    std::string copy(text);
    char* end = nullptr;
    long value = std::strtol(copy.c_str(), &end, 10);
    if (copy.empty() || *end != '\0')
        malformed(item);
    return static_cast<int>(value);
}

// Parses "name:K" into K for the numbered failures.
bool numbered(std::string_view item, std::string_view value, std::string_view name, int* into) {
    if (value.substr(0, name.size()) != name || value.size() <= name.size() ||
        value[name.size()] != ':')
        return false;
    *into = number(item, value.substr(name.size() + 1));
    if (*into < 1)
        malformed(item);
    return true;
}

void apply(Script& s, std::string_view item) {
    auto equals = item.find('=');
    if (equals == std::string_view::npos)
        malformed(item);
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    if (key == "status") {
        s.status = number(item, value);
    } else if (key == "decision") {
        if (value == "allow")
            s.decision = Decision::allow;
        else if (value == "deny")
            s.decision = Decision::deny;
        else if (value == "never")
            s.decision = Decision::never;
        else
            malformed(item);
    } else if (key == "delay") {
        s.delay = number(item, value);
    } else if (key == "completion") {
        if (value != "thread" && value != "inline")
            malformed(item);
        s.inlineCompletion = value == "inline";
    } else if (key == "scale") {
        std::string copy(value);
        char* end = nullptr;
        s.scale = std::strtod(copy.c_str(), &end);
        if (copy.empty() || *end != '\0' || !(s.scale > 0))
            malformed(item);
    } else if (key == "pace") {
        s.pace = number(item, value);
    } else if (key == "empty") {
        s.emptyEvery = number(item, value);
    } else if (key == "fail") {
        if (value == "new")
            s.failNew = true;
        else if (value == "start")
            s.failStart = true;
        else if (!numbered(item, value, "alloc", &s.failAlloc) &&
                 !numbered(item, value, "enqueue", &s.failEnqueue) &&
                 !numbered(item, value, "handback", &s.failHandback))
            malformed(item);
    } else if (key == "trace") {
        s.trace = value;
    } else {
        malformed(item);
    }
}

} // namespace

void reload() {
    Script s;
    const char* text = std::getenv("MICAGENT_TESTBED");
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        auto end = rest.find_first_of(" ;");
        std::string_view item = rest.substr(0, end);
        if (!item.empty())
            apply(s, item);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    current = s;
    loaded = true;
}

const Script& script() {
    if (!loaded)
        reload();
    return current;
}

void trace(const std::string& line) {
    const std::string& path = script().trace;
    if (path.empty())
        return;
    std::lock_guard lock(traceLock);
    // In binary, so that a Windows testbed ends its lines as the tests read
    // them.
    std::ofstream file(path, std::ios::app | std::ios::binary);
    file << line << '\n';
    file.close();
    if (!file)
        std::abort();
}

} // namespace testbed
