// The emulated processor on tiny hand-assembled images.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cpu_harness.h"

namespace {

using board86::StopReason;
using board86test::Harness;
using board86test::PortAccess;

constexpr uint16_t kOrigin = board86::Cpu86::kComOrigin;
constexpr uint64_t kPlenty = 10000;

// The code at 0x100 and, if given, more code placed at `atOffset`.
std::vector<uint8_t> Image(std::vector<uint8_t> code, uint16_t atOffset = 0, const std::vector<uint8_t>& more = {})
{
    if (!more.empty()) {
        code.resize(atOffset - kOrigin, 0x90);
        code.insert(code.end(), more.begin(), more.end());
    }
    return code;
}

const std::vector<uint8_t> kExit0 = {0xB8, 0x00, 0x4C, 0xCD, 0x21};  // mov ax, 4C00h / int 21h

TEST(Cpu86, ConsoleBytesAndExitCodeThroughDos)
{
    Harness h;
    h.Load({0xB0, 'H', 0xCD, 0x29,     // mov al, 'H' / int 29h
            0xB0, 'i', 0xCD, 0x29,     // mov al, 'i' / int 29h
            0xB8, 0x07, 0x4C, 0xCD, 0x21});
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.firmware.console, "Hi");
    EXPECT_EQ(h.cpu.ExitCode(), 7);
    EXPECT_EQ(h.cpu.Instructions(), 6u);
}

TEST(Cpu86, ReturnToTheProgramPrefixEndsWithZero)
{
    Harness h;
    h.Load({0xB0, 'r', 0xCD, 0x29, 0xC3});  // ... / ret
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.cpu.ExitCode(), 0);
    EXPECT_EQ(h.firmware.console, "r");
}

TEST(Cpu86, KeyStatusReportsTheWaitingKeyOrNone)
{
    // mov ah, 11h / int 16h / jz none / int 29h / mov al, ah / int 29h / exit
    // none: mov al, '-' / int 29h / exit
    const std::vector<uint8_t> code = {0xB4, 0x11, 0xCD, 0x16, 0x74, 0x0B, 0xCD, 0x29, 0x88, 0xE0, 0xCD, 0x29,
                                       0xB8, 0x00, 0x4C, 0xCD, 0x21, 0xB0, '-', 0xCD, 0x29, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    {
        Harness h;
        h.Load(code);
        EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
        EXPECT_EQ(h.firmware.console, "-");
    }
    {
        Harness h;
        h.firmware.key = uint16_t('K' << 8 | 'k');
        h.Load(code);
        EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
        EXPECT_EQ(h.firmware.console, "kK");
        EXPECT_EQ(h.firmware.keyPolls, 1u);
    }
}

TEST(Cpu86, FirmwareMemoryIsReadThroughASegmentRegister)
{
    Harness h;
    h.Load({0xB8, 0x00, 0xF0, 0x8E, 0xC0,        // mov ax, F000h / mov es, ax
            0x26, 0xA0, 0x15, 0x00, 0xCD, 0x29,  // mov al, es:[0015h] / int 29h
            0xB8, 0x40, 0x00, 0x8E, 0xC0,        // mov ax, 0040h / mov es, ax
            0x26, 0xA0, 0x6C, 0x00, 0xCD, 0x29,  // mov al, es:[006Ch] / int 29h
            0x26, 0xA0, 0x6F, 0x00, 0xCD, 0x29,  // mov al, es:[006Fh] / int 29h
            0xB8, 0x00, 0x4C, 0xCD, 0x21});
    h.cpu.SetIdByte(0x10);
    h.cpu.SetTickCounter(0x12345678);
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.firmware.console, std::string("\x10\x78\x12"));
}

