/*
 * Writes CAN frames as candump log text and reads such text back. ParseCandumpLine tries a parser
 * for the common form of line first and falls back to the full one, which also finds the column
 * and reason of a fault. Both the full line parser and ParseCandumpFrame rest on ParseFrameText,
 * which separates faulty text from well-known frame types that a classic CAN bus cannot send.
 * CandumpRecorder uses the formatting half to turn recorded frames into lines.
 */
#include "virtual_bus/candump.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "candump_syntax.h"
#include "sim_core/number.h"
#include "virtual_bus/candump_common_line.h"
#include "virtual_bus/error_frame.h"

namespace vbus {

namespace {

using namespace candump_syntax;

constexpr Nanos kNanosMax = std::numeric_limits<Nanos>::max();
constexpr std::uint64_t kMaxSeconds = kNanosMax / kNanosPerSecond;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint32_t kHexDigitMask = 0xF;

int HexValue(char c)
{
    return simcore::HexDigitValue(c);
}

// Writes exactly the given number of digits, highest first, padding with zeros: 0x2A with 3 digits
// gives "02A". Higher digits that do not fit are dropped.
void AppendHex(std::string& out, std::uint32_t value, std::size_t digits)
{
    for (std::size_t i = digits; i-- > 0;) {
        out.push_back(kHexDigits[(value >> (kBitsPerHexDigit * i)) & kHexDigitMask]);
    }
}

// A frame part as parsed: where it goes wrong is an offset into its text.
struct FrameText {
    // Malformed is the starting kind, so a result counts as a frame only once a parse has reached
    // its end and said so.
    CandumpLine::Kind kind = CandumpLine::Kind::Malformed;
    Frame frame;
    std::size_t offset = 0;
    std::string what;
};

FrameText Malformed(std::size_t offset, std::string what)
{
    FrameText t;
    t.offset = offset;
    t.what = std::move(what);
    return t;
}

// For text that is recognised but names a frame outside classic CAN. It carries no offset because
// the text itself is not at fault.
FrameText Unsendable(std::string what)
{
    FrameText t;
    t.kind = CandumpLine::Kind::Unsendable;
    t.what = std::move(what);
    return t;
}

// After a length of 8: an optional "_X", the length code 9 to F. Returns the
// offset after it, or the offset of the fault with `what` set.
std::size_t ParseRawDlc(std::string_view text, std::size_t pos, std::uint8_t& dlc, std::string& what)
{
    if (pos >= text.size() || text[pos] != kRawDlcDelimiter) {
        return pos;
    }
    // A missing or non-hex digit gives -1, so the one comparison below refuses it together with
    // the codes 0 to 8. "_C" passes and sets dlc to 12.
    const int v = pos + 1 < text.size() ? HexValue(text[pos + 1]) : -1;
    if (v <= kMaxDataBytes) {
        what = "expected a length code 9 to F after '_'";
        return pos + 1;
    }
    dlc = static_cast<std::uint8_t>(v);
    return pos + 2;
}

// Reads "123#DEADBEEF" as standard identifier 0x123 with 4 data bytes. The order of the checks
// decides which message a text gets: the identifier's digits come first, then the frame type marks
// and ranges, then the remote or data part.
FrameText ParseFrameText(std::string_view text)
{
    const std::size_t hash = text.find(kIdDelimiter);
    const std::size_t idEnd = hash == std::string_view::npos ? text.size() : hash;
    for (std::size_t i = 0; i < idEnd; ++i) {
        if (HexValue(text[i]) < 0) {
            return Malformed(i, "expected a hex digit of the identifier, or '#'");
        }
    }
    if (hash == std::string_view::npos) {
        return Malformed(text.size(), "expected '#' after the identifier");
    }
    // Tested before the digit count, so a CAN XL frame is reported as such whatever the width of
    // its identifier.
    if (text.substr(hash, kXlMark.size()) == kXlMark) {
        return Unsendable("a CAN XL frame");
    }
    if (idEnd != kStandardIdDigits && idEnd != kExtendedIdDigits) {
        return Malformed(0, "expected 3 (standard) or 8 (extended) hex digits of the identifier");
    }
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < idEnd; ++i) {
        // At most 8 digits get here, which just fill the 32 bits: "7FF" grows as 7, 7F, 7FF.
        id = (id << kBitsPerHexDigit) | static_cast<std::uint32_t>(HexValue(text[i]));
    }
    FrameText t;
    Frame& f = t.frame;
    f.extended = idEnd == kExtendedIdDigits;
    // Must come before the range check: the error flag lies above the 29 identifier bits, so an
    // error frame would otherwise be reported as an identifier out of range.
    if (f.extended && (id & kErrorFrameFlag) != 0) {
        return Unsendable("an error frame");
    }
    if (id > (f.extended ? kExtendedIdMax : kStandardIdMax)) {
        return Malformed(0, f.extended ? "expected an extended identifier up to 1FFFFFFF"
                                       : "expected a standard identifier up to 7FF");
    }
    // Follows the identifier checks, so a CAN FD frame with a bad identifier is malformed rather
    // than unsendable.
    if (text.substr(hash, kFdMark.size()) == kFdMark) {
        return Unsendable("a CAN FD frame");
    }
    f.id = id;
    std::size_t pos = hash + 1;
    std::string what;

