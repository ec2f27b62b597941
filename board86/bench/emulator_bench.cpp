// Measures the two packaged x86 emulators on the work the emulated board does:
// plain instructions, a polling loop on a port, and interrupts injected at
// instruction boundaries. Prints one line per measurement.
//
//   emulator_bench [seconds-scale]
#include <unicorn/unicorn.h>
#include <x86emu.h>

#include "board86/cpu86.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Layout shared by all three emulators: the program starts at offset 0x100, a one-byte interrupt
// handler sits at 0x200, and the vector for type 12 lies at linear address 48. A test program must
// therefore stay under 256 bytes, or it would run into the handler. With segment 0x1000 the
// program begins at linear 0x10100.
constexpr uint16_t kSegment = 0x1000;
constexpr uint32_t kBase = kSegment * 16u;
constexpr uint16_t kOrigin = 0x100;
constexpr uint16_t kHandlerOffset = 0x200;
constexpr uint8_t kIntType = 12;

// mov cx, 0 / mov dx, K / back: dec cx / jnz back / dec dx / jnz back / hlt,
// K = N / 65536 rounded up: about 2N instructions, in 8086 forms.
std::vector<uint8_t> CountLoop(uint32_t n, bool interruptsOn)
{
    // cx starts at 0 and wraps, so each outer pass is 65536 inner passes and leaves cx at 0 for
    // the next one. For n = 20000000 this gives 306 outer passes. n must be at least 1: a zero in
    // dx would wrap as well and give 65536 outer passes.
    const uint32_t outer = (n + 0xFFFFu) >> 16;
    std::vector<uint8_t> code;
    if (interruptsOn) {
        // With IF clear, X86emuCode would skip its injections.
        code.push_back(0xFB);  // sti
    }
    code.insert(code.end(), {0xB9, 0x00, 0x00, 0xBA, uint8_t(outer), uint8_t(outer >> 8)});
    code.insert(code.end(), {0x49, 0x75, 0xFD, 0x4A, 0x75, 0xFA, 0xF4});
    return code;
}

// The instructions CountLoop(n, false) runs, its hlt left out.
double CountLoopInstructions(uint32_t n)
{
    // Two moves, then per outer pass 65536 pairs of dec and jnz plus the outer pair: n = 65536
    // gives one pass and 131076 instructions. The rounding must match CountLoop's, since rows
    // without a counting hook take their rate from this figure.
    const double outer = double((n + 0xFFFFu) >> 16);
    return 2.0 + outer * (2.0 * 65536.0 + 2.0);
}

// mov dx, 0x80 / in al, dx / test al, 1 / jz back / hlt: 1 + 3N instructions.
const std::vector<uint8_t> kPollLoop = {0xBA, 0x80, 0x00, 0xEC, 0xA8, 0x01, 0x74, 0xFB, 0xF4};

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* emulator, const char* what, double instructions, double seconds, double events)
{
    // The rate uses host time for the whole run, so hook and injection costs are part of it.
    // Passing 0 events leaves the second figure out; otherwise it is the whole run time divided by
    // the events, not the added cost of one event.
    std::printf("%-8s %-28s %8.1f M instr/s", emulator, what, instructions / seconds / 1e6);
    if (events > 0) {
        std::printf("  %7.1f ns per event", seconds * 1e9 / events);
    }
    std::printf("\n");
}

// ---- libx86emu ----

struct X86emuRun {
    // State of one run, reached from the callbacks through the emulator's private pointer. It must
    // outlive the emulator's run. An injectEvery of 0 turns injection off.
    uint64_t instructions = 0;
    uint64_t pollsLeft = 0;
    uint64_t injectEvery = 0;
    uint64_t injected = 0;
    // The library's own handler, kept so that X86emuMemio can pass ordinary memory accesses on to
    // it.
    x86emu_memio_handler_t memory = nullptr;
};

X86emuRun* runOf(x86emu_t* emu)
{
    return static_cast<X86emuRun*>(emu->_private);
}

