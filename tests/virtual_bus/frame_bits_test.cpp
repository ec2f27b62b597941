#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "test_node.h"
#include "virtual_bus/frame_bits.h"

namespace {

using vbus::BitStream;
using vbus::BuildFrameBits;
using vbus::Frame;
using vbustest::MakeFrame;

// CRC-15 as the remainder of a polynomial long division of message * x^15 by
// x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1.
std::uint16_t ReferenceCrc15(const BitStream& message)
{
    const std::vector<bool> generator = {true, true,  false, false, false, true,  false, true,
                                         true, false, false, true,  true,  false, false, true};
    std::vector<bool> work(message.begin(), message.end());
    work.resize(message.size() + 15, false);
    for (std::size_t i = 0; i + generator.size() <= work.size(); ++i) {
        if (work[i]) {
            for (std::size_t j = 0; j < generator.size(); ++j) {
                work[i + j] = work[i + j] != generator[j];
            }
        }
    }
    std::uint16_t crc = 0;
    for (std::size_t i = work.size() - 15; i < work.size(); ++i) {
        crc = static_cast<std::uint16_t>((crc << 1) | (work[i] ? 1 : 0));
    }
    return crc;
}

// The stuffed wire stream, built by a sender's rule: after five equal bits
// (stuff bits included) insert the complement.
BitStream Stuff(const BitStream& bits)
{
    BitStream out;
    for (bool b : bits) {
        out.push_back(b);
        std::size_t n = out.size();
        if (n >= 5 && out[n - 1] == out[n - 2] && out[n - 2] == out[n - 3] && out[n - 3] == out[n - 4] &&
            out[n - 4] == out[n - 5]) {
            out.push_back(!b);
        }
    }
    return out;
}

BitStream Destuff(const BitStream& wire)
{
    BitStream out;
    int run = 0;
    bool last = false;
    bool skip = false;
    for (bool b : wire) {
        if (skip) {
            EXPECT_NE(b, last) << "a stuff bit must be the complement";
            skip = false;
            last = b;
            run = 1;
            continue;
        }
        out.push_back(b);
        run = (run > 0 && b == last) ? run + 1 : 1;
        last = b;
        if (run == 5) {
            skip = true;
        }
    }
    return out;
}

int LongestRun(const BitStream& bits)
{
    int best = 0, run = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        run = (i > 0 && bits[i] == bits[i - 1]) ? run + 1 : 1;
        best = std::max(best, run);
    }
    return best;
}

std::vector<Frame> SampleFrames()
{
    std::vector<Frame> frames = {
        MakeFrame(0x000, false, {0, 0, 0, 0, 0, 0, 0, 0}),
        MakeFrame(0x7FF, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        MakeFrame(0x555, false, {0x55, 0xAA, 0x55, 0xAA}),
        MakeFrame(0x123, false, {}, true, 4),
        MakeFrame(0x00000000, true, {0, 0, 0, 0, 0, 0, 0, 0}),
        MakeFrame(0x1FFFFFFF, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89}),
        MakeFrame(0x0ABCDEF0, true, {}, true, 8),
        MakeFrame(0x321, false, {1, 2, 3, 4, 5, 6, 7, 8}, false, 12),
    };
    // A deterministic spread of further frames.
    std::uint32_t x = 12345;
    for (int i = 0; i < 200; ++i) {
        x = x * 1103515245u + 12345u;
        Frame f;
        f.extended = (x >> 7) & 1;
        f.remote = ((x >> 9) & 7) == 0;
        f.id = (x >> 3) & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        f.dlc = static_cast<std::uint8_t>((x >> 13) % 9);
        for (auto& b : f.data) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 16);
        }
        frames.push_back(f);
    }
    return frames;
}