    if (pos < text.size() && (text[pos] == kRemoteMark || text[pos] == kRemoteMarkLower)) {
        f.remote = true;
        ++pos;
        // The length is optional after the mark. "R5" asks for 5 bytes, and "R8_C" gives the raw
        // code 12, which only a length of 8 may introduce.
        if (pos < text.size()) {
            const int v = HexValue(text[pos]);
            if (v < 0 || v > kMaxDataBytes) {
                return Malformed(pos, "expected the remote frame's length, 0 to 8 (a code above 8 as R8_9 to R8_F)");
            }
            f.dlc = static_cast<std::uint8_t>(v);
            ++pos;
            if (f.dlc == kMaxDataBytes) {
                pos = ParseRawDlc(text, pos, f.dlc, what);
            }
        }
        // A non-empty what means ParseRawDlc failed, and pos is then the offset of the fault.
        if (!what.empty()) {
            return Malformed(pos, what);
        }
        if (pos < text.size()) {
            return Malformed(pos, "expected the end of the remote frame");
        }
        t.kind = CandumpLine::Kind::Frame;
        return t;
    }

    std::uint8_t length = 0;
    while (pos < text.size() && text[pos] != kRawDlcDelimiter) {
        // A separator may stand between bytes, as in "11.22", but not lead. One at the end is
        // refused too, since the loop then still expects a byte.
        if (text[pos] == kByteSeparator && length > 0) {
            ++pos;
        }
        // Checked before the byte is stored, so length stays a valid index into the data.
        if (length == kMaxDataBytes) {
            return Malformed(pos, "expected the end of the data after 8 bytes (or _9 to _F)");
        }
        const int hi = pos < text.size() ? HexValue(text[pos]) : -1;
        const int lo = pos + 1 < text.size() ? HexValue(text[pos + 1]) : -1;
        if (hi < 0 || lo < 0) {
            // Points at the digit that is wrong: for "1G" that is the second one.
            return Malformed(hi < 0 ? pos : pos + 1, "expected two hex digits of a data byte");
        }
        f.data[length++] = static_cast<std::uint8_t>((hi << kBitsPerHexDigit) | lo);
        pos += 2;
    }
    // The byte count serves as the length code until a "_9" to "_F" suffix replaces it; the frame
    // still has 8 data bytes then.
    f.dlc = length;
    if (pos < text.size()) {
        if (length != kMaxDataBytes) {
            return Malformed(pos, "expected a data byte: a length code (_9 to _F) follows 8 data bytes only");
        }
        pos = ParseRawDlc(text, pos, f.dlc, what);
        if (!what.empty()) {
            return Malformed(pos, what);
        }
        if (pos < text.size()) {
            return Malformed(pos, "expected the end of the frame after its length code");
        }
    }
    t.kind = CandumpLine::Kind::Frame;
    return t;
}

}  // namespace

