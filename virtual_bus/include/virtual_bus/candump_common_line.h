// The quick way through a candump log: the line as the tools write it,
//   (SECONDS.MICROS) IFACE ID#DATA
// with up to 10 digits of seconds, 3 or 8 identifier digits, data bytes with
// or without '.' between them, a remote frame `R` and its length, a length
// code above 8 (`_9` to `_F`) and the direction ` R` or ` T`, read in one pass
// without allocation. Any other line, whether refused, unsendable or merely
// unusual, is left to ParseCandumpLineInFull, which says what it is; what this
// takes, it reads exactly as that parser does.
#pragma once

#include <string_view>

#include "sim_core/nanos.h"
#include "virtual_bus/frame.h"

namespace vbus {

struct CommonCandumpLine {
    simcore::Nanos time = 0;
    std::string_view interface;  // a part of the parsed line
    Frame frame;
};

// True with `out` filled when `line` is a common line of a classic CAN
// frame; false, `out` in an unspecified state, for any other.
bool ParseCommonCandumpLine(std::string_view line, CommonCandumpLine& out);

}  // namespace vbus
