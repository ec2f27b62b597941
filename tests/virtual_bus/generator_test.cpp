/*
 * Checks the text form of the generator settings, the frames they lead to and the bus node that
 * sends those frames. Settings are made from text by ParseGenPeer, and a FrameGenerator built on
 * them gives one frame per call of Next. The sequence depends on the settings and their seed
 * alone, so a second generator can predict what GenNode puts on the bus. The node test compares
 * its log with such a generator, frame by frame.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_node.h"
#include "virtual_bus/frame_bits.h"
#include "virtual_bus/generator.h"

namespace {

using simcore::Nanos;
using vbus::Frame;
using vbus::GenMode;
using vbus::GenSettings;

constexpr Nanos kMs = simcore::kNanosPerMilli;

struct PeerCase {
    const char* text;
    bool ok;
    const char* why;  // a part of the reason, for the refused ones
};

TEST(GenSettings, PeerFormParsesOrSaysWhy)
{
    const PeerCase cases[] = {
        {"", true, ""},
        {"g=10,I=i,L=8,D=i,e,n=100,seed=7", true, ""},
        {"g=0.5", true, ""},
        {"I=7FF,L=r,D=DEADBEEF", true, ""},
        {"R,m", true, ""},
        {"g=abc", false, "gap in milliseconds"},
        {"g=1.1234567", false, "decimals"},
        {"g=1.", false, "decimals"},
        {"I=123456789", false, "up to 1FFFFFFF"},
        {"I=20000000", false, "up to 1FFFFFFF"},
        {"I=xyz", false, "identifier"},
        {"L=9", false, "0 to 8"},
        {"D=123", false, "pairs of hex digits"},
        {"D=112233445566778899", false, "pairs of hex digits"},
        {"D=GG", false, "pairs of hex digits"},
        {"n=0", false, "count"},
        {"x", false, "expected one of"},
        {"e=1", false, "takes no value"},
        {"g", false, "expected g=VALUE"},
        {"e,", false, "after ','"},
    };
    for (const PeerCase& c : cases) {
        auto parsed = vbus::ParseGenPeer(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text << ": " << parsed.why();
        if (!c.ok) {
            // A fragment is searched for, so the rest of the message can be reworded without
            // touching the table.
            EXPECT_NE(parsed.why().find(c.why), std::string::npos) << c.text << ": " << parsed.why();
        }
    }
    auto s = vbus::ParseGenPeer("g=10.25,I=i,L=8,D=i,e,n=100,seed=7");
    ASSERT_TRUE(s);
    // 10.25 ms is 10 * 1000000 ns and a quarter of 1000000 ns.
    EXPECT_EQ(s->gap, 10 * kMs + 250000);
    EXPECT_EQ(s->idMode, GenMode::Increment);
    EXPECT_EQ(s->lengthMode, GenMode::Fixed);
    EXPECT_EQ(s->length, 8);
    EXPECT_EQ(s->dataMode, GenMode::Increment);
    EXPECT_TRUE(s->extended);
    ASSERT_TRUE(s->count);
    EXPECT_EQ(*s->count, 100u);
    EXPECT_EQ(s->seed, 7u);
}

TEST(FrameGenerator, IncrementAndFixedModes)
{
    GenSettings s = *vbus::ParseGenPeer("I=i,L=i,D=i");
    vbus::FrameGenerator gen(s);
    for (unsigned n = 0; n < 20; ++n) {
        Frame f = gen.Next();
        EXPECT_EQ(f.id, n);
        EXPECT_FALSE(f.extended);
        EXPECT_EQ(f.dlc, n % 9);
        for (unsigned i = 0; i < f.DataLength(); ++i) {
            // The payload counts frames, not bytes sent: frame 9 has length 0, and frame 10 has
            // length 1 and carries 10. Twenty frames are too few to carry into byte 1.
            EXPECT_EQ(f.data[i], i == 0 ? n : 0u) << n;
        }
    }
    // The standard identifier counts round at 7FF.
    vbus::FrameGenerator wrap(s);
    // These 0x800 calls use up identifiers 0 to 7FF, so the next one must be 0 again.
    for (unsigned n = 0; n < 0x800; ++n) {
        wrap.Next();
    }
    EXPECT_EQ(wrap.Next().id, 0u);

    GenSettings fixed = *vbus::ParseGenPeer("I=12345678,L=3,D=DEADBEEF");
    vbus::FrameGenerator same(fixed);
    for (int n = 0; n < 3; ++n) {
        Frame f = same.Next();
        EXPECT_EQ(f.id, 0x12345678u);
        EXPECT_TRUE(f.extended);  // an identifier above 7FF is extended
        EXPECT_EQ(f.dlc, 3);
        EXPECT_EQ(f.data[0], 0xDE);
        // L=3 cuts DE AD BE EF after BE, and EF must not stay behind in byte 3.
        EXPECT_EQ(f.data[2], 0xBE);
        EXPECT_EQ(f.data[3], 0);  // past the length
    }
    GenSettings remote = *vbus::ParseGenPeer("I=123,L=4,R");
    Frame r = vbus::FrameGenerator(remote).Next();
    EXPECT_TRUE(r.remote);
    EXPECT_EQ(r.dlc, 4);
    // A remote frame keeps the requested 4 in its dlc but carries no bytes.
    EXPECT_EQ(r.DataLength(), 0);
}

TEST(FrameGenerator, RandomIsRepeatableFromItsSeedAndInRange)
{
    // Builds a new generator on each call, so equal texts start from equal state.
    auto frames = [](const char* text) {
        vbus::FrameGenerator gen(*vbus::ParseGenPeer(text));
        std::vector<Frame> out;
        for (int n = 0; n < 200; ++n) {
            out.push_back(gen.Next());
        }
        return out;
    };
    EXPECT_EQ(frames("seed=5"), frames("seed=5"));
    EXPECT_NE(frames("seed=5"), frames("seed=6"));
    std::set<std::uint32_t> ids;
    std::set<unsigned> lengths;
    for (const Frame& f : frames("e,seed=9")) {
        EXPECT_TRUE(f.extended);
        EXPECT_LE(f.id, 0x1FFFFFFFu);
        EXPECT_LE(f.dlc, 8);
        ids.insert(f.id);
        lengths.insert(f.dlc);
    }
    // With 29 bits to draw from, repeats among 200 identifiers are rare; the limit leaves room for
    // a few.
    EXPECT_GT(ids.size(), 190u);
    EXPECT_EQ(lengths.size(), 9u);
    bool above = false;
    for (const Frame& f : frames("seed=9")) {
        EXPECT_LE(f.id, 0x7FFu);
        // An identifier above 3FF shows that the top one of the 11 bits is drawn too.
        above = above || f.id > 0x3FF;
    }
    EXPECT_TRUE(above);
    unsigned kinds[4] = {};
    for (const Frame& f : frames("m,seed=3")) {
        // Bit 0 of the index is extended and bit 1 is remote, so an extended remote frame counts
        // in kinds[3].
        ++kinds[(f.extended ? 1 : 0) + (f.remote ? 2 : 0)];
    }
    for (unsigned k : kinds) {
        // An even split of 200 frames would be 50 of each kind.
        EXPECT_GT(k, 20u);
    }
}

// The node sends the generator's frames in order, each a gap after the one
// before went out, and stops at the count.
TEST(GenNode, SendsTheFramesAGapApartUpToTheCount)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    vbustest::FrameLog log(bus);
    vbustest::TestNode other(bus, "other");
    GenSettings s = *vbus::ParseGenPeer("g=2.5,I=i,L=r,D=r,m,n=25,seed=11");
    vbus::GenNode gen(bus, s);
    // 25 frames with 2.5 ms gaps need well under 100 ms, so the rest of the ten seconds shows that
    // no 26th follows.
    sched.AdvanceTo(10 * simcore::kNanosPerSecond);
    EXPECT_TRUE(gen.Finished());
    ASSERT_EQ(log.frames.size(), 25u);
    vbus::FrameGenerator expected(s);
    for (std::size_t i = 0; i < log.frames.size(); ++i) {
        EXPECT_EQ(log.frames[i].frame, expected.Next()) << i;
        if (i > 0) {
            const Nanos length = bus.BitsToNanos(vbus::BuildFrameBits(log.frames[i].frame).totalBits);
            // The log holds the end of a frame, so its length is taken off to get the start. The
            // gap runs from the end of one frame to the start of the next, not from start to
            // start.
            EXPECT_EQ(log.frames[i].when - length, log.frames[i - 1].when + s.gap) << i;
        }
    }
    EXPECT_EQ(other.Count(vbustest::Heard::RxFrame), 25u);
}

}  // namespace
