#include "virtual_bus/candump_common_line.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "candump_syntax.h"
#include "sim_core/number.h"

namespace vbus {

namespace {

using namespace candump_syntax;
using simcore::Nanos;

// Seconds of at most 10 digits, so the time needs no overflow check: below
// 10^10 s in nanoseconds is below 10^19, and Nanos holds 1.8 * 10^19.
constexpr std::size_t kMaxSecondDigits = 10;
// From the fraction mark to the interface name: ".UUUUUU) ".
constexpr std::size_t kFractionAndClose = 1 + kFractionDigits + 2;
// A data byte's two hex digits.
constexpr std::size_t kByteDigits = 2;
constexpr std::size_t kDirectionField = 2;  // " R", " T"
constexpr unsigned kBitsPerByte = 8;

// The value of a decimal digit; 10 or more for any other character.
unsigned DecimalAt(const char* s, std::size_t i)
{
    return static_cast<unsigned>(static_cast<unsigned char>(s[i])) - unsigned{'0'};
}

int HexAt(const char* s, std::size_t i)
{
    return simcore::HexDigitValue(s[i]);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

// Eight decimal digits at once, in one 64-bit word, the first character in
// its lowest byte: each byte must be 0x30 to 0x39 (its high half 3, and
// adding 6 must not carry out of its low half); then neighbouring digits
// are joined into numbers of 2, 4 and 8 digits, each step multiplying the
// more significant lane and adding the next, no lane overflowing into the next.
constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighHalves = 0xF0 * kEachByte;
constexpr std::uint64_t kDigitHighHalves = std::uint64_t{'0'} * kEachByte;
constexpr unsigned kHalfByteValues = 16;
constexpr std::uint64_t kDigitLowHalfCarry = (kHalfByteValues - kDecimalBase) * kEachByte;
constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
constexpr std::uint64_t kEvenPairs = 0x0000FFFF0000FFFF;
constexpr std::uint64_t kLowHalf = 0x00000000FFFFFFFF;
constexpr std::size_t kWordDigits = 8;
// The factors that join lanes of 1, 2 and 4 digits.
constexpr std::uint64_t kTen = kDecimalBase;
constexpr std::uint64_t kHundred = kTen * kTen;
constexpr std::uint64_t kTenThousand = kHundred * kHundred;

// Inline: the common time reads two words, and a call for each costs more than reading one.
inline bool TakeEightDigits(std::uint64_t word, std::uint64_t& value)
{
    if ((word & kHighHalves) != kDigitHighHalves || ((word + kDigitLowHalfCarry) & kHighHalves) != kDigitHighHalves) {
        return false;
    }
    std::uint64_t v = word - kDigitHighHalves;
    v = ((v * kTen) + (v >> kBitsPerByte)) & kEvenBytes;
    v = ((v * kHundred) + (v >> (2 * kBitsPerByte))) & kEvenPairs;
    v = ((v * kTenThousand) + (v >> (4 * kBitsPerByte))) & kLowHalf;
    value = v;
    return true;
}

std::uint64_t WordAt(const char* s)
{
    std::uint64_t word = 0;
    std::memcpy(&word, s, sizeof word);
    return word;
}

// Digits one by one, for the rarer lengths and hosts of the other byte order.
bool TakeDigits(const char* s, std::size_t count, std::uint64_t& value)
{
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned d = DecimalAt(s, k);
        if (d >= kDecimalBase) {
            return false;
        }
        v = v * kDecimalBase + d;
    }
    value = v;
    return true;
}

// The value of hex digits, each shifted into its place. A character that is
// no hex digit gives all ones from its place up, so the value is then above
// any the digits can make.
template <std::size_t... kAt>
std::uint64_t HexNumber(const char* s, std::index_sequence<kAt...>)
{
    constexpr std::size_t kDigits = sizeof...(kAt);
    static_assert(kDigits * kBitsPerHexDigit < sizeof(std::uint64_t) * kBitsPerByte, "room above the digits");
    return (std::uint64_t{0} | ... |
            (static_cast<std::uint64_t>(HexAt(s, kAt)) << (kBitsPerHexDigit * (kDigits - 1 - kAt))));
}

template <std::size_t kDigits>
std::uint64_t HexNumber(const char* s)
{
    return HexNumber(s, std::make_index_sequence<kDigits>{});
}

// One byte of two hex digits into `out`; above a byte if one is no hex digit.
std::uint64_t HexByte(const char* s, std::uint8_t& out)
{
    const std::uint64_t byte = HexNumber<kByteDigits>(s);
    out = static_cast<std::uint8_t>(byte);
    return byte;
}

// Bytes of two hex digits each; the bytes or'ed together, above a byte if a
// character is no hex digit.
template <std::size_t... kAt>
std::uint64_t HexBytes(const char* s, std::uint8_t* out, std::index_sequence<kAt...>)
{
    return (std::uint64_t{0} | ... | HexByte(s + kByteDigits * kAt, out[kAt]));
}

// The same for `count` bytes, at most kMax: each count read straight through.
template <std::size_t kMax>
std::uint64_t HexBytesOf(std::size_t count, const char* s, std::uint8_t* out)
{
    if constexpr (kMax == 0) {
        return 0;
    } else {
        return count == kMax ? HexBytes(s, out, std::make_index_sequence<kMax>{}) : HexBytesOf<kMax - 1>(count, s, out);
    }
}

// The line being read and where the reading stands. Each step takes what it
// expects or says no; a no sends the line to the full parser.
struct Line {
    const char* s;
    std::size_t n;
    std::size_t i = 0;

