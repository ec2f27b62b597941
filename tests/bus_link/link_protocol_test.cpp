// The bus link's messages and the joining side's protocol engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_link/line_reader.h"
#include "bus_link/link_peer.h"
#include "bus_link/message.h"
#include "virtual_bus/bus.h"

namespace {

using simcore::Nanos;
using vbus::Frame;
namespace link = vbus::link;

Frame MakeFrame(std::uint32_t id, bool extended, bool remote, std::uint8_t dlc, std::vector<std::uint8_t> data = {})
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = dlc;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
        f.data[i] = data[i];
    }
    return f;
}

link::Message Msg(link::Kind kind)
{
    link::Message m;
    m.kind = kind;
    return m;
}

std::vector<link::Message> SampleMessages()
{
    std::vector<link::Message> out;
    out.push_back(link::HelloFromNode("send_poll-12"));
    out.push_back(link::HelloFromServer(250000, 123456789));
    out.push_back(link::ErrorMessage("protocol version 3 is not supported"));
    link::Message state = Msg(link::Kind::State);
    state.state.active = true;
    state.state.errorPassive = true;
    state.state.timingFits = true;
    state.state.seq = 42;
    state.state.request = vbus::TxRequest{MakeFrame(0x12345678, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), true, false};
    out.push_back(state);
    link::Message idle = Msg(link::Kind::State);
    idle.state.listenOnly = true;
    idle.state.selfTest = true;
    out.push_back(idle);
    link::Message remote = Msg(link::Kind::State);
    remote.state.seq = 7;
    remote.state.request = vbus::TxRequest{MakeFrame(0x321, false, true, 2), false, true};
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
        txe.report =
            vbus::TxReport{result, static_cast<std::uint8_t>(result == vbus::TxResult::ArbitrationLost ? 17 : 0)};
        out.push_back(txe);
    }
    link::Message rxs = Msg(link::Kind::RxStart);
    rxs.time = 5;
    out.push_back(rxs);
    link::Message rxf = Msg(link::Kind::RxFrame);
    rxf.time = 6;
    rxf.frame = MakeFrame(0x7FF, false, false, 12, {9, 8, 7, 6, 5, 4, 3, 2});
    out.push_back(rxf);
    link::Message rxe = Msg(link::Kind::RxError);
    rxe.time = 7;
    rxe.error = vbus::BusError{vbus::ErrorType::Form, true, vbus::segment::kAckDelimiter};
    out.push_back(rxe);
    link::Message fr = Msg(link::Kind::Frame);
    fr.time = 8;
    fr.frame = MakeFrame(0xABC, true, false, 0);
    out.push_back(fr);
    link::Message offer = Msg(link::Kind::RingOffer);
    offer.path = "/proc/4321/fd/7";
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
    busOff.node = vbus::NodeStatus{"send_irq-3@[::1]:5", vbus::NodeStatus::State::BusOff, true, 256, 65535};
    out.push_back(busOff);
    link::Message off = Msg(link::Kind::NodeStatus);
    off.node = vbus::NodeStatus{"ack", vbus::NodeStatus::State::Off, false, 0, 0};
    out.push_back(off);
    link::Message end = Msg(link::Kind::NodesEnd);
    end.seq = 3;
    out.push_back(end);
    return out;
}

TEST(LinkProtocol, EveryMessageSurvivesEncodeAndDecode)
{
    for (const link::Message& m : SampleMessages()) {
        const std::string line = link::Encode(m);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        ASSERT_LT(line.size(), link::kMaxLineLength);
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
    auto m = link::Decode("HELLO canbus-link 9 something else entirely");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, link::Kind::Hello);
    EXPECT_EQ(m->version, 9u);
    EXPECT_EQ(m->protocol, link::kProtocolName);
}

TEST(LinkProtocol, MalformedMessagesAreRejected)
{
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
    ASSERT_TRUE(r.Feed("BUS 0 1\nBUS"));
    EXPECT_EQ(r.Next(), std::optional<std::string>("BUS 0 1"));
    EXPECT_FALSE(r.Next());
    ASSERT_TRUE(r.Feed(" 1 2\n"));
    EXPECT_EQ(r.Next(), std::optional<std::string>("BUS 1 2"));

    link::LineReader flood;
    bool ok = true;
    for (int i = 0; i < 10 && ok; ++i) {
        ok = flood.Feed(std::string(40, 'x'));
    }
    EXPECT_FALSE(ok);
}

