// Reading the board's port trace (--trace-io / BoardConfig::traceIoPath):
// one line per access, "TIME KIND PORT VALUE" with KIND R8, W8, R16 or W16.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace iotrace {

struct Access {
    std::string kind;
    std::uint16_t port = 0;
    std::uint16_t value = 0;

    bool operator==(const Access& other) const
    {
        return kind == other.kind && port == other.port && value == other.value;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Access& a)
{
    std::ostringstream text;
    text << a.kind << ' ' << std::hex << std::uppercase << a.port << ' ' << a.value;
    return out << text.str();
}

// One traced access with its board time in nanoseconds.
struct TimedAccess {
    std::uint64_t when = 0;
    Access access;
};

inline std::vector<TimedAccess> ReadTimedTrace(const std::string& path)
{
    std::vector<TimedAccess> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        unsigned long long when = 0;
        unsigned port = 0;
        unsigned value = 0;
        TimedAccess t;
        if (fields >> when >> t.access.kind >> std::hex >> port >> value) {
            t.when = when;
            t.access.port = static_cast<std::uint16_t>(port);
            t.access.value = static_cast<std::uint16_t>(value);
            out.push_back(t);
        }
    }
    return out;
}

inline std::vector<Access> ReadTrace(const std::string& path)
{
    std::vector<Access> accesses;
    for (const TimedAccess& t : ReadTimedTrace(path)) {
        accesses.push_back(t.access);
    }
    return accesses;
}

// The accesses of the given kinds only.
inline std::vector<Access> Only(const std::vector<Access>& all, const std::vector<std::string>& kinds)
{
    std::vector<Access> out;
    for (const Access& a : all) {
        for (const std::string& k : kinds) {
            if (a.kind == k) {
                out.push_back(a);
                break;
            }
        }
    }
    return out;
}

}  // namespace iotrace
