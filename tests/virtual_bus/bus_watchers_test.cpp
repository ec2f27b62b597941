// What the bus tells the observers that watch for it: its going busy, which
// wakes a sleeping controller, and its going idle, at which a controller
// waiting to join finds the bus free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "test_node.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame_bits.h"

namespace {

using simcore::Nanos;
using vbus::BuildFrameBits;
using vbus::Frame;
using vbustest::Bits;
using vbustest::BusFixture;
using vbustest::kStd2;
using vbustest::MakeFrame;
using vbustest::TestNode;

class ActivityLog : public vbus::FrameObserver {
public:
    explicit ActivityLog(vbus::Bus& bus) : bus_(bus) { bus_.WatchActivity(*this, true); }
    ~ActivityLog() override
    {
        bus_.WatchActivity(*this, false);
        bus_.WatchIdle(*this, false);
    }
    void OnBusFrame(Nanos, const vbus::Frame&) override {}
    void OnBusActivity(Nanos when) override
    {
        starts.push_back(when);
        sequence += "busy@" + std::to_string(when) + " ";
    }
    void OnBusIdle(Nanos when) override
    {
        ends.push_back(when);
        sequence += std::string(bus_.Busy() ? "idle-but-busy@" : "idle@") + std::to_string(when) + " ";
    }
    void WatchIdle() { bus_.WatchIdle(*this, true); }
    std::vector<Nanos> starts;
    std::vector<Nanos> ends;
    std::string sequence;  // both in the order heard, with the bus's state at an idle notice

private:
    vbus::Bus& bus_;
};

// What wakes a sleeping controller: the start of every frame, one nobody
// acknowledges or one destroyed as well; with a remote arbiter, the shared bus
// reported busy after it was idle.
TEST_F(BusFixture, ActivityObserversHearEachFrameStartWhateverBecomesOfTheFrame)
{
    ActivityLog activity(bus);
    TestNode tx(bus, "tx");
    tx.retry = false;
    tx.Send(kStd2);  // alone: not acknowledged
    RunUntil(simcore::kNanosPerSecond);
    TestNode rx(bus, "rx");
    rx.fits = false;  // error active at the wrong rate: it destroys the frame
    tx.Send(kStd2);
    RunUntil(2 * simcore::kNanosPerSecond);
    rx.fits = true;
    tx.Send(kStd2);
    RunUntil(3 * simcore::kNanosPerSecond);
    EXPECT_EQ(activity.starts, (std::vector<Nanos>{0, simcore::kNanosPerSecond, 2 * simcore::kNanosPerSecond}));
    ASSERT_EQ(log.frames.size(), 1u);

    struct Elsewhere : vbus::RemoteArbiter {
        void Wake() override {}
    } remote;
    bus.SetRemote(&remote);
    activity.starts.clear();
    bus.SetRemoteState(true, 0);
    bus.SetRemoteState(true, 0);  // still busy: no news
    RunUntil(4 * simcore::kNanosPerSecond);
    bus.SetRemoteState(false, 4 * simcore::kNanosPerSecond);
    bus.SetRemoteState(true, 4 * simcore::kNanosPerSecond);
    EXPECT_EQ(activity.starts, (std::vector<Nanos>{3 * simcore::kNanosPerSecond, 4 * simcore::kNanosPerSecond}));
    bus.SetRemote(nullptr);
}

// What a controller waiting to join hears: the bus going idle, at the end of
// each frame or error frame, before the frame that follows at once starts;
// with a remote arbiter, the shared bus reported idle after it was busy, or
// the bus given back while busy.
TEST_F(BusFixture, IdleWatchersHearTheBusGoIdleBeforeTheNextFrameStarts)
{
    ActivityLog activity(bus);
    activity.WatchIdle();
    TestNode tx(bus, "tx");
    TestNode later(bus, "later");  // loses the arbitration, then goes at once
    TestNode rx(bus, "rx");
    const Frame second = MakeFrame(0x124, false, {0xAB, 0xCD});
    tx.Send(kStd2);
    later.Send(second);
    RunUntil(simcore::kNanosPerSecond);
    const Nanos frame = Bits(kRate, BuildFrameBits(kStd2).totalBits);
    const std::string t1 = std::to_string(frame);
    const std::string t2 = std::to_string(frame + Bits(kRate, BuildFrameBits(second).totalBits));
    EXPECT_EQ(activity.sequence, "busy@0 idle@" + t1 + " busy@" + t1 + " idle@" + t2 + " ");

    activity.ends.clear();
    rx.fits = false;  // destroys the next frame with an error frame
    tx.retry = false;
    tx.Send(kStd2);
    RunUntil(2 * simcore::kNanosPerSecond);
    ASSERT_EQ(activity.ends.size(), 1u);
    EXPECT_GT(activity.ends[0], simcore::kNanosPerSecond);
    EXPECT_LT(activity.ends[0], simcore::kNanosPerSecond + frame) << "the error frame ends it early";

    struct Elsewhere : vbus::RemoteArbiter {
        void Wake() override {}
    } remote;
    bus.SetRemote(&remote);
    activity.ends.clear();
    bus.SetRemoteState(false, 0);  // idle already: no news
    bus.SetRemoteState(true, 0);
    RunUntil(3 * simcore::kNanosPerSecond);
    bus.SetRemoteState(false, 3 * simcore::kNanosPerSecond - 1);
    bus.SetRemoteState(false, 3 * simcore::kNanosPerSecond - 1);
    bus.SetRemoteState(true, 3 * simcore::kNanosPerSecond - 1);
    RunUntil(4 * simcore::kNanosPerSecond);
    bus.SetRemote(nullptr);  // given back while the shared bus was busy
    EXPECT_EQ(activity.ends, (std::vector<Nanos>{3 * simcore::kNanosPerSecond, 4 * simcore::kNanosPerSecond}));
    EXPECT_EQ(bus.IdleSince(), 4 * simcore::kNanosPerSecond);
}

}  // namespace
