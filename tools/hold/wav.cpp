#include "wav.h"

#include "pcm.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

WavFile::~WavFile() {
    if (!temporary_.empty())
        unlink(temporary_.c_str());
}

int WavFile::open(const std::string& path, std::string* why) {
    // The file that a link names is the one to replace, not the link.
    target_ = path;
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists) {
        // A take replaces a file, never a folder, a device or a pipe.
        if (S_ISDIR(existing.st_mode))
            return EISDIR;
        if (!S_ISREG(existing.st_mode)) {
            *why = "not a regular file (-o - writes to standard output)";
            return EINVAL;
        }
        // A file that may not be written may not be replaced either.
        if (access(path.c_str(), W_OK) != 0)
            return errno;
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr)
            target_ = resolved;
    } else if (errno != ENOENT) {
        return errno;
    }

    const auto slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string pattern = dir + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    Fd file(mkostemp(buffer.data(), O_CLOEXEC));
    if (file.get() < 0)
        return errno;
    temporary_ = buffer.data();
    // The mode that a new file would have, or that of the file replaced.
    mode_t mode = 0644;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    if (fchmod(file.get(), mode) != 0)
        return errno;
    const std::string h = pcm::wavHeader(pcm::microphone, 0);
    if (int error = writeAll(file.get(), h.data(), h.size()); error != 0)
        return error;
    file_ = std::move(file);
    return 0;
}

int WavFile::keep(std::uint64_t dataBytes) {
    const auto size =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, UINT32_MAX - 36));
    const std::string h = pcm::wavHeader(pcm::microphone, size);
    const ssize_t n = pwrite(file_.get(), h.data(), h.size(), 0);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) != h.size())
        return EIO;
    if (close(file_.release()) != 0)
        return errno;
    if (rename(temporary_.c_str(), target_.c_str()) != 0)
        return errno;
    temporary_.clear();
    return 0;
}
