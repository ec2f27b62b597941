// The bus link's messages: encoding, decoding within their bounds, and the line reader that splits them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_link/line_reader.h"
#include "bus_link/message.h"
#include "test_support/frames.h"

namespace {

using simcore::Nanos;
using vbus::Frame;
namespace link = vbus::link;
using testsupport::MakeFrame;

// Fields the caller leaves alone keep the defaults of Message. The round-trip test compares fields
// such as time and seq for every kind, so a field that a kind does not carry must come back from
// Decode with that same default.
link::Message Msg(link::Kind kind)
{
    link::Message m;
    m.kind = kind;
    return m;
}

// Messages for the round-trip test; a kind added to the protocol is covered there once it has a
// sample here. State and NodeStatus appear in several forms because parts of them are optional.
std::vector<link::Message> SampleMessages()
{
    std::vector<link::Message> out;
    out.push_back(link::HelloFromNode("send_poll-12"));
    out.push_back(link::HelloFromServer(250000, 123456789));
    // The text has spaces in it, so Decode has to take the rest of the line as one text instead of
    // stopping at the first word.
    out.push_back(link::ErrorMessage("protocol version 3 is not supported"));
    link::Message state = Msg(link::Kind::State);
    state.state.active = true;
    state.state.errorPassive = true;
    state.state.timingFits = true;
    state.state.seq = 42;
    // The two flags after the frame differ, and the remote sample below has them the other way
    // round, so a decoder that mixes them up fails on both.
    state.state.request = vbus::TxRequest{MakeFrame(0x12345678, true, {1, 2, 3, 4, 5, 6, 7, 8}), true, false};
    out.push_back(state);
    link::Message idle = Msg(link::Kind::State);
    idle.state.listenOnly = true;
    idle.state.selfTest = true;
    out.push_back(idle);
    link::Message remote = Msg(link::Kind::State);
    remote.state.seq = 7;
    // No data bytes, yet a last argument of 2: that number has to travel by itself, since it can't
    // be worked out from the data.
    remote.state.request = vbus::TxRequest{MakeFrame(0x321, false, {}, true, 2), false, true};
    out.push_back(remote);
    link::Message bus = Msg(link::Kind::Bus);
    bus.busy = true;
    bus.idleSince = 99;
    out.push_back(bus);
    link::Message txs = Msg(link::Kind::TxStart);
    txs.seq = 3;
    txs.time = 1000;
    out.push_back(txs);
    for (auto result : {vbus::TxResult::Success, vbus::TxResult::ArbitrationLost, vbus::TxResult::AckError,
                        vbus::TxResult::Destroyed}) {
        link::Message txe = Msg(link::Kind::TxEnd);
        txe.seq = 4;
        txe.time = 2000;
        // Only a lost arbitration has a bit position, here 17 out of the accepted 0 to 31; the
        // other results carry 0. The cast is needed because braces refuse to narrow the int that
        // the conditional yields.
        txe.report =
            vbus::TxReport{result, static_cast<std::uint8_t>(result == vbus::TxResult::ArbitrationLost ? 17 : 0)};
        out.push_back(txe);
    }
    link::Message rxs = Msg(link::Kind::RxStart);
    rxs.time = 5;
    out.push_back(rxs);
    link::Message rxf = Msg(link::Kind::RxFrame);
    rxf.time = 6;
    // Eight data bytes with a last argument of 12, so a decoder that recomputed the number from
    // the data would return 8 and fail.
    rxf.frame = MakeFrame(0x7FF, false, {9, 8, 7, 6, 5, 4, 3, 2}, false, 12);
    out.push_back(rxf);
    link::Message rxe = Msg(link::Kind::RxError);
    rxe.time = 7;
    rxe.error = vbus::BusError{vbus::ErrorType::Form, true, vbus::segment::kAckDelimiter};
    out.push_back(rxe);
    link::Message fr = Msg(link::Kind::Frame);
    fr.time = 8;
    fr.frame = MakeFrame(0xABC, true);
    out.push_back(fr);
    link::Message offer = Msg(link::Kind::RingOffer);
    offer.path = "/proc/4321/fd/7";
    // Larger than 2^32 (4294967296), so a token squeezed through 32 bits anywhere on the way would
    // come back changed.
    offer.token = 1234567890123ULL;
    out.push_back(offer);
    link::Message use = Msg(link::Kind::RingUse);
    use.token = 1234567890123ULL;
    out.push_back(use);
    link::Message from = Msg(link::Kind::RingFrom);
    from.slot = 63;
    from.seq = 99;
    out.push_back(from);
    out.push_back(Msg(link::Kind::Wake));
    out.push_back(Msg(link::Kind::Nodes));
    link::Message passive = Msg(link::Kind::NodeStatus);
    passive.node = vbus::NodeStatus{"recv_irq-12@127.0.0.1:40112", vbus::NodeStatus::State::Passive, true, 0, 128};
    out.push_back(passive);
    link::Message busOff = Msg(link::Kind::NodeStatus);
    // The name holds brackets and colons of its own and must still come back whole. 65535 is the
    // highest counter Decode takes, and 256 would not fit in a byte.
    busOff.node = vbus::NodeStatus{"send_irq-3@[::1]:5", vbus::NodeStatus::State::BusOff, true, 256, 65535};
    out.push_back(busOff);
    link::Message off = Msg(link::Kind::NodeStatus);
    // With countersKnown false both counters stay 0, the values the comparison expects back after
    // decoding.
    off.node = vbus::NodeStatus{"ack", vbus::NodeStatus::State::Off, false, 0, 0};
    out.push_back(off);
    link::Message end = Msg(link::Kind::NodesEnd);
    end.seq = 3;
    out.push_back(end);
    return out;
}

// Two checks complement each other. Encoding the decoded message again must give the same text,
// which covers fields with no comparison of their own, such as name or busy. The field comparisons
// catch what the text can't show: a field that Encode left out would give equal lines but come
// back as its default.
TEST(LinkProtocol, EveryMessageSurvivesEncodeAndDecode)
{
    for (const link::Message& m : SampleMessages()) {
        const std::string line = link::Encode(m);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        // The length counts the newline and must stay below the bound, because Decode refuses a
        // line of kMaxLineLength characters.
        ASSERT_LT(line.size(), link::kMaxLineLength);
        // Decode takes a line without its newline, the form in which LineReader::Next hands lines
        // out.
        auto back = link::Decode(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << back.why();
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(link::Encode(*back), line);
        EXPECT_EQ(back->state, m.state);
        EXPECT_EQ(back->frame, m.frame);
        EXPECT_EQ(back->time, m.time);
        EXPECT_EQ(back->seq, m.seq);
        EXPECT_EQ(back->report.result, m.report.result);
        EXPECT_EQ(back->report.arbitrationBit, m.report.arbitrationBit);
        EXPECT_EQ(back->error.segment, m.error.segment);
        EXPECT_EQ(back->error.duringTransmission, m.error.duringTransmission);
        EXPECT_EQ(back->path, m.path);
        EXPECT_EQ(back->token, m.token);
        EXPECT_EQ(back->slot, m.slot);
        EXPECT_EQ(back->node.name, m.node.name);
        EXPECT_EQ(back->node.state, m.node.state);
        EXPECT_EQ(back->node.countersKnown, m.node.countersKnown);
        EXPECT_EQ(back->node.tx, m.node.tx);
        EXPECT_EQ(back->node.rx, m.node.rx);
    }
}

TEST(LinkProtocol, HelloOfAnotherVersionStillShowsItsVersion)
{
    // After a version other than the current one the rest of the line is not checked, as its
    // layout may differ. The receiver can then name the version it turns down instead of reporting
    // a malformed line.
    auto m = link::Decode("HELLO canbus-link 9 something else entirely");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, link::Kind::Hello);
    EXPECT_EQ(m->version, 9u);
    EXPECT_EQ(m->protocol, link::kProtocolName);
}

TEST(LinkProtocol, MalformedMessagesAreRejected)
{
    // Lines wrong in shape or range. The STATE flags, for example, are five digits of 0 or 1, so
    // four digits, six digits and a 2 are each refused. 18446744073709551616 is 2^64, one more
    // than 64 bits hold.
    const char* bad[] = {
        "",
        "HELLO",
        "HELLO canbus-link x",
        "HELLO canbus-link 2",
        "HELLO canbus-link 2 0 5",
        "STATE 1000 1 -",
        "STATE 100012 1 -",
        "STATE 10002 1 -",
        "STATE 10001 x -",
        "STATE 10001 1 123#11",
        "STATE 10001 1 1234#11 00",
        "STATE 10001 1 123#11 2",
        "STATE 10001 1 +",
        "BUS 2 5",
        "BUS 1",
        "TXSTART 1",
        "TXEND 1 2 fine 0",
        "TXEND 1 2 arb 32",
        "RXFRAME 5 800#",
        "RXERROR 1 4 0 3",
        "RXERROR 1 0 0 32",
        "FRAME 18446744073709551616 123#",
        "NOISE 1 2 3",
    };
    for (const char* line : bad) {
        auto m = link::Decode(line);
        EXPECT_FALSE(m) << line;
        EXPECT_FALSE(m.why().empty()) << line;
    }
    EXPECT_FALSE(link::Decode(std::string(link::kMaxLineLength, 'A')));
}

TEST(LinkProtocol, LineReaderSplitsAndBounds)
{
    link::LineReader r;
    // One complete line and the start of another: Next gives out the first, then nothing until the
    // newline of the second arrives. The half line has to survive between the two calls to Feed.
    ASSERT_TRUE(r.Feed("BUS 0 1\nBUS"));
    EXPECT_EQ(r.Next(), std::optional<std::string>("BUS 0 1"));
    EXPECT_FALSE(r.Next());
    ASSERT_TRUE(r.Feed(" 1 2\n"));
    EXPECT_EQ(r.Next(), std::optional<std::string>("BUS 1 2"));

    link::LineReader flood;
    bool ok = true;
    // Up to 400 bytes without a newline. Feed has to refuse at some point, or a peer that never
    // ends its line could make the reader grow without limit. The loop stops at the first refusal,
    // so ok keeps that result.
    for (int i = 0; i < 10 && ok; ++i) {
        ok = flood.Feed(std::string(40, 'x'));
    }
    EXPECT_FALSE(ok);
}

// Each number field against the range the protocol gives it: the edge is
// taken, one past it refused, and nothing but plain decimal digits passes.
TEST(LinkProtocol, NumbersAreCheckedAgainstWhatTheyCanMean)
{
    struct Case {
        const char* line;
        bool ok;
    };
    // Most limits come as a pair, the last value taken and the first refused: 1000000 and 1000001
    // for the bit rate, 65535 and 65536 for a node's counter. The two counters are either both
    // numbers or both "-", so "- 3" is refused.
    const Case cases[] = {
        {"RXSTART 4611686018427387904", true},  // 2^62 ns, the latest bus time
        {"RXSTART 4611686018427387905", false},
        {"RXSTART 9223372036854775808", false},  // would overflow a signed time
        {"RXSTART 18446744073709551615", false},
        {"RXSTART 99999999999999999999999", false},
        {"RXSTART 0", true},
        {"RXSTART +5", false},
        {"RXSTART -0", false},
        {"RXSTART 0x10", false},
        {"RXSTART  5", false},
        {"RXSTART 5 ", false},
        {"BUS 0 4611686018427387905", false},
        {"TXSTART 18446744073709551615 7", true},  // request numbers use their full width
        {"TXSTART 18446744073709551616 7", false},
        {"TXEND 1 2 arb 31", true},
        {"TXEND 1 2 arb 32", false},
        {"RXERROR 1 3 0 31", true},
        {"RXERROR 1 4 0 31", false},
        {"RXERROR 1 3 0 32", false},
        {"RXFRAME 5 123# 1", true},
        {"RXFRAME 5 123# 2", false},
        {"RXFRAME 4611686018427387905 123# 0", false},
        {"FRAME 4611686018427387905 123#", false},
        {"HELLO canbus-link 2 1000000 0", true},
        {"HELLO canbus-link 2 1000001 0", false},
        {"HELLO canbus-link 2 0 0", false},
        {"HELLO canbus-link 2 125000 4611686018427387905", false},
        {"HELLO canbus-link 4294967295 x", true},  // another version: refused by the receiver, not here
        {"HELLO canbus-link 4294967296 x", false},
        {"STATE 10001 18446744073709551616 -", false},
        {"NODES", true},
        {"NODES 1", false},
        {"NODE passive 0 65535 a@b:1", true},
        {"NODE passive 0 65536 a@b:1", false},
        {"NODE asleep 0 0 a", false},
        {"NODE active - - ack", true},
        {"NODE active - 3 ack", false},
        {"NODE active 0 0", false},
        {"NODESEND 64", true},
        {"NODESEND", false},
    };
    for (const Case& c : cases) {
        auto m = link::Decode(c.line);
        // EXPECT rather than ASSERT, so one wrong entry does not hide the ones after it.
        EXPECT_EQ(m.ok(), c.ok) << c.line << ": " << m.why();
        if (!c.ok) {
            EXPECT_FALSE(m.why().empty()) << c.line;
        }
    }
}

// Names (and any other text) outside printable ASCII would reach the
// server's log as they are: they are refused.
TEST(LinkProtocol, NamesOutsidePrintableAsciiAreRefused)
{
    // Escape, carriage return, tab, DEL (0x7F, just past the last printable character) and UTF-8
    // bytes. A hex escape swallows every hex digit that follows it, so a letter from a to f right
    // after one would change the byte.
    for (const char* name : {"a\x1b[2Jb", "a\rb", "a\tb", "a\x7f", "\xc3\xa9t\xc3\xa9"}) {
        auto m = link::Decode(std::string("HELLO canbus-link 2 ") + name);
        EXPECT_FALSE(m) << name;
        // The exact reason is compared to show that the character check refused the name and not
        // some other rule.
        EXPECT_EQ(m.why(), "characters outside printable ASCII");
    }
    EXPECT_FALSE(link::Decode("ERROR all\x1b[1mfine"));
    // One character over the limit is refused, not cut short; a name of exactly the limit passes
    // whole.
    EXPECT_FALSE(link::Decode("HELLO canbus-link 2 " + std::string(link::kMaxNameLength + 1, 'n')));
    auto ok = link::Decode("HELLO canbus-link 2 " + std::string(link::kMaxNameLength, 'n'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name.size(), link::kMaxNameLength);
    // The board's own name is made printable before it is sent.
    EXPECT_EQ(link::HelloFromNode("x\ty\x1bz").name, "x_y_z");
}

}  // namespace