TEST(Cpu86, PortAccessesReachTheHandlerWithTheirWidth)
{
    Harness h;
    h.ports.readValue = 0xBEEF;
    h.Load({0xBA, 0x22, 0xFF,        // mov dx, FF22h
            0xB8, 0x0C, 0x00,        // mov ax, 000Ch
            0xEF,                    // out dx, ax
            0xED,                    // in ax, dx
            0xE6, 0x10,              // out 10h, al
            0xE4, 0x03,              // in al, 03h
            0xB8, 0x00, 0x4C, 0xCD, 0x21});
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    const std::vector<PortAccess> expected = {
        {'w', 16, 0xFF22, 0x000C}, {'r', 16, 0xFF22, 0xBEEF}, {'w', 8, 0x0010, 0xEF}, {'r', 8, 0x0003, 0xBEEF}};
    EXPECT_EQ(h.ports.accesses, expected);
}

TEST(Cpu86, RunStopsAfterItsBudgetAndContinues)
{
    Harness h;
    h.Load({0x90, 0x90, 0x90, 0x90, 0xB8, 0x03, 0x4C, 0xCD, 0x21});
    EXPECT_EQ(h.cpu.Run(3), StopReason::Budget);
    EXPECT_EQ(h.cpu.Instructions(), 3u);
    EXPECT_EQ(h.cpu.Ip(), kOrigin + 3);
    EXPECT_EQ(h.cpu.Run(0), StopReason::Budget);
    EXPECT_EQ(h.cpu.Instructions(), 3u);
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.cpu.Instructions(), 6u);
    EXPECT_EQ(h.cpu.ExitCode(), 3);
}

// cli / nop / sti / nop / nop / mov ax, ss / mov ss, ax / nop / push ss / pop ss / nop / nop / exit,
// and a handler at 0x140 that prints the high byte of its FLAGS: push ax / pushf / pop ax /
// mov al, ah / int 29h / pop ax / iret.
const std::vector<uint8_t> kShadowProgram = Image(
    {0xFA, 0x90, 0xFB, 0x90, 0x90, 0x8C, 0xD0, 0x8E, 0xD0, 0x90, 0x16, 0x17, 0x90, 0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21},
    0x140, {0x50, 0x9C, 0x58, 0x88, 0xE0, 0xCD, 0x29, 0x58, 0xCF});
// The address of each instruction of the main line, in execution order.
const std::vector<uint16_t> kShadowAddresses = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x107,
                                                0x109, 0x10A, 0x10B, 0x10C, 0x10D, 0x10E, 0x111};

struct BoundaryCase {
    unsigned raisedBefore;  // index of the instruction before which the request rises
    uint16_t takenBefore;   // the instruction the interrupt comes before
};

TEST(Cpu86, InterruptsWaitForIfAndSkipTheInstructionAfterStiOrAStackSegmentLoad)
{
    const std::vector<BoundaryCase> cases = {
        {0, 0x100},   // IF is set at the start
        {1, 0x104},   // after cli: waits for sti, and the instruction after it
        {2, 0x104},   // before sti
        {3, 0x104},   // in sti's shadow
        {4, 0x104},
        {6, 0x107},   // before mov ss, ax
        {7, 0x10A},   // in the shadow of mov ss, ax
        {9, 0x10B},   // before pop ss
        {10, 0x10D},  // in the shadow of pop ss
        {11, 0x10D},
    };
    for (const auto& c : cases) {
        Harness h;
        h.Load(kShadowProgram);
        h.SetVector(12, 0x140);
        h.cpu.SetBoundaryHook([&h, &c](uint64_t executed) {
            if (executed == c.raisedBefore && h.controller.acknowledged.empty()) {
                h.cpu.SetInterruptRequest(true);
            }
        });
        ASSERT_EQ(h.cpu.Run(kPlenty), StopReason::Exited) << "raised before #" << c.raisedBefore;
        ASSERT_EQ(h.controller.acknowledged.size(), 1u) << "raised before #" << c.raisedBefore;
        EXPECT_EQ(h.controller.acknowledged[0], c.takenBefore) << "raised before #" << c.raisedBefore;
        // The handler ran with IF and TF clear, and the program went on to its end.
        ASSERT_EQ(h.firmware.console.size(), 1u);
        EXPECT_EQ(uint8_t(h.firmware.console[0]) & 0x03, 0);
        EXPECT_EQ(h.cpu.Instructions(), kShadowAddresses.size() + 7);
    }
}

