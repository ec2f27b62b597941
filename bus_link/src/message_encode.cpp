// The bus link's messages written as lines, and the messages both sides make.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "bus_link/message.h"
#include "message_fields.h"
#include "virtual_bus/candump.h"

namespace vbus {

namespace link {

using namespace fields;

namespace {

std::string Num(std::uint64_t v)
{
    return std::to_string(v);
}

// The flags become digits in the order given, the first leftmost: {true, false, true} gives "101".
// Only a digit's position says which flag it is.
std::string Bits(std::initializer_list<bool> bits)
{
    std::string out;
    for (bool b : bits) {
        out.push_back(b ? '1' : '0');
    }
    return out;
}

}  // namespace

bool operator==(const NodeState& a, const NodeState& b)
{
    // Presence is compared first, so that both requests hold a value, or neither does, by the time
    // either is dereferenced.
    auto sameRequest = [](const std::optional<TxRequest>& x, const std::optional<TxRequest>& y) {
        if (x.has_value() != y.has_value()) {
            return false;
        }
        return !x || (x->frame == y->frame && x->selfReception == y->selfReception && x->singleShot == y->singleShot);
    };
    return a.active == b.active && a.listenOnly == b.listenOnly && a.selfTest == b.selfTest &&
           a.errorPassive == b.errorPassive && a.timingFits == b.timingFits && a.seq == b.seq &&
           sameRequest(a.request, b.request);
}

// Builds the line from the fields that the message's kind uses; the others are ignored. Fields are
// joined by single spaces, as Split divides them, and text is copied unescaped, so a name or path
// must come in without spaces or line ends.
std::string Encode(const Message& m)
{
    std::string out;
    switch (m.kind) {
    case Kind::Hello:
        out = std::string(kHello) + " " + m.protocol + " " + Num(m.version);
        // The name decides which HELLO this is: a node's carries its name, a server's the bit rate
        // and bus time instead.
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
        // An active node with fitting timing, no other flag, sequence number 7 and no request
        // gives "STATE 10001 7 -".
        out = std::string(kState) + " " + Bits({s.active, s.listenOnly, s.selfTest, s.errorPassive, s.timingFits}) +
              " " + Num(s.seq) + " ";
        if (s.request) {
            out += FormatCandumpFrame(s.request->frame) + " " + Bits({s.request->selfReception, s.request->singleShot});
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
        // The result's value is the index into kResultNames, so the enumeration and the table must
        // keep the same order.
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
    case Kind::RingOffer:
        out = std::string(kRingOffer) + " " + m.path + " " + Num(m.token);
        break;
    case Kind::RingUse:
        out = std::string(kRingUse) + " " + Num(m.token);
        break;
    case Kind::RingFrom:
        out = std::string(kRingFrom) + " " + Num(m.slot) + " " + Num(m.seq);
        break;
    case Kind::Wake:
        out = kWake;
        break;
    case Kind::Nodes:
        out = kNodes;
        break;
    case Kind::NodeStatus:
        // Unknown counters still fill two fields, as in "NODE active - - name", so the name stays
        // the fifth field.
        out = std::string(kNode) + " " + kNodeStateNames[static_cast<std::size_t>(m.node.state)] + " " +
              (m.node.countersKnown ? Num(m.node.tx) + " " + Num(m.node.rx)
                                    : std::string(kNoCounters) + " " + kNoCounters) +
              " " + m.node.name;
        break;
    case Kind::NodesEnd:
        out = std::string(kNodesEnd) + " " + Num(m.seq);
        break;
    }
    out.push_back('\n');
    return out;
}

Message HelloFromNode(const std::string& name, unsigned version)
{
    Message m;
    m.kind = Kind::Hello;
    m.protocol = kProtocolName;
    m.version = version;
    // One token of printable characters.
    for (char c : name.substr(0, kMaxNameLength)) {
        // A space would split the name into two fields: "my node" becomes "my_node". Bytes from
        // 0x80 up are replaced too, whether char is signed or not.
        m.name.push_back(c > ' ' && c < 0x7F ? c : '_');
    }
    // An empty name would make Encode write the server's form of HELLO.
    if (m.name.empty()) {
        m.name = "node";
    }
    return m;
}

Message HelloFromServer(std::uint32_t bitRate, Nanos busTime, unsigned version)
{
    Message m;
    m.kind = Kind::Hello;
    m.protocol = kProtocolName;
    m.version = version;
    m.bitRate = bitRate;
    m.time = busTime;
    return m;
}

Message ErrorMessage(const std::string& text)
{
    Message m;
    m.kind = Kind::Error;
    // "ERROR " and the line end take 7 of the 16 characters held back, so the encoded line stays
    // under kMaxLineLength. Line breaks in the text become spaces, since one would end the message
    // early.
    for (char c : text.substr(0, kMaxLineLength - 16)) {
        m.text.push_back(c >= ' ' && c < 0x7F ? c : ' ');
    }
    return m;
}

}  // namespace link

}  // namespace vbus