// The frame bits built one bit at a time, each field appended bit by bit, the
// CRC register stepped per bit and the stuffing counted per bit: the plain
// reading of the frame layout against which the word-wise code is checked.
namespace bitwise {

void Append(BitStream& bits, std::uint32_t value, unsigned count)
{
    for (unsigned i = count; i-- > 0;) {
        bits.push_back(((value >> i) & 1u) != 0);
    }
}

std::uint16_t Crc15(const BitStream& bits)
{
    std::uint16_t crc = 0;
    for (bool bit : bits) {
        bool feedback = bit != (((crc >> 14) & 1u) != 0);
        crc = static_cast<std::uint16_t>((crc << 1) & 0x7FFF);
        if (feedback) {
            crc ^= vbus::kCrc15Polynomial;
        }
    }
    return crc;
}

// Unstuffed indices after which a stuff bit goes on the wire.
std::vector<std::size_t> StuffPositions(const BitStream& bits)
{
    std::vector<std::size_t> out;
    unsigned run = 0;
    bool last = false;
    for (std::size_t j = 0; j < bits.size(); ++j) {
        if (run != 0 && bits[j] == last) {
            ++run;
        } else {
            last = bits[j];
            run = 1;
        }
        if (run == 5) {
            out.push_back(j);
            last = !last;
            run = 1;
        }
    }
    return out;
}

BitStream ArbitrationBits(const Frame& frame)
{
    BitStream bits;
    if (frame.extended) {
        Append(bits, frame.id >> 18, 11);
        bits.push_back(true);  // SRR
        bits.push_back(true);  // IDE
        Append(bits, frame.id, 18);
    } else {
        Append(bits, frame.id, 11);
    }
    bits.push_back(frame.remote);  // RTR
    if (!frame.extended) {
        bits.push_back(false);  // IDE
    }
    return bits;
}

BitStream Unstuffed(const Frame& frame)
{
    BitStream bits{false};  // SOF
    BitStream arbitration = bitwise::ArbitrationBits(frame);
    bits.insert(bits.end(), arbitration.begin(), arbitration.end());
    if (frame.extended) {
        bits.push_back(false);  // r1
    }
    bits.push_back(false);  // r0
    Append(bits, frame.dlc, 4);
    for (std::uint8_t i = 0; i < frame.DataLength(); ++i) {
        Append(bits, frame.data[i], 8);
    }
    Append(bits, Crc15(bits), 15);
    return bits;
}

}  // namespace bitwise

// Many frames: every identifier bit, every length, long runs and short ones.
std::vector<Frame> ManyFrames()
{
    std::vector<Frame> frames = SampleFrames();
    std::uint64_t x = 0x243F6A8885A308D3ULL;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t r = next();
        Frame f;
        f.extended = (r & 1) != 0;
        f.remote = ((r >> 1) & 7) == 0;
        f.dlc = static_cast<std::uint8_t>((r >> 4) & 15);
        f.id = static_cast<std::uint32_t>(r >> 8) & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        std::uint64_t bytes = next();
        const unsigned style = (r >> 40) & 3;  // random, all 0, all 1, or runs of 0 and 1
        for (std::size_t b = 0; b < f.data.size(); ++b) {
            const std::uint8_t random = static_cast<std::uint8_t>(bytes >> (8 * b));
            f.data[b] = style == 0 ? random : style == 1 ? 0x00 : style == 2 ? 0xFF : (random & 0x80 ? 0xF0 : 0x07);
        }
        if (((r >> 44) & 7) == 0) {
            f.id = f.extended ? ((r >> 50) & 1 ? 0x1FFFFFFFu : 0u) : ((r >> 50) & 1 ? 0x7FFu : 0u);
        }
        frames.push_back(f);
    }
    return frames;
}

TEST(FrameBits, WordWiseBitsEqualTheBitwiseReference)
{
    for (const Frame& f : ManyFrames()) {
        const vbus::FrameBits fb = BuildFrameBits(f);
        const BitStream unstuffed = bitwise::Unstuffed(f);
        const std::vector<std::size_t> stuff = bitwise::StuffPositions(unstuffed);
        ASSERT_EQ(fb.unstuffed.ToStream(), unstuffed) << std::hex << f.id;
        BitStream message(unstuffed.begin(), unstuffed.end() - vbus::kCrcBits);
        ASSERT_EQ(fb.crc, bitwise::Crc15(message)) << std::hex << f.id;
        ASSERT_EQ(fb.stuffBits, stuff.size()) << std::hex << f.id;
        ASSERT_EQ(fb.totalBits, unstuffed.size() + stuff.size() + 13) << std::hex << f.id;
        for (std::size_t i = 0; i <= unstuffed.size(); ++i) {
            const auto before = std::count_if(stuff.begin(), stuff.end(), [i](std::size_t j) { return j < i; });
            ASSERT_EQ(fb.WireBitsThrough(i), i + 1 + static_cast<std::size_t>(before)) << std::hex << f.id << " " << i;
        }
        ASSERT_EQ(fb.wireBitsThroughControl, fb.WireBitsThrough(vbus::kSofBits + fb.arbitrationBits + fb.controlBits))
            << std::hex << f.id;
        ASSERT_EQ(vbus::ArbitrationBits(f), bitwise::ArbitrationBits(f)) << std::hex << f.id;
    }
}

