/*
 * Queues outgoing bytes up to a bound and sends them from the front, so what a full socket leaves
 * unsent waits for the next WriteTo.
 */
#include "bus_link/output_buffer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vbus {

namespace link {

// All or nothing: a refused message leaves no partial line in the queue.
bool OutputBuffer::Append(std::string_view bytes)
{
    if (!FitsOutput(bytes_.size(), bytes.size(), bound_)) {
        return false;
    }
    bytes_.append(bytes);
    return true;
}

void OutputBuffer::KeepFirstMessage(char end)
{
    // Without an end mark everything goes; otherwise "ab\ncd\n" keeps "ab\n".
    const auto at = bytes_.find(end);
    bytes_.resize(at == std::string::npos ? 0 : at + 1);
}

OutputBuffer::Written OutputBuffer::WriteTo(int fd)
{
    while (!bytes_.empty()) {
        ssize_t n = send(fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Written::Blocked;
        } else {
            error_ = std::strerror(errno);
            return Written::Failed;
        }
    }
    return Written::All;
}

}  // namespace link

}  // namespace vbus
