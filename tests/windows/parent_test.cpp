// The Windows agents with a Windows parent: pipes made by CreatePipe, as a
// Windows application's are, and a child made by CreateProcess. The suites
// on Linux run the same agents with a Linux parent's pipes.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

// Owns a handle.
class Owned {
  public:
    Owned() = default;
    explicit Owned(HANDLE handle) : handle_(handle) {}
    Owned(Owned&& other) noexcept : handle_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Owned() { reset(); }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

struct Pipe {
    Owned read, write;
};

// A pipe whose given end the child inherits.
Pipe makePipe(bool childReads, DWORD size = 0) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, size))
        throw std::runtime_error("CreatePipe");
    Pipe pipe{Owned(read), Owned(write)};
    SetHandleInformation(childReads ? pipe.write.get() : pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

std::string beside(const char* name) {
    char path[MAX_PATH];
    const DWORD size = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string own(path, size);
    return own.substr(0, own.find_last_of("\\/") + 1) + name;
}

// The testbed agent run by this process with the given standard streams
// and script, as a Windows parent runs it.
struct Agent {
    Owned process;

    Agent(const std::string& mode, const std::string& script, HANDLE in, HANDLE out) {
        SetEnvironmentVariableA("MICAGENT_TESTBED", script.c_str());
        std::string command = "\"" + beside("micagent-testbed.exe") + "\" " + mode;
        STARTUPINFOA start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = in;
        start.hStdOutput = out;
        start.hStdError = out;
        PROCESS_INFORMATION made{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &start, &made))
            throw std::runtime_error("CreateProcess");
        CloseHandle(made.hThread);
        process.reset(made.hProcess);
    }

    // The exit status, or nothing when the agent still runs after timeout.
    std::optional<DWORD> wait(DWORD timeoutMs = 60000) {
        if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD status = 0;
        GetExitCodeProcess(process.get(), &status);
        return status;
    }

    ~Agent() {
        if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
            TerminateProcess(process.get(), 99);
            WaitForSingleObject(process.get(), 10000);
        }
    }
};

bool send(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// Reads the pipe to its end on a thread of its own.
struct Collector {
    std::string text;
    std::thread thread;
    explicit Collector(HANDLE pipe) {
        thread = std::thread([this, pipe] {
            char bytes[4096];
            DWORD got = 0;
            while (ReadFile(pipe, bytes, sizeof bytes, &got, nullptr) && got > 0)
                text.append(bytes, got);
        });
    }
    std::string end() {
        thread.join();
        return text;
    }
};

// The testbed's counting pattern, whole buffers from its start: every byte
// value appears, 0x0A, 0x0D and 0x1A among them.
bool isPattern(const std::string& stream) {
    if (stream.size() % 640 != 0)
        return false;
    for (std::size_t i = 0; i + 1 < stream.size(); i += 2) {
        const unsigned sample =
            static_cast<unsigned char>(stream[i]) | static_cast<unsigned char>(stream[i + 1]) << 8;
        if (sample != ((i / 2) & 0xffff))
            return false;
    }
    return true;
}

TEST(WindowsParent, AnswerOnItsPipe) {
    Pipe input = makePipe(true);
    Pipe output = makePipe(false);
    Agent agent("--allow", "status=3", input.read.get(), output.write.get());
    input.read.reset();
    output.write.reset();
    Collector answer(output.read.get());
    EXPECT_EQ(agent.wait(), std::optional<DWORD>(0));
    EXPECT_EQ(answer.end(), "Y");
}

// A Windows parent's null device is no terminal, and a read of it ends at
// once.
TEST(WindowsParent, NullDeviceInputIsAcceptedAndHoldsNothing) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Owned null(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(null.get(), INVALID_HANDLE_VALUE);
    for (const char* mode : {"--allow", "--talk"}) {
        SCOPED_TRACE(mode);
        Pipe output = makePipe(false);
        Agent agent(mode, "status=3", null.get(), output.write.get());
        output.write.reset();
        Collector answer(output.read.get());
        const bool allow = std::string(mode) == "--allow";
        EXPECT_EQ(agent.wait(), std::optional<DWORD>(allow ? 0 : 2));
        EXPECT_EQ(answer.end(), allow ? "Y" : "");
    }
}

TEST(WindowsParent, StreamIsThePatternToTheByte) {
    Pipe input = makePipe(true);
    Pipe output = makePipe(false);
    Agent agent("--talk", "status=3", input.read.get(), output.write.get());
    input.read.reset();
    output.write.reset();
    Collector stream(output.read.get());
    send(input.write.get(), std::string(64, 'P'));
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(input.write.get(), "P");
    }
    send(input.write.get(), "x");
    EXPECT_EQ(agent.wait(), std::optional<DWORD>(0));
    const std::string bytes = stream.end();
    EXPECT_GT(bytes.size(), 10u * 640);
    EXPECT_TRUE(isPattern(bytes)) << bytes.size() << " bytes";
}

// A parent that holds but never reads its 4 KiB pipe: the run ends with
// status 0 while the parent still holds, and what came through is whole
// buffers of the pattern.
TEST(WindowsParent, FullPipeEndsTheRunWithStatusZero) {
    Pipe input = makePipe(true);
    Pipe output = makePipe(false, 4096);
    Agent agent("--talk", "status=3", input.read.get(), output.write.get());
    input.read.reset();
    output.write.reset();
    send(input.write.get(), std::string(64, 'P'));
    std::optional<DWORD> status;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!status && std::chrono::steady_clock::now() < limit) {
        send(input.write.get(), "P");
        status = agent.wait(100);
    }
    EXPECT_EQ(status, std::optional<DWORD>(0));
    input.write.reset();
    Collector stream(output.read.get());
    const std::string bytes = stream.end();
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_TRUE(isPattern(bytes)) << bytes.size() << " bytes";
}

} // namespace
