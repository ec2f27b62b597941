// The 80186's instruction set: an opcode the 80186 lacks raises interrupt 6
// before it runs; with the firmware's handler in the vector the run stops
// with a fault naming the address and the bytes, with the program's own the
// handler is called with the instruction's address in its frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board86/instruction_set.h"
#include "cpu_harness.h"

namespace {

using board86::StopReason;
using board86test::Harness;

constexpr uint64_t kPlenty = 10000;
const std::vector<uint8_t> kExit0 = {0xB8, 0x00, 0x4C, 0xCD, 0x21};  // mov ax, 4C00h / int 21h

// nop, then `instruction`, then an exit with 0.
std::vector<uint8_t> AfterANop(const std::vector<uint8_t>& instruction)
{
    std::vector<uint8_t> image = {0x90};
    image.insert(image.end(), instruction.begin(), instruction.end());
    image.insert(image.end(), kExit0.begin(), kExit0.end());
    return image;
}

TEST(InstructionSet80186, AnOpcodeTheProcessorLacksIsAFaultNamingItsAddressAndBytes)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> instruction;
        const char* shown;  // the bytes in the fault, from the instruction's first
    };
    const Row rows[] = {
        {"operand-size prefix: mov ebp,esp", {0x66, 0x89, 0xE5}, "66 89 E5"},
        {"address-size prefix: mov ax,[edi]", {0x67, 0x8B, 0x07}, "67 8B 07"},
        {"FS prefix", {0x64, 0x8B, 0x07}, "64 8B 07"},
        {"GS prefix", {0x65, 0x8B, 0x07}, "65 8B 07"},
        {"movzx ax,al", {0x0F, 0xB6, 0xC0}, "0F B6 C0"},
        {"near conditional jump", {0x0F, 0x84, 0x00, 0x00}, "0F 84 00"},
        {"a size prefix after a segment override", {0x26, 0x66, 0x8B, 0x07}, "26 66 8B 07"},
        {"opcode 63", {0x63, 0xC0}, "63 C0 B8"},
        {"opcode F1", {0xF1}, "F1 B8 00"},
        {"FE /7", {0xFE, 0xF8}, "FE F8 B8 00"},
        {"FF /7", {0xFF, 0x38}, "FF 38 B8 00"},
    };
    for (const Row& row : rows) {
        Harness h;
        h.Load(AfterANop(row.instruction));
        EXPECT_EQ(h.cpu.Run(kPlenty), StopReason::Fault) << row.what;
        EXPECT_EQ(h.cpu.FaultText(), std::string("processor exception 6 at 1000:0101, an opcode the 80186 does not "
                                                 "have: ") +
                                         row.shown)
            << row.what;
        EXPECT_EQ(h.cpu.Instructions(), 1u) << row.what << ": only the nop ran";
    }
}

// The 80186's own additions to the 8086's set run: mov ax,3 / imul ax,ax,5 /
// shl ax,2 / push 7 / pop bx / add ax,bx / pusha / mov ax,0 / popa /
// enter 4,0 / leave / mov ah,4Ch / int 21h: exits with 3 x 5 x 4 + 7 = 67.
TEST(InstructionSet80186, TheAdditionsOfThe80186Run)
{
    Harness h;
    h.Load({0xB8, 0x03, 0x00, 0x6B, 0xC0, 0x05, 0xC1, 0xE0, 0x02, 0x6A, 0x07, 0x5B, 0x01, 0xD8,
            0x60, 0xB8, 0x00, 0x00, 0x61, 0xC8, 0x04, 0x00, 0x00, 0xC9, 0xB4, 0x4C, 0xCD, 0x21});
    ASSERT_EQ(h.cpu.Run(kPlenty), StopReason::Exited) << h.cpu.FaultText();
    EXPECT_EQ(h.cpu.ExitCode(), 67);
}

// nop / nop / mov eax,ebx / exit; the program's handler at 0x140:
// mov bp,sp / mov ax,[bp+0] / mov ah,4Ch / int 21h exits with the low byte
// of the return address the exception pushed: the refused instruction's.
TEST(InstructionSet80186, TheProgramsOwnHandlerGetsTheRefusedInstructionsAddress)
{
    Harness h;
    std::vector<uint8_t> image = {0x90, 0x90, 0x66, 0x89, 0xD8};
    image.insert(image.end(), kExit0.begin(), kExit0.end());
    image.resize(0x40, 0x90);
    for (uint8_t b : {0x89, 0xE5, 0x8B, 0x46, 0x00, 0xB4, 0x4C, 0xCD, 0x21}) {
        image.push_back(b);
    }
    h.Load(image);
    h.SetVector(board86::kInvalidOpcodeType, 0x140);
    ASSERT_EQ(h.cpu.Run(kPlenty), StopReason::Exited) << h.cpu.FaultText();
    EXPECT_EQ(h.cpu.ExitCode(), 0x02);
}

}  // namespace
