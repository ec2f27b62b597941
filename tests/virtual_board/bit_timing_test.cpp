// The bit timing of BTR0/BTR1 and whether it fits a bus rate.
#include <gtest/gtest.h>

#include <cstdint>

#include "virtual_board/bit_timing.h"

namespace vboard {
namespace {

TEST(BitTiming, DecodesEveryFieldOfBothRegisters)
{
    struct Case {
        std::uint8_t btr0, btr1;
        unsigned prescaler, jumpWidth, phase1, phase2;
        bool triple;
    };
    const Case table[] = {
        {0x00, 0x00, 1, 1, 1, 1, false},  {0x3F, 0x0F, 64, 1, 16, 1, false}, {0xC0, 0x70, 1, 4, 1, 8, false},
        {0x45, 0x1C, 6, 2, 13, 2, false}, {0x83, 0xA7, 4, 3, 8, 3, true},    {0xFF, 0xFF, 64, 4, 16, 8, true},
    };
    for (const Case& c : table) {
        const BitTiming t = DecodeBitTiming(c.btr0, c.btr1);
        EXPECT_EQ(t.prescaler, c.prescaler) << int(c.btr0) << "/" << int(c.btr1);
        EXPECT_EQ(t.jumpWidth, c.jumpWidth) << int(c.btr0) << "/" << int(c.btr1);
        EXPECT_EQ(t.phase1, c.phase1) << int(c.btr0) << "/" << int(c.btr1);
        EXPECT_EQ(t.phase2, c.phase2) << int(c.btr0) << "/" << int(c.btr1);
        EXPECT_EQ(t.tripleSampling, c.triple) << int(c.btr0) << "/" << int(c.btr1);
        EXPECT_EQ(t.QuantaPerBit(), 1 + c.phase1 + c.phase2);
    }
}

TEST(BitTiming, FitsWithinTheToleranceItsSettingsAllow)
{
    struct Case {
        std::uint8_t btr0, btr1;
        std::uint32_t rate;
        bool fits;
    };
    // 16 quanta, PS1 13, PS2 2, SJW 1: limit min(2 / (2 x 206), 1 / 320) = 0.3125 %.
    // 16 quanta, PS1 13, PS2 2, SJW 4: limit min(2 / 412, 4 / 320) = 0.485 %.
    // 8 quanta of 375 ns, PS1 4, PS2 3, SJW 1: limit min(3 / (2 x 101), 1 / 160) = 0.625 % around 333333 bit/s.
    // 25 quanta of 125 ns, PS1 16, PS2 8, SJW 4: limit min(8 / (2 x 317), 4 / 500) = 0.8 % around 320000 bit/s;
    // with SJW 3: 0.6 %. 16 quanta of 8 us (BRP 63): 7812.5 bit/s.
    const Case table[] = {
        {0x00, 0x1C, 500000, true},  {0x00, 0x1C, 501500, true},  {0x00, 0x1C, 501600, false},
        {0x00, 0x1C, 498450, true},  {0x00, 0x1C, 498400, false}, {0xC0, 0x1C, 502400, true},
        {0xC0, 0x1C, 502500, false}, {0x01, 0x1C, 250000, true},  {0x01, 0x1C, 500000, false},
        {0x00, 0x1C, 0, false},      {0x02, 0x23, 333333, true},  {0x02, 0x23, 335400, true},
        {0x02, 0x23, 335500, false}, {0x02, 0x23, 331300, true},  {0x02, 0x23, 331200, false},
        {0xC0, 0x7F, 320000, true},  {0xC0, 0x7F, 322500, true},  {0xC0, 0x7F, 322600, false},
        {0x80, 0x7F, 322500, false}, {0x3F, 0x1C, 7812, true},    {0x3F, 0x1C, 125000, false},
    };
    for (const Case& c : table) {
        EXPECT_EQ(TimingFits(DecodeBitTiming(c.btr0, c.btr1), c.rate), c.fits)
            << int(c.btr0) << "/" << int(c.btr1) << " at " << c.rate;
    }
}

}  // namespace
}  // namespace vboard
