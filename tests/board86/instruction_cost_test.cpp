// The cost table's decoding: operand kinds, prefixes, taken forms and repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board86/instruction_cost.h"

namespace {

using board86::CostOf;
using board86::CostState;

// Checks the clock figures that CostOf gives for single encoded instructions, then adds such
// figures up to check the firmware service constants. Each instruction is costed by itself from
// its bytes and a CostState, which holds the flags and then CX as they stand before it runs;
// nothing is executed. A jump is therefore taken or not purely by the state the row supplies.
constexpr uint16_t kZf = 1u << 6;
constexpr uint16_t kCf = 1u << 0;

struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Left as {} it means all flags clear and CX 0, which matters just to rows whose cost depends
    // on them.
    CostState state;
    unsigned clocks;
};

TEST(InstructionCost, ClocksByClass)
{
    // Several rows pin one rule by their difference. A segment override adds 2 (9 to 11 for a
    // load). ENTER from level 1 up costs 22 + 16 * (level - 1), so level 3 gives 54, and level 33
    // wraps to 1 and gives 25. A register shift costs 5 plus the count: 15 gives 20, CL 3 gives 8,
    // and 33 masked to 1 gives 6. LOOP looks at CX before its decrement, so CX 1 is the last pass
    // and falls through.
    const Case cases[] = {
        {"mov reg,reg", {0x89, 0xE5}, {}, 2},
        {"mov dx,[bp+8]", {0x8B, 0x56, 0x08}, {}, 9},
        {"mov reg,[bx]", {0x8B, 0x07}, {}, 9},
        {"mov [bx],reg", {0x89, 0x07}, {}, 12},
        {"mov [bx],imm8", {0xC6, 0x07, 0x05}, {}, 12},
        {"mov [bx],imm16", {0xC7, 0x07, 0x05, 0x00}, {}, 13},
        {"add ax,imm", {0x05, 0x01, 0x00}, {}, 4},
        {"add al,imm8", {0x04, 0x01}, {}, 3},
        {"cmp al,imm8", {0x3C, 0x01}, {}, 3},
        {"test al,imm8", {0xA8, 0x01}, {}, 3},
        {"test ax,imm16", {0xA9, 0x01, 0x00}, {}, 4},
        {"enter 8,0", {0xC8, 0x08, 0x00, 0x00}, {}, 15},
        {"enter 8,1", {0xC8, 0x08, 0x00, 0x01}, {}, 25},
        {"enter 8,3", {0xC8, 0x08, 0x00, 0x03}, {}, 22 + 16 * 2},
        {"enter 8,33 (the level modulo 32)", {0xC8, 0x08, 0x00, 0x21}, {}, 25},
        {"imul ax,bx,5", {0x6B, 0xC3, 0x05}, {}, 24},
        {"imul ax,[bx],5", {0x6B, 0x07, 0x05}, {}, 31},
        {"add [bx],imm8", {0x83, 0x07, 0x01}, {}, 16},
        {"cmp [bx],imm8", {0x83, 0x3F, 0x01}, {}, 10},
        {"es: mov ax,[bx]", {0x26, 0x8B, 0x07}, {}, 11},
        {"in al,dx", {0xEC}, {}, 8},
        {"out imm,al", {0xE6, 0x80}, {}, 9},
        {"je taken", {0x74, 0x10}, {kZf, 0}, 13},
        {"je not taken", {0x74, 0x10}, {0, 0}, 4},
        {"jb taken", {0x72, 0x10}, {kCf, 0}, 13},
        {"jbe not taken", {0x76, 0x10}, {0, 0}, 4},
        {"jbe taken on ZF", {0x76, 0x10}, {kZf, 0}, 13},
        {"loop taken", {0xE2, 0xFE}, {0, 2}, 16},
        {"loop last", {0xE2, 0xFE}, {0, 1}, 6},
        {"loopz with ZF clear", {0xE1, 0xFE}, {0, 5}, 6},
        {"jcxz taken (CX 0)", {0xE3, 0x02}, {0, 0}, 15},
        {"jcxz not taken", {0xE3, 0x02}, {0, 1}, 5},
        {"shl ax,15", {0xC1, 0xE0, 0x0F}, {}, 20},
        {"shl ax,33 (the count masked to five bits)", {0xC1, 0xE0, 0x21}, {}, 6},
        {"shl reg,cl", {0xD3, 0xE0}, {0, 3}, 8},
        {"shl word [bp-4],3 (disp8)", {0xC1, 0x66, 0xFC, 0x03}, {}, 20},
        {"shl word [1234h],3 (disp16)", {0xC1, 0x26, 0x34, 0x12, 0x03}, {}, 20},
        {"mul word reg", {0xF7, 0xE3}, {}, 36},
        {"div word mem", {0xF7, 0x37}, {}, 44},
        {"call near", {0xE8, 0, 0}, {}, 15},
        {"call [bx]", {0xFF, 0x17}, {}, 19},
        {"push [disp16]", {0xFF, 0x36, 0x98, 0x21}, {}, 16},
        {"ret", {0xC3}, {}, 16},
        {"iret", {0xCF}, {}, 28},
        {"int n", {0xCD, 0x29}, {}, 47},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> code = c.bytes;
        // Fills up to 16 bytes with NOPs, so the decoder has to find the instruction's end from
        // its bytes and not from the length passed.
        code.resize(16, 0x90);
        const board86::InstructionCost cost = CostOf(code.data(), code.size(), c.state);
        EXPECT_EQ(cost.clocks, c.clocks) << c.what;
        EXPECT_FALSE(cost.repeated) << c.what;
    }
}

