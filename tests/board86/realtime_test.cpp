// The emulated board on the realtime clock: the millisecond counter, which the
// firmware's tick handler counts in the processor's memory, keeps to board
// time, and board time to the host's, whether the program polls ports (the
// board's idle skip), only reads the counter (which makes no service call)
// or halts. These runs take host time by nature; the bounds are loose, so a
// loaded machine does not fail them: the board may lag the host by the
// ticks it sleeps through and catches up, but never run ahead of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board86/cpu86.h"
#include "board_binding.h"
#include "sim_core/host_clock.h"
#include "test_support/board_config.h"
#include "test_support/run_program.h"
#include "virtual_board/board.h"

namespace {

using simcore::kNanosPerMilli;
using simcore::Nanos;

// The board is never ahead of the host by more than this, in milliseconds
// (the pacer's lag of a busy program, the tick's handler, the slice).
constexpr int64_t kAheadMs = 5;
// Nor behind it by more than this: the ticks slept through in one batch
// (at most 100 ms) and a slow host's catch-up.
constexpr int64_t kBehindMs = 300;

struct Outcome {
    board86::StopReason reason;
    uint32_t counter;
    int64_t boardMs;
    int64_t hostMs;
};

// Runs `image` on a realtime board until it exits or board time reaches
// `untilMs`.
Outcome RunRealtime(const std::vector<uint8_t>& image, vboard::PeerKind peer, int64_t untilMs)
{
    const Nanos hostStart = simcore::MonotonicNanos();
    vboard::BoardConfig config = testsupport::VirtualConfig();
    config.clock = vboard::ClockMode::Realtime;
    config.bus.peer = peer;
    vboard::Board board(config);
    board86::BoardBinding binding(board);
    board86::Cpu86 cpu(binding, binding, binding);
    const simcore::Parsed<std::monostate> loaded = cpu.LoadCom(image, board86::Cpu86::kDefaultSegment);
    EXPECT_TRUE(loaded) << loaded.why();
    binding.Attach(cpu);
    board86::StopReason reason = board86::StopReason::Budget;
    while (binding.Time() < untilMs * kNanosPerMilli) {
        reason = cpu.Run(1u << 14);
        if (reason == board86::StopReason::Halted) {
            binding.WaitForEvent();
        } else if (reason != board86::StopReason::Budget) {
            break;
        }
    }
    binding.Settle();
    const int64_t hostMs = int64_t((simcore::MonotonicNanos() - hostStart) / kNanosPerMilli);
    return {reason, cpu.TickCounter(), int64_t(board.Now() / kNanosPerMilli), hostMs};
}

std::vector<uint8_t> DemoImage(const std::string& name)
{
    const std::string bytes = testutil::ReadFile(std::string(DEMO_BUILD_DIR) + "/" + name + "/" + name + ".com");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// mov ax,0040h / mov es,ax / wait: mov ax,es:[006Ch] / cmp ax,400 / jb wait /
// mov ah,4Ch / int 21h: only reads the counter.
const std::vector<uint8_t> kCounterWait = {0xB8, 0x40, 0x00, 0x8E, 0xC0, 0x26, 0xA1, 0x6C, 0x00,
                                           0x3D, 0x90, 0x01, 0x72, 0xF7, 0xB4, 0x4C, 0xCD, 0x21};
// sti / wait: hlt / mov ax,0040h / mov es,ax / mov ax,es:[006Ch] / cmp ax,400 /
// jb wait / mov ah,4Ch / int 21h: halts until each tick.
const std::vector<uint8_t> kHaltWait = {0xFB, 0xF4, 0xB8, 0x40, 0x00, 0x8E, 0xC0, 0x26, 0xA1, 0x6C,
                                        0x00, 0x3D, 0x90, 0x01, 0x72, 0xF1, 0xB4, 0x4C, 0xCD, 0x21};

TEST(RealtimeBoard86, TheCounterKeepsToBoardTimeAndBoardTimeToTheHost)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> image;
        vboard::PeerKind peer;
        int64_t untilMs;
        bool exits;
    };
    const Row rows[] = {
        {"recv_poll, polling the controller between frames", DemoImage("recv_poll"), vboard::PeerKind::Traffic, 1000,
         false},
        {"a loop that only reads the counter", kCounterWait, vboard::PeerKind::None, 1000, true},
        {"a loop that halts until each tick", kHaltWait, vboard::PeerKind::None, 1000, true},
    };
    for (const Row& row : rows) {
        const Outcome o = RunRealtime(row.image, row.peer, row.untilMs);
        if (row.exits) {
            EXPECT_EQ(o.reason, board86::StopReason::Exited) << row.what;
            EXPECT_EQ(o.counter, 400u) << row.what;
        } else {
            EXPECT_GE(o.boardMs, row.untilMs) << row.what;
        }
        // Every tick of board time counted (the last one may still wait).
        EXPECT_LE(o.counter, uint32_t(o.boardMs)) << row.what;
        EXPECT_GE(o.counter + 1, uint32_t(o.boardMs)) << row.what;
        EXPECT_LE(int64_t(o.counter), o.hostMs + kAheadMs) << row.what << ", host " << o.hostMs << " ms";
        EXPECT_GE(int64_t(o.counter), o.hostMs - kBehindMs) << row.what << ", host " << o.hostMs << " ms";
    }
}

}  // namespace
