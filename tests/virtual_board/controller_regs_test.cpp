// The field helpers of the controller's register map: each field takes every
// value it can hold and gives it back, cuts wider ones, and the fields of one
// register split its bits without overlap.
#include <gtest/gtest.h>

#include <cstdint>

#include "virtual_board/controller_regs.h"

namespace vboard {
namespace {

using namespace canreg;

TEST(ControllerRegs, EveryFieldHoldsItsValuesAndCutsWiderOnes)
{
    struct Field {
        const char* name;
        std::uint8_t mask;
        unsigned width;
    };
    const Field fields[] = {
        {"BTR0.SJW", kBtr0Sjw, 2},     {"BTR0.BRP", kBtr0Brp, 6},       {"BTR1.TSEG2", kBtr1Tseg2, 3},
        {"BTR1.TSEG1", kBtr1Tseg1, 4}, {"ECC.code", kEccCode, 2},       {"ECC.segment", kEccSegment, 5},
        {"ALC", kAlcBit, 5},           {"FI.DLC", kFiDlc, 4},           {"ID2..0", kStdIdLow, 3},
        {"ID4..0", kExtIdLow, 5},      {"CR.enables", kCrEnables, 4},   {"RMC", kRmcCount, 5},
        {"RBSA", kRbsaAddress, 6},     {"CDR.divider", kCdrDivider, 3},
    };
    for (const Field& f : fields) {
        const unsigned size = 1u << f.width;
        for (unsigned v = 0; v < size; ++v) {
            const std::uint8_t reg = FieldPrep(f.mask, v);
            EXPECT_EQ(reg & ~f.mask, 0) << f.name << " " << v;
            EXPECT_EQ(FieldGet(f.mask, reg), v) << f.name;
            EXPECT_EQ(FieldGet(f.mask, static_cast<std::uint8_t>(reg | ~f.mask)), v) << f.name << ": other bits read";
        }
        EXPECT_EQ(FieldPrep(f.mask, size), 0) << f.name << ": a value one past the field";
        EXPECT_EQ(FieldPrep(f.mask, size - 1u), f.mask) << f.name << ": the largest value fills the mask";
    }
}

TEST(ControllerRegs, TheFieldsOfARegisterSplitItsBits)
{
    struct Split {
        const char* name;
        std::uint8_t a, b, c;
    };
    const Split splits[] = {
        {"BTR0", kBtr0Sjw, kBtr0Brp, 0},
        {"BTR1", kBtr1Sam, kBtr1Tseg2, kBtr1Tseg1},
        {"ECC", kEccCode, kEccDirRx, kEccSegment},
        {"standard ID byte 2", kStdIdLow, kStdRtrBit, kBasicDlc},
    };
    for (const Split& s : splits) {
        EXPECT_EQ(s.a & s.b, 0) << s.name;
        EXPECT_EQ(s.a & s.c, 0) << s.name;
        EXPECT_EQ(s.b & s.c, 0) << s.name;
        EXPECT_EQ(s.a | s.b | s.c, 0xFF) << s.name;
    }
    EXPECT_EQ(EccValue(2, true, 0x0A), FieldPrep(kEccCode, 2) | kEccDirRx | FieldPrep(kEccSegment, 0x0A));
    EXPECT_EQ(FieldGet(kEccCode, EccValue(3, false, 0x1F)), 3u);
}

}  // namespace
}  // namespace vboard
