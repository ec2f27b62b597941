/*
 * Opens the link's TCP listening socket and carries the traffic of one connected client.
 * ParseEndpoint checks an address before ListenOn binds it. A Connection queues output through
 * Send and writes it in Flush, so a slow client does not block the caller, while Read collects
 * what has arrived. Ending has two forms: after Fail the reason can still be flushed, whereas a
 * broken socket discards its output. Whichever way it ends, the first reason recorded stays.
 */
#include "bus_link/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim_core/number.h"

namespace vbus {

namespace link {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int kBacklog = 64;
constexpr std::uint64_t kMaxPort = 65535;
constexpr int kSendBuffer = 64 * 1024;

}  // namespace

simcore::Parsed<Endpoint> ParseEndpoint(const std::string& text)
{
    using Result = simcore::Parsed<Endpoint>;
    Endpoint e;
    std::string port = text;
    e.host = kLoopback;
    // "5000" keeps the loopback host, while ":5000" leaves an empty one, which is refused below.
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        e.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    struct in_addr addr {};
    if (e.host.empty() || inet_pton(AF_INET, e.host.c_str(), &addr) != 1) {
        // A numeric IPv4 address: what is bound is what was asked.
        return Result::Fail("expected [HOST:]PORT, HOST a numeric IPv4 address");
    }
    // Port 0 is allowed: the system then picks a free port, which ListenOn reports in bound.
    auto n = simcore::ParseNumber(port, simcore::NumberForm::Decimal, 0, kMaxPort);
    if (!n) {
        return Result::Fail("port: " + n.why());
    }
    e.port = static_cast<std::uint16_t>(*n);
    return Result::Ok(e);
}

int ListenOn(const Endpoint& where, Endpoint& bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // Lets a restarted server bind its port while old connections to it linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(where.port);
    inet_pton(AF_INET, where.host.c_str(), &addr.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
        // Taken before close, which may change errno.
        std::string why = std::strerror(errno);
        close(fd);
        throw std::runtime_error("cannot listen on " + where.Text() + ": " + why);
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    bound = Endpoint{where.host, ntohs(addr.sin_port)};
    return fd;
}

// Takes over fd, which the destructor closes.
Connection::Connection(int fd, std::string peer, std::size_t maxOutput, std::uint64_t openedAt)
    : fd_(fd), peer_(std::move(peer)), openedAt_(openedAt), output_(maxOutput)
{
    // Without O_NONBLOCK, Read and Flush would stall on a quiet or slow client instead of meeting
    // EAGAIN.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Output is gathered per pass already: no further waiting to coalesce it.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A fixed kernel buffer: what a client does not read stays bounded there too.
    int sendBuffer = kSendBuffer;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

Connection::~Connection()
{
    close(fd_);
}

void Connection::End(const std::string& why)
{
    if (ok_) {
        ok_ = false;
        why_ = why;
    }
}

void Connection::Fail(const std::string& why)
{
    if (failed_ || broken_) {
        return;
    }
    failed_ = true;
    End(why);
    // What the client has not got of the traffic is of no use to it now.
    if (farewell_.message) {
        // Part of the first queued message may already be sent, so its rest is kept up to its end;
        // otherwise the farewell would land in the middle of a line.
        output_.KeepFirstMessage(farewell_.messageEnd);
        output_.Append(farewell_.message(why));
    } else {
        output_.Clear();
    }
}

void Connection::Send(const std::string& message)
{
    if (!Writable()) {
        return;
    }
    if (!output_.Append(message)) {
        Fail("too far behind (stopped reading)");
    }
}

void Connection::Flush(std::uint64_t now)
{
    // A holdUntil_ of 0 means no hold. With 500, a call at 499 writes nothing and one at 500 lifts
    // the hold and writes.
    if (holdUntil_ != 0) {
        if (now < holdUntil_) {
            return;
        }
        holdUntil_ = 0;
    }
    if (!broken_ && output_.WriteTo(fd_) == OutputBuffer::Written::Failed) {
        broken_ = true;
        End(output_.Error());
        output_.Clear();
    }
}

std::string Connection::Read(std::size_t limit)
{
    std::string out;
    char buf[4096];
    while (ok_ && out.size() < limit) {
        // The last request shrinks to fit the limit: for 10000 bytes, full reads ask for 4096,
        // 4096 and then 1808.
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            End("closed by the client");  // its side only, perhaps: the replies still go out
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            broken_ = true;
            End(std::strerror(errno));
            output_.Clear();
        }
    }
    return out;
}

}  // namespace link

}  // namespace vbus
