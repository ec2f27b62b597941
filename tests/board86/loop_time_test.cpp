// The emulated board's time for the runtime's polling loops, against figures
// worked out by hand from the 80C186's published instruction timings and the
// loops' instructions in the send_poll images: GCC's (objdump -d -mi8086
// -M addr16,data16 of send_poll.elf) and, where the build makes it, the
// 16-bit compiler's (objdump -D -b binary -mi8086 --adjust-vma=0x100 of
// send_poll16.com, its functions from send_poll16.map). The figures depend on
// the code the compiler emits: when it changes, the disassembly and the sums
// below are redone.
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

// One build of send_poll and where its two loops start.
struct Image {
    const char* what;
    std::string com;
    std::string map;
    // The map's line of a function, its address in the first group, with
    // NAME for the function's name.
    std::string mapEntry;
    board86::InstructionSet set;
    const char* timerDelay;    // the function of the timer poll, as the map names it
    uint32_t timerPollOffset;  // the poll's first instruction in it
    const char* tickDelay;
    uint32_t counterWaitOffset;
};

const std::string kDir = std::string(DEMO_BUILD_DIR) + "/send_poll/";

const Image kGcc{"GCC's 386 code", kDir + "send_poll.com", kDir + "send_poll.map", "\\.text\\.NAME\\s+0x([0-9a-f]+)",
                 board86::InstructionSet::I386, "_ZN12_GLOBAL__N_110TimerDelayEttt", 0x7f, "TickDelayMs", 0x1e};
#ifdef SEND_POLL16_IMAGE
const Image kBcc{"the 16-bit compiler's 8086 code", SEND_POLL16_IMAGE, SEND_POLL16_MAP, "\\s_NAME\\s+0\\s+([0-9a-f]+)",
                 board86::InstructionSet::I80186, "TimerDelay", 0x66, "TickDelayMs", 0x23};
#endif

// The address of a function from the image's linker map.
uint32_t MapAddress(const Image& image, const std::string& function)
{
    std::ifstream in(image.map);
    std::stringstream text;
    text << in.rdbuf();
    const std::string pattern = std::regex_replace(image.mapEntry, std::regex("NAME"), function);
    const std::regex entry(pattern);
    std::smatch m;
    const std::string all = text.str();
    if (!std::regex_search(all, m, entry)) {
        ADD_FAILURE() << "no " << function << " in " << image.map;
        return 0;
    }
    return uint32_t(std::stoul(m[1].str(), nullptr, 16));
}