int X86emuCode(x86emu_t* emu)
{
    X86emuRun* run = runOf(emu);
    ++run->instructions;
    // If IF is clear at a multiple of injectEvery, that interrupt is dropped rather than
    // postponed, so the injected count holds only those really raised. The handler's iret is
    // counted like other instructions.
    if (run->injectEvery != 0 && run->instructions % run->injectEvery == 0 && (emu->x86.R_FLG & F_IF)) {
        x86emu_intr_raise(emu, kIntType, 0, 0);
        ++run->injected;
    }
    return 0;
}

unsigned X86emuMemio(x86emu_t* emu, u32 addr, u32* val, unsigned type)
{
    X86emuRun* run = runOf(emu);
    // The low byte of type holds the access width and the rest its kind, so masking it matches
    // port reads of any width. With pollsLeft = 2 the reads return 0, 0, 1, and the third ends the
    // polling loop.
    if ((type & ~0xFFu) == X86EMU_MEMIO_I) {
        *val = run->pollsLeft == 0 ? 1 : 0;
        if (run->pollsLeft != 0) {
            --run->pollsLeft;
        }
        return 0;
    }
    if ((type & ~0xFFu) == X86EMU_MEMIO_O) {
        return 0;
    }
    return run->memory(emu, addr, val, type);
}

double X86emuTime(const std::vector<uint8_t>& code, X86emuRun& run, bool countInstructions)
{
    x86emu_t* emu = x86emu_new(X86EMU_PERM_RWX, X86EMU_PERM_RW);
    // The private pointer and the saved handler must both be in place before the run, because
    // X86emuMemio uses them on the first access. Only the instruction hook is optional; without it
    // run.instructions stays 0.
    emu->_private = &run;
    run.memory = x86emu_set_memio_handler(emu, X86emuMemio);
    if (countInstructions) {
        x86emu_set_code_handler(emu, X86emuCode);
    }
    for (size_t i = 0; i < code.size(); ++i) {
        x86emu_write_byte(emu, kBase + kOrigin + i, code[i]);
    }
    x86emu_write_byte(emu, kBase + kHandlerOffset, 0xCF);  // iret
    // A real-mode vector is the offset word followed by the segment word, here at 48 and 50.
    x86emu_write_word(emu, kIntType * 4u, kHandlerOffset);
    x86emu_write_word(emu, kIntType * 4u + 2, kSegment);
    x86emu_set_seg_register(emu, emu->x86.R_CS_SEL, kSegment);
    x86emu_set_seg_register(emu, emu->x86.R_DS_SEL, kSegment);
    x86emu_set_seg_register(emu, emu->x86.R_SS_SEL, kSegment);
    emu->x86.R_EIP = kOrigin;
    // The stack grows down from the top of the same segment, far from the code and the handler.
    emu->x86.R_ESP = 0xFFFE;
    const auto start = std::chrono::steady_clock::now();
    // Flags of 0 set no time or instruction limit; the program's hlt ends the run.
    x86emu_run(emu, 0);
    const double seconds = Seconds(start);
    x86emu_done(emu);
    return seconds;
}

void BenchX86emu(double scale)
{
    const uint32_t n = uint32_t(20e6 * scale);
    {
        X86emuRun run;
        const double s = X86emuTime(CountLoop(n, false), run, false);
        Report("x86emu", "loop, no hooks", CountLoopInstructions(n), s, 0);
    }
    {
        X86emuRun run;
        const double s = X86emuTime(CountLoop(n, false), run, true);
        Report("x86emu", "loop, counted", double(run.instructions), s, 0);
    }
    {
        X86emuRun run;
        // Half of n, since each poll takes three instructions where a pass of the counting loop
        // takes two.
        run.pollsLeft = n / 2;
        const double s = X86emuTime(kPollLoop, run, true);
        Report("x86emu", "polling a port (per in)", double(run.instructions), s, double(n / 2));
    }
    {
        X86emuRun run;
        run.injectEvery = 100;
        const double s = X86emuTime(CountLoop(n, true), run, true);
        Report("x86emu", "interrupt every 100 instr", double(run.instructions), s, double(run.injected));
    }
}

