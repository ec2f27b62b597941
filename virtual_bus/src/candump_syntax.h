// The marks and limits of a candump line, shared by the full parser of a line
// and the quick one for the common line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vbus::candump_syntax {

constexpr std::uint32_t kStandardIdMax = 0x7FF;
constexpr std::uint32_t kExtendedIdMax = 0x1FFFFFFF;
constexpr std::uint32_t kErrorFrameFlag = 0x20000000;  // CAN_ERR_FLAG in an 8-digit identifier
constexpr std::size_t kStandardIdDigits = 3;
constexpr std::size_t kExtendedIdDigits = 8;
constexpr std::size_t kFractionDigits = 6;
constexpr std::uint8_t kMaxDataBytes = 8;
constexpr unsigned kBitsPerHexDigit = 4;
constexpr unsigned kDecimalBase = 10;
constexpr char kTimeOpen = '(';
constexpr char kTimeFraction = '.';
constexpr char kTimeClose = ')';
constexpr char kRawDlcDelimiter = '_';
constexpr char kRemoteMark = 'R';
constexpr char kRemoteMarkLower = 'r';
constexpr char kIdDelimiter = '#';
constexpr char kByteSeparator = '.';
constexpr char kFieldSeparator = ' ';
constexpr std::string_view kFdMark = "##";
constexpr std::string_view kXlMark = "###";
constexpr char kDirectionReceived = 'R';
constexpr char kDirectionSent = 'T';
constexpr char kFirstPrintable = '!';  // interface names: printable ASCII without the space
constexpr char kLastPrintable = '~';

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace vbus::candump_syntax
