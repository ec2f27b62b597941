// The joining side's protocol engine: the node's state out, the server's
// messages applied at their local time, and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bus_link/link_peer.h"
#include "bus_link/message.h"
#include "test_support/frames.h"
#include "virtual_bus/bus.h"

namespace {

using simcore::Nanos;
using testsupport::MakeFrame;
using vbus::Frame;
namespace link = vbus::link;

link::Message Msg(link::Kind kind)
{
    link::Message m;
    m.kind = kind;
    return m;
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

    const Frame f = MakeFrame(0x123, false, {0x42});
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
    rx.frame = MakeFrame(0x555, false);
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
    late.frame = MakeFrame(0x556, false);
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
        end.frame = MakeFrame(id, false);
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
            end.frame = MakeFrame(0x100, false);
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
    node.Send(MakeFrame(0x10, false));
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
    frame.frame = MakeFrame(0x321, false);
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
    const Frame a = MakeFrame(0x1, false, {0xA});
    const Frame b = MakeFrame(0x2, false, {0xB});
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
