// The bus link's lines read back into messages: one parser per message kind,
// chosen by the line's first word.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bus_link/message.h"
#include "message_fields.h"
#include "sim_core/parsed.h"

namespace vbus {

namespace link {

using namespace fields;

namespace {

using Fields = std::vector<std::string_view>;
using Result = simcore::Parsed<Message>;

// Each parser starts from a Message holding only its kind and fills in just the fields that kind
// carries. The rest keep their defaults, and receivers read meaning into that: LinkClient tells a
// server's HELLO by its empty name and its nonzero bit rate.
Message Of(Kind kind)
{
    Message m;
    m.kind = kind;
    return m;
}

// Two forms share this word: a node's HELLO has four fields and ends in its name, a server's has
// five and ends in bit rate and bus time. The field count picks the form.
Result ParseHello(const Fields& t, std::string_view)
{
    Message m = Of(Kind::Hello);
    if (t.size() < 3) {
        return Result::Fail("HELLO needs the protocol name and version");
    }
    m.protocol = std::string(t[1]);
    auto version = Number(t[2], kMaxVersion);
    if (!version) {
        return Result::Fail("bad protocol version");
    }
    m.version = static_cast<unsigned>(*version);
    // Only protocol and version are set on this path, so a receiver must check those two before it
    // looks at the name, bit rate or time, as LinkClient's constructor does.
    if (m.protocol != kProtocolName || m.version < kOldestProtocolVersion || m.version > kProtocolVersion) {
        return Result::Ok(m);  // the receiver refuses it; the rest is not ours to read
    }
    // An empty name is not accepted here; it falls through to the five-field checks and fails
    // there, since the count is 4.
    if (t.size() == 4 && !t[3].empty()) {
        if (t[3].size() > kMaxNameLength) {
            return Result::Fail("node name longer than 64 characters");
        }
        m.name = std::string(t[3]);
        return Result::Ok(m);
    }
    // The count is tested before each index, so a short line gives nullopt instead of a read past
    // the end of the vector. The other parsers use the same pattern.
    auto rate = t.size() == 5 ? Number(t[3], kMaxBitRate) : std::nullopt;
    auto time = t.size() == 5 ? Time(t[4]) : std::nullopt;
    if (!rate || !time || *rate < kMinBitRate) {
        return Result::Fail("HELLO needs a node name, or a bit rate and the bus time");
    }
    m.bitRate = static_cast<std::uint32_t>(*rate);
    m.time = *time;
    return Result::Ok(m);
}

// The reason is the rest of the line after the word and its space.
Result ParseError(const Fields&, std::string_view line)
{
    Message m = Of(Kind::Error);
    // The reason is cut from the raw line because splitting would break it into words. For a word
    // of five letters reasonAt is 6, so a line of six characters or fewer has no reason and gets
    // the placeholder.
    const std::size_t reasonAt = std::string_view(kError).size() + 1;
    m.text = line.size() > reasonAt ? std::string(line.substr(reasonAt)) : std::string("(no reason given)");
    return Result::Ok(m);
}

Result ParseState(const Fields& t, std::string_view)
{
    Message m = Of(Kind::State);
    // Four fields mean no pending request, five mean one. The length of the flag word is settled
    // here because the loop below indexes it up to kStateFlags.
    if (!(t.size() == 4 || t.size() == 5) || t[1].size() != kStateFlags) {
        return Result::Fail("bad STATE");
    }
    bool f[kStateFlags] = {};
    for (std::size_t i = 0; i < kStateFlags; ++i) {
        auto flag = Flag(t[1][i]);
        if (!flag) {
            return Result::Fail("bad STATE flags");
        }
        f[i] = *flag;
    }
    NodeState& s = m.state;
    // A flag is known only by its position, so this order is part of the protocol and must match
    // what the sender writes.
    s.active = f[0];
    s.listenOnly = f[1];
    s.selfTest = f[2];
    s.errorPassive = f[3];
    s.timingFits = f[4];
    // The number is sent even when no request is pending. LinkPeer raises it for each new request
    // and ignores a TXSTART or TXEND whose number is not the current one.
    auto seq = Number(t[2], kMaxSeq);
    if (!seq) {
        return Result::Fail("bad STATE request number");
    }
    s.seq = *seq;
    // The marker must stand where the frame would be; s.request then stays unset.
    if (t.size() == 4) {
        if (t[3] != kNoRequest) {
            return Result::Fail("bad STATE request");
        }
        return Result::Ok(m);
    }
    auto frame = ParseFrame(t[3]);
    auto selfRx = t[4].size() == kRequestFlags ? Flag(t[4][0]) : std::nullopt;
    auto single = t[4].size() == kRequestFlags ? Flag(t[4][1]) : std::nullopt;
    if (!frame || !selfRx || !single) {
        return Result::Fail("bad STATE request");
    }
    s.request = TxRequest{*frame, *selfRx, *single};
    return Result::Ok(m);
}

// BUS has no time of its own, only the start of the idle period, so m.time is left alone and
// LinkPeer::Receive applies it behind whatever came before.
Result ParseBus(const Fields& t, std::string_view)
{
    Message m = Of(Kind::Bus);
    auto busy = t.size() == 3 ? FlagField(t[1]) : std::nullopt;
    auto since = t.size() == 3 ? Time(t[2]) : std::nullopt;
    if (!busy || !since) {
        return Result::Fail("bad BUS");
    }
    m.busy = *busy;
    m.idleSince = *since;
    return Result::Ok(m);
}

// TXSTART and TXEND begin alike: the request's number and the bus time, in a
// message of `count` fields.
bool ParseSeqAndTime(const Fields& t, std::size_t count, Message& m)
{
    // The count includes the word itself: 3 for TXSTART, 5 for TXEND, whose last two fields the
    // caller reads. On failure m is left unchanged.
    auto seq = t.size() == count ? Number(t[1], kMaxSeq) : std::nullopt;
    auto time = t.size() == count ? Time(t[2]) : std::nullopt;
    if (!seq || !time) {
        return false;
    }
    m.seq = *seq;
    m.time = *time;
    return true;
}

Result ParseTxStart(const Fields& t, std::string_view)
{
    Message m = Of(Kind::TxStart);
    if (!ParseSeqAndTime(t, 3, m)) {
        return Result::Fail("bad TXSTART or TXEND");
    }
    return Result::Ok(m);
}

Result ParseTxEnd(const Fields& t, std::string_view)
{
    Message m = Of(Kind::TxEnd);
    if (!ParseSeqAndTime(t, 5, m)) {
        return Result::Fail("bad TXSTART or TXEND");
    }
    bool known = false;
    for (std::size_t i = 0; i < kResultCount; ++i) {
        if (t[3] == kResultNames[i]) {
            // The index in the name table becomes the enum value, so kResultNames must keep the
            // order of TxResult.
            m.report.result = static_cast<TxResult>(i);
            known = true;
        }
    }
    auto bit = Number(t[4], kMaxArbitrationBit);
    if (!known || !bit) {
        return Result::Fail("bad TXEND");
    }
    // The cast keeps the value only while kMaxArbitrationBit fits in eight bits.
    m.report.arbitrationBit = static_cast<std::uint8_t>(*bit);
    return Result::Ok(m);
}

Result ParseRxStart(const Fields& t, std::string_view)
{
    Message m = Of(Kind::RxStart);
    auto time = t.size() == 2 ? Time(t[1]) : std::nullopt;
    if (!time) {
        return Result::Fail("bad RXSTART");
    }
    m.time = *time;
    return Result::Ok(m);
}

// RXFRAME carries whether the bus carried the frame; FRAME always was.
Result ParseFrameMessage(Kind kind, const Fields& t)
{
    Message m = Of(kind);
    const bool fields = t.size() == (kind == Kind::Frame ? 3 : 4);
    auto time = fields ? Time(t[1]) : std::nullopt;
    auto frame = fields ? ParseFrame(t[2]) : std::nullopt;
    // FRAME has no such field, so a fixed true stands in to let it pass the check below.
    auto carried = kind == Kind::Frame ? std::optional<bool>(true) : fields ? FlagField(t[3]) : std::nullopt;
    if (!time || !frame || !carried) {
        return Result::Fail("bad RXFRAME or FRAME");
    }
    m.time = *time;
    m.frame = *frame;
    // For FRAME this ends up false; LinkPeer::Apply notifies the observers for that kind without
    // looking at it.
    m.carried = kind == Kind::RxFrame && *carried;
    return Result::Ok(m);
}

Result ParseRxFrame(const Fields& t, std::string_view)
{
    return ParseFrameMessage(Kind::RxFrame, t);
}

Result ParseFrameOnly(const Fields& t, std::string_view)
{
    return ParseFrameMessage(Kind::Frame, t);
}

Result ParseRxError(const Fields& t, std::string_view)
{
    Message m = Of(Kind::RxError);
    const bool fields = t.size() == 5;
    auto time = fields ? Time(t[1]) : std::nullopt;
    auto type = fields ? Number(t[2], kMaxErrorType) : std::nullopt;
    auto tx = fields ? FlagField(t[3]) : std::nullopt;
    auto seg = fields ? Number(t[4], kMaxSegment) : std::nullopt;
    if (!time || !type || !tx || !seg) {
        return Result::Fail("bad RXERROR");
    }
    m.time = *time;
    // The error type travels as its enum number, not as a name, so renumbering ErrorType changes
    // the protocol.
    m.error = BusError{static_cast<ErrorType>(*type), *tx, static_cast<std::uint8_t>(*seg)};
    return Result::Ok(m);
}

Result ParseRingOffer(const Fields& t, std::string_view)
{
    Message m = Of(Kind::RingOffer);
    auto token = t.size() == 3 ? Number(t[2], kMaxToken) : std::nullopt;
    // The token is tested first: it has a value only if there are three fields, which makes
    // reading t[1] valid.
    if (!token || t[1].empty() || t[1].size() > kMaxPathLength) {
        return Result::Fail("bad RINGOFFER");
    }
    m.path = std::string(t[1]);
    m.token = *token;
    return Result::Ok(m);
}

Result ParseRingUse(const Fields& t, std::string_view)
{
    Message m = Of(Kind::RingUse);
    auto token = t.size() == 2 ? Number(t[1], kMaxToken) : std::nullopt;
    if (!token) {
        return Result::Fail("bad RINGUSE");
    }
    m.token = *token;
    return Result::Ok(m);
}

Result ParseRingFrom(const Fields& t, std::string_view)
{
    Message m = Of(Kind::RingFrom);
    auto slot = t.size() == 3 ? Number(t[1], kMaxSlot) : std::nullopt;
    auto seq = t.size() == 3 ? Number(t[2], kMaxSeq) : std::nullopt;
    if (!slot || !seq) {
        return Result::Fail("bad RINGFROM");
    }
    // LinkClient keeps slot and seq as its place in the ring, and ReadRing starts from them.
    m.slot = static_cast<unsigned>(*slot);
    m.seq = *seq;
    return Result::Ok(m);
}

Result ParseWake(const Fields& t, std::string_view)
{
    if (t.size() != 1) {
        return Result::Fail("bad WAKE");
    }
    return Result::Ok(Of(Kind::Wake));
}

Result ParseNodes(const Fields& t, std::string_view)
{
    if (t.size() != 1) {
        return Result::Fail("bad NODES");
    }
    return Result::Ok(Of(Kind::Nodes));
}

// NODE STATE TX RX NAME, the counters both "-" when the node keeps none.
Result ParseNode(const Fields& t, std::string_view)
{
    Message m = Of(Kind::NodeStatus);
    if (t.size() != 5 || t[4].empty()) {
        return Result::Fail("bad NODE");
    }
    bool known = false;
    for (std::size_t i = 0; i < kNodeStateCount; ++i) {
        if (t[1] == kNodeStateNames[i]) {
            m.node.state = static_cast<NodeStatus::State>(i);
            known = true;
        }
    }
    if (!known) {
        return Result::Fail("bad NODE state");
    }
    // One real counter is enough to enter this branch, and then both must be numbers: "-" with 12
    // is refused.
    if (t[2] != kNoCounters || t[3] != kNoCounters) {
        auto tx = Number(t[2], kMaxErrorCount);
        auto rx = Number(t[3], kMaxErrorCount);
        if (!tx || !rx) {
            return Result::Fail("bad NODE counters");
        }
        m.node.countersKnown = true;
        m.node.tx = static_cast<unsigned>(*tx);
        m.node.rx = static_cast<unsigned>(*rx);
    }
    m.node.name = std::string(t[4]);
    return Result::Ok(m);
}

Result ParseNodesEnd(const Fields& t, std::string_view)
{
    Message m = Of(Kind::NodesEnd);
    auto count = t.size() == 2 ? Number(t[1], kMaxNodes) : std::nullopt;
    if (!count) {
        return Result::Fail("bad NODESEND");
    }
    // The count of nodes travels in seq, which for this kind is not a request number.
    m.seq = *count;
    return Result::Ok(m);
}

// Every parser has this one signature so that the table can hold them all; only ParseError uses
// the raw line.
struct Parser {
    const char* word;
    Result (*parse)(const Fields& fields, std::string_view line);
};

// A new message kind needs an entry here, or Decode refuses it as unknown. Words are compared
// whole, so one may begin with another.
constexpr Parser kParsers[] = {
    {kHello, ParseHello},       {kError, ParseError},     {kState, ParseState},         {kBus, ParseBus},
    {kTxStart, ParseTxStart},   {kTxEnd, ParseTxEnd},     {kRxStart, ParseRxStart},     {kRxFrame, ParseRxFrame},
    {kFrame, ParseFrameOnly},   {kRxError, ParseRxError}, {kRingOffer, ParseRingOffer}, {kRingUse, ParseRingUse},
    {kRingFrom, ParseRingFrom}, {kWake, ParseWake},       {kNodes, ParseNodes},         {kNode, ParseNode},
    {kNodesEnd, ParseNodesEnd},
};

bool Printable(std::string_view text)
{
    for (char c : text) {
        // Bytes above 127 are refused whether char is signed (they are negative, below the space)
        // or unsigned (they are above the tilde). Tabs are refused too.
        if (c < ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

}  // namespace

Result Decode(std::string_view line)
{
    // The limit counts the newline, which is already gone here. Were it 100, LineReader would pass
    // at most 99 characters plus the newline, so 100 without it is too long.
    if (line.size() >= kMaxLineLength) {
        return Result::Fail("message too long");
    }
    // This must come before the printable check, which would refuse the carriage return. Only one
    // is removed.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (!Printable(line)) {
        return Result::Fail("characters outside printable ASCII");
    }
    const Fields t = Split(line);
    if (t.empty()) {
        return Result::Fail("empty message");
    }
    for (const Parser& p : kParsers) {
        if (t[0] == p.word) {
            return p.parse(t, line);
        }
    }
    return Result::Fail("unknown message");
}

}  // namespace link

}  // namespace vbus
