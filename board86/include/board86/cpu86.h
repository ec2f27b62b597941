// The emulated processor of the board: a real-mode x86 on libx86emu, with
// 1 MiB of memory, the firmware's services, and interrupts taken at
// instruction boundaries.
//
// - Instruction set (instruction_set.h): the 80186's; an opcode it lacks
//   raises interrupt 6 before it runs (through the vector table, the frame
//   pointing at the instruction; with the firmware's handler still there the
//   run stops with a fault naming the address and the bytes).
//
// - A .COM image is loaded at segment:0100 with CS = DS = ES = SS = segment,
//   SP = 0xFFFE and the interrupt flag set.
// - Firmware: int 0x29 sends AL to the console, int 0x16 function 0x11
//   reports the first waiting key (ZF clear, AX = key word) or none (ZF set),
//   int 0x21 function 0x4C (and int 0x20) end the program with AL (0). Every
//   vector starts at a firmware handler that only returns. The identification
//   byte lies at F000:0015, the millisecond counter at 0040:006C.
// - External interrupts are taken only at an instruction boundary, with IF set
//   and not in the instruction after sti, mov to SS or pop SS, through the
//   vector table as the processor does: FLAGS, CS and IP pushed, IF and TF
//   cleared. The firmware's millisecond tick (RequestTick) is type 8, whose
//   vector points at the firmware's tick handler in ROM (F000:0040: push ds,
//   push ax, mov ax,0040h, mov ds,ax, add word [006Ch],1, adc word [006Eh],0,
//   pop ax, pop ds, iret); a program may install its own. While a tick waits
//   further ticks are lost. It goes before a request on the interrupt line
//   (SetInterruptRequest), which is taken through the acknowledge cycle.
// - Time: every instruction's 80C186 clocks (instruction_cost.h), known at
//   the boundary after it (LastClocks); an interrupt's entry is added to the
//   first instruction of its handler, the firmware's services (their
//   handlers' figures, instruction_cost.h) are part of the int instruction
//   that calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "board86/firmware_handler.h"
#include "board86/instruction_cost.h"
#include "board86/instruction_set.h"
#include "board86/interrupt_acknowledge.h"
#include "board86/port_handler.h"
#include "sim_core/parsed.h"

struct x86emu_s;

namespace board86 {

enum class StopReason {
    Budget,  // the instruction budget of Run is spent
    Exited,  // the program ended through DOS (ExitCode)
    Halted,  // hlt with nothing to wake it
    Fault,   // a processor exception or an instruction the emulator refuses
};

class Cpu86 {
public:
    static constexpr uint16_t kComOrigin = 0x0100;
    static constexpr uint16_t kDefaultSegment = 0x1000;
    static constexpr uint32_t kMemoryBytes = 0x100000;

    Cpu86(PortHandler& ports, FirmwareHandler& firmware, InterruptAcknowledge& interrupts);
    ~Cpu86();
    Cpu86(const Cpu86&) = delete;
    Cpu86& operator=(const Cpu86&) = delete;

    // Loads the image and resets the registers; fails (saying why) if it does
    // not fit in a segment above the program prefix.
    simcore::Parsed<std::monostate> LoadCom(const std::vector<uint8_t>& image, uint16_t segment);

    void SetIdByte(uint8_t id);
    void SetTickCounter(uint32_t value);
    uint32_t TickCounter() const;

    // The interrupt controller's request line (level).
    void SetInterruptRequest(bool active) { intrLine_ = active; }
    // One millisecond tick of the firmware's timer (a request that waits for
    // its boundary; a second one before it is taken is lost).
    void RequestTick() { tickPending_ = true; }

    // Runs until `budget` more instructions are executed or the program stops.
    StopReason Run(uint64_t budget);
    // Ends the current Run at the next instruction boundary (as a spent budget).
    void StopRun() { budgetEnd_ = instructions_; }

    // Called at every instruction boundary before the interrupt check, with the
    // count of instructions executed so far (for tests that place an interrupt
    // at each boundary in turn).
    void SetBoundaryHook(std::function<void(uint64_t)> hook) { boundaryHook_ = std::move(hook); }

