// Bytes waiting for a socket that does not take them all at once, up to a
// bound: past it the reader counts as stopped. The link's client and the
// server's connections both write through one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vbus {

namespace link {

// Can `queued` bytes take `more` within `bound`? (Written so that it cannot overflow.)
constexpr bool FitsOutput(std::size_t queued, std::size_t more, std::size_t bound)
{
    return more <= bound && queued <= bound - more;
}

class OutputBuffer {
public:
    enum class Written {
        All,      // nothing waits any more
        Blocked,  // the socket takes no more for now
        Failed,   // the socket is broken: Error() says why
    };

    explicit OutputBuffer(std::size_t bound) : bound_(bound) {}

    // Queues `bytes`; false, with nothing queued, when they do not fit the bound.
    bool Append(std::string_view bytes);
    // Writes what the socket `fd` takes (it does not block); a signal does not stop it.
    Written WriteTo(int fd);
    void Clear() { bytes_.clear(); }
    // Drops everything after the first `end` byte: what is left is the rest
    // of the message being written, so that another can follow it whole.
    void KeepFirstMessage(char end);
    bool Empty() const { return bytes_.empty(); }
    std::size_t Size() const { return bytes_.size(); }
    // The system's text for the last failed write.
    const std::string& Error() const { return error_; }

private:
    std::size_t bound_;
    std::string bytes_;
    std::string error_;
};

}  // namespace link

}  // namespace vbus
