// The statistics' load against bits counted here from each frame itself: its
// fields written out bit by bit, its CRC, its stuff bits, the fixed tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_node.h"
#include "virtual_bus/bus_stats.h"
#include "virtual_bus/generator.h"
#include "virtual_bus/peers.h"

namespace {

using simcore::Nanos;
using vbus::Frame;

constexpr Nanos kMs = simcore::kNanosPerMilli;

struct Counted {
    unsigned total = 0;             // SOF through intermission, stuff bits in
    unsigned throughFirstData = 0;  // SOF through the first bit after the control field
};

// A frame's bits on the wire, from its fields.
Counted CountBits(const Frame& f)
{
    std::vector<int> bits;
    auto put = [&bits](std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            bits.push_back((value >> i) & 1);
        }
    };
    put(0, 1);  // start of frame
    if (f.extended) {
        put(f.id >> 18, 11);
        put(1, 1);  // SRR
        put(1, 1);  // IDE
        put(f.id & 0x3FFFF, 18);
        put(f.remote ? 1 : 0, 1);
        put(0, 2);  // r1, r0
    } else {
        put(f.id, 11);
        put(f.remote ? 1 : 0, 1);
        put(0, 1);  // IDE
        put(0, 1);  // r0
    }
    put(f.dlc, 4);
    const std::size_t firstData = bits.size();
    for (unsigned i = 0; i < f.DataLength(); ++i) {
        put(f.data[i], 8);
    }
    unsigned crc = 0;
    for (int b : bits) {
        const unsigned next = ((crc >> 14) & 1) ^ static_cast<unsigned>(b);
        crc = (crc << 1) & 0x7FFF;
        if (next) {
            crc ^= 0x4599;
        }
    }
    put(crc, 15);
    Counted c;
    unsigned wire = 0;
    int last = -1;
    int run = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        ++wire;
        run = bits[i] == last ? run + 1 : 1;
        last = bits[i];
        if (i == firstData) {
            c.throughFirstData = wire;
        }
        if (run == 5) {  // the complement goes in, and starts a run of its own
            ++wire;
            last = 1 - last;
            run = 1;
        }
    }
    c.total = wire + 1 + 1 + 1 + 7 + 3;  // CRC delimiter, ACK slot and delimiter, end of frame, intermission
    return c;
}

TEST(BusStats, IndependentBitCountOfKnownFrames)
{
    // Frames whose bit counts are known by hand: with no data and an
    // identifier of alternating bits a frame has few stuff bits.
    Frame f;
    f.id = 0x555;
    f.dlc = 0;
    const Counted c = CountBits(f);
    EXPECT_GE(c.total, 44u + 3u);  // 1+11+1+1+1+4+15 + 1+1+1+7+3 = 47 unstuffed
    EXPECT_LE(c.total, 47u + 8u);
}

// Frames of every kind back to back and with gaps: the load is the bits of
// the frames the bus carried, counted from the frames themselves.
TEST(BusStats, LoadIsTheFramesOwnBits)
{
    for (const char* settings : {"g=0,m,n=400,seed=1", "g=0.3,m,L=8,D=i,n=300,seed=2", "g=1,I=i,R,e,n=200"}) {
        simcore::Scheduler sched;
        vbus::Bus bus(sched, 250000);
        vbustest::FrameLog log(bus);
        vbus::AckNode ack(bus);
        vbus::BusStats stats(bus);
        vbus::GenNode gen(bus, *vbus::ParseGenPeer(settings));
        sched.AdvanceTo(2 * simcore::kNanosPerSecond);
        ASSERT_TRUE(gen.Finished()) << settings;
        const vbus::BusStatsReport r = stats.Take(sched.Now());
        std::uint64_t bits = 0;
        std::map<std::pair<bool, std::uint32_t>, std::uint64_t> ids;
        for (const auto& rec : log.frames) {
            bits += CountBits(rec.frame).total;
            ++ids[{rec.frame.extended, rec.frame.id}];
        }
        EXPECT_EQ(r.frames, log.frames.size()) << settings;
        EXPECT_EQ(r.BusyBits(), bits) << settings;
        EXPECT_EQ(r.IntervalBits(), 500000u);
        EXPECT_EQ(r.byId, ids) << settings;
        EXPECT_EQ(r.destroyed, 0u);
        EXPECT_EQ(r.notAcknowledged, 0u);
        ASSERT_EQ(r.nodes.size(), 2u);
        EXPECT_EQ(r.nodes[1].name, "gen");
        EXPECT_EQ(r.nodes[1].state, vbus::NodeStatus::State::Active);
    }
}

// A frame cut short by an error flag counts its bits up to the error and the
// error frame after it (flag 6, delimiter 8, intermission 3); intervals split
// a frame at their boundary.
TEST(BusStats, ErrorFramesAndIntervalBoundaries)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    vbustest::FrameLog log(bus);
    vbustest::TestNode misfit(bus, "misfit");
    misfit.fits = false;  // error active at a wrong rate: it flags every frame
    vbustest::TestNode tx(bus, "tx");
    vbus::BusStats stats(bus);
    Frame f;
    f.id = 0x123;
    f.dlc = 2;
    f.data[0] = 0x11;
    f.data[1] = 0x22;
    tx.Send(f);
    // Taken in two pieces, the first one ending inside an attempt.
    const Nanos cut = 1 * kMs + 3000;
    sched.AdvanceTo(cut);
    vbus::BusStatsReport first = stats.Take(cut);
    sched.AdvanceTo(5 * kMs);
    misfit.fits = true;
    sched.AdvanceTo(10 * kMs);
    vbus::BusStatsReport second = stats.Take(sched.Now());
    const std::size_t errors = tx.CountTx(vbus::TxResult::Destroyed);
    ASSERT_GT(errors, 3u);
    ASSERT_EQ(log.frames.size(), 1u);
    const Counted c = CountBits(f);
    const std::uint64_t expected = errors * (c.throughFirstData + 17) + c.total;
    EXPECT_GT(first.destroyed, 0u);
    EXPECT_EQ(first.busy + second.busy, static_cast<Nanos>(bus.BitsToNanos(expected)));
    EXPECT_EQ(first.destroyed + second.destroyed, errors);
    EXPECT_EQ(second.frames, 1u);
    EXPECT_EQ(first.to, cut);
    EXPECT_EQ(second.from, cut);
    std::string text = vbus::FormatBusStats(second, "canbus: ");
    EXPECT_NE(text.find("canbus: stats 0.001-0.010 s: 1 frames (111.1/s), load "), std::string::npos) << text;
    EXPECT_NE(text.find("  ids: 123 x1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  nodes: misfit active, tx active\n"), std::string::npos) << text;
}

}  // namespace
