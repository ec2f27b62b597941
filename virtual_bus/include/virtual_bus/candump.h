// candump log lines, as can-utils and python-can write them:
//   (1700000000.123456) can0 12345678#1223344556677889
//   (1700000000.123456) can0 123#11.22 R
// The time has 6 fractional digits; a standard identifier 3 hex digits, an
// extended one 8; data bytes may be separated by '.'; a remote frame is `R`
// followed by its length when that is not 0; a length code above 8 follows 8
// data bytes (or a remote frame's `R8`) as `_` and its hex digit. A direction
// field (` R` received, ` T` sent) may end the line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim_core/parsed.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"
#include "virtual_bus/recorder.h"
#include "virtual_bus/recording_file.h"

namespace vbus {

struct CandumpEntry {
    Nanos time = 0;  // the log's timestamp (microsecond resolution), in nanoseconds
    std::string interface;
    Frame frame;
    std::uint64_t line = 0;  // where the entry stood in its log (1 = first line); 0 if not from a log

    friend bool operator==(const CandumpEntry& a, const CandumpEntry& b)
    {
        return a.time == b.time && a.interface == b.interface && a.frame == b.frame;
    }
};

// Thrown by the log readers; what() is "FILE:LINE:COLUMN: what was expected".
class CandumpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The frame part alone ("123#1122", "12345678#R4").
std::string FormatCandumpFrame(const Frame& frame);
// A whole line, without the line end. The time is cut to microseconds.
std::string FormatCandumpLine(Nanos time, std::string_view interface, const Frame& frame);

// Parses the frame part alone, for the text protocols that use the notation.
// Only frames this bus can carry: no error, CAN FD or CAN XL frames.
simcore::Parsed<Frame> ParseCandumpFrame(std::string_view text);

// One parsed line of a log.
struct CandumpLine {
    enum class Kind {
        Frame,       // a classic CAN frame: `entry` holds it
        Unsendable,  // a well-formed line of a frame a classic CAN bus cannot carry (`what` says which)
        Malformed,   // `column` (1-based) is where the line goes wrong, `what` what was expected there
    };
    Kind kind = Kind::Malformed;
    CandumpEntry entry;  // Frame: everything; Unsendable: the time and interface
    std::size_t column = 0;
    std::string what;
};

// Parses one line (without its line end): the common line the quick way
// (ParseCommonCandumpLine), any other with ParseCandumpLineInFull.
CandumpLine ParseCandumpLine(std::string_view line);
// The full parser alone: every form, and where and why a line is refused.
CandumpLine ParseCandumpLineInFull(std::string_view line);

// A candump log of the bus (see Recorder): a line per frame; an error frame
// is a line as candump shows SocketCAN's error frames. Throws
// std::runtime_error if the file cannot be created.
class CandumpRecorder : public Recorder {
public:
    CandumpRecorder(const std::string& path, Nanos epochOffset = 0, std::string interface = "can0",
                    RecordingFile::FailureHandler onFailure = {});

private:
    void AppendFrame(std::string& out, Nanos time, const Frame& frame) const override;
    void AppendErrorFrame(std::string& out, Nanos time, const SocketcanErrorFrame& error) const override;

    std::string interface_;
};

}  // namespace vbus
