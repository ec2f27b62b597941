// Sockets of the bus server: listening endpoints and client connections with
// bounded buffers in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bus_link/output_buffer.h"
#include "sim_core/parsed.h"

namespace vbus {

namespace link {

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string Text() const { return host + ":" + std::to_string(port); }
};

// "HOST:PORT" or "PORT" (the host then being the loopback address, HOST a
// numeric IPv4 address). Port 0 asks for any free port. A failure says which
// part is wrong.
simcore::Parsed<Endpoint> ParseEndpoint(const std::string& text);

// A listening TCP socket (non-blocking); throws std::runtime_error. `bound`
// receives the address really bound (the port chosen for port 0).
int ListenOn(const Endpoint& where, Endpoint& bound);

// One accepted client. Output is gathered and written by Flush() (the server
// flushes every connection once per pass of its loop); what the socket does
// not take waits, up to a bound beyond which the client counts as too far
// behind.
class Connection {
public:
    // `openedAt`: host time of the accept, for the hello's time-out.
    Connection(int fd, std::string peer, std::size_t maxOutput, std::uint64_t openedAt = 0);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fd_; }
    const std::string& Peer() const { return peer_; }
    bool WantsWrite() const { return ok_ && !output_.Empty(); }
    std::uint64_t OpenedAt() const { return openedAt_; }
    // False once the connection is broken, closed by the client, or behind.
    bool Ok() const { return ok_; }
    const std::string& Why() const { return why_; }

    void Send(const std::string& message);
    // Writes what the socket takes, unless output is held.
    void Flush();
    // Output waits until this host time (MonotonicNanos).
    void HoldOutput(std::uint64_t until) { holdUntil_ = until; }
    std::uint64_t HeldUntil() const { return holdUntil_; }
    // Reads what is there (at most `limit` bytes); an empty result with !Ok() means closed.
    std::string Read(std::size_t limit);
    void Fail(const std::string& why);

private:
    int fd_;
    std::string peer_;
    std::uint64_t openedAt_;
    std::uint64_t holdUntil_ = 0;
    OutputBuffer output_;
    bool ok_ = true;
    std::string why_;
};

}  // namespace link

}  // namespace vbus
