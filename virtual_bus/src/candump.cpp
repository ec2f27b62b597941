#include "virtual_bus/candump.h"

#include <cinttypes>
#include <cstdio>
#include <istream>

namespace vbus {

namespace {

constexpr std::uint32_t kStandardIdMax = 0x7FF;
constexpr std::uint32_t kExtendedIdMax = 0x1FFFFFFF;
constexpr std::uint32_t kErrorFrameFlag = 0x20000000;  // CAN_ERR_FLAG in an 8-digit identifier
constexpr std::size_t kStandardIdDigits = 3;
constexpr std::size_t kExtendedIdDigits = 8;
constexpr std::size_t kFractionDigits = 6;
constexpr std::size_t kMaxSecondsDigits = 11;  // keeps seconds * 1e9 within 64 bits
constexpr std::size_t kMaxInterfaceLength = 15;  // IFNAMSIZ - 1
constexpr std::uint8_t kMaxDataBytes = 8;
constexpr char kRawDlcDelimiter = '_';
constexpr char kRemoteMark = 'R';
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned kBitsPerHexDigit = 4;
constexpr std::uint32_t kHexDigitMask = 0xF;

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

void AppendHex(std::string& out, std::uint32_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out.push_back(kHexDigits[(value >> (kBitsPerHexDigit * static_cast<unsigned>(i))) & kHexDigitMask]);
    }
}

std::optional<CandumpEntry> Fail(std::string* error, const std::string& what)
{
    if (error != nullptr) {
        *error = what;
    }
    return std::nullopt;
}

// Parses "_X" (a raw DLC 9 to 15) at the end of the frame text.
bool ParseRawDlc(std::string_view rest, std::uint8_t& dlc)
{
    if (rest.size() != 2 || rest[0] != kRawDlcDelimiter) {
        return false;
    }
    int v = HexValue(rest[1]);
    if (v <= kMaxDataBytes) {
        return false;
    }
    dlc = static_cast<std::uint8_t>(v);
    return true;
}

}  // namespace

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
    std::snprintf(stamp, sizeof stamp, "(%010" PRIu64 ".%06" PRIu64 ") ", time / kNanosPerSecond,
                  (time % kNanosPerSecond) / kNanosPerMicro);
    std::string out = stamp;
    out.append(interface);
    out.push_back(' ');
    out += FormatCandumpFrame(frame);
    return out;
}

