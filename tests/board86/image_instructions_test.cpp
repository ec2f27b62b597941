// Every image the build makes holds only instructions of the 80186: its code
// (from offset 0x100 to the start-up's end-of-code mark _CrtTextEnd in the
// image's symbol map) is disassembled with objdump as 8086 code and each
// instruction's bytes are checked against what the 80186 lacks: the 386's
// operand- and address-size prefixes and FS/GS, the 0F opcodes of the 286
// and later, arpl, the undocumented salc and icebp, coprocessor escapes (the
// controller has none), and the encodings whose ModRM the 80186 rejects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/run_program.h"

namespace {

const char* const kImages[] = {
    DEMO_BUILD_DIR "/autobaud/autobaud",       DEMO_BUILD_DIR "/leds/leds",
    DEMO_BUILD_DIR "/recv_filter/recv_filter", DEMO_BUILD_DIR "/recv_irq/recv_irq",
    DEMO_BUILD_DIR "/recv_poll/recv_poll",     DEMO_BUILD_DIR "/send_irq/send_irq",
    DEMO_BUILD_DIR "/send_poll/send_poll",     DEMO_BUILD_DIR "/transceive/transceive",
    IMAGE_BUILD_DIR "/board86_probe",          IMAGE_BUILD_DIR "/ring_stress",
    IMAGE_BUILD_DIR "/flush_stress",           IMAGE_BUILD_DIR "/bound_stress",
    IMAGE_BUILD_DIR "/arith_parity",
};

constexpr unsigned kLoadOffset = 0x100;

struct Instruction {
    unsigned address = 0;
    std::vector<unsigned> bytes;
    std::string text;
};

// Why the 80186 would not execute the instruction, or "" when it would.
std::string Outside80186(const Instruction& insn)
{
    if (insn.text.find("(bad)") != std::string::npos) {
        return "not an instruction";
    }
    size_t at = 0;
    for (; at < insn.bytes.size(); ++at) {
        const unsigned b = insn.bytes[at];
        if (b == 0x66 || b == 0x67) {
            return "a 386 operand- or address-size prefix";
        }
        if (b == 0x64 || b == 0x65) {
            return "the FS or GS prefix";
        }
        if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0xF0 && b != 0xF2 && b != 0xF3) {
            break;
        }
    }
    if (at == insn.bytes.size()) {
        return "";  // a lone prefix
    }
    const unsigned op = insn.bytes[at];
    const int reg = at + 1 < insn.bytes.size() ? int(insn.bytes[at + 1] >> 3 & 7u) : -1;
    const int mod = at + 1 < insn.bytes.size() ? int(insn.bytes[at + 1] >> 6) : -1;
    if (op == 0x0F) {
        return "a two-byte opcode (286 and later)";
    }
    if (op == 0x63 || op == 0xD6 || op == 0xF1) {
        return "arpl, salc or icebp";
    }
    if (op >= 0xD8 && op <= 0xDF) {
        return "a coprocessor escape";
    }
    if ((op == 0xFE && reg >= 2) || (op == 0xFF && reg == 7) ||
        ((op == 0x8F || op == 0xC6 || op == 0xC7) && reg != 0) || ((op == 0x8C || op == 0x8E) && reg >= 4) ||
        ((op == 0xC4 || op == 0xC5 || op == 0x8D) && mod == 3)) {
        return "a ModRM form the 80186 lacks";
    }
    return "";
}

// The image's code, decoded by objdump from `start` to `end` (offsets in the
// loaded segment).
std::vector<Instruction> Disassemble(const std::string& image, unsigned start, unsigned end)
{
    char range[96];
    std::snprintf(range, sizeof range, " --start-address=0x%x --stop-address=0x%x ", start, end);
    const std::string command =
        std::string(OBJDUMP_PROGRAM) + " -D -z -b binary -m i8086 --insn-width=16 --adjust-vma=0x100" + range + image;
    std::vector<Instruction> code;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << command;
        return code;
    }
    const std::regex line(R"(^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$)");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            continue;
        }
        Instruction insn;
        insn.address = unsigned(std::stoul(m[1].str(), nullptr, 16));
        std::istringstream bytes(m[2].str());
        for (std::string b; bytes >> b;) {
            insn.bytes.push_back(unsigned(std::stoul(b, nullptr, 16)));
        }
        insn.text = m[3].str();
        code.push_back(insn);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return code;
}

// The addresses of the code's symbols in the image's map (ld86 -M: module,
// symbol, segment, address, flags; segment 0 is the code, flag a an
// absolute value), and the end-of-code mark.
std::vector<unsigned> CodeSymbols(const std::string& map, unsigned& textEnd)
{
    std::ifstream in(map);
    std::vector<unsigned> symbols;
    textEnd = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string module, name, segment, address, flags;
        if (!(fields >> module >> name >> segment >> address >> flags) || segment != "0" ||
            flags.find('a') != std::string::npos) {
            continue;  // not code, or an absolute value (an assembler's constant)
        }
        const unsigned value = unsigned(std::stoul(address, nullptr, 16));
        if (name == "_CrtTextEnd") {
            textEnd = value;
        }
        if (value >= kLoadOffset && value < 0x10000) {
            symbols.push_back(value);
        }
    }
    EXPECT_NE(textEnd, 0u) << "no _CrtTextEnd in " << map;
    std::sort(symbols.begin(), symbols.end());
    return symbols;
}