    bool AtFrameEnd() const { return i == n || s[i] == kFieldSeparator; }
};

// The time as the tools write it, with 10 digits of seconds: "(SSSSSSSSSS.UUUUUU) ",
// read in words.
bool TakeCommonTime(Line& l, Nanos& time)
{
    constexpr std::size_t kSecondDigits = 10;
    constexpr std::size_t kFractionAt = 1 + kSecondDigits;
    if constexpr (!kLittleEndian) {
        return false;
    }
    if (l.n < kFractionAt + kFractionAndClose || l.s[kFractionAt] != kTimeFraction) {
        return false;
    }
    // The word from the first microsecond digit holds ") " in its top bytes;
    // shifted up two bytes with "00" below, it is eight digits.
    constexpr unsigned kCloseShift = kFractionDigits * kBitsPerByte;
    constexpr std::uint64_t kClose = std::uint64_t{kTimeClose} | std::uint64_t{kFieldSeparator} << kBitsPerByte;
    constexpr std::uint64_t kTwoZeros = kDigitHighHalves >> kCloseShift;
    const std::uint64_t fraction = WordAt(l.s + kFractionAt + 1);
    std::uint64_t micros = 0;
    std::uint64_t seconds = 0;
    std::uint64_t lastTwo = 0;
    if ((fraction >> kCloseShift) != kClose || !TakeEightDigits((fraction << (2 * kBitsPerByte)) | kTwoZeros, micros) ||
        !TakeEightDigits(WordAt(l.s + 1), seconds) ||
        !TakeDigits(l.s + 1 + kWordDigits, kSecondDigits - kWordDigits, lastTwo)) {
        return false;
    }
    seconds = seconds * kHundred + lastTwo;
    l.i = kFractionAt + kFractionAndClose;
    time = seconds * simcore::kNanosPerSecond + micros * simcore::kNanosPerMicro;
    return true;
}

// "(SECONDS.MICROS) "
bool TakeTime(Line& l, Nanos& time)
{
    if (l.n == 0 || l.s[0] != kTimeOpen) {
        return false;
    }
    if (TakeCommonTime(l, time)) {
        return true;
    }
    std::size_t fractionAt = 1;
    while (fractionAt < l.n && fractionAt <= kMaxSecondDigits && l.s[fractionAt] != kTimeFraction) {
        ++fractionAt;
    }
    if (fractionAt == 1 || l.n - fractionAt < kFractionAndClose || l.s[fractionAt] != kTimeFraction) {
        return false;
    }
    const char* const fraction = l.s + fractionAt + 1;
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    if (!TakeDigits(l.s + 1, fractionAt - 1, seconds) || !TakeDigits(fraction, kFractionDigits, micros) ||
        fraction[kFractionDigits] != kTimeClose || fraction[kFractionDigits + 1] != kFieldSeparator) {
        return false;
    }
    l.i = fractionAt + kFractionAndClose;
    time = seconds * simcore::kNanosPerSecond + micros * simcore::kNanosPerMicro;
    return true;
}

// The interface name and the space after it.
bool TakeInterface(Line& l, std::string_view& name)
{
    const std::size_t start = l.i;
    std::size_t i = start;
    for (; i < l.n && l.s[i] != kFieldSeparator; ++i) {
        if (static_cast<unsigned char>(l.s[i] - kFirstPrintable) > kLastPrintable - kFirstPrintable) {
            return false;
        }
    }
    if (i == start || i == l.n) {
        return false;
    }
    name = std::string_view(l.s + start, i - start);
    l.i = i + 1;
    return true;
}

// 3 or 8 hex digits and '#', and an identifier in range. (A second '#', of
// CAN FD and CAN XL, is no data byte nor 'R', and sends the line on.)
bool TakeIdentifier(Line& l, Frame& f)
{
    const std::size_t left = l.n - l.i;
    const char* const id = l.s + l.i;
    std::size_t digits = 0;
    if (left > kExtendedIdDigits && id[kExtendedIdDigits] == kIdDelimiter) {
        digits = kExtendedIdDigits;
    } else if (left > kStandardIdDigits && id[kStandardIdDigits] == kIdDelimiter) {
        digits = kStandardIdDigits;
    } else {
        return false;
    }
    const std::uint64_t value =
        digits == kExtendedIdDigits ? HexNumber<kExtendedIdDigits>(id) : HexNumber<kStandardIdDigits>(id);
    f.extended = digits == kExtendedIdDigits;
    f.id = static_cast<std::uint32_t>(value);
    l.i += digits + 1;
    return value <= (f.extended ? kExtendedIdMax : kStandardIdMax);
}

// After a length of 8: "_9" to "_F", the length code.
bool TakeRawDlc(Line& l, std::uint8_t& dlc)
{
    if (l.n - l.i < kByteDigits || l.s[l.i] != kRawDlcDelimiter) {
        return false;
    }
    const int v = HexAt(l.s, l.i + 1);
    if (v <= kMaxDataBytes) {
        return false;
    }
    dlc = static_cast<std::uint8_t>(v);
    l.i += kByteDigits;
    return true;
}

// After the 'R': nothing, or the length 0 to 8, and "_9" to "_F" after 8.
bool TakeRemote(Line& l, Frame& f)
{
    f.remote = true;
    if (l.AtFrameEnd()) {
        return true;
    }
    const int v = HexAt(l.s, l.i);
    if (v < 0 || v > kMaxDataBytes) {
        return false;
    }
    f.dlc = static_cast<std::uint8_t>(v);
    ++l.i;
    if (f.dlc == kMaxDataBytes && !l.AtFrameEnd()) {
        return TakeRawDlc(l, f.dlc);
    }
    return true;
}

// Up to 8 bytes of two hex digits, '.' allowed between them, and "_9" to "_F" after 8.
bool TakeData(Line& l, Frame& f)
{
    std::uint8_t length = 0;
    std::size_t i = l.i;
    while (i != l.n && l.s[i] != kFieldSeparator) {
        if (length == kMaxDataBytes) {
            l.i = i;
            f.dlc = length;
            return TakeRawDlc(l, f.dlc);
        }
        if (length != 0 && l.s[i] == kByteSeparator) {
            ++i;
        }
        if (l.n - i < kByteDigits) {
            return false;
        }
        const int hi = HexAt(l.s, i);
        const int lo = HexAt(l.s, i + 1);
        if ((hi | lo) < 0) {
            return false;
        }
        f.data[length++] = static_cast<std::uint8_t>((hi << kBitsPerHexDigit) | lo);
        i += kByteDigits;
    }
    l.i = i;
    f.dlc = length;
    return true;
}

// The end of the line, or a space and the direction as the last character.
bool AtLineEnd(const Line& l)
{
    return l.i == l.n || (l.n - l.i == kDirectionField && l.s[l.i] == kFieldSeparator &&
                          (l.s[l.i + 1] == kDirectionReceived || l.s[l.i + 1] == kDirectionSent));
}

// The data bytes written together, as the tools write them, up to the end
// of the line or the direction; false for any other form.
bool TakePlainData(const Line& l, Frame& f)
{
    std::size_t end = l.n;
    if (l.n - l.i >= kDirectionField && l.s[l.n - kDirectionField] == kFieldSeparator) {
        end -= kDirectionField;
    }
    const std::size_t digits = end - l.i;
    if (digits > kMaxDataBytes * kByteDigits || digits % kByteDigits != 0) {
        return false;
    }
    const std::uint64_t all = HexBytesOf<kMaxDataBytes>(digits / kByteDigits, l.s + l.i, f.data.data());
    f.dlc = static_cast<std::uint8_t>(digits / kByteDigits);
    return all <= UINT8_MAX && (end == l.n || AtLineEnd(Line{l.s, l.n, end}));
}

// The frame and the end of the line: plain data the quick way, the other
// forms (remote frames, '.' between bytes, a length code) step by step.
bool TakeFrameAndEnd(Line& l, Frame& f)
{
    f = Frame{};
    if (!TakeIdentifier(l, f)) {
        return false;
    }
    if (TakePlainData(l, f)) {
        return true;
    }
    f.data = {};
    f.dlc = 0;
    if (l.i != l.n && (l.s[l.i] == kRemoteMark || l.s[l.i] == kRemoteMarkLower)) {
        ++l.i;
        return TakeRemote(l, f) && l.AtFrameEnd() && AtLineEnd(l);
    }
    return TakeData(l, f) && l.AtFrameEnd() && AtLineEnd(l);
}

}  // namespace

bool ParseCommonCandumpLine(std::string_view line, CommonCandumpLine& out)
{
    Line l{line.data(), line.size()};
    return TakeTime(l, out.time) && TakeInterface(l, out.interface) && TakeFrameAndEnd(l, out.frame);
}

}  // namespace vbus
