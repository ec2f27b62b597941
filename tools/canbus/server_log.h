// The server's log on standard error, bounded: each kind of event writes at
// most one line a second. The first event of a kind in a second is written
// as it is; the ones after it are counted, with where they came from, and
// told in one summary line when the second is over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_core/nanos.h"

namespace canbus {

enum class LogEvent : std::size_t {
    NodeJoined,
    NodeLeft,
    Unjoined,       // a connection ended before its hello
    Refused,        // a connection refused or closed before its hello: no room, no hello in time, a bad hello
    ProtocolError,  // a joined node or client given up for what it sent
    ClientJoined,   // socketcand
    ClientLeft,
    ErrorState,  // a node counted into error passive or bus-off
    kCount
};

class ServerLog {
public:
    static constexpr simcore::Nanos kPeriod = simcore::kNanosPerSecond;
    // Sources named in a summary; the others are counted together.
    static constexpr std::size_t kMaxSources = 3;

    explicit ServerLog(std::FILE* out) : out_(out) {}

    // `line` without the program's name and line end; `source` the address
    // the event came from (its host, so that a summary can say from where).
    void Note(LogEvent event, const std::string& line, const std::string& source, simcore::Nanos now);
    // Writes the summaries whose second is over.
    void Tick(simcore::Nanos now);
    // When Tick has a summary to write, if one waits.
    std::optional<simcore::Nanos> NextDue() const;

private:
    struct Kind {
        std::optional<simcore::Nanos> lastWritten;
        std::uint64_t held = 0;  // events since the last line, not written
        std::string last;        // the last of them
        std::vector<std::pair<std::string, std::uint64_t>> sources;
        std::uint64_t otherSources = 0;
    };
    void Summarise(Kind& kind, simcore::Nanos now);

    std::FILE* out_;
    std::array<Kind, static_cast<std::size_t>(LogEvent::kCount)> kinds_;
};

// The host part of "HOST:PORT".
std::string HostOf(const std::string& peer);

}  // namespace canbus