TEST(Cpu86, TheInterruptFramePointsBackAtTheInterruptedInstruction)
{
    Harness h;
    // Handler at 0x140: print the saved IP's low byte and the saved FLAGS' high byte, iret.
    // mov bp, sp / mov al, [bp+0] / int 29h / mov al, [bp+5] / int 29h / iret
    h.Load(Image({0x90, 0x90, 0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21}, 0x140,
                 {0x89, 0xE5, 0x8A, 0x46, 0x00, 0xCD, 0x29, 0x8A, 0x46, 0x05, 0xCD, 0x29, 0xCF}));
    h.SetVector(12, 0x140);
    h.cpu.SetBoundaryHook([&h](uint64_t executed) {
        if (executed == 2 && h.controller.acknowledged.empty()) {
            h.cpu.SetInterruptRequest(true);
        }
    });
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.firmware.console, std::string("\x02\x02"));  // IP 0x102, FLAGS with IF
    EXPECT_TRUE(h.cpu.InterruptsEnabled() || h.cpu.ExitCode() == 0);
}

TEST(Cpu86, TicksAdvanceTheCounterOnlyWithIfSetAndOneWaitsAtMost)
{
    Harness h;
    h.Load({0xFA, 0x90, 0x90, 0xFB, 0x90, 0x90, 0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21});  // cli, nop, nop, sti, ...
    h.cpu.SetTickCounter(0xFFFFFFFF);
    std::vector<uint32_t> seen;
    h.cpu.SetBoundaryHook([&h, &seen](uint64_t executed) {
        seen.push_back(h.cpu.TickCounter());
        if (executed == 1 || executed == 2) {
            h.cpu.RequestTick();  // two ticks while IF is clear
        }
    });
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    // As seen before each instruction's interrupt check: held while IF is clear
    // and in sti's shadow, then one tick (wrapping) taken before instruction 5.
    const std::vector<uint32_t> expected = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(h.cpu.TickCounter(), 0u);
}

TEST(Cpu86, HaltWaitsForAnInterruptAndGoesOnAfterIt)
{
    Harness h;
    // sti / hlt / mov al, 'x' / int 29h / exit; handler at 0x140: mov al, '*' / int 29h / iret
    h.Load(Image({0xFB, 0xF4, 0xB0, 'x', 0xCD, 0x29, 0xB8, 0x00, 0x4C, 0xCD, 0x21}, 0x140,
                 {0xB0, '*', 0xCD, 0x29, 0xCF}));
    h.SetVector(12, 0x140);
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Halted);
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Halted);
    EXPECT_EQ(h.cpu.Instructions(), 2u);
    h.cpu.SetInterruptRequest(true);
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.firmware.console, "*x");
    ASSERT_EQ(h.controller.acknowledged.size(), 1u);
    EXPECT_EQ(h.controller.acknowledged[0], kOrigin + 2);
}

TEST(Cpu86, UnhookedSoftwareInterruptsReturnThroughTheFirmware)
{
    Harness h;
    h.Load({0xCD, 0x60, 0xB4, 0x02, 0xCD, 0x21, 0xB0, 'o', 0xCD, 0x29, 0xB8, 0x00, 0x4C, 0xCD, 0x21});
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.firmware.console, "o");
}

TEST(Cpu86, ExceptionsWithoutAHandlerAreFaults)
{
    const std::vector<std::vector<uint8_t>> programs = {
        {0x31, 0xC9, 0xF6, 0xF1, 0xB8, 0x00, 0x4C, 0xCD, 0x21},  // xor cx, cx / div cl / exit
        {0x0F, 0x0B, 0xB8, 0x00, 0x4C, 0xCD, 0x21},              // ud2 / exit
    };
    const char* const texts[] = {"exception 0 at 1000:0102", "exception 6 at 1000:0100"};
    for (size_t i = 0; i < programs.size(); ++i) {
        Harness h;
        h.Load(programs[i]);
        EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Fault);
        EXPECT_NE(h.cpu.FaultText().find(texts[i]), std::string::npos) << h.cpu.FaultText();
    }
}