// The code decoded from the load offset to the end-of-code mark. The
// compiler package's helpers are aligned with zero bytes between them, which
// a linear decoder would run into the next routine: where an instruction
// reaches over a symbol, its bytes before the symbol must be that padding,
// and decoding starts again at the symbol. `padding` counts those bytes and
// the jump tables'.
std::vector<Instruction> DecodeCode(const std::string& image, const std::vector<unsigned>& symbols, unsigned end,
                                    unsigned& padding)
{
    std::vector<Instruction> code;
    padding = 0;
    unsigned from = kLoadOffset;
    while (from < end) {
        const auto part = Disassemble(image, from, end);
        if (part.empty()) {
            ADD_FAILURE() << image << ": nothing decoded at " << std::hex << from;
            break;
        }
        unsigned restart = end;
        for (size_t k = 0; k < part.size(); ++k) {
            const Instruction& insn = part[k];
            const unsigned next = insn.address + unsigned(insn.bytes.size());
            // A switch's jump table right after its jump (jmp cs:table[bx],
            // the table at the next address), as the compiler emits it: as
            // many words as the compare before the jump allows, each an
            // address in the code. Decoding goes on after it.
            if (insn.bytes.size() == 5 && insn.bytes[0] == 0x2E && insn.bytes[1] == 0xFF && insn.bytes[2] == 0xA7 &&
                (insn.bytes[3] | insn.bytes[4] << 8) == next) {
                unsigned entries = 0;
                for (size_t back = k; back > 0 && back + 8 > k && entries == 0; --back) {
                    const Instruction& before = part[back - 1];
                    if (before.bytes.size() == 2 && before.bytes[0] == 0x3C) {  // cmp al,imm8
                        entries = before.bytes[1] + 1u;
                    }
                }
                EXPECT_NE(entries, 0u) << image << ": a jump table at " << std::hex << next << " of unknown length";
                const std::string text = testutil::ReadFile(image);
                for (unsigned e = 0; e < entries; ++e) {
                    const unsigned at = next + 2 * e - kLoadOffset;
                    const unsigned target =
                        at + 1 < text.size() ? unsigned(uint8_t(text[at]) | uint8_t(text[at + 1]) << 8) : 0;
                    EXPECT_TRUE(target >= kLoadOffset && target < end) << image << ": jump table entry " << e << " at "
                                                                       << std::hex << next << " leads outside the code";
                }
                code.push_back(insn);
                padding += 2 * entries;
                restart = next + 2 * entries;
                break;
            }
            const auto sym = std::upper_bound(symbols.begin(), symbols.end(), insn.address);
            if (sym != symbols.end() && *sym < next) {
                for (unsigned i = 0; i < *sym - insn.address; ++i) {
                    EXPECT_EQ(insn.bytes[i], 0u) << image << ": an instruction at " << std::hex << insn.address
                                                 << " runs over the symbol at " << *sym << ": " << insn.text;
                }
                padding += *sym - insn.address;
                restart = *sym;
                break;
            }
            code.push_back(insn);
        }
        if (restart == end) {
            break;
        }
        from = restart;
    }
    return code;
}

TEST(ImageInstructions, EveryImageHoldsOnly80186Instructions)
{
    for (const char* image : kImages) {
        unsigned end = 0;
        const auto symbols = CodeSymbols(std::string(image) + ".map", end);
        unsigned padding = 0;
        const auto code = DecodeCode(std::string(image) + ".com", symbols, end, padding);
        // The start-up, the services and the compiler's code: thousands of
        // instructions, which must all be decoded.
        EXPECT_GT(code.size(), 2000u) << image;
        unsigned bytes = padding;
        for (const Instruction& insn : code) {
            bytes += unsigned(insn.bytes.size());
            const std::string why = Outside80186(insn);
            EXPECT_EQ(why, "") << image << ".com at " << std::hex << insn.address << ": " << insn.text;
        }
        EXPECT_EQ(bytes, end - kLoadOffset) << image << ": every byte of the code decoded";
        EXPECT_LT(padding, end - kLoadOffset) << image;
    }
}

// The check itself: an image of 386 and 286 instructions among 80186 ones,
// each refused, and the 80186's own additions accepted.
TEST(ImageInstructions, TheCheckRefusesWhatThe80186Lacks)
{
    struct Case {
        std::vector<unsigned char> bytes;
        bool refused;
        const char* what;
    };
    const std::vector<Case> cases = {
        {{0x66, 0x50}, true, "push eax"},
        {{0x67, 0x8B, 0x00}, true, "mov ax,[eax]"},
        {{0x0F, 0xB6, 0xC0}, true, "movzx ax,al"},
        {{0x64, 0x8B, 0x07}, true, "mov ax,fs:[bx]"},
        {{0x8E, 0xE0}, true, "mov fs,ax"},
        {{0xFF, 0xF8}, true, "ff /7"},
        {{0xD9, 0xC0}, true, "fld st0"},
        {{0x63, 0xC0}, true, "arpl"},
        {{0x60}, false, "pusha"},
        {{0x6A, 0x05}, false, "push 5"},
        {{0xC1, 0xE0, 0x03}, false, "shl ax,3"},
        {{0xC8, 0x04, 0x00, 0x00}, false, "enter 4,0"},
        {{0x26, 0x8B, 0x07}, false, "mov ax,es:[bx]"},
        {{0xCD, 0x29}, false, "int 0x29"},
    };
    for (const Case& c : cases) {
        const std::string path = ::testing::TempDir() + "image_instructions_case.com";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        const auto code = Disassemble(path, kLoadOffset, kLoadOffset + unsigned(c.bytes.size()));
        ASSERT_FALSE(code.empty()) << c.what;
        const bool refused =
            std::any_of(code.begin(), code.end(), [](const Instruction& insn) { return Outside80186(insn) != ""; });
        EXPECT_EQ(refused, c.refused) << c.what << ": " << code[0].text;
        std::remove(path.c_str());
    }
}

}  // namespace
