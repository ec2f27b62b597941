// The bus link's messages: one line of text each, encoded and decoded here.
#include "virtual_bus/link.h"

#include <cstdint>
#include <string>

#include "sim_core/number.h"
#include "virtual_bus/candump.h"

namespace vbus {

namespace link {

namespace {

// Turns a Message into one newline-terminated line of space-separated fields, and such a line back
// into a Message. Encode switches on the kind and writes that kind's word and then its fields;
// Decode splits the line, picks a branch by the first word and either fills a Message or gives up
// through Fail. The two mirror each other field by field, so a change to one kind's layout has to
// be made in both. Fields are not escaped, which is why HelloFromNode and ErrorMessage clean their
// text before it reaches Encode. Nothing is kept between calls.
constexpr const char* kHello = "HELLO";
constexpr const char* kError = "ERROR";
constexpr const char* kState = "STATE";
constexpr const char* kBus = "BUS";
constexpr const char* kTxStart = "TXSTART";
constexpr const char* kTxEnd = "TXEND";
constexpr const char* kRxStart = "RXSTART";
constexpr const char* kRxFrame = "RXFRAME";
constexpr const char* kRxError = "RXERROR";
constexpr const char* kFrame = "FRAME";
constexpr const char* kNoRequest = "-";

// TXEND results, in the order of TxResult.
constexpr const char* kResultNames[] = {"ok", "arb", "ack", "destroyed"};
// Decode demands exactly this many flag characters, so it must match the number of bools Encode
// passes to Bits for STATE.
constexpr std::size_t kStateFlags = 5;  // active, listen-only, self-test, error passive, timing fits
constexpr std::size_t kRequestFlags = 2;  // self reception, single shot
// Upper limit that Decode checks before casting the number to ErrorType; a larger enumerator would
// be refused until this is raised.
constexpr unsigned kMaxErrorType = 3;
constexpr unsigned kMaxSegment = 0x1F;
constexpr unsigned kMaxArbitrationBit = 31;

// Cuts at every single space, so two spaces in a row yield an empty field between them and shift
// the field count. The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> Split(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) {
            space = line.size();
        }
        out.push_back(line.substr(pos, space - pos));
        // When no space was left, this lands one past the end and stops the loop.
        pos = space + 1;
    }
    // The loop stops as soon as pos reaches the end, so for "BUS " it yields only "BUS". The extra
    // empty field makes the count wrong or the last field unreadable, instead of letting the stray
    // space pass unnoticed.
    if (!line.empty() && line.back() == ' ') {
        out.emplace_back();  // a space at the end leaves an empty field, which no field takes
    }
    return out;
}

// Every number on the link is decimal digits within the range the field can mean.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t high)
{
    auto n = simcore::ParseNumber(text, simcore::NumberForm::Decimal, 0, high);
    if (!n) {
        return std::nullopt;
    }
    return *n;
}

std::optional<Nanos> Time(std::string_view text)
{
    return Number(text, kMaxBusTime);
}

constexpr std::uint64_t kMaxSeq = UINT64_MAX;
constexpr std::uint64_t kMaxVersion = UINT32_MAX;

