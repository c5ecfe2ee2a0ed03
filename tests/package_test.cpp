// The .deb that CPack makes of this build, unpacked into a temporary root:
// it holds the programs and their manual pages, depends on the sound
// library, and the agent it installs runs.
#include "agent.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace std::chrono_literals;

namespace {

harness::Run quietly(const std::string& program, std::vector<std::string> args) {
    harness::Options options;
    options.args = std::move(args);
    options.in.kind = harness::Stdio::null;
    return harness::run(program, options, 300s);
}

class Package : public testing::Test {
  protected:
    void SetUp() override {
        harness::Run made = quietly(CPACK_COMMAND, {"--config", BUILD_DIR "/CPackConfig.cmake",
                                                    "-G", "DEB", "-B", dir.file("out")});
        ASSERT_TRUE(made.outcome.exited && made.outcome.status == 0) << made.out << made.err;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("out")))
            if (entry.path().extension() == ".deb")
                deb = entry.path().string();
        ASSERT_FALSE(deb.empty()) << made.out;
        harness::Run unpacked = quietly("/usr/bin/dpkg-deb", {"-x", deb, root});
        ASSERT_TRUE(unpacked.outcome.exited && unpacked.outcome.status == 0) << unpacked.err;
    }

    harness::TempDir dir;
    const std::string root = dir.file("root");
    std::string deb;
};

TEST_F(Package, HoldsTheProgramsAndTheirManualPages) {
    for (const char* file :
         {"/usr/bin/micagent", "/usr/bin/micagent-hold", "/usr/share/man/man1/micagent.1",
          "/usr/share/man/man1/micagent-hold.1"})
        EXPECT_TRUE(std::filesystem::exists(root + file)) << file;
    harness::Run fields = quietly("/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
    EXPECT_NE(fields.out.find("libpulse0"), std::string::npos) << fields.out;
}

TEST_F(Package, InstalledAgentRuns) {
    const std::string installed = root + "/usr/bin/micagent";
    struct Case {
        const char* name;
        bool server;
        int status;
        const char* answer;
    };
    for (const Case& c : {Case{"NoServer", false, 2, "N"}, Case{"Microphone", true, 0, "Y"}}) {
        SCOPED_TRACE(c.name);
        std::optional<sound::PrivateServer> server;
        harness::Options options;
        options.args = {"--allow"};
        options.in.kind = harness::Stdio::null;
        if (c.server) {
            server.emplace();
            options.env = server->clientEnv();
        } else {
            options.env["PULSE_SERVER"] = "unix:" + dir.file("nobody");
            options.env["HOME"] = dir.path();
            options.env["XDG_RUNTIME_DIR"] = dir.path();
        }
        harness::Run run = harness::run(installed, options);
        EXPECT_TRUE(agent::exitedWith(run.outcome, c.status));
        EXPECT_EQ(run.out, c.answer);
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