// A node whose state the test sets and whose callbacks it counts.
class ScriptedNode : public vbus::Node {
public:
    explicit ScriptedNode(vbus::Bus& bus) : bus_(bus) { bus_.Attach(*this); }
    ~ScriptedNode() override { bus_.Detach(*this); }
    std::string NodeName() const override { return "scripted"; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override { return passive; }
    bool TimingFits(std::uint32_t rate) const override { return rate == fitsRate; }
    const vbus::TxRequest* Pending() const override { return request ? &*request : nullptr; }
    void OnTxEnd(Nanos, const vbus::TxReport& report) override
    {
        results.push_back(report.result);
        if (report.result == vbus::TxResult::Success) {
            request.reset();
        }
    }
    void OnRxFrame(Nanos when, const Frame& frame) override
    {
        received.emplace_back(when, frame);
        receivedAt.push_back(bus_.Sched().Now());
    }
    void Send(const Frame& f)
    {
        request = vbus::TxRequest{f, false, false};
        bus_.Wake();
    }

    bool passive = false;
    std::uint32_t fitsRate = 125000;
    std::optional<vbus::TxRequest> request;
    std::vector<vbus::TxResult> results;
    std::vector<std::pair<Nanos, Frame>> received;
    std::vector<Nanos> receivedAt;  // local time at which each frame reached the node

private:
    vbus::Bus& bus_;
};

std::vector<link::Message> Decoded(const std::vector<std::string>& lines)
{
    std::vector<link::Message> out;
    for (const std::string& l : lines) {
        auto m = link::Decode(l.substr(0, l.size() - 1));
        EXPECT_TRUE(m) << l;
        if (m) {
            out.push_back(*m);
        }
    }
    return out;
}

TEST(LinkPeer, ReportsStateChangesAndNumbersEachRequest)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    ScriptedNode node(bus);
    std::vector<std::string> sent;
    link::LinkPeer peer(bus, node, 0, [&](const std::string& line) { sent.push_back(line); });

    auto states = [&] {
        std::vector<link::NodeState> out;
        for (const auto& m : Decoded(sent)) {
            EXPECT_EQ(m.kind, link::Kind::State);
            out.push_back(m.state);
        }
        return out;
    };
    ASSERT_EQ(states().size(), 1u);
    EXPECT_TRUE(states()[0].active && states()[0].timingFits && !states()[0].request);

    const Frame f = MakeFrame(0x123, false, false, 1, {0x42});
    node.Send(f);
    ASSERT_EQ(states().size(), 2u);
    EXPECT_EQ(states()[1].seq, 1u);
    ASSERT_TRUE(states()[1].request);
    EXPECT_EQ(states()[1].request->frame, f);
    node.Send(f);  // nothing changed: nothing sent
    EXPECT_EQ(states().size(), 2u);

    // A stale report of another request is ignored; the right one ends it.
    link::Message end = Msg(link::Kind::TxEnd);
    end.seq = 0;
    end.report.result = vbus::TxResult::Success;
    ASSERT_TRUE(peer.Receive(end));
    EXPECT_TRUE(node.results.empty());
    end.seq = 1;
    ASSERT_TRUE(peer.Receive(end));
    EXPECT_EQ(node.results, std::vector<vbus::TxResult>{vbus::TxResult::Success});
    ASSERT_EQ(states().size(), 3u);
    EXPECT_FALSE(states()[2].request);

    // The same frame again is a new request; error passive shows at once.
    node.passive = true;
    node.Send(f);
    ASSERT_EQ(states().size(), 4u);
    EXPECT_EQ(states()[3].seq, 2u);
    EXPECT_TRUE(states()[3].errorPassive);
    // Nothing arbitrates here: the request stays with the server.
    sched.AdvanceTo(10 * simcore::kNanosPerMilli);
    EXPECT_EQ(node.results.size(), 1u);
    EXPECT_EQ(bus.FramesCarried(), 0u);
}

