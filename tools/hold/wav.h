// The take's WAV file. It is written beside the file it is to replace and
// takes that file's place only once it holds audio, so that a take that
// fails leaves the previous one as it was.
#pragma once

#include "fd.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr double sampleRate = 16000;

// Writes all of data. Returns 0 or the error number, EIO for a write that
// took nothing (errno says nothing then).
int writeAll(int fd, const char* data, std::size_t size);

class WavFile {
  public:
    WavFile() = default;
    WavFile(WavFile&&) = default;
    WavFile& operator=(WavFile&&) = default;
    ~WavFile();

    // Starts a take that is to replace path: checks that path could be
    // written, opens a temporary file in its folder and writes a header
    // there. Returns 0 or the error number; *why says more when errno has
    // no words for it.
    int open(const std::string& path, std::string* why);

    int fd() const { return file_.get(); }

    // Completes the header for the audio written after it and puts the
    // file in the place of the target. Returns 0 or the error number.
    int keep(std::uint64_t dataBytes);

  private:
    std::string target_;
    std::string temporary_; // empty once it is gone or has become the target
    Fd file_;
};
