#include "loop.h"

#include "pcm.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testmic {

LoopingPlayer::LoopingPlayer(const sound::Server& server, const std::vector<std::int16_t>& period,
                             const std::vector<std::int16_t>& then, bool held)
    : period_(pcm::toS16le(period)), then_(pcm::toS16le(then)), audio_(proc::makePipe()),
      ended_(proc::makePipe()), held_(held) {
    // The writer runs before the player starts, so that the pipe is full
    // from the first read: the player never waits for audio, and the pipe's
    // two seconds of audio give the writer that long to be late.
    writer_ = std::thread([this] { feed(); });
    try {
        // The player reads the pipe as its standard input, and only it
        // holds the pipe's reading end once this one is closed.
        player_ = server.play(audio_.read.get());
        audio_.read.reset();
    } catch (...) {
        stopping_ = true;
        release();
        audio_.read.reset();
        writer_.join();
        throw;
    }
}

LoopingPlayer::~LoopingPlayer() {
    stopping_ = true;
    release();
    // The player's end closes the pipe's last reader, which ends the
    // writer's write with EPIPE.
    player_.reset();
    audio_.read.reset();
    writer_.join();
}

void LoopingPlayer::release() {
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

bool LoopingPlayer::writeAll(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - at, 65536);
        const ssize_t n = write(audio_.write.get(), bytes.data() + at, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void LoopingPlayer::feed() {
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_; });
    }
    if (!stopping_ && !period_.empty()) {
        const std::string& looped = then_.empty() ? period_ : then_;
        if (writeAll(period_))
            while (writeAll(looped)) {
            }
    }
    if (!stopping_) {
        const char byte = 0;
        [[maybe_unused]] ssize_t ignored = write(ended_.write.get(), &byte, 1);
    }
}

namespace {

std::string pactl(const sound::Server& server, std::vector<std::string> args) {
    proc::Options options;
    options.args = std::move(args);
    options.env = server.clientEnv();
    options.in.kind = proc::Stdio::null;
    options.err.kind = proc::Stdio::null;
    const proc::Run run = proc::run("/usr/bin/pactl", options, std::chrono::seconds(10));
    if (!run.outcome.exited || run.outcome.status != 0)
        throw std::runtime_error("pactl " + options.args.front() + " failed");
    return run.out;
}

// The index of each source output that the events' text says is new (or,
// with changed, has changed too), from whole lines only; the rest stays in
// text.
std::vector<std::string> streamEvents(std::string& text, bool changed) {
    std::vector<std::string> streams;
    const std::string added = "Event 'new' on source-output #";
    const std::string change = "Event 'change' on source-output #";
    std::size_t end;
    while ((end = text.find('\n')) != std::string::npos) {
        const std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        if (line.rfind(added, 0) == 0)
            streams.push_back(line.substr(added.size()));
        else if (changed && line.rfind(change, 0) == 0)
            streams.push_back(line.substr(change.size()));
    }
    return streams;
}

// Reads what is there on a descriptor within the time; false at its end.
bool readSome(int fd, std::string& text, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
}

} // namespace

