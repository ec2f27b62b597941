// The one parser of unsigned numbers in options and text formats: digits
// only, no sign, no space, no other prefix, and a range.
#pragma once

#include <cstdint>
#include <string_view>

#include "sim_core/parsed.h"

namespace simcore {

enum class NumberForm {
    Decimal,       // 125000
    Hex,           // 1F (the hexadecimal fields of candump and socketcand)
    DecimalOrHex,  // 125000 or 0x1E848 (options)
};

Parsed<std::uint64_t> ParseNumber(std::string_view text, NumberForm form, std::uint64_t low, std::uint64_t high);

}  // namespace simcore