// Board times at which the processor reached `ip` (an offset in the image's
// segment), the first `count` of them, running send_poll.
std::vector<Nanos> VisitTimes(const Image& image, uint32_t ip, size_t count, vboard::CpuProfile cpu,
                              vboard::PeerKind peer)
{
    vboard::BoardConfig config = testsupport::VirtualConfig(cpu);
    config.bus.peer = peer;
    vboard::Board board(config);
    board86::BoardBinding binding(board);
    board86::Cpu86 cpu86(binding, binding, binding);
    cpu86.SetInstructionSet(image.set);
    std::string why;
    const std::string bytes = testutil::ReadFile(image.com);
    EXPECT_TRUE(cpu86.LoadCom(std::vector<uint8_t>(bytes.begin(), bytes.end()), board86::Cpu86::kDefaultSegment, why))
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
            ADD_FAILURE() << image.what << ": " << cpu86.FaultText();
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
// transmission: one pass from its first instruction back to it, the flag
// still clear, in the 80C186's published clocks.
//
// GCC's, from `cmp -0xe(%ebp),%dx` at TimerDelay+0x7f (a 386 form counted as
// the 80186 form that does its work, as the table does for these images):
//   cmp reg,mem 10, je not taken 4, mov mem,reg 12, push reg 10, call 15,
//   HwInByte: push reg 10, mov reg,reg 2, mov reg,mem 9, in al,dx 8,
//   pop reg 10, ret 16; pop reg 10, mov reg,mem 9, test al,imm8 3,
//   je taken 13, inc reg 3, jmp short 14                            = 158
// The 16-bit compiler's, from `push -0xe(%bp)` at TimerDelay+0x66:
//   push mem 16, call 15, HwInByte: mov bx,sp 2, mov dx,[bx+2] 9,
//   in al,dx 8, xor ah,ah 3, ret 16; inc sp 3, inc sp 3, and al,imm8 3,
//   test al,al 3, je taken 13, mov ax,mem 9, inc ax 3, mov mem,ax 12,
//   mov ax,mem 9, cmp ax,mem 10, jb taken 13                        = 150
// At 25 ns (40 MHz), 12.5 ns (80 MHz) and 49.321 ns (the 20 MHz module,
// where the fractions of a nanosecond carry, so passes differ by one).
// Consecutive visits inside one period of the timer are one pass apart;
// those across periods are longer (and the board's idle detector soon skips
// the rest of each period, so there are few such pairs).
struct TimerPoll {
    const Image* image;
    Nanos at40, at80, at20;  // the shortest pass; at 20 MHz the next one is 1 ns longer
};

TEST(LoopTime, TimerPollPassIsTheSumOfItsInstructions)
{
    std::vector<TimerPoll> rows = {{&kGcc, 158 * 25, 158 * 25 / 2, 7792}};  // 158 x 49.321 = 7792.7
#ifdef SEND_POLL16_IMAGE
    rows.push_back({&kBcc, 150 * 25, 150 * 25 / 2, 7398});  // 150 x 49.321 = 7398.2
#endif
    for (const TimerPoll& row : rows) {
        const Image& image = *row.image;
        const uint32_t head = MapAddress(image, image.timerDelay) + image.timerPollOffset;
        const auto at40 = Passes(VisitTimes(image, head, 200, vboard::CpuProfile::Mhz40, vboard::PeerKind::None));
        ASSERT_FALSE(at40.empty()) << image.what;
        EXPECT_EQ(at40.begin()->first, row.at40) << image.what;
        EXPECT_GE(at40.begin()->second, 2u) << image.what;

        const auto at80 = Passes(VisitTimes(image, head, 200, vboard::CpuProfile::Mhz80, vboard::PeerKind::None));
        ASSERT_FALSE(at80.empty()) << image.what;
        EXPECT_EQ(at80.begin()->first, row.at80) << image.what;
        EXPECT_GE(at80.begin()->second, 2u) << image.what;

        const auto at20 = Passes(VisitTimes(image, head, 200, vboard::CpuProfile::Mhz20, vboard::PeerKind::None));
        ASSERT_GE(at20.size(), 2u) << image.what;
        EXPECT_EQ(at20.begin()->first, row.at20) << image.what;
        EXPECT_GE(at20.begin()->second, 2u) << image.what;
        EXPECT_EQ(std::next(at20.begin())->first, row.at20 + 1) << image.what;
        EXPECT_GE(std::next(at20.begin())->second, 2u) << image.what;
    }
}

// The wait for the next millisecond in TickDelayMs: the call of TickRead,
// the comparison with the counter read before, and the jump back.
//
// GCC's, from `call TickRead` at TickDelayMs+0x1e (386 forms as above:
// movzx a move, shl by 16 a shift by a count, 5 + 16):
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
// The 16-bit compiler's, from `call TickRead` at TickDelayMs+0x23 (the
// 32-bit comparison and or are calls of the compiler's helpers):
//   the loop: call 15, mov bx,dx 2, lea di,mem 6, call lcmpl 15,
//     lcmpl: sub bx,mem 10, je taken 13, cmp ax,mem 10, jb not taken 4,
//     jge taken 13, ret 16; je taken 13                              = 117
//   TickRead: push bp 10, mov bp,sp 2, push di 10, push si 10,
//     add sp,imm 4, call 15, call 15, mov bx,dx 2, mov mem,ax 12,
//     mov mem,bx 12, call 15, mov ax,mem 9, mov bx,mem 9, mov dx,bx 2,
//     add sp,imm 4, pop si 10, pop di 10, pop bp 10, ret 16          = 177
//   HwIrqDisable, HwIrqEnable: cli or sti 2, ret 16, twice           =  36
//   ReadCounterHalves: push bp 10, mov bp,sp 2, push di 10, push si 10,
//     dec sp 3, dec sp 3, push mem 16, push mem 16, call 15,
//     add sp,imm 4, mov mem,ax 12, dec sp 3, dec sp 3, mov ax,mem 8,
//     inc ax 3, inc ax 3, push ax 10, push mem 16, call 15,
//     add sp,imm 4, mov mem,ax 12, mov ax,mem 9, xor bx,bx 3, push bx 10,
//     push ax 10, mov ax,mem 9, xor bx,bx 3, xchg ax,bx 3, xor ax,ax 3,
//     lea di,mem 6, call lorl 15, lorl: or ax,mem 10, or bx,mem 10,
//     ret 16; add sp,imm 4, mov dx,bx 2, add sp,imm 4, pop si 10,
//     pop di 10, pop bp 10, ret 16                                   = 341
//   HwPeekWord, twice: push bp 10, mov bp,sp 2, push es 9,
//     mov es,mem 9, mov bx,mem 9, es: mov ax,[bx] (2 + 9) 11, pop es 8,
//     pop bp 10, ret 16 = 84                                         = 168
//   = 839 clocks = 20975 ns at 40 MHz.
// After a few unchanged reads the board moves on to the next tick: those
// visits are further apart, the others exactly one pass.
TEST(LoopTime, CounterWaitPassIsTheSumOfItsInstructions)
{
    std::vector<std::pair<const Image*, Nanos>> rows = {{&kGcc, 601 * 25}};
#ifdef SEND_POLL16_IMAGE
    rows.push_back({&kBcc, 839 * 25});
#endif
    for (const auto& [image, pass] : rows) {
        const uint32_t loop = MapAddress(*image, image->tickDelay) + image->counterWaitOffset;
        const auto passes = Passes(VisitTimes(*image, loop, 100, vboard::CpuProfile::Mhz40, vboard::PeerKind::Ack));
        ASSERT_FALSE(passes.empty()) << image->what;
        EXPECT_EQ(passes.begin()->first, pass) << image->what;
        EXPECT_GE(passes.begin()->second, 5u) << image->what;
    }
}

}  // namespace