    // Called after every read of the millisecond counter (0040:006C to
    // 0040:006F) by code outside the firmware's ROM, with the counter's
    // value, so a board can tell a loop that only waits for the counter.
    void SetCounterReadHook(std::function<void(uint32_t)> hook) { counterReadHook_ = std::move(hook); }

    uint64_t Instructions() const { return instructions_; }
    // Clocks of what ran since the previous boundary (the instruction, with a
    // repeat prefix all its repetitions, and an interrupt entry before it);
    // valid in the boundary hook.
    unsigned LastClocks() const { return lastClocks_; }
    int ExitCode() const { return exitCode_; }
    bool InterruptsEnabled() const;
    uint16_t Cs() const;
    uint16_t Ip() const;
    const std::string& FaultText() const { return faultText_; }

    uint8_t ReadByte(uint32_t linear) const { return memory_[linear % kMemoryBytes]; }
    uint16_t ReadWord(uint32_t linear) const;
    void WriteByte(uint32_t linear, uint8_t value) { memory_[linear % kMemoryBytes] = value; }
    void WriteWord(uint32_t linear, uint16_t value);

private:
    static int OnBoundary(x86emu_s* emu);
    static unsigned OnMemIo(x86emu_s* emu, uint32_t addr, uint32_t* value, unsigned type);
    static int OnInterrupt(x86emu_s* emu, uint8_t number, unsigned type);

    int Boundary();
    unsigned PortAccess(uint16_t port, uint32_t* value, unsigned type);
    int SoftwareInterrupt(uint8_t number, unsigned type);
    void Deliver(uint8_t type);
    // What the processor needs of the instruction at an address, decoded from
    // its 16 bytes and kept while they stay the same.
    struct Decoded {
        static constexpr uint32_t kNone = UINT32_MAX;
        uint32_t linear = kNone;
        uint64_t bytes[2] = {0, 0};
        DecodedCost cost;
        uint8_t refused80186 = 0;  // BytesTo80186Fault
        bool shadow = false;       // sti, pop ss, mov to SS: holds off interrupts after it
        bool halt = false;
    };
    const Decoded& DecodeAt(uint32_t linear);
    const uint8_t* CodeAt(uint32_t linear, uint8_t* copy) const;
    const Decoded* Refuse80186Faults(bool& interruptTaken);
    bool HandlerIsFirmwares(uint8_t type) const;
    void NoteInstruction(const Decoded& decoded, bool interruptTaken);
    void FinishCost();
    uint32_t RepeatCount() const;
    void Stop(StopReason reason);

    PortHandler& ports_;
    FirmwareHandler& firmware_;
    InterruptAcknowledge& interrupts_;
    std::vector<uint8_t> memory_;
    // Decoded instructions kept, by linear address modulo this: more than an
    // image's hot code, and a slot's 16 bytes are compared before it is used.
    static constexpr size_t kDecodedSlots = 4096;
    std::vector<Decoded> decoded_;  // direct-mapped by linear address
    x86emu_s* emu_ = nullptr;
    unsigned (*memoryAccess_)(x86emu_s*, uint32_t, uint32_t*, unsigned) = nullptr;
    std::function<void(uint64_t)> boundaryHook_;
    std::function<void(uint32_t)> counterReadHook_;

    uint64_t instructions_ = 0;
    InstructionCost pending_;  // the instruction started at the last boundary
    bool pendingValid_ = false;
    uint32_t countBefore_ = 0;    // its repeat count as it started
    unsigned entryClocks_ = 0;    // an interrupt entry before it
    unsigned serviceClocks_ = 0;  // a firmware service it called (instruction_cost.h)
    unsigned lastClocks_ = 0;
    uint64_t budgetEnd_ = 0;
    bool intrLine_ = false;
    bool tickPending_ = false;
    bool shadowNext_ = false;  // the instruction just run holds off interrupts
    bool halted_ = false;
    bool lastWasHlt_ = false;
    bool stopped_ = false;
    StopReason stopReason_ = StopReason::Budget;
    int exitCode_ = 0;
    std::string faultText_;
};

}  // namespace board86