// ---- Unicorn ----

struct UcRun {
    uint64_t instructions = 0;
    uint64_t pollsLeft = 0;
    uint64_t stopEvery = 0;
};

uint32_t UcIn(uc_engine*, uint32_t, int, void* user)
{
    UcRun* run = static_cast<UcRun*>(user);
    // The return value is what the guest's in instruction receives; as in X86emuMemio, bit 0 is
    // set once the waiting polls are used up.
    if (run->pollsLeft == 0) {
        return 1;
    }
    --run->pollsLeft;
    return 0;
}

void UcCode(uc_engine* uc, uint64_t, uint32_t, void* user)
{
    UcRun* run = static_cast<UcRun*>(user);
    ++run->instructions;
    if (run->stopEvery != 0 && run->instructions % run->stopEvery == 0) {
        uc_emu_stop(uc);
    }
}

// Unicorn takes the start and end of a run as instruction pointers, so its
// code runs in segment 0, where they equal the linear addresses.
constexpr uint16_t kUcSegment = 0;

uc_engine* UcOpen(const std::vector<uint8_t>& code)
{
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) {
        std::fprintf(stderr, "unicorn: cannot open\n");
        std::exit(1);
    }
    // One megabyte from 0 covers the vector table, the code and the stack at the top of segment 0.
    uc_mem_map(uc, 0, 0x100000, UC_PROT_ALL);
    uc_mem_write(uc, 0u + kOrigin, code.data(), code.size());
    const uint8_t iret = 0xCF;
    uc_mem_write(uc, 0u + kHandlerOffset, &iret, 1);
    const uint16_t vector[2] = {kHandlerOffset, kUcSegment};
    uc_mem_write(uc, kIntType * 4u, vector, sizeof vector);
    int seg = kUcSegment;
    int sp = 0xFFFE;
    uc_reg_write(uc, UC_X86_REG_CS, &seg);
    uc_reg_write(uc, UC_X86_REG_DS, &seg);
    uc_reg_write(uc, UC_X86_REG_SS, &seg);
    uc_reg_write(uc, UC_X86_REG_SP, &sp);
    return uc;
}

uint64_t UcEnd(const std::vector<uint8_t>& code)
{
    // Unicorn stops on reaching this address without executing it. The 13-byte counting loop
    // without sti ends at 0x10C.
    return 0u + kOrigin + code.size() - 1;  // the hlt
}

// Delivers an interrupt between two runs as the processor would: push FLAGS,
// CS, IP, clear IF and TF, continue at the vector.
void UcInject(uc_engine* uc)
{
    // The zeros matter: reading a 16-bit register fills only part of an int, and the rest enters
    // the address arithmetic below.
    int flags = 0, cs = 0, ip = 0, sp = 0, ss = 0;
    uc_reg_read(uc, UC_X86_REG_EFLAGS, &flags);
    uc_reg_read(uc, UC_X86_REG_CS, &cs);
    uc_reg_read(uc, UC_X86_REG_IP, &ip);
    uc_reg_read(uc, UC_X86_REG_SP, &sp);
    uc_reg_read(uc, UC_X86_REG_SS, &ss);
    // Lowest address first, the order in which iret pops them. From SP = 0xFFFE the frame goes to
    // 0xFFF8, and the mask keeps SP within 16 bits.
    const uint16_t frame[3] = {uint16_t(ip), uint16_t(cs), uint16_t(flags)};
    sp = (sp - 6) & 0xFFFF;
    uc_mem_write(uc, uint32_t(ss) * 16u + uint32_t(sp), frame, sizeof frame);
    uint16_t vector[2];
    uc_mem_read(uc, kIntType * 4u, vector, sizeof vector);
    // Cleared only after the frame has taken its copy of the flags, so that iret brings IF back.
    flags &= ~0x300;
    int newIp = vector[0], newCs = vector[1];
    uc_reg_write(uc, UC_X86_REG_SP, &sp);
    uc_reg_write(uc, UC_X86_REG_EFLAGS, &flags);
    uc_reg_write(uc, UC_X86_REG_CS, &newCs);
    uc_reg_write(uc, UC_X86_REG_IP, &newIp);
}

