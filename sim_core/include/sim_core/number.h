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

namespace detail {
// The value of every character as a hexadecimal digit, -1 for the others:
// logs are mostly digits, and a lookup does not mispredict on them.
struct HexDigitTable {
    static constexpr unsigned kChars = 256;
    static constexpr int kDecimalDigits = 10;
    static constexpr int kLetterDigits = 6;  // A to F
    signed char value[kChars];
    constexpr HexDigitTable() : value{}
    {
        for (unsigned c = 0; c < kChars; ++c) {
            value[c] = -1;
        }
        for (int d = 0; d < kDecimalDigits; ++d) {
            value[static_cast<unsigned char>('0' + d)] = static_cast<signed char>(d);
        }
        for (int d = 0; d < kLetterDigits; ++d) {
            value[static_cast<unsigned char>('A' + d)] = static_cast<signed char>(kDecimalDigits + d);
            value[static_cast<unsigned char>('a' + d)] = static_cast<signed char>(kDecimalDigits + d);
        }
    }
};
inline constexpr HexDigitTable kHexDigits;
}  // namespace detail

// A character's value as a hexadecimal digit (0 to 15), or -1.
inline int HexDigitValue(char c)
{
    return detail::kHexDigits.value[static_cast<unsigned char>(c)];
}

}  // namespace simcore