// Bytes above 0x7F fail whether char is signed or not: as negative values they are below the
// space, as positive ones above '~'. Tabs and newlines fail too, while an empty text passes.
bool Printable(std::string_view text)
{
    for (char c : text) {
        if (c < ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

std::optional<bool> Flag(char c)
{
    if (c == '0' || c == '1') {
        return c == '1';
    }
    return std::nullopt;
}

std::optional<Frame> ParseFrame(std::string_view text)
{
    auto frame = ParseCandumpFrame(text);
    if (!frame) {
        return std::nullopt;
    }
    return *frame;
}

std::string Num(std::uint64_t v)
{
    return std::to_string(v);
}

// Writes one character per flag in the order given, so {true, false} becomes "10". Decode reads
// the flags back by position.
std::string Bits(std::initializer_list<bool> bits)
{
    std::string out;
    for (bool b : bits) {
        out.push_back(b ? '1' : '0');
    }
    return out;
}

// Lets Decode report a reason and return in one statement. The reason is optional: a null why is
// skipped, and on success why is left untouched.
std::optional<Message> Fail(std::string* why, const char* what)
{
    if (why) {
        *why = what;
    }
    return std::nullopt;
}

}  // namespace

bool operator==(const NodeState& a, const NodeState& b)
{
    auto sameRequest = [](const std::optional<TxRequest>& x, const std::optional<TxRequest>& y) {
        if (x.has_value() != y.has_value()) {
            return false;
        }
        // Both sides are known to agree on having a request here, so testing x alone is enough
        // before dereferencing both.
        return !x || (x->frame == y->frame && x->selfReception == y->selfReception && x->singleShot == y->singleShot);
    };
    return a.active == b.active && a.listenOnly == b.listenOnly && a.selfTest == b.selfTest &&
           a.errorPassive == b.errorPassive && a.timingFits == b.timingFits && a.seq == b.seq &&
           sameRequest(a.request, b.request);
}

std::string Encode(const Message& m)
{
    std::string out;
    switch (m.kind) {
    case Kind::Hello:
        out = std::string(kHello) + " " + m.protocol + " " + Num(m.version);
        // The name alone decides which HELLO is written: with one it is the node's form of four
        // fields, without one the server's form of five with bit rate and time.
        if (!m.name.empty()) {
            out += " " + m.name;
        } else {
            out += " " + Num(m.bitRate) + " " + Num(m.time);
        }
        break;
    case Kind::Error:
        out = std::string(kError) + " " + m.text;
        break;
    case Kind::State: {
        const NodeState& s = m.state;
        out = std::string(kState) + " " +
              Bits({s.active, s.listenOnly, s.selfTest, s.errorPassive, s.timingFits}) + " " + Num(s.seq) + " ";
        if (s.request) {
            out += FormatCandumpFrame(s.request->frame) + " " +
                   Bits({s.request->selfReception, s.request->singleShot});
        } else {
            out += kNoRequest;
        }
        break;
    }
    case Kind::Bus:
        out = std::string(kBus) + " " + (m.busy ? "1" : "0") + " " + Num(m.idleSince);
        break;
    case Kind::TxStart:
        out = std::string(kTxStart) + " " + Num(m.seq) + " " + Num(m.time);
        break;
    case Kind::TxEnd:
        // The result's numeric value is the index into kResultNames, and Decode casts the index
        // back, so the table and the enum must stay in step.
        out = std::string(kTxEnd) + " " + Num(m.seq) + " " + Num(m.time) + " " +
              kResultNames[static_cast<std::size_t>(m.report.result)] + " " + Num(m.report.arbitrationBit);
        break;
    case Kind::RxStart:
        out = std::string(kRxStart) + " " + Num(m.time);
        break;
    case Kind::RxFrame:
        out = std::string(kRxFrame) + " " + Num(m.time) + " " + FormatCandumpFrame(m.frame) + " " +
              (m.carried ? "1" : "0");
        break;
    case Kind::RxError:
        out = std::string(kRxError) + " " + Num(m.time) + " " + Num(static_cast<unsigned>(m.error.type)) + " " +
              (m.error.duringTransmission ? "1" : "0") + " " + Num(m.error.segment);
        break;
    case Kind::Frame:
        out = std::string(kFrame) + " " + Num(m.time) + " " + FormatCandumpFrame(m.frame);
        break;
    }
    out.push_back('\n');
    return out;
}

std::optional<Message> Decode(std::string_view line, std::string* why)
{
    // Measured before a trailing '\r' is dropped, so that character counts towards the limit.
    if (line.size() >= kMaxLineLength) {
        return Fail(why, "message too long");
    }
    // Only one '\r' is taken off. A '\n' is not, and would fail the Printable check, so the caller
    // must pass the line without the newline that Encode adds.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (!Printable(line)) {
        return Fail(why, "characters outside printable ASCII");
    }
    std::vector<std::string_view> t = Split(line);
    if (t.empty()) {
        return Fail(why, "empty message");
    }
    Message m;
    const std::string_view word = t[0];
    auto count = [&](std::size_t n) { return t.size() == n; };

    if (word == kHello) {
        m.kind = Kind::Hello;
        if (t.size() < 3) {
            return Fail(why, "HELLO needs the protocol name and version");
        }
        m.protocol = std::string(t[1]);
        auto version = Number(t[2], kMaxVersion);
        if (!version) {
            return Fail(why, "bad protocol version");
        }
        m.version = static_cast<unsigned>(*version);
        // Such a message is a success with only kind, protocol and version filled in, so a caller
        // has to compare those two before using anything else in it.
        if (m.protocol != kProtocolName || m.version != kProtocolVersion) {
            return m;  // the receiver refuses it; the rest is not ours to read
        }
        // An empty fourth field, as left by "HELLO", name, version and a final space, falls
        // through to the server's form and is refused there because it needs five fields.
        if (count(4) && !t[3].empty()) {
            if (t[3].size() > kMaxNameLength) {
                return Fail(why, "node name longer than 64 characters");
            }
            m.name = std::string(t[3]);
            return m;
        }
        auto rate = count(5) ? Number(t[3], kMaxBitRate) : std::nullopt;
        auto time = count(5) ? Time(t[4]) : std::nullopt;
        if (!rate || !time || *rate < kMinBitRate) {
            return Fail(why, "HELLO needs a node name, or a bit rate and the bus time");
        }
        m.bitRate = static_cast<std::uint32_t>(*rate);
        m.time = *time;
        return m;
    }
    if (word == kError) {
        m.kind = Kind::Error;
        // The text starts after the six characters of "ERROR " and is cut from the line, not from
        // the split fields, so its inner spaces survive. A bare "ERROR", with or without one space
        // after it, gets the fixed text.
        m.text = line.size() > 6 ? std::string(line.substr(6)) : std::string("(no reason given)");
        return m;
    }
    if (word == kState) {
        m.kind = Kind::State;
        // Four fields mean no request, with "-" in the last; five mean a request, given as a frame
        // and its two flags. "STATE 10001 7 -" is an active node whose timing fits, with number 7
        // and no request.
        if (!(count(4) || count(5)) || t[1].size() != kStateFlags) {
            return Fail(why, "bad STATE");
        }
        std::optional<bool> f[kStateFlags];
        for (std::size_t i = 0; i < kStateFlags; ++i) {
            f[i] = Flag(t[1][i]);
            if (!f[i]) {
                return Fail(why, "bad STATE flags");
            }
        }
        NodeState& s = m.state;
        s.active = *f[0];
        s.listenOnly = *f[1];
        s.selfTest = *f[2];
        s.errorPassive = *f[3];
        s.timingFits = *f[4];
        auto seq = Number(t[2], kMaxSeq);
        if (!seq) {
            return Fail(why, "bad STATE request number");
        }
        s.seq = *seq;
        if (count(4)) {
            if (t[3] != kNoRequest) {
                return Fail(why, "bad STATE request");
            }
            return m;
        }
        auto frame = ParseFrame(t[3]);
        // The length test comes first because indexing an empty field would be out of bounds.
        auto selfRx = t[4].size() == kRequestFlags ? Flag(t[4][0]) : std::nullopt;
        auto single = t[4].size() == kRequestFlags ? Flag(t[4][1]) : std::nullopt;
        if (!frame || !selfRx || !single) {
            return Fail(why, "bad STATE request");
        }
        s.request = TxRequest{*frame, *selfRx, *single};
        return m;
    }
    if (word == kBus) {
        m.kind = Kind::Bus;
        // The && binds tighter than the ?:, so t[1] and its first character are touched only when
        // both exist.
        auto busy = count(3) && t[1].size() == 1 ? Flag(t[1][0]) : std::nullopt;
        auto since = count(3) ? Time(t[2]) : std::nullopt;
        if (!busy || !since) {
            return Fail(why, "bad BUS");
        }
        m.busy = *busy;
        m.idleSince = *since;
        return m;
    }
    if (word == kTxStart || word == kTxEnd) {
        m.kind = word == kTxStart ? Kind::TxStart : Kind::TxEnd;
        if (!count(m.kind == Kind::TxStart ? 3 : 5)) {
            return Fail(why, "bad TXSTART or TXEND");
        }
        auto seq = Number(t[1], kMaxSeq);
        auto time = Time(t[2]);
        if (!seq || !time) {
            return Fail(why, "bad TXSTART or TXEND");
        }
        m.seq = *seq;
        m.time = *time;
        if (m.kind == Kind::TxEnd) {
            // Needed because report.result holds some value even when no name matched, so it
            // cannot show by itself that the word was unknown.
            bool known = false;
            for (std::size_t i = 0; i < sizeof kResultNames / sizeof kResultNames[0]; ++i) {
                if (t[3] == kResultNames[i]) {
                    m.report.result = static_cast<TxResult>(i);
                    known = true;
                }
            }
            // Required for each result, "ok" included, because Encode always writes it. The limit
            // of 31 also makes the narrowing to eight bits lossless.
            auto bit = Number(t[4], kMaxArbitrationBit);
            if (!known || !bit) {
                return Fail(why, "bad TXEND");
            }
            m.report.arbitrationBit = static_cast<std::uint8_t>(*bit);
        }
        return m;
    }
    if (word == kRxStart) {
        m.kind = Kind::RxStart;
        auto time = count(2) ? Time(t[1]) : std::nullopt;
        if (!time) {
            return Fail(why, "bad RXSTART");
        }
        m.time = *time;
        return m;
    }
    if (word == kRxFrame || word == kFrame) {
        m.kind = word == kFrame ? Kind::Frame : Kind::RxFrame;
        const bool fields = count(m.kind == Kind::Frame ? 3 : 4);
        auto time = fields ? Time(t[1]) : std::nullopt;
        auto frame = fields ? ParseFrame(t[2]) : std::nullopt;
        auto carried = m.kind == Kind::Frame ? std::optional<bool>(true)
                       : fields && t[3].size() == 1 ? Flag(t[3][0])
                                                      : std::nullopt;
        if (!time || !frame || !carried) {
            return Fail(why, "bad RXFRAME or FRAME");
        }
        m.time = *time;
        m.frame = *frame;
        m.carried = m.kind == Kind::RxFrame && *carried;
        return m;
    }
    if (word == kRxError) {
        m.kind = Kind::RxError;
        auto time = count(5) ? Time(t[1]) : std::nullopt;
        // The range check has to precede the cast to ErrorType further down, which accepts
        // whatever number it is given.
        auto type = count(5) ? Number(t[2], kMaxErrorType) : std::nullopt;
        auto tx = count(5) && t[3].size() == 1 ? Flag(t[3][0]) : std::nullopt;
        auto seg = count(5) ? Number(t[4], kMaxSegment) : std::nullopt;
        if (!time || !type || !tx || !seg) {
            return Fail(why, "bad RXERROR");
        }
        m.time = *time;
        m.error = BusError{static_cast<ErrorType>(*type), *tx, static_cast<std::uint8_t>(*seg)};
        return m;
    }
    return Fail(why, "unknown message");
}

Message HelloFromNode(const std::string& name)
{
    Message m;
    m.kind = Kind::Hello;
    m.protocol = kProtocolName;
    m.version = kProtocolVersion;
    // One token of printable characters.
    for (char c : name.substr(0, kMaxNameLength)) {
        // A space would split the name into two fields and break the field count, so it is
        // replaced as well: "my node" becomes "my_node". Replacement is byte for byte, so the
        // length stays within the limit Decode enforces.
        m.name.push_back(c > ' ' && c < 0x7F ? c : '_');
    }
    // With an empty name Encode would write the server's form of HELLO instead.
    if (m.name.empty()) {
        m.name = "node";
    }
    return m;
}

Message HelloFromServer(std::uint32_t bitRate, Nanos busTime)
{
    Message m;
    m.kind = Kind::Hello;
    m.protocol = kProtocolName;
    m.version = kProtocolVersion;
    m.bitRate = bitRate;
    m.time = busTime;
    return m;
}

Message ErrorMessage(const std::string& text)
{
    Message m;
    m.kind = Kind::Error;
    // Leaves room for the "ERROR " in front: six characters plus at most kMaxLineLength - 16 stay
    // below the length at which Decode refuses a line.
    for (char c : text.substr(0, kMaxLineLength - 16)) {
        // Spaces may stay here, unlike in a node name, since Decode takes the rest of the line as
        // one text. A newline has to go, because it would end the message early.
        m.text.push_back(c >= ' ' && c < 0x7F ? c : ' ');
    }
    return m;
}

}  // namespace link

}  // namespace vbus
