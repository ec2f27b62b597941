// The emulated board's time for the runtime's polling loops, against figures
// worked out by hand from the instruction cost table and the loops'
// instructions in the send_poll image (objdump -d -mi8086 -M addr16,data16
// of send_poll.elf). The figures depend on the code GCC emits: when the
// compiler changes, the disassembly and the sums below are redone.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board86/cpu86.h"
#include "board_binding.h"
#include "test_support/board_config.h"
#include "test_support/run_program.h"
#include "virtual_board/board.h"

namespace {

using simcore::Nanos;

const std::string kImageDir = std::string(DEMO_BUILD_DIR) + "/send_poll/";

// The address of a function from the image's linker map.
uint32_t MapAddress(const std::string& section)
{
    std::ifstream in(kImageDir + "send_poll.map");
    std::stringstream text;
    text << in.rdbuf();
    const std::regex entry("\\.text\\." + section + "\\s+0x([0-9a-f]+)");
    std::smatch m;
    const std::string all = text.str();
    if (!std::regex_search(all, m, entry)) {
        ADD_FAILURE() << "no " << section << " in the map";
        return 0;
    }
    return uint32_t(std::stoul(m[1].str(), nullptr, 16));
}

// Board times at which the processor reached `ip` (an offset in the image's
// segment), the first `count` of them, running send_poll.
std::vector<Nanos> VisitTimes(uint32_t ip, size_t count, vboard::CpuProfile cpu, vboard::PeerKind peer)
{
    vboard::BoardConfig config = testsupport::VirtualConfig(cpu);
    config.bus.peer = peer;
    vboard::Board board(config);
    board86::BoardBinding binding(board);
    board86::Cpu86 cpu86(binding, binding, binding);
    std::string why;
    const std::string image = testutil::ReadFile(kImageDir + "send_poll.com");
    EXPECT_TRUE(cpu86.LoadCom(std::vector<uint8_t>(image.begin(), image.end()), board86::Cpu86::kDefaultSegment, why))
        << why;
    binding.Attach(cpu86);
    std::vector<Nanos> times;
    binding.SetBoundaryObserver([&] {
        if (cpu86.Ip() == ip && times.size() < count) {
            times.push_back(binding.Time());
            if (times.size() == count) {
                cpu86.StopRun();
            }
        }
    });
    for (int slice = 0; slice < 64 && times.size() < count; ++slice) {
        const board86::StopReason reason = cpu86.Run(1u << 20);
        if (reason == board86::StopReason::Halted) {
            binding.WaitForEvent();
        } else if (reason != board86::StopReason::Budget) {
            break;
        }
    }
    return times;
}

// Differences between consecutive visits, counted by value.
std::map<Nanos, unsigned> Passes(const std::vector<Nanos>& times)
{
    std::map<Nanos, unsigned> passes;
    for (size_t i = 1; i < times.size(); ++i) {
        ++passes[times[i] - times[i - 1]];
    }
    return passes;
}

// The timer poll of TimerDelay, inside the wait for the end of a
// transmission: one pass from `cmp -0xe(%ebp),%dx` at TimerDelay+0x7f back to
// it, the flag still clear, in 80C186 clocks:
//   cmp reg,mem 10, je not taken 4, mov mem,reg 12, push 10, call 15,
//   HwInByte: push 10, mov reg,reg 2, mov reg,mem 12, in al,dx 8, pop 10,
//   ret 16; pop 10, mov reg,mem 12, test al,imm 4, je taken 13, inc reg 3,
//   jmp 14
//   = 165 clocks x 25 ns = 4125 ns at 40 MHz,
//     165 x 12.5 ns = 2062.5 ns at 80 MHz (2062 or 2063 as the fractions of
//     a nanosecond carry).
// Consecutive visits inside one 10 us period of the timer are one pass
// apart; those across periods are longer (and at 40 MHz the board's idle
// detector soon skips the rest of each period, so there are few such pairs).
TEST(LoopTime, TimerPollPassIsTheSumOfItsInstructions)
{
    const uint32_t head = MapAddress("_ZN12_GLOBAL__N_110TimerDelayEttt") + 0x7f;
    const auto at40 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz40, vboard::PeerKind::None));
    ASSERT_FALSE(at40.empty());
    EXPECT_EQ(at40.begin()->first, 4125);
    EXPECT_GE(at40.begin()->second, 2u);

    const auto at80 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz80, vboard::PeerKind::None));
    ASSERT_FALSE(at80.empty());
    // 2062.5 ns on average: the carried fraction makes alternate passes 2062 and 2063.
    ASSERT_GE(at80.size(), 2u);
    EXPECT_EQ(at80.begin()->first, 2062);
    EXPECT_GE(at80.begin()->second, 50u);
    EXPECT_EQ(std::next(at80.begin())->first, 2063);
    EXPECT_GE(std::next(at80.begin())->second, 50u);
}

// The wait for the next millisecond in TickDelayMs: `call TickRead`,
// `cmp %ebx,%eax`, `je` back, in 80C186 clocks:
//   the loop: call 15, cmp reg,reg 3, je taken 13                    =  31
//   TickRead: push 10, mov 2, push 10, call 15, call 15, mov mem,reg 12,
//     call 15, mov reg,mem 12, leave 8, ret 16                       = 115
//   HwIrqDisable, HwIrqEnable: cli or sti 2, ret 16, twice           =  36
//   ReadCounterHalves: push 10, mov 2, push 10, push mem 16, call 15,
//     movzx reg,mem 12, movzx reg,reg 2, mov ax,mem 8, add reg,imm 4,
//     shl reg,16 (5 + 16) 21, or 3, push 10, call 15, shl 21, or 3,
//     mov reg,mem 12, leave 8, ret 16                                = 188
//   HwPeekWord, twice: push 10, mov 2, push 10, mov reg,mem 12, mov 2,
//     shr reg,16 21, push es 9, mov es,ax 2, es: mov ax,mem (2 + 12) 14,
//     pop es 8, pop 10, pop 10, ret 16 = 126                        = 252
//   = 622 clocks = 15550 ns at 40 MHz.
// After a few unchanged reads the board moves on to the next tick: those
// visits are further apart, the others exactly one pass.
TEST(LoopTime, CounterWaitPassIsTheSumOfItsInstructions)
{
    const uint32_t loop = MapAddress("TickDelayMs") + 0x1e;
    const auto passes = Passes(VisitTimes(loop, 100, vboard::CpuProfile::Mhz40, vboard::PeerKind::Ack));
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes.begin()->first, 15550);
    EXPECT_GE(passes.begin()->second, 5u);
}

}  // namespace
