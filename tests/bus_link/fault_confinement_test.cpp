// Fault confinement of the nodes joined to the bus server: the server counts
// each node's errors from what it sees on the bus, whatever the node reports.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "bus_link/session.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/fault_confinement.h"
#include "virtual_bus/peers.h"

namespace {

using simcore::Nanos;
namespace fault = vbus::fault;

TEST(FaultConfinement, CountersFollowTheRulesOfTheBus)
{
    using fault::Outcome;
    struct Case {
        const char* name;
        fault::Counters before;
        Outcome outcome;
        fault::Counters after;
    };
    const Case cases[] = {
        {"a transmit error counts 8", {0, 0, false}, Outcome::TxError, {8, 0, false}},
        {"a success takes one off", {8, 0, false}, Outcome::TxSuccess, {7, 0, false}},
        {"not below zero", {0, 0, false}, Outcome::TxSuccess, {0, 0, false}},
        {"no acknowledge while error active", {120, 0, false}, Outcome::TxAckError, {128, 0, false}},
        {"no acknowledge while error passive", {128, 0, false}, Outcome::TxAckError, {128, 0, false}},
        {"passive by the receive count too", {0, 128, false}, Outcome::TxAckError, {0, 128, false}},
        {"255 is still on the bus", {247, 0, false}, Outcome::TxError, {255, 0, false}},
        {"past 255: bus-off", {248, 0, false}, Outcome::TxError, {256, 0, true}},
        {"bus-off counts nothing more", {256, 3, true}, Outcome::TxSuccess, {256, 3, true}},
        {"a receive error counts 1", {0, 5, false}, Outcome::RxError, {0, 6, false}},
        {"the receive count stops at 255", {0, 255, false}, Outcome::RxError, {0, 255, false}},
        {"a reception takes one off", {0, 5, false}, Outcome::RxSuccess, {0, 4, false}},
        {"a passive receiver comes back to 127", {0, 200, false}, Outcome::RxSuccess, {0, 127, false}},
    };
    for (const Case& c : cases) {
        const fault::Counters got = fault::Count(c.before, c.outcome);
        EXPECT_EQ(got.tx, c.after.tx) << c.name;
        EXPECT_EQ(got.rx, c.after.rx) << c.name;
        EXPECT_EQ(got.busOff, c.after.busOff) << c.name;
    }
    EXPECT_FALSE((fault::Counters{127, 127, false}).ErrorPassive());
    EXPECT_TRUE((fault::Counters{128, 0, false}).ErrorPassive());
}

// A good node: sends its frames one after another, and keeps every outcome.
class GoodNode : public vbus::Node {
public:
    explicit GoodNode(vbus::Bus& bus) : bus_(bus) { bus_.Attach(*this); }
    ~GoodNode() override { bus_.Detach(*this); }
    std::string NodeName() const override { return "good"; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override { return false; }
    bool TimingFits(std::uint32_t) const override { return true; }
    const vbus::TxRequest* Pending() const override { return request ? &*request : nullptr; }
    void OnTxEnd(Nanos, const vbus::TxReport& report) override
    {
        results.push_back(report.result);
        if (report.result == vbus::TxResult::Success) {
            request.reset();
        }
    }
    void OnRxFrame(Nanos, const vbus::Frame& frame) override { received.push_back(frame); }
    void Send(std::uint32_t id)
    {
        vbus::Frame f;
        f.id = id;
        f.dlc = 1;
        f.data[0] = 0x55;
        request = vbus::TxRequest{f, false, false};
        bus_.Wake();
    }

    std::optional<vbus::TxRequest> request;
    std::vector<vbus::TxResult> results;
    std::vector<vbus::Frame> received;

private:
    vbus::Bus& bus_;
};

// A joined node driven through a socket pair, as the server drives one.
class JoinedNode {
public:
    explicit JoinedNode(vbus::Bus& bus)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        far_ = fds[1];
        session_ = std::make_unique<vbus::link::LinkSession>(
            bus, std::make_unique<vbus::link::Connection>(fds[0], "test", 1 << 20));
    }
    ~JoinedNode()
    {
        session_.reset();
        close(far_);
    }
    void Say(const std::string& lines)
    {
        ASSERT_EQ(write(far_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        session_->OnReadable();
    }
    // What the server sent it so far.
    std::string Heard()
    {
        session_->EndOfStep();
        session_->Conn().Flush(0);
        char buf[65536];
        for (;;) {
            ssize_t n = recv(far_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            heard_.append(buf, static_cast<std::size_t>(n));
        }
        return heard_;
    }
    std::size_t Count(const std::string& what)
    {
        const std::string all = Heard();
        std::size_t n = 0;
        for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
    vbus::link::LinkSession& Session() { return *session_; }

private:
    int far_ = -1;
    std::unique_ptr<vbus::link::LinkSession> session_;
    std::string heard_;
};

// Runs the bus for `span` of bus time in small steps, draining the link.
void RunBus(simcore::Scheduler& sched, JoinedNode& node, Nanos span)
{
    const Nanos end = sched.Now() + span;
    while (sched.Now() < end) {
        sched.AdvanceTo(std::min(end, sched.Now() + simcore::kNanosPerMilli));
        node.Heard();
    }
}

TEST(FaultConfinement, ReceiverThatDestroysFramesGoesPassiveAndTheBusRecovers)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    vbus::AckNode ack(bus);
    GoodNode good(bus);
    JoinedNode hostile(bus);
    // Error active, bit timing that does not fit: it flags every frame.
    hostile.Say("HELLO canbus-link 2 hostile\nSTATE 10000 0 -\n");
    ASSERT_TRUE(hostile.Session().Joined());
    std::size_t sent = 0;
    for (std::uint32_t id = 1; id <= 50; ++id) {
        good.Send(id);
        RunBus(sched, hostile, 500 * simcore::kNanosPerMilli);
        ASSERT_FALSE(good.request) << "frame " << id << " never went out";
        ++sent;
    }
    // Its 128th error made it error passive; its flags then no longer count.
    const auto destroyed = std::count(good.results.begin(), good.results.end(), vbus::TxResult::Destroyed);
    EXPECT_EQ(destroyed, static_cast<long>(fault::kErrorPassiveLimit));
    EXPECT_EQ(std::count(good.results.begin(), good.results.end(), vbus::TxResult::Success), 50);
    EXPECT_EQ(good.results[static_cast<std::size_t>(destroyed)], vbus::TxResult::Success);
    EXPECT_TRUE(hostile.Session().ErrorPassive());
    EXPECT_EQ(hostile.Session().Counters().rx,
              fault::kErrorPassiveLimit + 50);  // it cannot follow the frames it no longer destroys
    EXPECT_EQ(ack.FramesReceived(), sent);
}

TEST(FaultConfinement, TransmitterThatKeepsFailingGoesBusOff)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    vbus::AckNode ack(bus);
    GoodNode good(bus);
    JoinedNode hostile(bus);
    // Error active, bit timing that does not fit, and a frame to send for ever.
    hostile.Say("HELLO canbus-link 2 hostile\nSTATE 10000 1 100#11 00\n");
    RunBus(sched, hostile, simcore::kNanosPerSecond);
    // 16 destroyed attempts make it error passive, 16 more bus-off.
    EXPECT_EQ(hostile.Count(" destroyed "), 2 * fault::kErrorPassiveLimit / fault::kTxErrorStep);
    EXPECT_TRUE(hostile.Session().Counters().busOff);
    EXPECT_FALSE(hostile.Session().Active());
    EXPECT_EQ(ack.FramesReceived(), 0u);
    // The bus is the good node's again.
    good.Send(0x200);
    RunBus(sched, hostile, 100 * simcore::kNanosPerMilli);
    EXPECT_EQ(good.results, std::vector<vbus::TxResult>{vbus::TxResult::Success});
    // A report of the same state does not bring it back; only its own reset does.
    hostile.Say("STATE 10000 1 100#11 00\n");
    EXPECT_FALSE(hostile.Session().Active());
    hostile.Say("STATE 00000 1 -\nSTATE 11000 1 -\n");
    EXPECT_TRUE(hostile.Session().Active());
    EXPECT_EQ(hostile.Session().Counters().tx, 0u);
}

}  // namespace
