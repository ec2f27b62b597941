#include "virtual_bus/candump_common_line.h"

#include <cstdint>

#include "candump_syntax.h"
#include "sim_core/number.h"

namespace vbus {

namespace {

using namespace candump_syntax;
using simcore::Nanos;

// Seconds of at most 10 digits, so the time needs no overflow check: below
// 10^10 s in nanoseconds is below 10^19, and Nanos holds 1.8 * 10^19.
constexpr std::size_t kMaxSecondDigits = 10;

// Reads the line from the front; every step either takes what it expects
// or says no, and a no sends the line to the full parser.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

    bool AtEnd() const { return at_ == end_; }
    std::size_t Left() const { return static_cast<std::size_t>(end_ - at_); }
    const char* At() const { return at_; }
    char Peek() const { return *at_; }
    void Skip(std::size_t n = 1) { at_ += n; }

    bool Take(char c)
    {
        if (at_ == end_ || *at_ != c) {
            return false;
        }
        ++at_;
        return true;
    }

    // Decimal digits, at least one and at most `maxDigits`, and no digit after them.
    bool TakeDecimal(std::size_t maxDigits, std::uint64_t& value)
    {
        const char* const start = at_;
        std::uint64_t v = 0;
        while (at_ != end_ && IsDigit(*at_)) {
            if (static_cast<std::size_t>(at_ - start) == maxDigits) {
                return false;
            }
            v = v * kDecimalBase + static_cast<unsigned>(*at_ - '0');
            ++at_;
        }
        value = v;
        return at_ != start;
    }

    // Exactly `digits` decimal digits.
    bool TakeFixedDecimal(std::size_t digits, std::uint64_t& value)
    {
        if (Left() < digits) {
            return false;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (!IsDigit(at_[i])) {
                return false;
            }
            v = v * kDecimalBase + static_cast<unsigned>(at_[i] - '0');
        }
        at_ += digits;
        value = v;
        return true;
    }

    // The next character as a hex digit, or -1 (also at the end).
    int HexAt(std::size_t offset) const
    {
        return offset < Left() ? simcore::HexDigitValue(at_[offset]) : -1;
    }

    // At the end of the frame: the end of the line or the space before the direction.
    bool AtFrameEnd() const { return at_ == end_ || *at_ == kFieldSeparator; }

private:
    const char* at_;
    const char* end_;
};

// The time and the space after it.
bool TakeTime(LineCursor& c, Nanos& time)
{
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    if (!c.Take(kTimeOpen) || !c.TakeDecimal(kMaxSecondDigits, seconds) || !c.Take(kTimeFraction) ||
        !c.TakeFixedDecimal(kFractionDigits, micros) || !c.Take(kTimeClose) || !c.Take(kFieldSeparator)) {
        return false;
    }
    time = seconds * simcore::kNanosPerSecond + micros * simcore::kNanosPerMicro;
    return true;
}

// The interface name and the space after it.
bool TakeInterface(LineCursor& c, std::string_view& name)
{
    const char* const start = c.At();
    while (!c.AtEnd() && c.Peek() != kFieldSeparator) {
        if (c.Peek() < kFirstPrintable || c.Peek() > kLastPrintable) {
            return false;
        }
        c.Skip();
    }
    if (c.At() == start || !c.Take(kFieldSeparator)) {
        return false;
    }
    name = std::string_view(start, static_cast<std::size_t>(c.At() - start - 1));
    return true;
}

// 3 or 8 hex digits and '#', and an identifier in range. (A second '#', of
// CAN FD and CAN XL, is no data byte nor 'R', and sends the line on.)
bool TakeIdentifier(LineCursor& c, Frame& f)
{
    std::uint32_t id = 0;
    std::size_t digits = 0;
    while (digits < kExtendedIdDigits) {
        const int v = c.HexAt(0);
        if (v < 0) {
            break;
        }
        id = (id << kBitsPerHexDigit) | static_cast<std::uint32_t>(v);
        c.Skip();
        ++digits;
    }
    if ((digits != kStandardIdDigits && digits != kExtendedIdDigits) || !c.Take(kIdDelimiter)) {
        return false;
    }
    f.extended = digits == kExtendedIdDigits;
    f.id = id;
    return id <= (f.extended ? kExtendedIdMax : kStandardIdMax);
}

// After a length of 8: "_9" to "_F", the length code.
bool TakeRawDlc(LineCursor& c, std::uint8_t& dlc)
{
    const int v = c.HexAt(1);
    if (c.Peek() != kRawDlcDelimiter || v <= kMaxDataBytes) {
        return false;
    }
    dlc = static_cast<std::uint8_t>(v);
    c.Skip(2);
    return true;
}

// After the 'R': nothing, or the length 0 to 8, and "_9" to "_F" after 8.
bool TakeRemote(LineCursor& c, Frame& f)
{
    f.remote = true;
    if (c.AtFrameEnd()) {
        return true;
    }
    const int v = c.HexAt(0);
    if (v < 0 || v > kMaxDataBytes) {
        return false;
    }
    f.dlc = static_cast<std::uint8_t>(v);
    c.Skip();
    if (f.dlc == kMaxDataBytes && !c.AtFrameEnd()) {
        return TakeRawDlc(c, f.dlc);
    }
    return true;
}

// Up to 8 bytes of two hex digits, '.' allowed between them, and "_9" to "_F" after 8.
bool TakeData(LineCursor& c, Frame& f)
{
    std::uint8_t length = 0;
    while (!c.AtFrameEnd()) {
        if (length == kMaxDataBytes) {
            return TakeRawDlc(c, f.dlc);
        }
        if (length > 0 && c.Peek() == kByteSeparator) {
            c.Skip();
        }
        const int hi = c.HexAt(0);
        const int lo = c.HexAt(1);
        if (hi < 0 || lo < 0) {
            return false;
        }
        f.data[length++] = static_cast<std::uint8_t>((hi << kBitsPerHexDigit) | lo);
        f.dlc = length;
        c.Skip(2);
    }
    return true;
}

// The end of the line, or a space and the direction as the last character.
bool TakeLineEnd(LineCursor& c)
{
    if (c.AtEnd()) {
        return true;
    }
    return c.Left() == 2 && (c.At()[1] == kDirectionReceived || c.At()[1] == kDirectionSent);
}

}  // namespace

bool ParseCommonCandumpLine(std::string_view line, CommonCandumpLine& out)
{
    LineCursor c(line);
    out.frame = Frame{};
    if (!TakeTime(c, out.time) || !TakeInterface(c, out.interface) || !TakeIdentifier(c, out.frame)) {
        return false;
    }
    const bool frameRead = c.Take(kRemoteMark) || c.Take(kRemoteMarkLower) ? TakeRemote(c, out.frame)
                                                                             : TakeData(c, out.frame);
    return frameRead && c.AtFrameEnd() && TakeLineEnd(c);
}

}  // namespace vbus