// Gives text that ParseFrameText accepts. A length code above 8 is written as a suffix, so a
// remote frame with code 12 ends in "R8_C", and a remote frame of length 0 ends in a bare "R".
std::string FormatCandumpFrame(const Frame& frame)
{
    std::string out;
    AppendHex(out, frame.id, frame.extended ? kExtendedIdDigits : kStandardIdDigits);
    out.push_back('#');
    const bool rawDlc = frame.dlc > kMaxDataBytes;
    if (frame.remote) {
        out.push_back(kRemoteMark);
        if (frame.dlc != 0) {
            AppendHex(out, rawDlc ? kMaxDataBytes : frame.dlc, 1);
        }
    } else {
        for (std::uint8_t i = 0; i < frame.DataLength(); ++i) {
            AppendHex(out, frame.data[i], 2);
        }
    }
    if (rawDlc) {
        out.push_back(kRawDlcDelimiter);
        AppendHex(out, frame.dlc, 1);
    }
    return out;
}

std::string FormatCandumpLine(Nanos time, std::string_view interface, const Frame& frame)
{
    char stamp[48];
    // Nanoseconds below a microsecond are cut off: 1500001999 ns gives "(0000000001.500001) ". The
    // zero padding of the fraction is required, as the parser wants exactly 6 digits.
    std::snprintf(stamp, sizeof stamp, "(%010" PRIu64 ".%06" PRIu64 ") ", time / kNanosPerSecond,
                  (time % kNanosPerSecond) / kNanosPerMicro);
    std::string out = stamp;
    out.append(interface);
    out.push_back(' ');
    out += FormatCandumpFrame(frame);
    return out;
}

// Accepts only classic frames. Unsendable text is refused by naming its type, malformed text by
// what was expected; the offset of the fault is not passed on.
simcore::Parsed<Frame> ParseCandumpFrame(std::string_view text)
{
    FrameText t = ParseFrameText(text);
    switch (t.kind) {
    case CandumpLine::Kind::Frame:
        return simcore::Parsed<Frame>::Ok(t.frame);
    case CandumpLine::Kind::Unsendable:
        return simcore::Parsed<Frame>::Fail("expected a classic CAN frame, not " + t.what);
    case CandumpLine::Kind::Malformed:
        break;
    }
    return simcore::Parsed<Frame>::Fail(t.what);
}

CandumpLine ParseCandumpLine(std::string_view line)
{
    CommonCandumpLine common;
    // A refusal here says nothing about whether the line is valid, so the full parser decides and
    // words the fault.
    if (!ParseCommonCandumpLine(line, common)) {
        return ParseCandumpLineInFull(line);
    }
    CandumpLine out;
    out.kind = CandumpLine::Kind::Frame;
    out.entry.time = common.time;
    out.entry.interface.assign(common.interface);
    out.entry.frame = common.frame;
    return out;
}