TEST(InstructionCost, RepeatedStringOperationsCostPerElement)
{
    std::vector<uint8_t> code = {0xF3, 0xAA};  // rep stosb
    code.resize(16, 0x90);
    board86::InstructionCost cost = CostOf(code.data(), code.size(), {});
    EXPECT_TRUE(cost.repeated);
    // A fixed part plus a part per element: storing 10 bytes comes to 6 + 10 * 9 = 96 clocks.
    EXPECT_EQ(cost.clocks, 6u);
    EXPECT_EQ(cost.perRepetition, 9u);

    // The repeat prefix is second here, so decoding must look past the override to find it. The
    // override's 2 clocks are charged once, in the fixed part, and not per element.
    code = {0x26, 0xF3, 0xA4};  // es: rep movsb
    code.resize(16, 0x90);
    cost = CostOf(code.data(), code.size(), {});
    EXPECT_TRUE(cost.repeated);
    EXPECT_EQ(cost.clocks, 8u + 2u);
    EXPECT_EQ(cost.perRepetition, 8u);

    code = {0xA4};  // movsb alone
    code.resize(16, 0x90);
    cost = CostOf(code.data(), code.size(), {});
    // The unrepeated form has its own figure, 14, which is not the repeated form's 8 + 8 for one
    // element.
    EXPECT_FALSE(cost.repeated);
    EXPECT_EQ(cost.clocks, 14u);
}

// The firmware services' figures are the sums of their handlers' instructions
// through the same table (each with the flags that decide its jump).
struct Step {
    std::vector<uint8_t> bytes;
    uint16_t flags;
};

unsigned Sum(const std::vector<Step>& steps)
{
    unsigned clocks = 0;
    for (const Step& s : steps) {
        std::vector<uint8_t> code = s.bytes;
        code.resize(16, 0x90);
        // CX is passed as 0 and no jump is followed, so a list must hold exactly the instructions
        // on the path taken, with flags that agree with that path.
        clocks += CostOf(code.data(), code.size(), {s.flags, 0}).clocks;
    }
    return clocks;
}

TEST(InstructionCost, FirmwareServicesCostTheirHandlersInstructions)
{
    // The 0x74 jump leads 5 bytes back to the port read. Clear flags leave it untaken, so the
    // figure covers a single pass of that polling loop.
    const std::vector<Step> console = {
        {{0xFB}, 0}, {{0x52}, 0},       {{0x50}, 0},       {{0x88, 0xC4}, 0}, {{0xBA, 0x00, 0x01}, 0},
        {{0xEC}, 0}, {{0xA8, 0x20}, 0}, {{0x74, 0xFB}, 0}, {{0x88, 0xE0}, 0}, {{0xBA, 0x01, 0x01}, 0},
        {{0xEE}, 0}, {{0x58}, 0},       {{0x5A}, 0},       {{0xCF}, 0}};
    EXPECT_EQ(Sum(console), board86::kConsoleServiceClocks);

    // With no key the last jump is taken (13 clocks) over the two-byte load; with a key it falls
    // through (4) into the load (9). Both paths therefore add up to the same total.
    const auto keyStatus = [](bool key) {
        std::vector<Step> steps = {{{0xFB}, 0},
                                   {{0x80, 0xFC, 0x11}, 0},
                                   {{0x75, 0x20}, kZf},
                                   {{0x1E}, 0},
                                   {{0x53}, 0},
                                   {{0xBB, 0x40, 0x00}, 0},
                                   {{0x8E, 0xDB}, 0},
                                   {{0x8B, 0x1E, 0x1A, 0x00}, 0},
                                   {{0x3B, 0x1E, 0x1C, 0x00}, 0},
                                   {{0x74, 0x02}, key ? uint16_t(0) : kZf}};
        if (key) {
            steps.push_back({{0x8B, 0x07}, 0});
        }
        // The path ends in a far return that drops 2 bytes, not in IRET, so the zero flag set by
        // the comparison reaches the caller instead of being overwritten by the saved flags.
        for (const Step& s : std::vector<Step>{{{0x5B}, 0}, {{0x1F}, 0}, {{0xCA, 0x02, 0x00}, 0}}) {
            steps.push_back(s);
        }
        return steps;
    };
    EXPECT_EQ(Sum(keyStatus(false)), board86::kKeyStatusNoKeyClocks);
    EXPECT_EQ(Sum(keyStatus(true)), board86::kKeyStatusKeyClocks);
}

}  // namespace
