// The millisecond tick on the emulated board: raised at every whole
// millisecond of board time, taken as interrupt 8 only while IF is set, and
// a loop that only waits for the counter skips from tick to tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board86/cpu86.h"
#include "board_binding.h"
#include "test_support/board_config.h"
#include "virtual_board/board.h"

namespace {

using simcore::kNanosPerMilli;
using simcore::Nanos;

struct Outcome {
    board86::StopReason reason;
    int exitCode;
    uint64_t instructions;
    Nanos boardTime;
};

Outcome RunOnBoard(const std::vector<uint8_t>& image, uint32_t tickStart)
{
    vboard::BoardConfig config = testsupport::VirtualConfig();
    config.noController = true;
    config.tickStart = tickStart;
    vboard::Board board(config);
    board86::BoardBinding binding(board);
    board86::Cpu86 cpu(binding, binding, binding);
    const simcore::Parsed<std::monostate> loaded = cpu.LoadCom(image, board86::Cpu86::kDefaultSegment);
    EXPECT_TRUE(loaded) << loaded.why();
    binding.Attach(cpu);
    board86::StopReason reason = board86::StopReason::Budget;
    for (int slice = 0; slice < 64; ++slice) {
        reason = cpu.Run(1u << 20);
        if (reason == board86::StopReason::Halted) {
            binding.WaitForEvent();
        } else if (reason != board86::StopReason::Budget) {
            break;
        }
    }
    binding.Settle();
    return {reason, cpu.ExitCode(), cpu.Instructions(), board.Now()};
}

// mov ax,0040h / mov es,ax / wait: mov ax,es:[006Ch] / cmp ax,imm16 / jb wait /
// sub ax,start / mov ah,4Ch / int 21h: waits until the counter reaches
// `until` and exits with the ticks it counted.
std::vector<uint8_t> CounterWait(uint16_t start, uint16_t until)
{
    return {0xB8,
            0x40,
            0x00,
            0x8E,
            0xC0,
            0x26,
            0xA1,
            0x6C,
            0x00,
            0x3D,
            uint8_t(until),
            uint8_t(until >> 8),
            0x72,
            0xF7,
            0x2D,
            uint8_t(start),
            uint8_t(start >> 8),
            0xB4,
            0x4C,
            0xCD,
            0x21};
}

// The wait ends at the tick that brings the counter to its value (and the
// handler's return and the exit, a few microseconds after it), and it skips
// from tick to tick: 200 ms of polling at under a microsecond a pass would
// be over 200000 instructions, the skip leaves a few dozen per tick.
TEST(BoardTick, ACounterWaitEndsAtItsTickAndSkipsBetweenTicks)
{
    for (const uint32_t start : {0u, 1000u}) {
        const Outcome o = RunOnBoard(CounterWait(uint16_t(start), uint16_t(start + 200)), start);
        ASSERT_EQ(o.reason, board86::StopReason::Exited);
        EXPECT_EQ(o.exitCode, 200);
        EXPECT_GE(o.boardTime, 200 * kNanosPerMilli);
        EXPECT_LT(o.boardTime, 200 * kNanosPerMilli + 10000);
        EXPECT_LT(o.instructions, 200u * 100u);
    }
}

// cli or nothing / mov cx,9000 / loop (16 clocks a turn: 3.6 ms at 40 MHz) /
// sti / nop / mov ax,0040h / mov es,ax / mov al,es:[006Ch] / mov ah,4Ch /
// int 21h: with IF clear the three ticks of the loop wait as one.
TEST(BoardTick, TicksWhileIfIsClearCountAsOne)
{
    struct Row {
        bool interruptsOff;
        int counted;
    };
    for (const Row& row : {Row{true, 1}, Row{false, 3}}) {
        const std::vector<uint8_t> image = {uint8_t(row.interruptsOff ? 0xFA : 0x90),
                                            0xB9,
                                            0x28,
                                            0x23,
                                            0xE2,
                                            0xFE,
                                            0xFB,
                                            0x90,
                                            0xB8,
                                            0x40,
                                            0x00,
                                            0x8E,
                                            0xC0,
                                            0x26,
                                            0xA0,
                                            0x6C,
                                            0x00,
                                            0xB4,
                                            0x4C,
                                            0xCD,
                                            0x21};
        const Outcome o = RunOnBoard(image, 0);
        ASSERT_EQ(o.reason, board86::StopReason::Exited);
        EXPECT_EQ(o.exitCode, row.counted) << (row.interruptsOff ? "cli" : "IF set");
        EXPECT_GT(o.boardTime, 3 * kNanosPerMilli);
        EXPECT_LT(o.boardTime, 4 * kNanosPerMilli);
    }
}

}  // namespace