// Walks the line from left to right with pos at the next unread character and end just past the
// current field. The first fault ends the parse, with a column counted from 1.
CandumpLine ParseCandumpLineInFull(std::string_view line)
{
    CandumpLine out;
    auto fail = [&out](std::size_t offset, std::string what) {
        out.kind = CandumpLine::Kind::Malformed;
        out.column = offset + 1;
        out.what = std::move(what);
        return out;
    };
    auto digitsFrom = [&line](std::size_t from) {
        std::size_t end = from;
        while (end < line.size() && IsDigit(line[end])) {
            ++end;
        }
        return end;
    };

    // (SECONDS.MICROS)
    if (line.empty() || line[0] != '(') {
        return fail(0, "expected '(' and the timestamp");
    }
    std::size_t pos = 1;
    std::size_t end = digitsFrom(pos);
    // The upper bound keeps the later multiplication by kNanosPerSecond within the range of Nanos.
    auto seconds = simcore::ParseNumber(line.substr(pos, end - pos), simcore::NumberForm::Decimal, 0, kMaxSeconds);
    if (!seconds) {
        return fail(pos, end == pos ? "expected the seconds of the timestamp"
                                    : "expected a timestamp up to " + std::to_string(kMaxSeconds) + ".709551 seconds");
    }
    pos = end;
    if (pos >= line.size() || line[pos] != '.') {
        return fail(pos, "expected '.' and 6 digits of microseconds");
    }
    ++pos;
    end = digitsFrom(pos);
    if (end - pos != kFractionDigits) {
        return fail(pos, "expected 6 digits of microseconds");
    }
    // Six decimal digits are at most 999999, which is the bound given, so this parse cannot fail
    // and is read without a check.
    const std::uint64_t micros = *simcore::ParseNumber(line.substr(pos, end - pos), simcore::NumberForm::Decimal, 0,
                                                       kNanosPerSecond / kNanosPerMicro - 1);
    // Only in the last representable second can the microseconds overflow. Comparing with the room
    // that is left avoids forming a sum that would wrap.
    if (micros * kNanosPerMicro > kNanosMax - *seconds * kNanosPerSecond) {
        return fail(1, "expected a timestamp up to " + std::to_string(kMaxSeconds) + ".709551 seconds");
    }
    out.entry.time = *seconds * kNanosPerSecond + micros * kNanosPerMicro;
    pos = end;
    if (pos >= line.size() || line[pos] != ')') {
        return fail(pos, "expected ')' after the timestamp");
    }
    ++pos;

    // " IFACE "
    if (pos >= line.size() || line[pos] != kFieldSeparator) {
        return fail(pos, "expected a space and the interface name");
    }
    ++pos;
    end = pos;
    while (end < line.size() && line[end] >= kFirstPrintable && line[end] <= kLastPrintable) {
        ++end;
    }
    // Refuses an empty name, as two spaces in a row would give, and a name cut short by an
    // unprintable character; the column is where the name stopped.
    if (end == pos || (end < line.size() && line[end] != kFieldSeparator)) {
        return fail(end, "expected the interface name (printable characters) and a space");
    }
    out.entry.interface = std::string(line.substr(pos, end - pos));
    pos = end;
    if (pos >= line.size()) {
        return fail(pos, "expected a space and the frame after the interface name");
    }
    ++pos;

    // FRAME [ R|T]
    end = line.find(kFieldSeparator, pos);
    if (end == std::string_view::npos) {
        end = line.size();
    }
    FrameText t = ParseFrameText(line.substr(pos, end - pos));
    if (t.kind == CandumpLine::Kind::Malformed) {
        // The offset counts from the frame's text and is moved to the line's: in
        // "(0000000001.000000) can0 12G#" the frame starts at 25 and the G lies 2 further, so the
        // column is 28.
        return fail(pos + t.offset, t.what);
    }
    if (end < line.size()) {
        // The direction is checked but not kept in the entry. A bad one makes the line malformed
        // even if the frame itself was merely unsendable.
        const std::string_view direction = line.substr(end + 1);
        if (direction.size() != 1 || (direction[0] != kDirectionReceived && direction[0] != kDirectionSent)) {
            return fail(end + 1, "expected the end of the line, or the direction R or T");
        }
    }
    // An unsendable frame still comes back with its time and interface, and with what naming its
    // type.
    out.kind = t.kind;
    out.what = t.what;
    out.entry.frame = t.frame;
    return out;
}

// ---------------------------------------------------------------------------

CandumpRecorder::CandumpRecorder(const std::string& path, Nanos epochOffset, std::string interface,
                                 RecordingFile::FailureHandler onFailure)
    : Recorder(path, "candump log", epochOffset, std::move(onFailure)), interface_(std::move(interface))
{
}

// Writes the time as it is given; the epoch offset went to the Recorder base.
void CandumpRecorder::AppendFrame(std::string& out, Nanos time, const Frame& frame) const
{
    out += FormatCandumpLine(time, interface_, frame);
    out.push_back('\n');
}

void CandumpRecorder::AppendErrorFrame(std::string& out, Nanos time, const SocketcanErrorFrame& error) const
{
    // Once converted to a Frame, an error frame is written in the same form of line as other
    // frames.
    AppendFrame(out, time, CandumpErrorFrame(error));
}

}  // namespace vbus