std::optional<CandumpEntry> ParseCandumpLine(std::string_view line, std::string* error)
{
    CandumpEntry entry;
    std::size_t pos = 0;

    // (SECONDS.MICROS)
    if (line.empty() || line[0] != '(') {
        return Fail(error, "expected '(' and a timestamp at the start of the line");
    }
    pos = 1;
    std::uint64_t seconds = 0;
    std::size_t start = pos;
    while (pos < line.size() && IsDigit(line[pos])) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(line[pos] - '0');
        ++pos;
    }
    if (pos == start || pos - start > kMaxSecondsDigits) {
        return Fail(error, "bad timestamp seconds");
    }
    if (pos >= line.size() || line[pos] != '.') {
        return Fail(error, "expected '.' in the timestamp");
    }
    ++pos;
    std::uint64_t micros = 0;
    start = pos;
    while (pos < line.size() && IsDigit(line[pos])) {
        micros = micros * 10 + static_cast<std::uint64_t>(line[pos] - '0');
        ++pos;
    }
    if (pos - start != kFractionDigits) {
        return Fail(error, "the timestamp needs exactly 6 fractional digits");
    }
    if (pos >= line.size() || line[pos] != ')') {
        return Fail(error, "expected ')' after the timestamp");
    }
    ++pos;
    entry.time = seconds * kNanosPerSecond + micros * kNanosPerMicro;

    // " IFACE "
    if (pos >= line.size() || line[pos] != ' ') {
        return Fail(error, "expected one space after the timestamp");
    }
    ++pos;
    start = pos;
    while (pos < line.size() && line[pos] != ' ') {
        ++pos;
    }
    if (pos == start || pos - start > kMaxInterfaceLength) {
        return Fail(error, "bad interface name");
    }
    entry.interface = std::string(line.substr(start, pos - start));
    if (pos >= line.size()) {
        return Fail(error, "missing frame after the interface name");
    }
    ++pos;

    // ID#BODY
    std::string_view text = line.substr(pos);
    std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        return Fail(error, "expected '#' after the identifier");
    }
    std::string_view idText = text.substr(0, hash);
    std::string_view body = text.substr(hash + 1);
    if (idText.size() != kStandardIdDigits && idText.size() != kExtendedIdDigits) {
        return Fail(error, "the identifier needs 3 (standard) or 8 (extended) hex digits");
    }
    std::uint32_t id = 0;
    for (char c : idText) {
        int v = HexValue(c);
        if (v < 0) {
            return Fail(error, "bad hex digit in the identifier");
        }
        id = (id << kBitsPerHexDigit) | static_cast<std::uint32_t>(v);
    }
    Frame& f = entry.frame;
    f.extended = idText.size() == kExtendedIdDigits;
    if (f.extended && (id & kErrorFrameFlag) != 0) {
        return Fail(error, "error frames are not supported");
    }
    if (id > (f.extended ? kExtendedIdMax : kStandardIdMax)) {
        return Fail(error, "identifier out of range");
    }
    f.id = id;
    if (!body.empty() && body[0] == '#') {
        return Fail(error, "CAN FD frames are not supported");
    }

    if (!body.empty() && body[0] == kRemoteMark) {
        f.remote = true;
        std::string_view rest = body.substr(1);
        if (!rest.empty() && IsDigit(rest[0])) {
            int v = rest[0] - '0';
            if (v > kMaxDataBytes) {
                return Fail(error, "remote frame DLC above 8 needs the _X form");
            }
            f.dlc = static_cast<std::uint8_t>(v);
            rest = rest.substr(1);
        }
        if (!rest.empty()) {
            if (f.dlc != kMaxDataBytes || !ParseRawDlc(rest, f.dlc)) {
                return Fail(error, "unexpected text after the remote frame's DLC");
            }
        }
        return entry;
    }

    std::size_t i = 0;
    std::uint8_t length = 0;
    while (i < body.size() && body[i] != kRawDlcDelimiter) {
        if (i + 1 >= body.size()) {
            return Fail(error, "odd number of hex digits in the data");
        }
        int hi = HexValue(body[i]);
        int lo = HexValue(body[i + 1]);
        if (hi < 0 || lo < 0) {
            return Fail(error, "bad hex digit in the data");
        }
        if (length == kMaxDataBytes) {
            return Fail(error, "more than 8 data bytes");
        }
        f.data[length++] = static_cast<std::uint8_t>((hi << kBitsPerHexDigit) | lo);
        i += 2;
    }
    f.dlc = length;
    if (i < body.size()) {
        if (length != kMaxDataBytes || !ParseRawDlc(body.substr(i), f.dlc)) {
            return Fail(error, "a raw DLC (_9 to _F) may only follow 8 data bytes");
        }
    }
    return entry;
}

std::vector<CandumpEntry> ReadCandump(std::istream& in, const std::string& name)
{
    std::vector<CandumpEntry> entries;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        std::string error;
        std::optional<CandumpEntry> entry = ParseCandumpLine(line, &error);
        if (!entry) {
            throw CandumpError(name + ":" + std::to_string(number) + ": " + error);
        }
        entries.push_back(std::move(*entry));
    }
    if (in.bad()) {
        throw CandumpError(name + ": read error");
    }
    return entries;
}

std::vector<CandumpEntry> ReadCandumpFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw CandumpError(path + ": cannot open the file");
    }
    return ReadCandump(in, path);
}

// ---------------------------------------------------------------------------

CandumpRecorder::CandumpRecorder(const std::string& path, Nanos epochOffset, std::string interface)
    : out_(path, std::ios::out | std::ios::trunc), path_(path), epochOffset_(epochOffset),
      interface_(std::move(interface))
{
    if (!out_) {
        throw std::runtime_error("cannot write the candump log " + path);
    }
}

CandumpRecorder::~CandumpRecorder()
{
    Close();
}

void CandumpRecorder::OnBusFrame(Nanos when, const Frame& frame)
{
    if (out_.is_open()) {
        out_ << FormatCandumpLine(epochOffset_ + when, interface_, frame) << '\n';
    }
}

void CandumpRecorder::Flush()
{
    if (out_.is_open()) {
        out_.flush();
    }
}

void CandumpRecorder::Close()
{
    if (out_.is_open()) {
        out_.close();
    }
}

}  // namespace vbus