TEST(LinkPeer, AppliesServerMessagesAtLocalTime)
{
    simcore::Scheduler sched;
    sched.AdvanceTo(5000);
    vbus::Bus bus(sched, 125000);
    ScriptedNode node(bus);
    struct Observer : vbus::FrameObserver {
        std::vector<Nanos> times;
        void OnBusFrame(Nanos when, const Frame&) override { times.push_back(when); }
    } observer;
    bus.AddObserver(observer);
    link::LinkPeer peer(bus, node, 1000000, [](const std::string&) {});

    link::Message busy = Msg(link::Kind::Bus);
    busy.busy = true;
    busy.idleSince = 1000500;
    ASSERT_TRUE(peer.Receive(busy));
    EXPECT_TRUE(bus.Busy());
    EXPECT_EQ(bus.IdleSince(), 5500u);

    link::Message rx = Msg(link::Kind::RxFrame);
    rx.time = 1002000;
    rx.frame = MakeFrame(0x555, false, false, 0);
    ASSERT_TRUE(peer.Receive(rx));
    link::Message fr = Msg(link::Kind::Frame);
    fr.time = 1003000;
    ASSERT_TRUE(peer.Receive(fr));
    // The bus state that follows them waits for them too.
    link::Message idle = Msg(link::Kind::Bus);
    idle.busy = false;
    idle.idleSince = 1003000;
    ASSERT_TRUE(peer.Receive(idle));

    // Read ahead of their time, they take effect at it, one after the other.
    sched.AdvanceTo(6999);
    EXPECT_TRUE(node.received.empty());
    sched.AdvanceTo(7000);
    ASSERT_EQ(node.received.size(), 1u);
    EXPECT_EQ(node.received[0].first, 7000u);
    EXPECT_EQ(node.received[0].second, rx.frame);
    EXPECT_TRUE(observer.times.empty());
    EXPECT_TRUE(bus.Busy());
    sched.AdvanceTo(8000);
    EXPECT_EQ(observer.times, std::vector<Nanos>{8000});
    EXPECT_FALSE(bus.Busy());
    EXPECT_EQ(bus.IdleSince(), 8000u);

    // A message whose time has passed takes effect at once.
    sched.AdvanceTo(9000);
    link::Message late = Msg(link::Kind::RxFrame);
    late.time = 1003500;
    late.frame = MakeFrame(0x556, false, false, 0);
    ASSERT_TRUE(peer.Receive(late));
    ASSERT_EQ(node.received.size(), 2u);
    EXPECT_EQ(node.received[1].first, 8500u);

    const simcore::Parsed<std::monostate> refused = peer.Receive(link::ErrorMessage("behind"));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.why(), "behind");
    bus.RemoveObserver(observer);
}

// A stalled server's messages come late, in a burst: the node still gets
// them frame by frame, each frame as long as on the server's bus, and the
// delay is made up in the gaps between frames.
TEST(LinkPeer, LateMessagesKeepTheLengthOfEachFrame)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    ScriptedNode node(bus);
    link::LinkPeer peer(bus, node, 0, [](const std::string&) {});
    constexpr Nanos kNow = 1000000;
    constexpr Nanos kFrameLength = 150000;
    sched.AdvanceTo(kNow);

    auto frameAt = [&](Nanos start, std::uint32_t id) {
        link::Message begin = Msg(link::Kind::RxStart);
        begin.time = start;
        ASSERT_TRUE(peer.Receive(begin));
        link::Message end = Msg(link::Kind::RxFrame);
        end.time = start + kFrameLength;
        end.frame = MakeFrame(id, false, false, 0);
        ASSERT_TRUE(peer.Receive(end));
    };
    for (std::uint32_t k = 0; k < 3; ++k) {
        frameAt(100000 + k * 200000, 0x100 + k);  // all ended before kNow
    }
    frameAt(2000000, 0x200);  // after a gap long enough to make up the delay
    sched.AdvanceTo(3 * kNow);

    ASSERT_EQ(node.received.size(), 4u);
    EXPECT_EQ(node.receivedAt, (std::vector<Nanos>{kNow + kFrameLength, kNow + 2 * kFrameLength,
                                                   kNow + 3 * kFrameLength, 2000000 + kFrameLength}));
    EXPECT_EQ(node.received[0].first, 250000u) << "the frame keeps its own time";
    EXPECT_EQ(node.received[3].second.id, 0x200u);
}

