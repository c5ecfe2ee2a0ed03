// The stack protector of the Windows programs with the canary of our own
// (platform/windows/guard.cpp): each process gets a canary of its own from
// the system's random source, and an overrun ends the process at its
// function's return with the system's code for it, writing nothing.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <optional>
#include <string>
#include <thread>

namespace {

struct Ran {
    DWORD status = 0;
    std::string out, err;
};

std::string beside(const char* name) {
    char path[MAX_PATH];
    const DWORD size = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string own(path, size);
    return own.substr(0, own.find_last_of("\\/") + 1) + name;
}

// Reads a pipe to its end on a thread of its own.
std::thread collect(HANDLE pipe, std::string* text) {
    return std::thread([pipe, text] {
        char bytes[4096];
        DWORD got = 0;
        while (ReadFile(pipe, bytes, sizeof bytes, &got, nullptr) && got > 0)
            text->append(bytes, got);
        CloseHandle(pipe);
    });
}

std::optional<Ran> run(const std::string& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0))
        return std::nullopt;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + beside("overrun.exe") + "\" " + arguments;
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nullptr;
    start.hStdOutput = outWrite;
    start.hStdError = errWrite;
    PROCESS_INFORMATION made{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &start, &made);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    Ran ran;
    std::thread out = collect(outRead, &ran.out);
    std::thread err = collect(errRead, &ran.err);
    if (started) {
        WaitForSingleObject(made.hProcess, 60000);
        GetExitCodeProcess(made.hProcess, &ran.status);
        CloseHandle(made.hThread);
        CloseHandle(made.hProcess);
    }
    out.join();
    err.join();
    if (!started)
        return std::nullopt;
    return ran;
}

constexpr DWORD stackBufferOverrun = 0xC0000409;

TEST(StackGuard, EachProcessHasACanaryOfItsOwn) {
    const std::optional<Ran> first = run("guard");
    const std::optional<Ran> second = run("guard");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 0u);
    EXPECT_NE(first->out, "0");
    EXPECT_FALSE(first->out.empty());
    EXPECT_NE(first->out, second->out);
}

TEST(StackGuard, AnOverrunEndsTheProcessInSilence) {
    const std::optional<Ran> within = run("overrun 16");
    ASSERT_TRUE(within);
    EXPECT_EQ(within->status, 0u);
    const std::optional<Ran> over = run("overrun 64");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, stackBufferOverrun);
    EXPECT_EQ(over->err, "");
    EXPECT_EQ(over->out, "");
}

} // namespace
