#include "held.h"

#include "protocol.h"

#include <poll.h>
#include <unistd.h>

namespace {

constexpr int holdWindow = protocol::lapseMs; // milliseconds
constexpr size_t readSize = protocol::readBytes;
constexpr char holdByte = 'P';

} // namespace

bool held() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, holdWindow) <= 0)
        return false;
    // A hang-up wins over data still waiting: the parent has let go.
    if (input.revents & (POLLERR | POLLHUP | POLLNVAL))
        return false;
    char bytes[readSize];
    ssize_t count = read(STDIN_FILENO, bytes, readSize);
    if (count <= 0)
        return false;
    for (ssize_t i = 0; i < count; ++i)
        if (bytes[i] != holdByte)
            return false;
    return true;
}
