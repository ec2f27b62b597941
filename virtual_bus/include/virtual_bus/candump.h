// candump log files, as can-utils writes them:
//   (1700000000.123456) can0 12345678#1223344556677889
// The time has 6 fractional digits; a standard identifier 3 hex digits, an
// extended one 8; a remote frame is `R` followed by its DLC when that is not
// 0; a data length code above 8 follows 8 data bytes as `_` and its hex digit.
#pragma once

#include <fstream>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"

namespace vbus {

struct CandumpEntry {
    Nanos time = 0;  // the log's timestamp (microsecond resolution), in nanoseconds
    std::string interface;
    Frame frame;

    friend bool operator==(const CandumpEntry& a, const CandumpEntry& b)
    {
        return a.time == b.time && a.interface == b.interface && a.frame == b.frame;
    }
};

// Thrown by the log readers; what() is "FILE:LINE: what is wrong".
class CandumpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The frame part alone ("123#1122", "12345678#R4").
std::string FormatCandumpFrame(const Frame& frame);
// A whole line, without the line end. The time is cut to microseconds.
std::string FormatCandumpLine(Nanos time, std::string_view interface, const Frame& frame);

// Parses one line (without its line end). On failure returns nothing and, if
// `error` is given, says what is wrong.
std::optional<CandumpEntry> ParseCandumpLine(std::string_view line, std::string* error = nullptr);

// Reads a whole log; blank lines are skipped, every other line must be a frame.
// `name` goes into the error messages. Throws CandumpError.
std::vector<CandumpEntry> ReadCandump(std::istream& in, const std::string& name);
std::vector<CandumpEntry> ReadCandumpFile(const std::string& path);

// Writes every frame the bus carries as a log line, the time being
// epochOffset + bus time. Throws std::runtime_error if the file cannot be
// created. Lines are flushed on Flush(), Close() and destruction.
class CandumpRecorder : public FrameObserver {
public:
    CandumpRecorder(const std::string& path, Nanos epochOffset = 0, std::string interface = "can0");
    ~CandumpRecorder() override;
    CandumpRecorder(const CandumpRecorder&) = delete;
    CandumpRecorder& operator=(const CandumpRecorder&) = delete;

    void OnBusFrame(Nanos when, const Frame& frame) override;
    void Flush() override;
    void Close();

private:
    std::ofstream out_;
    std::string path_;
    Nanos epochOffset_;
    std::string interface_;
};

}  // namespace vbus
