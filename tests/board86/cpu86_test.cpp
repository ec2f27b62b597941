// The emulated processor on tiny hand-assembled images.
#include <gtest/gtest.h>

#include <algorithm>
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
    h.Load({0xB0, 'H', 0xCD, 0x29,  // mov al, 'H' / int 29h
            0xB0, 'i', 0xCD, 0x29,  // mov al, 'i' / int 29h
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
    const std::vector<uint8_t> code = {0xB4, 0x11, 0xCD, 0x16, 0x74, 0x0B, 0xCD, 0x29, 0x88, 0xE0, 0xCD, 0x29, 0xB8,
                                       0x00, 0x4C, 0xCD, 0x21, 0xB0, '-',  0xCD, 0x29, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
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
    h.Load({0xBA, 0x22, 0xFF,  // mov dx, FF22h
            0xB8, 0x0C, 0x00,  // mov ax, 000Ch
            0xEF,              // out dx, ax
            0xED,              // in ax, dx
            0xE6, 0x10,        // out 10h, al
            0xE4, 0x03,        // in al, 03h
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
        {0, 0x100},               // IF is set at the start
        {1, 0x104},               // after cli: waits for sti, and the instruction after it
        {2, 0x104},               // before sti
        {3, 0x104},               // in sti's shadow
        {4, 0x104},  {6, 0x107},  // before mov ss, ax
        {7, 0x10A},               // in the shadow of mov ss, ax
        {9, 0x10B},               // before pop ss
        {10, 0x10D},              // in the shadow of pop ss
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

// The firmware's tick handler (vector 8): push ds, push ax, mov ax, mov ds,
// add, adc, pop ax, pop ds, iret.
constexpr unsigned kTickHandlerInstructions = 9;
constexpr uint16_t kRom = 0xF000;

// The main line's instruction before which a tick is taken: the last main-line
// boundary before the processor is first seen in the firmware's ROM.
struct TickWatch {
    uint16_t lastMainIp = 0;
    std::vector<uint16_t> takenBefore;
    bool inRom = false;
    void See(const Harness& h)
    {
        const bool rom = h.cpu.Cs() == kRom;
        if (rom && !inRom) {
            takenBefore.push_back(lastMainIp);
        }
        if (!rom) {
            lastMainIp = h.cpu.Ip();
        }
        inRom = rom;
    }
};

// A tick raised before each instruction of the shadow program in turn is
// taken through vector 8 at the same boundaries as an external interrupt:
// with IF set and not after sti, mov ss or pop ss. The handler adds one to
// the counter (carrying into the high word) and its instructions count.
TEST(Cpu86, TheTickIsTakenAtBoundariesWithIfSetOutsideTheShadow)
{
    const std::vector<BoundaryCase> cases = {
        {0, 0x100}, {1, 0x104}, {2, 0x104}, {3, 0x104},  {4, 0x104},  {5, 0x105},  {6, 0x107},
        {7, 0x10A}, {8, 0x10A}, {9, 0x10B}, {10, 0x10D}, {11, 0x10D}, {12, 0x10E},
    };
    for (const auto& c : cases) {
        Harness h;
        h.Load(kShadowProgram);
        h.cpu.SetTickCounter(0x0001FFFF);
        TickWatch watch;
        bool raised = false;
        h.cpu.SetBoundaryHook([&](uint64_t) {
            watch.See(h);
            if (!raised && h.cpu.Cs() == h.segment && h.cpu.Ip() == kShadowAddresses[c.raisedBefore]) {
                raised = true;
                h.cpu.RequestTick();
            }
        });
        ASSERT_EQ(h.cpu.Run(kPlenty), StopReason::Exited) << "raised before #" << c.raisedBefore;
        ASSERT_EQ(watch.takenBefore.size(), 1u) << "raised before #" << c.raisedBefore;
        EXPECT_EQ(watch.takenBefore[0], c.takenBefore) << "raised before #" << c.raisedBefore;
        EXPECT_EQ(h.cpu.TickCounter(), 0x00020000u) << "raised before #" << c.raisedBefore;
        EXPECT_EQ(h.cpu.Instructions(), kShadowAddresses.size() + kTickHandlerInstructions);
    }
}

// cli / nop x3 / sti / nop x4 / exit: ticks raised before the listed
// instructions (by index). Each one with IF set runs the handler once; those
// while IF is clear (and in sti's shadow) wait as one.
TEST(Cpu86, TicksCountOnceEachWithIfSetAndCollapseToOneWhileItIsClear)
{
    const std::vector<uint8_t> program = {0xFA, 0x90, 0x90, 0x90, 0xFB, 0x90, 0x90,
                                          0x90, 0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    const std::vector<uint16_t> addresses = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105,
                                             0x106, 0x107, 0x108, 0x109, 0x10C};
    struct Row {
        std::vector<unsigned> raisedBefore;
        unsigned counted;
        std::vector<uint16_t> takenBefore;
    };
    const std::vector<Row> rows = {
        {{}, 0, {}},
        {{1, 2, 3}, 1, {0x106}},        // while IF is clear: one waits for sti and its shadow
        {{1, 2, 3, 4, 5}, 1, {0x106}},  // in the shadow too
        {{6}, 1, {0x106}},
        {{6, 7, 8}, 3, {0x106, 0x107, 0x108}},  // one each with IF set
        {{2, 7, 9}, 3, {0x106, 0x107, 0x109}},
    };
    for (const Row& row : rows) {
        Harness h;
        h.Load(program);
        h.cpu.SetTickCounter(0xFFFFFFFE);
        TickWatch watch;
        std::vector<bool> done(addresses.size(), false);
        unsigned long clocks = 0;
        h.cpu.SetBoundaryHook([&](uint64_t) {
            clocks += h.cpu.LastClocks();
            watch.See(h);
            for (unsigned k : row.raisedBefore) {
                if (!done[k] && h.cpu.Cs() == h.segment && h.cpu.Ip() == addresses[k]) {
                    done[k] = true;
                    h.cpu.RequestTick();
                }
            }
        });
        ASSERT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
        EXPECT_EQ(h.cpu.TickCounter(), uint32_t(0xFFFFFFFE + row.counted)) << row.counted;
        EXPECT_EQ(watch.takenBefore, row.takenBefore);
        EXPECT_EQ(h.cpu.Instructions(), addresses.size() + row.counted * kTickHandlerInstructions);
        // The main line's clocks (up to the exit's int, which has no boundary
        // after it), and each tick its entry 47 with the handler's: push ds 9,
        // push ax 10, mov ax,imm 4, mov ds,ax 2, add and adc [mem],imm 16
        // each, pop ax 10, pop ds 8, iret 28.
        const unsigned mainLine = 2 + 3 * 3 + 2 + 4 * 3 + 4;
        EXPECT_EQ(clocks, mainLine + row.counted * (47 + 103u));
    }
}

// A program that installs its own vector 8 has its handler called by the
// tick (the firmware's counter is then the program's business).
TEST(Cpu86, AProgramsOwnTickHandlerRuns)
{
    Harness h;
    // xor ax,ax / mov es,ax / mov word es:[0020h],0140h / mov es:[0022h],cs /
    // nop x3 / exit; handler at 0x140: mov al,'*' / int 29h / iret
    h.Load(Image({0x31, 0xC0, 0x8E, 0xC0, 0x26, 0xC7, 0x06, 0x20, 0x00, 0x40, 0x01, 0x26,
                  0x8C, 0x0E, 0x22, 0x00, 0x90, 0x90, 0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21},
                 0x140, {0xB0, '*', 0xCD, 0x29, 0xCF}));
    h.cpu.SetTickCounter(5);
    std::vector<uint16_t> raiseBefore = {0x100, 0x110, 0x112};
    h.cpu.SetBoundaryHook([&h, &raiseBefore](uint64_t) {
        const auto at = std::find(raiseBefore.begin(), raiseBefore.end(), h.cpu.Ip());
        if (h.cpu.Cs() == h.segment && at != raiseBefore.end()) {
            raiseBefore.erase(at);
            h.cpu.RequestTick();
        }
    });
    EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
    // Before the install the firmware's handler counts; after it the program's runs, twice.
    EXPECT_EQ(h.firmware.console, "**");
    EXPECT_EQ(h.cpu.TickCounter(), 6u);
}

TEST(Cpu86, HaltWaitsForAnInterruptAndGoesOnAfterIt)
{
    Harness h;
    // sti / hlt / mov al, 'x' / int 29h / exit; handler at 0x140: mov al, '*' / int 29h / iret
    h.Load(
        Image({0xFB, 0xF4, 0xB0, 'x', 0xCD, 0x29, 0xB8, 0x00, 0x4C, 0xCD, 0x21}, 0x140, {0xB0, '*', 0xCD, 0x29, 0xCF}));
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
    struct Case {
        std::size_t bytes;
        uint16_t segment;
        const char* why;  // empty: loads
    };
    const Case cases[] = {
        {0, board86::Cpu86::kDefaultSegment, "a .COM image holds 1 to 65278 bytes, this one 0"},
        {0xFF00, board86::Cpu86::kDefaultSegment, "a .COM image holds 1 to 65278 bytes, this one 65280"},
        {0xFEFE, board86::Cpu86::kDefaultSegment, ""},
        {1, 0x9001, "the load segment leaves no 64 KiB below the video memory"},
        {1, 0x9000, ""},
    };
    for (const Case& c : cases) {
        Harness h;
        const simcore::Parsed<std::monostate> loaded = h.cpu.LoadCom(std::vector<uint8_t>(c.bytes, 0x90), c.segment);
        EXPECT_EQ(loaded.ok(), *c.why == '\0') << c.bytes << " bytes at " << c.segment;
        EXPECT_EQ(loaded.why(), c.why) << c.bytes << " bytes at " << c.segment;
    }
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
    for (const Row& row :
         {Row{std::nullopt, board86::kKeyStatusNoKeyClocks}, Row{0x1C0D, board86::kKeyStatusKeyClocks}}) {
        Harness h;
        h.firmware.key = row.key;
        h.Load({0xB0, 'x', 0xCD, 0x29,   // mov al, 'x' / int 29h
                0xB4, 0x11, 0xCD, 0x16,  // mov ah, 11h / int 16h
                0x90, 0xB8, 0x00, 0x4C, 0xCD, 0x21});
        std::vector<unsigned> clocks;
        h.cpu.SetBoundaryHook([&h, &clocks](uint64_t) { clocks.push_back(h.cpu.LastClocks()); });
        EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Exited);
        const std::vector<unsigned> expected = {0, 3, 47 + board86::kConsoleServiceClocks, 3, 47 + row.keyStatusClocks,
                                                3, 4};
        EXPECT_EQ(clocks, expected);
    }
}

}  // namespace