Microphone::Microphone(const sound::Server& server, const Plan& plan)
    : server_(server), ended_(proc::makePipe()), stop_(proc::makePipe()) {
    if (!plan.onRecord) {
        player_ = std::make_unique<LoopingPlayer>(
            server, plan.period, plan.once ? plan.quiet : std::vector<std::int16_t>{});
        return;
    }
    // The quiet loop plays (and starts the server's pacer, a recording
    // stream of the server's own, before anything watches for one) until
    // the player, whose stream is open and waits for its first samples,
    // takes over.
    quiet_ = std::make_unique<LoopingPlayer>(server, plan.quiet);
    player_ = std::make_unique<LoopingPlayer>(
        server, plan.period, plan.once ? plan.quiet : std::vector<std::int16_t>{}, true);
    const std::string name = pactl(server, {"get-default-source"});
    std::istringstream sources(pactl(server, {"list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos &&
            line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) + "\n" == name)
            defaultSource_ = line.substr(0, tab);
    }
    if (defaultSource_.empty())
        throw std::runtime_error("the default source is not listed");
    proc::Options options;
    options.args = {"subscribe"};
    options.env = server.clientEnv();
    options.in.kind = proc::Stdio::null;
    options.err.kind = proc::Stdio::null;
    events_ = std::make_unique<proc::Child>("/usr/bin/pactl", options);
    // The subscription is made once the program has connected, which it
    // does not tell: a stream of a moment is opened until its event is
    // seen, so that no stream opened from now on goes unseen.
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool seen = false; !seen;) {
        if (std::chrono::steady_clock::now() > limit)
            throw std::runtime_error("pactl subscribe shows no events");
        proc::Options probe;
        probe.args = {"--record", "--raw", "--rate=16000", "--channels=1"};
        probe.env = server.clientEnv();
        probe.in.kind = proc::Stdio::null;
        probe.out.kind = proc::Stdio::null;
        probe.err.kind = proc::Stdio::null;
        proc::Child stream("/usr/bin/pacat", probe);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
             !seen && std::chrono::steady_clock::now() < until;) {
            if (!readSome(events_->out.get(), text, 50))
                throw std::runtime_error("pactl subscribe ended");
            seen = !streamEvents(text, false).empty();
        }
    }
    watcher_ = std::thread([this] { watch(); });
}

Microphone::~Microphone() {
    if (watcher_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] ssize_t ignored = write(stop_.write.get(), &byte, 1);
        watcher_.join();
    }
    events_.reset();
    quiet_.reset();
    player_.reset();
}

int Microphone::endedFd() const {
    return watcher_.joinable() ? ended_.read.get() : player_->endedFd();
}

std::set<std::string> Microphone::recordingDefault() const {
    std::set<std::string> recording;
    std::istringstream streams(pactl(server_, {"list", "short", "source-outputs"}));
    for (std::string line; std::getline(streams, line);) {
        std::istringstream fields(line);
        std::string index, source;
        fields >> index >> source;
        if (source == defaultSource_)
            recording.insert(index);
    }
    return recording;
}

void Microphone::watch() {
    auto stopped = [this] {
        const char byte = 0;
        [[maybe_unused]] ssize_t ignored = write(ended_.write.get(), &byte, 1);
    };
    using clock = std::chrono::steady_clock;
    // The streams opened but not yet seen on the default source, until a
    // moment after they opened: PipeWire lists a stream before its session
    // manager has linked it to a source.
    std::map<std::string, clock::time_point> pending;
    std::string text;
    for (;;) {
        std::vector<pollfd> fds = {{stop_.read.get(), POLLIN, 0},
                                   {player_->endedFd(), POLLIN, 0},
                                   {quiet_->endedFd(), POLLIN, 0},
                                   {events_->out.get(), POLLIN, 0}};
        if (poll(fds.data(), fds.size(), pending.empty() ? -1 : 10) < 0) {
            if (errno == EINTR)
                continue;
            return stopped();
        }
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents != 0 || fds[2].revents != 0)
            return stopped();
        if (fds[3].revents != 0) {
            if (!readSome(events_->out.get(), text, 0))
                return stopped();
            for (const std::string& stream : streamEvents(text, true))
                pending.try_emplace(stream, clock::now() + std::chrono::seconds(2));
        }
        if (pending.empty())
            continue;
        std::set<std::string> recording;
        try {
            recording = recordingDefault();
        } catch (const std::exception&) {
            return stopped();
        }
        bool started = false;
        for (auto at = pending.begin(); at != pending.end() && !started;) {
            started = recording.count(at->first) != 0;
            at = clock::now() > at->second ? pending.erase(at) : std::next(at);
        }
        if (!started)
            continue;
        // The quiet loop's stream goes first, so that nothing of it is
        // mixed into the period's first samples.
        quiet_.reset();
        player_->release();
        events_.reset();
        // Only the player's end is watched from now on.
        for (;;) {
            std::vector<pollfd> last = {{stop_.read.get(), POLLIN, 0},
                                        {player_->endedFd(), POLLIN, 0}};
            if (poll(last.data(), last.size(), -1) < 0 && errno == EINTR)
                continue;
            if (last[0].revents != 0)
                return;
            return stopped();
        }
    }
}

} // namespace testmic
