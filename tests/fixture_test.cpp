// The private sound servers themselves: every real-server test relies on
// them giving the source asked for and carrying the played signal exactly.
#include "sound_server.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;

namespace {

std::optional<std::string> pactl(const sound::PrivateServer& server,
                                 std::vector<std::string> args) {
    harness::Options options;
    options.args = std::move(args);
    options.env = server.clientEnv();
    options.in.kind = harness::Stdio::null;
    harness::Run run = harness::run("/usr/bin/pactl", options, 10s);
    if (!run.outcome.exited || run.outcome.status != 0)
        return std::nullopt;
    if (!run.out.empty() && run.out.back() == '\n')
        run.out.pop_back();
    return run.out;
}

std::vector<std::string> sources(const sound::PrivateServer& server) {
    std::vector<std::string> names;
    for (const std::string& line :
         harness::lines(pactl(server, {"list", "short", "sources"}).value_or(""))) {
        auto start = line.find('\t') + 1;
        names.push_back(line.substr(start, line.find('\t', start) - start));
    }
    return names;
}

// Records the default source for a while, as any client of it would.
std::vector<std::int16_t> record(const sound::PrivateServer& server,
                                 std::chrono::milliseconds duration) {
    harness::Options options;
    options.args = {"--record",     "--raw",        "--format=s16le",
                    "--rate=16000", "--channels=1", "--latency-msec=20"};
    options.env = server.clientEnv();
    options.in.kind = harness::Stdio::null;
    harness::Child recorder("/usr/bin/pacat", options);
    recorder.pump(duration);
    kill(recorder.pid(), SIGTERM);
    recorder.wait(5s);
    return sound::samplesOf(recorder.stdoutText);
}

class Fixture : public testing::TestWithParam<sound::Kind> {};

TEST_P(Fixture, DefaultSourceIsTheOneAskedFor) {
    struct Row {
        sound::Source source;
        std::optional<std::string> expected;
    };
    for (const Row& row : {Row{sound::Source::microphone, "mic"},
                           Row{sound::Source::monitorOnly, "mic_sink.monitor"},
                           Row{sound::Source::none, std::nullopt}}) {
        SCOPED_TRACE(row.expected.value_or("none"));
        sound::PrivateServer server(sound::ServerOptions{.kind = GetParam(), .source = row.source});
        if (row.expected) {
            EXPECT_EQ(pactl(server, {"get-default-source"}), row.expected);
        } else {
            EXPECT_TRUE(pactl(server, {"info"}).has_value());
            EXPECT_EQ(sources(server), std::vector<std::string>{});
        }
    }
}

TEST_P(Fixture, MicrophoneCarriesThePlayedSignalExactly) {
    sound::PrivateServer server(sound::ServerOptions{.kind = GetParam()});
    const auto playing = server.playSignal(20);
    const auto& played = playing.samples;
    const auto captured = record(server, 1500ms);
    std::size_t lead = 0;
    EXPECT_TRUE(sound::align(played, captured, &lead).has_value());
    EXPECT_GT(captured.size() - lead, 8000u);
}

TEST_P(Fixture, UnloadSourceRemovesTheMicrophone) {
    sound::PrivateServer server(sound::ServerOptions{.kind = GetParam()});
    server.unloadSource();
    auto names = sources(server);
    EXPECT_EQ(std::count(names.begin(), names.end(), "mic"), 0);
    EXPECT_NE(pactl(server, {"get-default-source"}), "mic");
}

TEST_P(Fixture, RestartComesBackOnTheSameAddress) {
    sound::PrivateServer server(sound::ServerOptions{.kind = GetParam()});
    const auto address = server.clientEnv().at("PULSE_SERVER");
    server.kill();
    EXPECT_FALSE(pactl(server, {"info"}).has_value());
    server.restart();
    EXPECT_EQ(server.clientEnv().at("PULSE_SERVER"), address);
    EXPECT_EQ(pactl(server, {"get-default-source"}), "mic");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fixture,
                         testing::Values(sound::Kind::pulseaudio, sound::Kind::pipewire),
                         [](const auto& info) { return sound::name(info.param); });

} // namespace
