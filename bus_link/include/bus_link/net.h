// Sockets of the bus server: listening endpoints and client connections with
// bounded buffers in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
//
// A connection ends in one of three ways: the client closes its side (what
// it sent before is still read, and the replies to it still go out); the
// server gives it up (Fail: the message being written is completed, then the
// farewell goes out, if the protocol has one, saying why); or the socket
// breaks (nothing more goes out). Until Drained() the server keeps writing
// what is left.
class Connection {
public:
    // The last message to a client given up, from the reason; `messageEnd`
    // is the byte that ends every message of the protocol.
    struct Farewell {
        std::function<std::string(const std::string& why)> message;
        char messageEnd = '\n';
    };

    // `openedAt`: host time of the accept, for the hello's time-out.
    Connection(int fd, std::string peer, std::size_t maxOutput, std::uint64_t openedAt = 0);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void SetFarewell(Farewell farewell) { farewell_ = std::move(farewell); }
    int Fd() const { return fd_; }
    const std::string& Peer() const { return peer_; }
    bool WantsWrite() const { return !broken_ && !output_.Empty(); }
    std::uint64_t OpenedAt() const { return openedAt_; }
    // False once the connection is broken, closed by the client, or given up.
    bool Ok() const { return ok_; }
    // Replies may still be queued: not given up, not broken (the client may
    // have closed its side).
    bool Writable() const { return !failed_ && !broken_; }
    // Ended, and everything queued is written (or cannot be).
    bool Drained() const { return !ok_ && (broken_ || output_.Empty()); }
    const std::string& Why() const { return why_; }
    // Ended by Fail, the server's decision.
    bool GivenUp() const { return failed_; }

    void Send(const std::string& message);
    // Writes what the socket takes, unless output is held at `now` (host time).
    void Flush(std::uint64_t now);
    // Output waits until this host time.
    void HoldOutput(std::uint64_t until) { holdUntil_ = until; }
    std::uint64_t HeldUntil() const { return holdUntil_; }
    // Reads what is there (at most `limit` bytes); an empty result with !Ok() means closed.
    std::string Read(std::size_t limit);
    // Gives the client up: nothing more is read or queued; what is being
    // written is completed and the farewell follows.
    void Fail(const std::string& why);

private:
    void End(const std::string& why);

    int fd_;
    std::string peer_;
    std::uint64_t openedAt_;
    std::uint64_t holdUntil_ = 0;
    OutputBuffer output_;
    Farewell farewell_;
    bool ok_ = true;
    bool failed_ = false;
    bool broken_ = false;
    std::string why_;
};

}  // namespace link

}  // namespace vbus