// A board whose clock keeps falling behind the bus (its host is slower than
// the bus) says so once the server's messages have been far ahead of it for
// a while, with the frames it has not received, instead of queueing without
// end; a board that was held up and then catches up does not.
TEST(LinkPeer, ABoardThatCannotKeepUpGivesUpAndSaysWhatItLost)
{
    constexpr Nanos kFrameLength = 150000;
    constexpr Nanos kFrameSpacing = 2 * kFrameLength;
    struct Case {
        const char* what;
        Nanos heldUp;       // board time stands still this long of bus time first
        Nanos boardPerBus;  // then: board time per frame spacing of bus time, in frame lengths (at most the bus's)
        bool givesUp;
    };
    const Case cases[] = {
        {"a board at half the bus's speed", 0, 1, true},
        {"a board held up 3 s that then runs flat out", 3 * simcore::kNanosPerSecond, 20, false},
        {"a board at the bus's speed", 0, 2, false},
    };
    constexpr unsigned kFrames = 40000;  // 12 s of bus time
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simcore::Scheduler sched;
        vbus::Bus bus(sched, 125000);
        ScriptedNode node(bus);
        link::LinkPeer peer(bus, node, 0, [](const std::string&) {});
        std::string why;
        bool going = true;
        unsigned sent = 0;
        std::size_t framesGiven = 0;  // frame ends handed to the link, the one refused included
        for (; going && sent < kFrames; ++sent) {
            const Nanos start = sent * kFrameSpacing;
            link::Message begin = Msg(link::Kind::RxStart);
            begin.time = start;
            simcore::Parsed<std::monostate> taken = peer.Receive(begin);
            link::Message end = Msg(link::Kind::RxFrame);
            end.time = start + kFrameLength;
            end.frame = MakeFrame(0x100, false, false, 0);
            framesGiven += taken.ok();
            if (taken) {
                taken = peer.Receive(end);
            }
            going = taken.ok();
            why = taken.why();
            // Where the board's clock has got to: it takes what is due meanwhile.
            const Nanos busTime = (sent + 1) * kFrameSpacing;
            const Nanos running = busTime > c.heldUp ? (busTime - c.heldUp) / kFrameSpacing : 0;
            const Nanos boardTime = std::min<Nanos>(running * c.boardPerBus * kFrameLength, busTime);
            sched.AdvanceTo(std::max(sched.Now(), boardTime));
        }
        EXPECT_EQ(!going, c.givesUp) << why;
        if (c.givesUp) {
            // Behind by more than the lead for as long again: at about 4 s of board time.
            EXPECT_NEAR(static_cast<double>(sched.Now()), 2.0 * link::LinkPeer::kMaxLead, 2.0 * kFrameSpacing);
            EXPECT_NE(why.find("ms behind the bus (its host cannot keep up); "), std::string::npos) << why;
            EXPECT_NE(why.find(std::to_string(framesGiven - node.received.size()) + " frames the bus carried are lost"),
                      std::string::npos)
                << why;
        } else {
            sched.AdvanceTo(sched.Now() + 2 * link::LinkPeer::kMaxLead);
            EXPECT_EQ(node.received.size(), kFrames);
        }
    }
}

TEST(LinkPeer, DetachedBusArbitratesAgainWithTheNodeAlone)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    ScriptedNode node(bus);
    link::LinkPeer peer(bus, node, 0, [](const std::string&) {});
    node.Send(MakeFrame(0x10, false, false, 0));
    sched.AdvanceTo(simcore::kNanosPerMilli);
    EXPECT_TRUE(node.results.empty());
    peer.Detach();
    sched.AdvanceTo(2 * simcore::kNanosPerMilli);
    ASSERT_FALSE(node.results.empty());
    EXPECT_EQ(node.results[0], vbus::TxResult::AckError);  // nobody else there to acknowledge
}