TEST(FrameBits, ArbitrationValueAndFirstDifferenceEqualTheBitwiseReference)
{
    const std::vector<Frame> frames = ManyFrames();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        const Frame& a = frames[i];
        const Frame& b = frames[i % 7 == 0 ? (i * 31) % frames.size() : i + 1];
        const BitStream ba = bitwise::ArbitrationBits(a);
        const BitStream bb = bitwise::ArbitrationBits(b);
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < ba.size(); ++k) {
            value |= ba[k] ? 1u << (31 - k) : 0u;
        }
        ASSERT_EQ(vbus::ArbitrationValue(a), value) << std::hex << a.id;
        int first = -1;
        for (std::size_t k = 0; k < 32 && first < 0; ++k) {
            const bool x = k < ba.size() && ba[k];
            const bool y = k < bb.size() && bb[k];
            if (x != y) {
                first = static_cast<int>(k);
            }
        }
        ASSERT_EQ(vbus::FirstArbitrationDifference(a, b), first) << std::hex << a.id << " " << b.id;
    }
}

TEST(FrameBits, CrcAndStuffingOfAnyBitSequenceEqualTheBitwiseReference)
{
    std::uint64_t x = 0x13198A2E03707344ULL;
    for (int n = 0; n < 3000; ++n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::size_t length = x % 300;
        BitStream bits;
        std::uint64_t y = x;
        for (std::size_t i = 0; i < length; ++i) {
            y = y * 6364136223846793005ULL + 1442695040888963407ULL;
            // Long runs as often as short ones.
            bits.push_back((n % 2 == 0) ? ((y >> 60) & 1) != 0 : ((y >> 58) & 63) < (i % 13 < 6 ? 60u : 3u));
        }
        ASSERT_EQ(vbus::Crc15(bits), bitwise::Crc15(bits)) << n;
        ASSERT_EQ(vbus::StuffBitCount(bits), bitwise::StuffPositions(bits).size()) << n;
    }
}

TEST(FrameBits, LengthWithoutStuffingFollowsTheFieldLayout)
{
    // SOF 1, arbitration 12 (standard) or 32, control 6 (IDE, r0 / r1, r0 and DLC 4),
    // CRC 15, CRC delimiter, ACK slot, ACK delimiter, EOF 7, intermission 3.
    EXPECT_EQ(BuildFrameBits(MakeFrame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8})).totalBits -
                  BuildFrameBits(MakeFrame(0x123, false, {1, 2, 3, 4, 5, 6, 7, 8})).stuffBits,
              111u);
    for (const Frame& f : SampleFrames()) {
        vbus::FrameBits fb = BuildFrameBits(f);
        unsigned fixed = f.extended ? 1 + 32 + 6 + 15 + 13 : 1 + 12 + 6 + 15 + 13;
        EXPECT_EQ(fb.totalBits - fb.stuffBits, fixed + 8u * f.DataLength()) << std::hex << f.id;
        EXPECT_EQ(fb.unstuffed.size() + 13, fb.totalBits - fb.stuffBits);
    }
}

TEST(FrameBits, ExtendedEightByteFrameTakes131To160Bits)
{
    Frame f = MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89});
    vbus::FrameBits fb = BuildFrameBits(f);
    EXPECT_EQ(fb.totalBits - fb.stuffBits, 131u);
    for (const Frame& s : SampleFrames()) {
        if (s.extended && s.DataLength() == 8) {
            EXPECT_LE(BuildFrameBits(s).totalBits, 160u);
        }
    }
    // All-dominant content stuffs as much as a frame can.
    vbus::FrameBits zeros = BuildFrameBits(MakeFrame(0, true, {0, 0, 0, 0, 0, 0, 0, 0}));
    // The DLC's 1 is followed by 3 + 64 zeros: a stuff bit after every 5 of them.
    EXPECT_GE(zeros.stuffBits, 67u / 5u);
    EXPECT_LE(zeros.totalBits, 160u);
}

TEST(FrameBits, CrcMatchesPolynomialDivision)
{
    for (const Frame& f : SampleFrames()) {
        vbus::FrameBits fb = BuildFrameBits(f);
        const BitStream all = fb.unstuffed.ToStream();
        BitStream message(all.begin(), all.end() - vbus::kCrcBits);
        EXPECT_EQ(fb.crc, ReferenceCrc15(message)) << std::hex << f.id;
        EXPECT_EQ(vbus::Crc15(message), ReferenceCrc15(message));
        // The message followed by its CRC leaves no remainder.
        EXPECT_EQ(vbus::Crc15(fb.unstuffed), 0u);
    }
    BitStream single{true};
    EXPECT_EQ(vbus::Crc15(single), vbus::kCrc15Polynomial);
}

TEST(FrameBits, CrcDetectsASingleFlippedBit)
{
    vbus::FrameBits fb = BuildFrameBits(MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45}));
    for (std::size_t i = 0; i < fb.unstuffed.size(); ++i) {
        BitStream flipped = fb.unstuffed.ToStream();
        flipped[i] = !flipped[i];
        EXPECT_NE(vbus::Crc15(flipped), 0u) << i;
    }
}

