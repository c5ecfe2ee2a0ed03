// The packages that CPack makes: the .deb of this build, unpacked into a
// temporary root, holds the programs, their manual pages and the licence,
// depends on the sound library, and the agent it installs runs; and a
// user's release build, configured as the README says on a machine without
// GoogleTest, installs and packs, and its .deb satisfies lintian.
#include "agent.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace std::chrono_literals;

namespace {

using agent::operator<<;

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
         {"/usr/bin/micagent", "/usr/bin/micagent-hold", "/usr/bin/micagent-testmic",
          "/usr/share/man/man1/micagent.1.gz", "/usr/share/man/man1/micagent-hold.1.gz",
          "/usr/share/man/man1/micagent-testmic.1.gz", "/usr/share/doc/micagent/changelog.gz"})
        EXPECT_TRUE(std::filesystem::exists(root + file)) << file;
    // The agent's ALSA child is where the installed agent looks for it.
    EXPECT_TRUE(std::filesystem::exists(root + "/usr/libexec/micagent/micagent-alsa"));
    // The test microphone's ALSA plugin is where the installed tool looks
    // for it, in a folder of the project's own.
    EXPECT_TRUE(std::filesystem::exists(
        root + "/usr/lib/micagent/alsa/libasound_module_pcm_micagenttest.so"));
    harness::Run fields = quietly("/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
    // The libraries micagent-testmic reads and converts its files with.
    for (const char* library : {"libpulse0", "libsndfile1", "libsoxr0"})
        EXPECT_NE(fields.out.find(library), std::string::npos) << library << ": " << fields.out;
    EXPECT_EQ(fields.out.find("libasound"), std::string::npos) << fields.out;
    harness::Run recommended = quietly("/usr/bin/dpkg-deb", {"-f", deb, "Recommends"});
    EXPECT_EQ(recommended.out, "libasound2\n");
    EXPECT_NE(deb.find("micagent_" VERSION "_"), std::string::npos) << deb;
    // Each page's footer names the version.
    for (const char* page : {"micagent.1.gz", "micagent-hold.1.gz", "micagent-testmic.1.gz"}) {
        harness::Run text = quietly("/usr/bin/gzip", {"-dc", root + "/usr/share/man/man1/" + page});
        EXPECT_NE(text.out.find("\"micagent " VERSION "\""), std::string::npos) << page;
    }
}

