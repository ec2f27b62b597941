// The 80C186's clock counts by instruction class; see instruction_cost.h.
#include "board86/instruction_cost.h"

namespace board86 {

// The cost table and its decoding are laid out by hand, an opcode a line.
// clang-format off
namespace {

// Flags the conditional forms test.
constexpr uint16_t kCf = 1u << 0;
constexpr uint16_t kPf = 1u << 2;
constexpr uint16_t kZf = 1u << 6;
constexpr uint16_t kSf = 1u << 7;
constexpr uint16_t kOf = 1u << 11;
constexpr unsigned kConditionOverflow = 0;  // the condition code of jo

constexpr uint8_t kPrefixEs = 0x26, kPrefixCs = 0x2E, kPrefixSs = 0x36, kPrefixDs = 0x3E;
constexpr uint8_t kPrefixLock = 0xF0, kPrefixRepne = 0xF2, kPrefixRep = 0xF3;
// Bounds the prefix scan in CostOf. A ninth prefix byte in a row is taken as the opcode, and ends
// at the unlisted cost because no case matches it.
constexpr size_t kMaxPrefixes = 8;

constexpr unsigned kPrefixClocks = 2;   // segment override, lock
// Also the answer when CostOf is given too few bytes after the prefixes to look the instruction
// up.
constexpr unsigned kUnlistedClocks = 8;  // an instruction the table does not list

// ModRM fields.
constexpr unsigned ModOf(uint8_t modrm) { return modrm >> 6; }
// Holds the register number, or for the group opcodes the operation. For example 0xF1 is 11 110
// 001 in binary: mod 3, reg 6, rm 1.
constexpr unsigned RegOf(uint8_t modrm) { return (modrm >> 3) & 7u; }
constexpr unsigned RmOf(uint8_t modrm) { return modrm & 7u; }
constexpr unsigned kModRegister = 3;

// A register operand costs `reg`, a memory operand `mem`.
struct Pair {
    unsigned reg;
    unsigned mem;
};

constexpr Pair kAluToRm{3, 10};   // add r/m,reg (memory destination 10)
constexpr Pair kAluFromRm{3, 10};
constexpr Pair kAluImm{4, 16};    // add r/m,imm
constexpr Pair kCmpImm{3, 10};    // cmp r/m,imm (no write back)
constexpr Pair kTest{3, 10};
constexpr Pair kTestImm{4, 10};
constexpr Pair kXchg{4, 17};
constexpr Pair kMovToRm{2, 12};
constexpr Pair kMovFromRm{2, 9};
constexpr Pair kMovImm8{3, 12};   // mov r/m8,imm8
constexpr Pair kMovImm16{4, 13};
constexpr Pair kMovSegToRm{2, 11};
constexpr Pair kMovRmToSeg{2, 9};
constexpr Pair kIncDec{3, 15};
constexpr Pair kNotNeg{3, 10};
constexpr Pair kShiftOne{2, 15};
constexpr Pair kShiftCount{5, 17};  // plus one clock per bit
constexpr Pair kMul8{27, 33};
constexpr Pair kMul16{36, 42};
constexpr Pair kDiv8{29, 35};
constexpr Pair kDiv16{38, 44};
constexpr Pair kIdiv8{48, 54};
constexpr Pair kIdiv16{57, 63};
// imul reg,r/m,imm: 22-25 and 29-32 by the operands; like mul and imul, the
// middle of the range, rounded up.
constexpr Pair kImulImm{24, 31};
constexpr Pair kCallIndirect{13, 19};
constexpr Pair kJmpIndirect{11, 17};
constexpr Pair kPush{10, 16};

constexpr unsigned kAccImm8 = 3, kAccImm16 = 4;  // ALU and test acc,imm
// Shared by the short jumps 0x70 to 0x7F and their two-byte forms 0x0F 0x80 to 0x8F.
constexpr unsigned kJccTaken = 13, kJccNotTaken = 4;
constexpr unsigned kLoopTaken = 16, kLoopNotTaken = 6;
constexpr unsigned kJcxzTaken = 15, kJcxzNotTaken = 5;

// Clocks of one string operation alone and of a repeated one (start-up and
// per element).
struct StringCost {
    // Used instead of the other two, not added to them. One movs alone is 14 clocks, while a
    // repeated movs over one element is 8 + 8 = 16 and over ten elements 8 + 8 * 10 = 88.
    unsigned single;
    unsigned start;
    unsigned each;
};
constexpr StringCost kMovs{14, 8, 8};
constexpr StringCost kCmps{22, 5, 22};
constexpr StringCost kStos{10, 6, 9};
constexpr StringCost kLods{12, 6, 11};
constexpr StringCost kScas{15, 5, 15};
constexpr StringCost kIns{14, 8, 8};
constexpr StringCost kOuts{14, 8, 8};

bool SegmentOrLock(uint8_t b)
{
    return b == kPrefixEs || b == kPrefixCs || b == kPrefixSs || b == kPrefixDs || b == kPrefixLock;
}

// Condition codes 0 to 15 of Jcc, SETcc.
bool Condition(unsigned cc, uint16_t f)
{
    const bool cf = f & kCf, zf = f & kZf, sf = f & kSf, of = f & kOf, pf = f & kPf;
    bool result = false;
    switch (cc >> 1) {
    case 0: result = of; break;
    case 1: result = cf; break;
    case 2: result = zf; break;
    case 3: result = cf || zf; break;
    case 4: result = sf; break;
    case 5: result = pf; break;
    // Signed less-than: after a compare the sign flag alone is wrong when the subtraction
    // overflowed, so it is weighed against the overflow flag.
    case 6: result = sf != of; break;
    default: result = zf || sf != of; break;
    }
    return (cc & 1u) ? !result : result;
}

// Bytes of a ModRM operand with its displacement, from the ModRM byte.
size_t ModRmLength(uint8_t modrm)
{
    const unsigned mod = ModOf(modrm), rm = RmOf(modrm);
    if (mod == kModRegister) {
        return 1;
    }
    if (mod == 0) {
        return rm == 6 ? 3 : 1;  // [disp16] or no displacement
    }
    return mod == 1 ? 2 : 3;
}

unsigned Pick(Pair pair, uint8_t modrm)
{
    return ModOf(modrm) == kModRegister ? pair.reg : pair.mem;
}

DecodedCost Plain(unsigned clocks)
{
    DecodedCost cost;
    cost.clocks = uint16_t(clocks);
    return cost;
}

// A form the flags decide: `taken` clocks when condition code `cc` holds.
DecodedCost Conditional(unsigned cc, unsigned taken, unsigned notTaken)
{
    DecodedCost cost;
    cost.kind = DecodedCost::Kind::Condition;
    cost.condition = uint8_t(cc);
    cost.clocks = uint16_t(taken);
    cost.otherClocks = uint16_t(notTaken);
    return cost;
}

// A form the count in CX (ECX with the address-size prefix) decides.
DecodedCost Counted(DecodedCost::Kind kind, unsigned taken, unsigned notTaken)
{
    DecodedCost cost = Conditional(0, taken, notTaken);
    cost.kind = kind;
    return cost;
}

DecodedCost String(const StringCost& s, bool rep)
{
    if (!rep) {
        return Plain(s.single);
    }
    DecodedCost cost = Plain(s.start);
    cost.kind = DecodedCost::Kind::Repeated;
    cost.perRepetition = uint16_t(s.each);
    return cost;
}

// Opcodes 0xF6 and 0xF7 hold several operations, told apart by the reg field; the opcode's low bit
// selects word over byte operands. For F7 F1 the reg field is 6 and mod is 3, a word divide by a
// register: 38 clocks.
unsigned Group3(uint8_t op, uint8_t modrm)
{
    const bool word = op & 1u;
    switch (RegOf(modrm)) {
    case 0:
    case 1: return Pick(kTestImm, modrm);
    case 2:
    case 3: return Pick(kNotNeg, modrm);
    case 4:
    case 5: return Pick(word ? kMul16 : kMul8, modrm);
    case 6: return Pick(word ? kDiv16 : kDiv8, modrm);
    default: return Pick(word ? kIdiv16 : kIdiv8, modrm);
    }
}

// Opcode 0xFE is charged as inc or dec whatever its reg field; only 0xFF goes on to the calls,
// jumps and push. FF 16 has mod 0 and reg 2, a near call through memory: 19 clocks.
unsigned Group5(uint8_t op, uint8_t modrm)
{
    if (op == 0xFE || RegOf(modrm) <= 1) {
        return Pick(kIncDec, modrm);
    }
    switch (RegOf(modrm)) {
    case 2: return Pick(kCallIndirect, modrm);
    case 3: return 38;  // call far through memory
    case 4: return Pick(kJmpIndirect, modrm);
    case 5: return 26;  // jmp far through memory
    case 6: return Pick(kPush, modrm);
    default: return kUnlistedClocks;
    }
}

// enter imm16,L: 15 clocks for L 0, 25 for 1, 22 + 16 (L - 1) above (L
// counts modulo 32).
unsigned EnterClocks(uint8_t levelByte)
{
    constexpr unsigned kLevelMask = 0x1F;
    const unsigned level = levelByte & kLevelMask;
    if (level == 0) {
        return 15;
    }
    return level == 1 ? 25 : 22 + 16 * (level - 1);
}

constexpr uint32_t kShiftCountMask = 0x1F;  // the 80C186 masks a shift count to five bits

// A shift by a count: by CL the count is the state's, else the immediate byte's.
DecodedCost Shift(const uint8_t* modrmAt, uint8_t op)
{
    const unsigned base = Pick(kShiftCount, modrmAt[0]);
    if (op == 0xD2 || op == 0xD3) {
        DecodedCost cost = Plain(base);
        cost.kind = DecodedCost::Kind::ShiftByCl;
        return cost;
    }
    return Plain(base + (modrmAt[ModRmLength(modrmAt[0])] & kShiftCountMask));
}

}  // namespace

DecodedCost DecodeCost(const uint8_t* code, size_t length)
{
    size_t at = 0;
    unsigned prefixClocks = 0;
    bool rep = false;
    while (at < length && at < kMaxPrefixes) {
        const uint8_t b = code[at];
        if (SegmentOrLock(b)) {
            prefixClocks += kPrefixClocks;
        } else if (b == kPrefixRep || b == kPrefixRepne) {
            rep = true;
        } else {
            break;
        }
        ++at;
    }
    if (at + 2 >= length) {
        return Plain(prefixClocks + kUnlistedClocks);
    }
    const uint8_t* p = code + at;
    const uint8_t op = p[0];
    const uint8_t modrm = p[1];
    DecodedCost cost;

    if (op < 0x40 && (op & 7u) < 6) {
        // The ALU block: add or adc and sbb sub xor cmp, in six forms each.
        switch (op & 7u) {
        case 0: case 1: cost = Plain(Pick(kAluToRm, modrm)); break;
        case 2: case 3: cost = Plain(Pick(kAluFromRm, modrm)); break;
        default: cost = Plain((op & 1u) ? kAccImm16 : kAccImm8); break;  // accumulator, immediate
        }
    } else if (op >= 0x70 && op <= 0x7F) {
        cost = Conditional(op & 0x0Fu, kJccTaken, kJccNotTaken);
    } else if (op >= 0x40 && op <= 0x4F) {
        cost = Plain(kIncDec.reg);
    } else if (op >= 0x50 && op <= 0x5F) {
        cost = Plain(10);  // push reg, pop reg
    } else if (op >= 0x91 && op <= 0x97) {
        cost = Plain(3);  // xchg ax,reg
    } else if (op >= 0xB0 && op <= 0xBF) {
        cost = Plain(op < 0xB8 ? 3 : 4);  // mov reg,imm
    } else if (op >= 0xD8 && op <= 0xDF) {
        cost = Plain(6);  // escape (no coprocessor)
    } else {
        switch (op) {
        case 0x06: case 0x0E: case 0x16: case 0x1E: cost = Plain(9); break;  // push seg
        case 0x07: case 0x17: case 0x1F: cost = Plain(8); break;             // pop seg
        case 0x27: case 0x2F: cost = Plain(4); break;                        // daa, das
        case 0x37: cost = Plain(8); break;                                   // aaa
        case 0x3F: cost = Plain(7); break;                                   // aas
        case 0x60: cost = Plain(36); break;                                  // pusha
        case 0x61: cost = Plain(51); break;                                  // popa
        case 0x62: cost = Plain(35); break;                                  // bound
        case 0x68: case 0x6A: cost = Plain(10); break;                       // push imm
        case 0x69: case 0x6B: cost = Plain(Pick(kImulImm, modrm)); break;
        case 0x6C: case 0x6D: cost = String(kIns, rep); break;
        case 0x6E: case 0x6F: cost = String(kOuts, rep); break;
        case 0x80: case 0x81: case 0x82: case 0x83:
            cost = Plain(Pick(RegOf(modrm) == 7 ? kCmpImm : kAluImm, modrm));
            break;
        case 0x84: case 0x85: cost = Plain(Pick(kTest, modrm)); break;
        case 0x86: case 0x87: cost = Plain(Pick(kXchg, modrm)); break;
        case 0x88: case 0x89: cost = Plain(Pick(kMovToRm, modrm)); break;
        case 0x8A: case 0x8B: cost = Plain(Pick(kMovFromRm, modrm)); break;
        case 0x8C: cost = Plain(Pick(kMovSegToRm, modrm)); break;
        case 0x8D: cost = Plain(6); break;   // lea
        case 0x8E: cost = Plain(Pick(kMovRmToSeg, modrm)); break;
        case 0x8F: cost = Plain(20); break;  // pop r/m
        case 0x90: cost = Plain(3); break;   // nop
        case 0x98: cost = Plain(2); break;   // cbw
        case 0x99: cost = Plain(4); break;   // cwd
        case 0x9A: cost = Plain(23); break;  // call far
        case 0x9B: cost = Plain(6); break;   // wait
        case 0x9C: cost = Plain(9); break;   // pushf
        case 0x9D: cost = Plain(8); break;   // popf
        case 0x9E: cost = Plain(3); break;   // sahf
        case 0x9F: cost = Plain(2); break;   // lahf
        case 0xA0: case 0xA1: cost = Plain(8); break;  // mov acc,mem
        case 0xA2: case 0xA3: cost = Plain(9); break;  // mov mem,acc
        case 0xA4: case 0xA5: cost = String(kMovs, rep); break;
        case 0xA6: case 0xA7: cost = String(kCmps, rep); break;
        case 0xA8: case 0xA9: cost = Plain(op == 0xA9 ? kAccImm16 : kAccImm8); break;  // test acc,imm
        case 0xAA: case 0xAB: cost = String(kStos, rep); break;
        case 0xAC: case 0xAD: cost = String(kLods, rep); break;
        case 0xAE: case 0xAF: cost = String(kScas, rep); break;
        case 0xC0: case 0xC1: case 0xD2: case 0xD3:
            cost = Shift(p + 1, op);
            break;
        case 0xD0: case 0xD1: cost = Plain(Pick(kShiftOne, modrm)); break;
        case 0xC2: cost = Plain(18); break;  // ret imm
        case 0xC3: cost = Plain(16); break;  // ret
        case 0xC4: case 0xC5: cost = Plain(18); break;  // les, lds
        case 0xC6: case 0xC7: cost = Plain(Pick(op == 0xC7 ? kMovImm16 : kMovImm8, modrm)); break;
        case 0xC8: cost = Plain(EnterClocks(at + 3 < length ? p[3] : 0)); break;
        case 0xC9: cost = Plain(8); break;   // leave
        case 0xCA: cost = Plain(25); break;  // retf imm
        case 0xCB: cost = Plain(22); break;  // retf
        case 0xCC: cost = Plain(45); break;  // int 3
        case 0xCD: cost = Plain(47); break;  // int n
        case 0xCE: cost = Conditional(kConditionOverflow, 48, 4); break;  // into
        case 0xCF: cost = Plain(28); break;  // iret
        case 0xD4: cost = Plain(19); break;  // aam
        case 0xD5: cost = Plain(15); break;  // aad
        case 0xD7: cost = Plain(11); break;  // xlat
        case 0xE0: cost = Counted(DecodedCost::Kind::LoopWhileNotZero, kLoopTaken, kLoopNotTaken); break;
        case 0xE1: cost = Counted(DecodedCost::Kind::LoopWhileZero, kLoopTaken, kLoopNotTaken); break;
        case 0xE2: cost = Counted(DecodedCost::Kind::Loop, kLoopTaken, kLoopNotTaken); break;
        case 0xE3: cost = Counted(DecodedCost::Kind::CountZero, kJcxzTaken, kJcxzNotTaken); break;
        case 0xE4: case 0xE5: cost = Plain(10); break;  // in fixed port
        case 0xE6: case 0xE7: cost = Plain(9); break;   // out fixed port
        case 0xEC: case 0xED: cost = Plain(8); break;   // in dx
        case 0xEE: case 0xEF: cost = Plain(7); break;   // out dx
        case 0xE8: cost = Plain(15); break;             // call near
        case 0xE9: case 0xEA: case 0xEB: cost = Plain(14); break;  // jmp
        case 0xF4: case 0xF5: cost = Plain(2); break;  // hlt, cmc
        case 0xF6: case 0xF7: cost = Plain(Group3(op, modrm)); break;
        case 0xF8: case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0xFD:
            cost = Plain(2);  // clc stc cli sti cld std
            break;
        case 0xFE: case 0xFF: cost = Plain(Group5(op, modrm)); break;
        default: cost = Plain(kUnlistedClocks); break;
        }
    }
    cost.clocks = uint16_t(cost.clocks + prefixClocks);
    cost.otherClocks = uint16_t(cost.otherClocks + prefixClocks);
    return cost;
}

InstructionCost EvaluateCost(const DecodedCost& decoded, const CostState& state)
{
    using Kind = DecodedCost::Kind;
    InstructionCost cost;
    cost.clocks = decoded.clocks;
    const uint16_t count = state.cx;
    const bool zf = (state.flags & kZf) != 0;
    bool taken = true;
    switch (decoded.kind) {
    case Kind::Fixed:
        return cost;
    case Kind::Condition: taken = Condition(decoded.condition, state.flags); break;
    case Kind::Loop: taken = count != 1; break;
    case Kind::LoopWhileZero: taken = count != 1 && zf; break;
    case Kind::LoopWhileNotZero: taken = count != 1 && !zf; break;
    case Kind::CountZero: taken = count == 0; break;
    case Kind::ShiftByCl:
        cost.clocks += state.cx & kShiftCountMask;
        return cost;
    case Kind::Repeated:
        cost.perRepetition = decoded.perRepetition;
        cost.repeated = true;
        return cost;
    }
    if (!taken) {
        cost.clocks = decoded.otherClocks;
    }
    return cost;
}

// clang-format on
}  // namespace board86
