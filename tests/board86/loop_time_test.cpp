// The emulated board's time for the runtime's polling loops, against figures
// worked out by hand from the 80C186's published instruction timings and the
// loops' instructions in the send_poll image (objdump -d -mi8086 -M addr16,data16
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
// it, the flag still clear, in the 80C186's published clocks (a 386 form
// counted as the 80186 form that does its work, as the table does while the
// images are GCC's 386 code):
//   cmp reg,mem 10, je not taken 4, mov mem,reg 12, push reg 10, call 15,
//   HwInByte: push reg 10, mov reg,reg 2, mov reg,mem 9, in al,dx 8,
//   pop reg 10, ret 16; pop reg 10, mov reg,mem 9, test al,imm8 3,
//   je taken 13, inc reg 3, jmp short 14
//   = 158 clocks x 25 ns = 3950 ns at 40 MHz,
//     158 x 12.5 ns = 1975 ns at 80 MHz,
//     158 x 49.321 ns = 7792.7 ns on the 20 MHz module (7792 or 7793 as the
//     fractions of a nanosecond carry).
// Consecutive visits inside one period of the timer are one pass apart;
// those across periods are longer (and the board's idle detector soon skips
// the rest of each period, so there are few such pairs).
TEST(LoopTime, TimerPollPassIsTheSumOfItsInstructions)
{
    const uint32_t head = MapAddress("_ZN12_GLOBAL__N_110TimerDelayEttt") + 0x7f;
    const auto at40 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz40, vboard::PeerKind::None));
    ASSERT_FALSE(at40.empty());
    EXPECT_EQ(at40.begin()->first, 3950);
    EXPECT_GE(at40.begin()->second, 2u);

    const auto at80 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz80, vboard::PeerKind::None));
    ASSERT_FALSE(at80.empty());
    EXPECT_EQ(at80.begin()->first, 1975);
    EXPECT_GE(at80.begin()->second, 2u);

    const auto at20 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz20, vboard::PeerKind::None));
    // 7792.7 ns on average: the carried fraction makes passes 7792 and 7793.
    ASSERT_GE(at20.size(), 2u);
    EXPECT_EQ(at20.begin()->first, 7792);
    EXPECT_GE(at20.begin()->second, 2u);
    EXPECT_EQ(std::next(at20.begin())->first, 7793);
    EXPECT_GE(std::next(at20.begin())->second, 2u);
}

// The wait for the next millisecond in TickDelayMs: `call TickRead`,
// `cmp %ebx,%eax`, `je` back, in the 80C186's published clocks (386 forms as
// above: movzx a move, shl by 16 a shift by a count, 5 + 16):
//   the loop: call 15, cmp reg,reg 3, je taken 13                    =  31
//   TickRead: push 10, mov reg,reg 2, push 10, call 15, call 15,
//     mov mem,reg 12, call 15, mov reg,mem 9, leave 8, ret 16        = 112
//   HwIrqDisable, HwIrqEnable: cli or sti 2, ret 16, twice           =  36
//   ReadCounterHalves: push 10, mov 2, push 10, push mem 16, call 15,
//     movzx reg,mem 9, movzx reg,reg 2, mov ax,mem 8, add reg,imm 4,
//     shl reg,16 21, or 3, push 10, call 15, shl 21, or 3,
//     mov reg,mem 9, leave 8, ret 16                                 = 182
//   HwPeekWord, twice: push 10, mov 2, push 10, mov reg,mem 9, mov 2,
//     shr reg,16 21, push es 9, mov es,ax 2, es: mov ax,mem (2 + 9) 11,
//     pop es 8, pop 10, pop 10, ret 16 = 120                         = 240
//   = 601 clocks = 15025 ns at 40 MHz.
// After a few unchanged reads the board moves on to the next tick: those
// visits are further apart, the others exactly one pass.
TEST(LoopTime, CounterWaitPassIsTheSumOfItsInstructions)
{
    const uint32_t loop = MapAddress("TickDelayMs") + 0x1e;
    const auto passes = Passes(VisitTimes(loop, 100, vboard::CpuProfile::Mhz40, vboard::PeerKind::Ack));
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes.begin()->first, 15025);
    EXPECT_GE(passes.begin()->second, 5u);
}

}  // namespace