// The licence, by its SPDX identifier, in the machine-readable format.
TEST_F(Package, SaysItsLicence) {
    const std::string copyright = harness::readFile(root + "/usr/share/doc/micagent/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                              "copyright-format/1.0/\n",
                              0),
              0u)
        << copyright;
    EXPECT_NE(copyright.find("\nLicense: MIT\n"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("Permission is hereby granted"), std::string::npos) << copyright;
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

// The installed tool's ALSA microphone, found from where it is installed,
// is what the installed agent answers for, with its ALSA child found from
// where it is installed too.
TEST_F(Package, InstalledTestMicrophoneServesTheInstalledAgentFromAlsa) {
    harness::Options options;
    options.args = {"--kind", "alsa", "--", root + "/usr/bin/micagent", "--allow"};
    options.in.kind = harness::Stdio::null;
    options.err.kind = harness::Stdio::pipe;
    harness::Run run = harness::run(root + "/usr/bin/micagent-testmic", options);
    EXPECT_TRUE(agent::exitedWith(run.outcome, 0)) << run.err;
    EXPECT_EQ(run.out, "Y");
}

// What a release build is made for: this machine, or 64-bit ARM with the
// cross compiler and qemu-user, which runs what it made.
struct Target {
    const char* name;
    const char* toolchain;  // below cmake/, or none for this machine
    const char* compiler;   // that the toolchain needs
    const char* emulator;   // that runs its programs here
    const char* debianArch; // or none for this machine's
};

const Target targets[] = {
    {.name = "Native",
     .toolchain = nullptr,
     .compiler = nullptr,
     .emulator = nullptr,
     .debianArch = nullptr},
    {.name = "Arm64",
     .toolchain = "aarch64-linux-gnu.cmake",
     .compiler = "/usr/bin/aarch64-linux-gnu-g++",
     .emulator = "/usr/bin/qemu-aarch64",
     .debianArch = "arm64"},
};

// A release build as a user makes it, with GoogleTest, Python and Node made
// unfindable: the
// tests, the test support and the benchmark are left out, and the install
// and the packages are whole.
class ReleaseBuild : public testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        const Target& target = GetParam();
        for (const char* tool : {target.compiler, target.emulator})
            if (tool != nullptr && !std::filesystem::exists(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/test installs it)";
        std::vector<std::string> args = {
            "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
            // Nor Python, nor Node: the agent's
            // build needs neither.
            "-DMICAGENT_PYTHON=MICAGENT_PYTHON-NOTFOUND", "-DNPM_COMMAND=NPM_COMMAND-NOTFOUND",
            "-DNODE_COMMAND=NODE_COMMAND-NOTFOUND"};
        if (target.toolchain != nullptr)
            args.push_back(std::string("-DCMAKE_TOOLCHAIN_FILE=") + SOURCE_DIR + "/cmake/" +
                           target.toolchain);
        harness::Run configured = quietly(CMAKE_COMMAND, args);
        ASSERT_TRUE(agent::exitedWith(configured.outcome, 0)) << configured.out << configured.err;
        harness::Run built = quietly(CMAKE_COMMAND, {"--build", build, "-j", "4"});
        ASSERT_TRUE(agent::exitedWith(built.outcome, 0)) << built.out << built.err;
        harness::Run packed =
            quietly(CPACK_COMMAND, {"--config", build + "/CPackConfig.cmake", "-B", out});
        ASSERT_TRUE(agent::exitedWith(packed.outcome, 0)) << packed.out << packed.err;
    }

    harness::TempDir dir;
    const std::string build = dir.file("build");
    const std::string out = dir.file("out");
    const std::string deb = out + "/micagent_" VERSION "_" + architecture() + ".deb";
    // The .tar.gz and its one folder; another processor's build names its
    // architecture.
    const std::string stem =
        "micagent-" VERSION "-Linux" +
        (GetParam().debianArch != nullptr ? std::string("-") + GetParam().debianArch : "");
    const std::string archive = out + "/" + stem + ".tar.gz";

    // Runs a program that the build made, under the target's emulator.
    harness::Run made(const std::string& program, std::vector<std::string> args) const {
        if (GetParam().emulator == nullptr)
            return quietly(program, std::move(args));
        args.insert(args.begin(), {"-L", "/", program});
        return quietly(GetParam().emulator, std::move(args));
    }

  private:
    static std::string architecture() {
        if (GetParam().debianArch != nullptr)
            return GetParam().debianArch;
        std::string arch = quietly("/usr/bin/dpkg", {"--print-architecture"}).out;
        return arch.substr(0, arch.find('\n'));
    }
};

TEST_P(ReleaseBuild, InstallsAndPacksWithoutGoogleTest) {
    // The harness library is built, for micagent-testmic, but not the
    // programs that only the tests run.
    for (const char* testOnly : {"/tests", "/harness/micagent-sound-server", "/micagent-testbed",
                                 "/bench/micagent-bench", "/examples/record"})
        EXPECT_FALSE(std::filesystem::exists(build + testOnly)) << testOnly << " was built";

    const std::string prefix = dir.file("prefix");
    harness::Run installed = quietly(CMAKE_COMMAND, {"--install", build, "--prefix", prefix});
    ASSERT_TRUE(agent::exitedWith(installed.outcome, 0)) << installed.out << installed.err;
    for (const char* file : {"/bin/micagent", "/bin/micagent-hold", "/bin/micagent-testmic",
                             "/share/man/man1/micagent.1.gz", "/share/man/man1/micagent-hold.1.gz",
                             "/share/man/man1/micagent-testmic.1.gz"})
        EXPECT_TRUE(std::filesystem::exists(prefix + file)) << file;
    harness::Run version = made(prefix + "/bin/micagent-hold", {"--version"});
    EXPECT_EQ(version.out, "micagent-hold " VERSION "\n");

    EXPECT_TRUE(std::filesystem::exists(deb)) << deb;
    harness::Run listed = quietly("/usr/bin/tar", {"-tzf", archive});
    ASSERT_TRUE(agent::exitedWith(listed.outcome, 0)) << archive << listed.err;
    for (const char* file : {"README.md", "LICENSE", "bin/micagent", "bin/micagent-hold"})
        EXPECT_NE(listed.out.find(stem + "/" + file + "\n"), std::string::npos)
            << file << " is not in " << listed.out;
}

