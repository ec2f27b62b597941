// The emulated board's time for the runtime's polling loops, against figures
// worked out by hand from the 80C186's published instruction timings and the
// loops' instructions in the send_poll image (objdump -D -b binary -m i8086
// --adjust-vma=0x100 of send_poll.com, the addresses from send_poll.map,
// ld86's symbol map). The figures depend on the code the 16-bit compiler
// emits: when it changes, the disassembly and the sums below are redone.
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

// The address of a function from the image's symbol map (ld86 -M: module,
// symbol, segment, address, flags).
uint32_t MapAddress(const std::string& symbol)
{
    std::ifstream in(kImageDir + "send_poll.map");
    std::stringstream text;
    text << in.rdbuf();
    const std::regex entry("\\s_" + symbol + "\\s+0\\s+([0-9a-f]+)\\s");
    std::smatch m;
    const std::string all = text.str();
    if (!std::regex_search(all, m, entry)) {
        ADD_FAILURE() << "no " << symbol << " in the map";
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
    const std::string image = testutil::ReadFile(kImageDir + "send_poll.com");
    const simcore::Parsed<std::monostate> loaded =
        cpu86.LoadCom(std::vector<uint8_t>(image.begin(), image.end()), board86::Cpu86::kDefaultSegment);
    EXPECT_TRUE(loaded) << loaded.why();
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
// transmission: one pass from `push -0xe(%bp)` at TimerDelay+0x66 back to it,
// the flag still clear, in 80C186 clocks:
//   push mem 16, call 15,
//   HwInByte: mov reg,reg 2, mov reg,mem 9, in al,dx 8, xor reg,reg 3,
//   ret 16; inc sp 3 twice, and al,imm8 3, test reg,reg 3, je taken 13
//   (the flag clear), mov reg,mem 9, inc reg 3, mov mem,reg 12,
//   mov reg,mem 9, cmp reg,mem 10, jb taken 13
//   = 150 clocks x 25 ns = 3750 ns at 40 MHz,
//     150 x 12.5 ns = 1875 ns at 80 MHz,
//     150 x 49.321 ns = 7398.2 ns on the 20 MHz module (7398 or 7399 as the
//     fractions of a nanosecond carry).
// Consecutive visits inside one period of the timer are one pass apart;
// those across periods are longer (and the board's idle detector soon skips
// the rest of each period, so there are few such pairs).
TEST(LoopTime, TimerPollPassIsTheSumOfItsInstructions)
{
    const uint32_t head = MapAddress("TimerDelay") + 0x66;
    const auto at40 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz40, vboard::PeerKind::None));
    ASSERT_FALSE(at40.empty());
    EXPECT_EQ(at40.begin()->first, 3750);
    EXPECT_GE(at40.begin()->second, 2u);

    const auto at80 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz80, vboard::PeerKind::None));
    ASSERT_FALSE(at80.empty());
    EXPECT_EQ(at80.begin()->first, 1875);
    EXPECT_GE(at80.begin()->second, 2u);

    const auto at20 = Passes(VisitTimes(head, 200, vboard::CpuProfile::Mhz20, vboard::PeerKind::None));
    ASSERT_GE(at20.size(), 2u);
    EXPECT_EQ(at20.begin()->first, 7398);
    EXPECT_GE(at20.begin()->second, 2u);
    EXPECT_EQ(std::next(at20.begin())->first, 7399);
    EXPECT_GE(std::next(at20.begin())->second, 2u);
}

// The wait for the next millisecond in TickDelayMs: `call TickRead`,
// `mov %dx,%bx`, `lea`, `call lcmpul`, `je` back (TickDelayMs+0x23), the
// counter unchanged, in the 80C186's published clocks:
//   the loop: call 15, mov reg,reg 2, lea 6, call 15, je taken 13      =   51
//   TickRead: push 10, mov reg,reg 2, push 10, push 10, add sp,imm 4,
//     call 15, call 15, mov reg,reg 2, mov mem,reg 12 twice, call 15,
//     mov reg,mem 9 twice, mov reg,reg 2, add sp,imm 4, pop 10 three
//     times, ret 16                                                     =  177
//   HwIrqDisable, HwIrqEnable: cli or sti 2, ret 16, twice               =   36
//   ReadCounterHalves: push 10, mov 2, push 10, push 10, dec sp 3 twice,
//     push mem 16 twice, call 15, add sp,imm 4, mov mem,reg 12, dec sp 3
//     twice, mov ax,mem 8, inc reg 3 twice, push 10, push mem 16, call 15,
//     add sp,imm 4, mov mem,reg 12, mov reg,mem 9, xor 3, push 10 twice,
//     mov reg,mem 9, xor 3, xchg ax,reg 3, xor 3, lea 6, call 15,
//     add sp,imm 4, mov reg,reg 2, add sp,imm 4, pop 10 three times,
//     ret 16                                                            =  305
//   lorul (the compiler's helper): or reg,mem 10 twice, ret 16           =   36
//   HwPeekWord, twice: push 10, mov 2, push es 9, mov es,mem 9,
//     mov reg,mem 9, es: mov reg,mem (2 + 9) 11, pop es 8, pop 10, ret 16
//     = 84                                                              =  168
//   lcmpul, high words equal: sub reg,mem 10, je taken 13, cmp reg,mem 10,
//     jb not taken 4, jge taken 13, ret 16                              =   66
//   = 839 clocks = 20975 ns at 40 MHz.
// After a few unchanged reads the board moves on to the next tick: those
// visits are further apart, the others exactly one pass.
TEST(LoopTime, CounterWaitPassIsTheSumOfItsInstructions)
{
    const uint32_t loop = MapAddress("TickDelayMs") + 0x23;
    const auto passes = Passes(VisitTimes(loop, 100, vboard::CpuProfile::Mhz40, vboard::PeerKind::Ack));
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes.begin()->first, 20975);
    EXPECT_GE(passes.begin()->second, 5u);
}

}  // namespace