uint64_t UcPc(uc_engine* uc)
{
    int cs = 0, ip = 0;
    uc_reg_read(uc, UC_X86_REG_CS, &cs);
    uc_reg_read(uc, UC_X86_REG_IP, &ip);
    // Linear, so it can be compared with UcEnd, which works because the code runs in segment 0.
    return uint64_t(cs) * 16u + uint64_t(ip);
}

void BenchUnicorn(double scale)
{
    const uint32_t n = uint32_t(200e6 * scale);
    {
        const auto code = CountLoop(n, false);
        uc_engine* uc = UcOpen(code);
        const auto start = std::chrono::steady_clock::now();
        uc_emu_start(uc, kOrigin, UcEnd(code), 0, 0);
        const double seconds = Seconds(start);
        // Starts at a value the finished loop cannot leave, so a failed read is not taken for
        // success. A mismatch is only reported on stderr; the row is still printed.
        int ecx = -1;
        uc_reg_read(uc, UC_X86_REG_ECX, &ecx);
        if (ecx != 0 || UcPc(uc) != UcEnd(code)) {
            std::fprintf(stderr, "unicorn: the loop did not run to its end\n");
        }
        Report("unicorn", "loop, no hooks", CountLoopInstructions(n), seconds, 0);
        uc_close(uc);
    }
    // The hooked runs use a twentieth of the work: 10 million against 200 million at scale 1.
    // Rates stay comparable because each is divided by its own instruction count.
    const uint32_t m = n / 20;
    {
        const auto code = CountLoop(m, false);
        uc_engine* uc = UcOpen(code);
        UcRun run;
        uc_hook hook;
        // A begin address above the end address (1 and 0) makes the hook apply to all code. run is
        // passed by address and must live until the engine is closed.
        uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(UcCode), &run, 1, 0);
        const auto start = std::chrono::steady_clock::now();
        uc_emu_start(uc, kOrigin, UcEnd(code), 0, 0);
        Report("unicorn", "loop, counted (code hook)", double(run.instructions), Seconds(start), 0);
        uc_close(uc);
    }
    {
        uc_engine* uc = UcOpen(kPollLoop);
        UcRun run;
        run.pollsLeft = m / 2;
        uc_hook hook;
        uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(UcIn), &run, 1, 0, UC_X86_INS_IN);
        const auto start = std::chrono::steady_clock::now();
        uc_emu_start(uc, kOrigin, UcEnd(kPollLoop), 0, 0);
        // No code hook runs here, so the count comes from the loop's formula instead of from
        // run.instructions.
        Report("unicorn", "polling a port (per in)", 1.0 + 3.0 * (m / 2), Seconds(start), double(m / 2));
        uc_close(uc);
    }
    {
        // A boundary is reached through the counting code hook, which stops
        // the run; the interrupt is delivered between runs. (A run bounded by
        // Unicorn's own instruction count aborts in 16-bit mode in 2.0.1.)
        const auto code = CountLoop(m, true);
        uc_engine* uc = UcOpen(code);
        UcRun run;
        run.stopEvery = 100;
        uc_hook hook;
        uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(UcCode), &run, 1, 0);
        uint64_t injected = 0;
        const auto start = std::chrono::steady_clock::now();
        uint64_t pc = kOrigin;
        while (pc != UcEnd(code)) {
            uc_emu_start(uc, pc, UcEnd(code), 0, 0);
            pc = UcPc(uc);
            if (pc != UcEnd(code)) {
                UcInject(uc);
                ++injected;
                // UcInject moved CS:IP to the handler, so the position is read again; resuming
                // from the old one would skip the handler and leave its frame on the stack. The
                // measured time includes every stop and restart.
                pc = UcPc(uc);
            }
        }
        Report("unicorn", "interrupt every 100 instr", double(run.instructions), Seconds(start), double(injected));
        uc_close(uc);
    }
}