// No error or warning, and no information about the hardening, the
// sections or the documents: every tag lintian gives is a finding.
TEST_P(ReleaseBuild, PackageSatisfiesLintian) {
    if (!std::filesystem::exists("/usr/bin/lintian"))
        GTEST_SKIP() << "lintian is not installed";
    harness::Run lint = quietly("/usr/bin/lintian", {"-I", "-E", "--pedantic", deb});
    std::string tags;
    for (const std::string& line : harness::lines(lint.out))
        if (line.size() > 2 && line[1] == ':' && line.find("micagent") != std::string::npos)
            tags += line + "\n";
    EXPECT_EQ(tags, "");
    EXPECT_TRUE(agent::exitedWith(lint.outcome, 0)) << lint.out << lint.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, ReleaseBuild, testing::ValuesIn(targets), agent::caseName);

// The packages of a build told of an ARM build's agent: the npm package and
// that machine's wheel each hold the agent of that build, stripped, which
// runs there (here under qemu-user) and answers as for no server, and that
// build's test microphone.
struct Arm {
    const char* name;
    const char* wheelTag;
    const char* nodeFolder; // below the npm package's bin/
    const char* emulator;
    bool packed; // whether the build was told of the agent
};

const Arm arms[] = {
    {.name = "Arm64",
     .wheelTag = "linux_aarch64",
     .nodeFolder = "linux-arm64",
     .emulator = "/usr/bin/qemu-aarch64",
     .packed = ARM64_PACKED},
    {.name = "Armhf",
     .wheelTag = "linux_armv7l",
     .nodeFolder = "linux-arm",
     .emulator = "/usr/bin/qemu-arm",
     .packed = ARMHF_PACKED},
};

class ArmPackages : public testing::TestWithParam<Arm> {};

TEST_P(ArmPackages, HoldThatMachinesStrippedAgent) {
    const Arm& arm = GetParam();
    if (!arm.packed)
        GTEST_SKIP() << "this build was not told of the " << arm.name << " agent";
    harness::TempDir dir;
    const std::string wheel =
        BUILD_DIR "/micagent-" VERSION "-py3-none-" + std::string(arm.wheelTag) + ".whl";
    harness::Run unzipped = quietly("/usr/bin/unzip", {"-q", wheel, "-d", dir.file("wheel")});
    ASSERT_TRUE(agent::exitedWith(unzipped.outcome, 0)) << wheel << unzipped.err;
    harness::Run untarred =
        quietly("/usr/bin/tar", {"-xzf", BUILD_DIR "/micagent-" VERSION ".tgz", "-C", dir.path()});
    ASSERT_TRUE(agent::exitedWith(untarred.outcome, 0)) << untarred.err;
    const std::string fromNpm = dir.file("package/bin/") + arm.nodeFolder + "/micagent";
    const std::string fromWheel = dir.file("wheel/micagent/bin/micagent");
    for (const std::string& packed : {fromNpm, fromWheel}) {
        SCOPED_TRACE(packed);
        harness::Options allow;
        allow.args = {"-L", "/", packed, "--allow"};
        allow.in.kind = harness::Stdio::null;
        allow.env["PULSE_SERVER"] = "unix:" + dir.file("nothing-here");
        allow.env["HOME"] = dir.path();
        allow.env["XDG_RUNTIME_DIR"] = dir.path();
        harness::Run run = harness::run(arm.emulator, allow, 60s);
        EXPECT_TRUE(agent::exitedWith(run.outcome, 2));
        EXPECT_EQ(run.out, "N");
        harness::Run sections = quietly("/usr/bin/readelf", {"-S", "-W", packed});
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped";
    }
    // Each package's test microphone is that machine's too, with its ALSA
    // plugin beside it where the agent has its ALSA child.
    for (const std::string& folder :
         {dir.file("package/bin/") + arm.nodeFolder, dir.file("wheel/micagent/bin")}) {
        SCOPED_TRACE(folder);
        harness::Run version =
            quietly(arm.emulator, {"-L", "/", folder + "/micagent-testmic", "--version"});
        EXPECT_EQ(version.out, "micagent-testmic " VERSION "\n");
        EXPECT_EQ(std::filesystem::exists(folder + "/libasound_module_pcm_micagenttest.so"),
                  std::filesystem::exists(folder + "/micagent-alsa"));
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, ArmPackages, testing::ValuesIn(arms), agent::caseName);

} // namespace