// What the peer refuses, with the reason the link's end reports; a refused
// frame does not reach the node.
TEST(LinkPeer, RefusesWhatAServerDoesNotSendAndSaysWhy)
{
    struct Case {
        link::Message message;
        bool detached;
        const char* why;
    };
    link::Message frame = Msg(link::Kind::RxFrame);
    frame.frame = MakeFrame(0x321, false, false, 0);
    const Case cases[] = {
        {Msg(link::Kind::Hello), false, "unexpected message from the server"},
        {Msg(link::Kind::State), false, "unexpected message from the server"},
        {Msg(link::Kind::NodesEnd), false, "unexpected message from the server"},
        {link::ErrorMessage("bus full"), false, "bus full"},
        {frame, true, "the link is gone"},
        {frame, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        simcore::Scheduler sched;
        vbus::Bus bus(sched, 125000);
        ScriptedNode node(bus);
        link::LinkPeer peer(bus, node, 0, [](const std::string&) {});
        if (c.detached) {
            peer.Detach();
        }
        const simcore::Parsed<std::monostate> taken = peer.Receive(c.message);
        EXPECT_EQ(taken.ok(), *c.why == '\0');
        EXPECT_EQ(taken.why(), c.why);
        EXPECT_EQ(node.received.size(), taken.ok() && c.message.kind == link::Kind::RxFrame ? 1u : 0u);
    }
}

}  // namespace

namespace {

// Each number field against the range the protocol gives it: the edge is
// taken, one past it refused, and nothing but plain decimal digits passes.
TEST(LinkProtocol, NumbersAreCheckedAgainstWhatTheyCanMean)
{
    struct Case {
        const char* line;
        bool ok;
    };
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
    for (const char* name : {"a\x1b[2Jb", "a\rb", "a\tb", "a\x7f", "\xc3\xa9t\xc3\xa9"}) {
        auto m = link::Decode(std::string("HELLO canbus-link 2 ") + name);
        EXPECT_FALSE(m) << name;
        EXPECT_EQ(m.why(), "characters outside printable ASCII");
    }
    EXPECT_FALSE(link::Decode("ERROR all\x1b[1mfine"));
    EXPECT_FALSE(link::Decode("HELLO canbus-link 2 " + std::string(link::kMaxNameLength + 1, 'n')));
    auto ok = link::Decode("HELLO canbus-link 2 " + std::string(link::kMaxNameLength, 'n'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name.size(), link::kMaxNameLength);
    // The board's own name is made printable before it is sent.
    EXPECT_EQ(link::HelloFromNode("x\ty\x1bz").name, "x_y_z");
}

// A frame that reached the node and that the bus carried goes to the joining
// side's recorders from the RXFRAME alone.
TEST(LinkPeer, CarriedFrameReachesTheRecordersOnce)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    ScriptedNode node(bus);
    struct Observer : vbus::FrameObserver {
        std::vector<Frame> frames;
        void OnBusFrame(Nanos, const Frame& f) override { frames.push_back(f); }
    } observer;
    bus.AddObserver(observer);
    link::LinkPeer peer(bus, node, 0, [](const std::string&) {});
    const Frame a = MakeFrame(0x1, false, false, 1, {0xA});
    const Frame b = MakeFrame(0x2, false, false, 1, {0xB});
    for (const auto& [frame, carried] : {std::pair{a, true}, std::pair{b, false}}) {
        link::Message rx = Msg(link::Kind::RxFrame);
        rx.time = 100;
        rx.frame = frame;
        rx.carried = carried;
        ASSERT_TRUE(peer.Receive(rx));
    }
    sched.AdvanceTo(100);  // each message takes effect at its own time
    EXPECT_EQ(node.received.size(), 2u);
    EXPECT_EQ(observer.frames, std::vector<Frame>{a});
    // A frame's start marks the bus busy without a BUS message.
    ASSERT_TRUE(peer.Receive(Msg(link::Kind::RxStart)));
    EXPECT_TRUE(bus.Busy());
    bus.RemoveObserver(observer);
}

}  // namespace
