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
std::string record(const sound::PrivateServer& server, std::chrono::milliseconds duration) {
    harness::Options options;
    options.args = {"--record",     "--raw",        "--format=s16le",
                    "--rate=16000", "--channels=1", "--latency-msec=20"};
    options.env = server.clientEnv();
    options.in.kind = harness::Stdio::null;
    harness::Child recorder("/usr/bin/pacat", options);
    recorder.pump(duration);
    kill(recorder.pid(), SIGTERM);
    recorder.wait(5s);
    return recorder.stdoutText;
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
    const std::string captured = record(server, 1500ms);
    const sound::Judgement judged = server.judge(captured);
    EXPECT_TRUE(judged) << judged.reason;
    EXPECT_GT(captured.size() / 2 - judged.lead, 8000u);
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

// The judgement that every capture passes, on made-up recordings: a played
// signal, and a witness that got it broken as a starved player breaks it,
// with silence in place of a stretch and a stretch missing.
struct Case {
    const char* name;
    // The take as pieces of the played signal [from, to), or of silence
    // where from is negative (-to samples of it).
    std::vector<std::pair<long, long>> pieces;
    sound::Judgement::Verdict verdict;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::int16_t> piecesOf(const std::vector<std::int16_t>& played,
                                   const std::vector<std::pair<long, long>>& pieces) {
    std::vector<std::int16_t> made;
    for (auto [from, to] : pieces) {
        if (from < 0)
            made.insert(made.end(), static_cast<std::size_t>(to), 0);
        else
            made.insert(made.end(), played.begin() + from, played.begin() + to);
    }
    return made;
}

// What the witness recorded: silence, the signal, 3200 samples of silence
// where the player ran dry, then the signal again with 1000 samples that
// the graph skipped.
const std::vector<std::pair<long, long>> witnessed = {
    {-1, 800}, {0, 16000}, {-1, 3200}, {16000, 30000}, {31000, 48000}};

const Case cases[] = {
    {"PieceOfTheSignal", {{1000, 9000}}, sound::Judgement::played},
    {"WhatTheWitnessGotAcrossTheGap",
     {{8000, 16000}, {-1, 3200}, {16000, 20000}},
     sound::Judgement::witnessed},
    {"WhatTheWitnessGotAcrossTheSkip",
     {{20000, 30000}, {31000, 40000}},
     sound::Judgement::witnessed},
    {"SilenceThenTheSignal", {{-1, 300}, {0, 5000}}, sound::Judgement::played},
    {"APieceDropped", {{20000, 30000}, {31320, 40000}}, sound::Judgement::unlike},
    {"APieceDoubled", {{20000, 30000}, {31000, 35000}, {34680, 40000}}, sound::Judgement::unlike},
    {"SilenceOfItsOwn", {{8000, 12000}, {-1, 320}, {12320, 17000}}, sound::Judgement::unlike},
    {"NothingButSilence", {{-1, 3200}}, sound::Judgement::unlike},
};

class Judgement : public testing::TestWithParam<Case> {};

TEST_P(Judgement, PassesWhatTheServerGaveEveryClient) {
    const auto played = sound::signal(48000);
    const auto witness = piecesOf(played, witnessed);
    const auto take = piecesOf(played, GetParam().pieces);
    const sound::Judgement judged = sound::judge(played, witness, take);
    EXPECT_EQ(judged.verdict, GetParam().verdict) << judged.reason;
    if (judged.verdict == sound::Judgement::unlike) {
        EXPECT_NE(judged.reason.find("not the played signal"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Judgement, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes judged together are placed in one recording: in the witness's when
// one of them is not the played signal, so that their places compare.
TEST(Judgement, PlacesTakesJudgedTogetherInOneRecording) {
    const auto played = sound::signal(48000);
    const auto witness = piecesOf(played, witnessed);
    const auto whole = piecesOf(played, {{1000, 9000}});
    const auto broken = piecesOf(played, {{20000, 30000}, {31000, 40000}});
    const auto judged = sound::judge(played, witness, {whole, broken});
    ASSERT_EQ(judged.size(), 2u);
    EXPECT_EQ(judged[0].verdict, sound::Judgement::witnessed);
    EXPECT_EQ(judged[0].at, 800 + 1000);
    EXPECT_EQ(judged[1].verdict, sound::Judgement::witnessed);
    EXPECT_EQ(judged[1].at, 800 + 16000 + 3200 + 4000);
    EXPECT_EQ(sound::judge(played, witness, {whole, whole})[1].at, 1000);
}

// A take's start beside a recording begun at about the same moment, broken
// alike or not.
TEST(StartAfter, FindsTheShiftWhereBothRan) {
    const auto played = sound::signal(48000);
    const auto witness = piecesOf(played, witnessed);
    const std::vector<std::int16_t> reference(witness.begin() + 10000, witness.end());
    for (long later : {-700L, 0L, 300L, 5000L}) {
        SCOPED_TRACE(later);
        const std::vector<std::int16_t> take(witness.begin() + 10000 + later,
                                             witness.begin() + 30000 + later);
        EXPECT_EQ(sound::startAfter(take, reference), later);
    }
    // A piece dropped from a take that began 300 samples after the reference.
    const std::vector<std::int16_t> near(witness.begin() + 23700, witness.end());
    EXPECT_EQ(sound::startAfter(piecesOf(played, {{20000, 30000}, {31000, 40000}}), near), 300);
    EXPECT_EQ(sound::startAfter(piecesOf(played, {{20000, 30000}, {31320, 40000}}), near),
              std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fixture,
                         testing::Values(sound::Kind::pulseaudio, sound::Kind::pipewire),
                         [](const auto& info) { return sound::name(info.param); });

} // namespace