TEST(FrameBits, StuffBitCountMatchesAStuffedStream)
{
    for (const Frame& f : SampleFrames()) {
        vbus::FrameBits fb = BuildFrameBits(f);
        BitStream wire = Stuff(fb.unstuffed.ToStream());
        EXPECT_EQ(fb.stuffBits, wire.size() - fb.unstuffed.size()) << std::hex << f.id;
        EXPECT_LE(LongestRun(wire), 5);
        EXPECT_EQ(Destuff(wire), fb.unstuffed.ToStream());
    }
}

TEST(FrameBits, CraftedStuffing)
{
    // Alternating bits need no stuffing at all.
    BitStream alternating;
    for (int i = 0; i < 40; ++i) {
        alternating.push_back(i % 2 == 0);
    }
    EXPECT_EQ(vbus::StuffBitCount(alternating), 0u);
    // Twenty equal bits: a stuff bit after the 5th, 10th, 15th and 20th.
    EXPECT_EQ(vbus::StuffBitCount(BitStream(20, false)), 4u);
    // A stuff bit counts in the run that follows it: 00000 [1] 1111 [0] 111.
    BitStream mixed(5, false);
    mixed.insert(mixed.end(), 7, true);
    EXPECT_EQ(vbus::StuffBitCount(mixed), 2u);
    EXPECT_EQ(vbus::StuffBitCount(BitStream(4, true)), 0u);
    EXPECT_EQ(vbus::StuffBitCount(BitStream(5, true)), 1u);
    // Standard id 0, all-zero data: SOF, ID, RTR, IDE and r0 are 15 zeros
    // before the DLC's 1, with a stuff bit after the 5th, 10th and 15th.
    vbus::FrameBits fb = BuildFrameBits(MakeFrame(0, false, {0, 0, 0, 0, 0, 0, 0, 0}));
    const BitStream all = fb.unstuffed.ToStream();
    BitStream head(all.begin(), all.begin() + 16);  // SOF, ID, RTR, IDE, r0, DLC3
    EXPECT_EQ(vbus::StuffBitCount(head), 3u);
    EXPECT_EQ(fb.WireBitsThrough(15), 16u + 3u);
    EXPECT_GE(fb.stuffBits, 3u + 67u / 5u);  // then 3 + 64 zeros after the DLC's 1
}

TEST(FrameBits, ArbitrationFieldLayout)
{
    // Standard: ID10..0, RTR, IDE.
    BitStream s = vbus::ArbitrationBits(MakeFrame(0x400, false, {}, true));
    ASSERT_EQ(s.size(), vbus::kStandardArbitrationBits);
    EXPECT_TRUE(s[0]);
    for (int i = 1; i < 11; ++i) {
        EXPECT_FALSE(s[i]);
    }
    EXPECT_TRUE(s[11]);   // RTR recessive
    EXPECT_FALSE(s[12]);  // IDE dominant
    // Extended: ID28..18, SRR, IDE, ID17..0, RTR.
    BitStream e = vbus::ArbitrationBits(MakeFrame((0x001u << 18) | 0x1, true, {}));
    ASSERT_EQ(e.size(), vbus::kExtendedArbitrationBits);
    EXPECT_TRUE(e[10]);
    EXPECT_TRUE(e[11]);   // SRR
    EXPECT_TRUE(e[12]);   // IDE
    EXPECT_TRUE(e[30]);   // ID0
    EXPECT_FALSE(e[31]);  // RTR of a data frame
    EXPECT_EQ(vbus::FirstArbitrationDifference(MakeFrame(0x123, false, {}), MakeFrame(0x123, false, {9})), -1);
}

// Stuff bits and lengths worked out by hand (and by a separate script) from
// the field layout, CRC-15 and the five-equal-bits rule, not by the code.
struct StuffRow {
    const char* name;
    Frame frame;
    unsigned stuffBits;
    unsigned totalBits;
};

TEST(FrameBits, StuffBitsOfHandWorkedFrames)
{
    const StuffRow rows[] = {
        {"ext 12345678, 8 bytes", MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89}), 3,
         134},
        {"std 123, AB CD", MakeFrame(0x123, false, {0xAB, 0xCD}), 2, 65},
        {"std 7FF remote, DLC 3", MakeFrame(0x7FF, false, {}, true, 3), 3, 50},
        {"ext 0, 8 zero bytes", MakeFrame(0, true, {0, 0, 0, 0, 0, 0, 0, 0}), 19, 150},
    };
    for (const StuffRow& r : rows) {
        const vbus::FrameBits fb = BuildFrameBits(r.frame);
        EXPECT_EQ(fb.stuffBits, r.stuffBits) << r.name;
        EXPECT_EQ(fb.totalBits, r.totalBits) << r.name;
    }
}

}  // namespace