TEST(Cpu86, AnExceptionWithTheProgramsOwnHandlerGoesToIt)
{
    Harness h;
    // xor cx, cx / div cl / ...; handler at 0x140: mov al, '!' / int 29h / exit with 9
    h.Load(Image({0x31, 0xC9, 0xF6, 0xF1, 0xB8, 0x00, 0x4C, 0xCD, 0x21}, 0x140,
                 {0xB0, '!', 0xCD, 0x29, 0xB8, 0x09, 0x4C, 0xCD, 0x21}));
    h.SetVector(0, 0x140);
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    EXPECT_EQ(h.firmware.console, "!");
    EXPECT_EQ(h.cpu.ExitCode(), 9);
}

TEST(Cpu86, LoadRejectsAnImageThatDoesNotFit)
{
    Harness h;
    std::string why;
    EXPECT_FALSE(h.cpu.LoadCom({}, board86::Cpu86::kDefaultSegment, why));
    EXPECT_FALSE(h.cpu.LoadCom(std::vector<uint8_t>(0xFF00, 0x90), board86::Cpu86::kDefaultSegment, why));
    EXPECT_NE(why.find("bytes"), std::string::npos);
    EXPECT_TRUE(h.cpu.LoadCom(std::vector<uint8_t>(0xFEFE, 0x90), board86::Cpu86::kDefaultSegment, why));
}

}  // namespace

namespace {

// The clocks each instruction took, as seen at the boundary after it: a
// repeated store is charged for the elements it stored, an interrupt's entry
// with the first instruction of its handler.
TEST(Cpu86, ClocksOfEachInstructionAtTheNextBoundary)
{
    Harness h;
    h.Load(Image({0xB9, 0x05, 0x00,  // mov cx, 5
                  0xBF, 0x00, 0x80,  // mov di, 8000h
                  0xF3, 0xAA,        // rep stosb
                  0x90,              // nop (the interrupt comes before it)
                  0xB8, 0x00, 0x4C, 0xCD, 0x21},
                 0x200, {0xCF}));  // the handler: iret
    h.SetVector(12, 0x200);
    std::vector<unsigned> clocks;
    h.cpu.SetBoundaryHook([&h, &clocks](uint64_t executed) {
        clocks.push_back(h.cpu.LastClocks());
        if (executed == 3) {
            h.cpu.SetInterruptRequest(true);
        }
    });
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    // Boundary 0 has nothing before it; then mov 4, mov 4, rep stosb 6 + 5 x 9,
    // entry 47 + iret 28, nop 3, mov 4, int 47 (the exit, no boundary after it).
    const std::vector<unsigned> expected = {0, 4, 4, 51, 75, 3, 4};
    EXPECT_EQ(clocks, expected);
}

// The console byte and the key status cost the int instruction and what the
// firmware's handler would take (instruction_cost.h), the key status as it
// finds a key or none.
TEST(Cpu86, FirmwareServicesCostTheirHandlers)
{
    struct Row {
        std::optional<uint16_t> key;
        unsigned keyStatusClocks;
    };
    for (const Row& row : {Row{std::nullopt, board86::kKeyStatusNoKeyClocks}, Row{0x1C0D, board86::kKeyStatusKeyClocks}}) {
        Harness h;
        h.firmware.key = row.key;
        h.Load({0xB0, 'x', 0xCD, 0x29,   // mov al, 'x' / int 29h
                0xB4, 0x11, 0xCD, 0x16,  // mov ah, 11h / int 16h
                0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21});
        std::vector<unsigned> clocks;
        h.cpu.SetBoundaryHook([&h, &clocks](uint64_t) { clocks.push_back(h.cpu.LastClocks()); });
        EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
        const std::vector<unsigned> expected = {0, 3, 47 + board86::kConsoleServiceClocks, 3, 47 + row.keyStatusClocks, 3, 4};
        EXPECT_EQ(clocks, expected);
    }
}

}  // namespace