// ---- The board's front end on libx86emu ----

class BenchPorts : public board86::PortHandler {
public:
    uint8_t Read8(uint16_t) override
    {
        if (pollsLeft == 0) {
            return 1;
        }
        --pollsLeft;
        return 0;
    }
    void Write8(uint16_t, uint8_t) override {}
    uint16_t Read16(uint16_t) override { return 0; }
    void Write16(uint16_t, uint16_t) override {}
    uint64_t pollsLeft = 0;
};

class BenchFirmware : public board86::FirmwareHandler {
public:
    void ConsoleByte(uint8_t) override {}
    std::optional<uint16_t> WaitingKey() override { return std::nullopt; }
};

class BenchController : public board86::InterruptAcknowledge {
public:
    uint8_t Acknowledge() override
    {
        // Withdraws the request as it is taken, so that one raised by the boundary hook is counted
        // once; nothing else here lowers it.
        cpu->SetInterruptRequest(false);
        ++taken;
        return kIntType;
    }
    // Set after construction, because the processor needs the controller first; it must be set
    // before Run.
    board86::Cpu86* cpu = nullptr;
    uint64_t taken = 0;
};

void BenchCpu86(double scale)
{
    const uint32_t n = uint32_t(20e6 * scale);
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint64_t polls;
        uint64_t interruptEvery;
    };
    const Case cases[] = {
        {"loop", CountLoop(n, false), 0, 0},
        {"polling a port (per in)", kPollLoop, n / 2, 0},
        {"interrupt every 100 instr", CountLoop(n, true), 0, 100},
    };
    for (const Case& c : cases) {
        BenchPorts ports;
        BenchFirmware firmware;
        BenchController controller;
        board86::Cpu86 cpu(ports, firmware, controller);
        controller.cpu = &cpu;
        ports.pollsLeft = c.polls;
        std::vector<uint8_t> image = c.code;
        // Pads with nop up to 256 bytes, so that the iret appended next lands exactly at offset
        // 0x200, where the vector points.
        image.resize(kHandlerOffset - kOrigin, 0x90);
        image.push_back(0xCF);  // iret
        const simcore::Parsed<std::monostate> loaded = cpu.LoadCom(image, kSegment);
        if (!loaded) {
            std::fprintf(stderr, "emulator_bench: %s\n", loaded.why().c_str());
            std::abort();
        }
        cpu.WriteWord(kIntType * 4u, kHandlerOffset);
        cpu.WriteWord(kIntType * 4u + 2, kSegment);
        if (c.interruptEvery != 0) {
            // The hook only raises the request; the handler is entered through Acknowledge, whose
            // count gives the events. Both captured references outlive Run.
            cpu.SetBoundaryHook([&cpu, &c](uint64_t executed) {
                if (executed % c.interruptEvery == 0) {
                    cpu.SetInterruptRequest(true);
                }
            });
        }
        const auto start = std::chrono::steady_clock::now();
        // A limit far above the tens of millions of instructions these programs need at scale 1,
        // so it does not cut them short.
        cpu.Run(UINT64_MAX / 2);
        const double seconds = Seconds(start);
        // The plain loop has neither polls nor interrupts, so this is 0 and Report prints no time
        // per event.
        const double events = c.polls != 0 ? double(c.polls) : double(controller.taken);
        Report("Cpu86", c.what, double(cpu.Instructions()), seconds, events);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Unbuffered, so each row appears as soon as it is measured and is not lost if a later
    // benchmark exits or aborts.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Multiplies the loop counts, not a time in seconds: 0.1 gives 2 million for the first two
    // benchmarks and 20 million for Unicorn.
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    BenchX86emu(scale);
    BenchCpu86(scale);
    BenchUnicorn(scale);
    return 0;
}
