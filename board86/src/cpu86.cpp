// The emulated processor on libx86emu; see cpu86.h.
#include "board86/cpu86.h"

#include <x86emu.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace board86 {

namespace {

constexpr uint32_t kPageBytes = 1u << X86EMU_PAGE_BITS;
constexpr uint32_t kSegmentBytes = 0x10000;
// Initial SP and also the upper bound for an image, so the largest image ends just below the zero
// word at offset FFFE.
constexpr uint16_t kStackTop = 0xFFFE;
constexpr uint16_t kPspTopSegmentOff = 0x0002;
constexpr uint16_t kMemoryTopSegment = 0xA000;
constexpr uint16_t kFlagsAtStart = F_IF | F_ALWAYS_ON;
constexpr unsigned kIvtEntries = 256;
constexpr unsigned kVectorBytes = 4;
constexpr unsigned kInterruptFrameBytes = 6;

constexpr uint16_t kRomSegment = 0xF000;
constexpr uint16_t kIdByteOff = 0x0015;
constexpr uint16_t kIretHandlerOff = 0xFF53;  // the firmware's handler that only returns
constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kTickLowOff = 0x006C;
constexpr uint16_t kTickHighOff = kTickLowOff + 2;

// The firmware's tick handler, at F000:0040 behind vector 8: adds one to the
// doubleword counter at 0040:006C and returns. The peripheral block's model
// has no in-service state for the tick (only for INT0), so it writes no EOI.
constexpr uint8_t kTickType = 8;
constexpr uint16_t kTickHandlerOff = 0x0040;
// The counter is two words, so the carry has to pass between them: 0000FFFFh becomes 0000h in the
// low word with carry set, and adc turns the high word into 0001h. The pushes and pops keep the
// interrupted program's DS and AX, and iret restores its flags.
constexpr uint8_t kTickHandler[] = {
    0x1E,  // push ds
    0x50,  // push ax
    0xB8,
    uint8_t(kBiosDataSegment),
    uint8_t(kBiosDataSegment >> 8),  // mov ax, 0040h
    0x8E,
    0xD8,  // mov ds, ax
    0x83,
    0x06,
    uint8_t(kTickLowOff),
    uint8_t(kTickLowOff >> 8),
    0x01,  // add word [006Ch], 1
    0x83,
    0x16,
    uint8_t(kTickHighOff),
    uint8_t(kTickHighOff >> 8),
    0x00,  // adc word [006Eh], 0
    0x58,  // pop ax
    0x1F,  // pop ds
    0xCF,  // iret
};

constexpr uint8_t kOpIret = 0xCF;
constexpr uint8_t kOpInt = 0xCD;
constexpr uint8_t kIntTerminate = 0x20;
constexpr uint8_t kIntDos = 0x21;
constexpr uint8_t kIntBiosKeyboard = 0x16;
constexpr uint8_t kIntDosPutChar = 0x29;
constexpr uint8_t kDosExit = 0x4C;
constexpr uint8_t kKeyStatusExtended = 0x11;

// A memory or port access type carries its kind in the second byte and its operand size in the low
// byte.
constexpr unsigned kMemIoKindMask = 0xFF00;
constexpr unsigned kMemIoSizeMask = 0x00FF;
// The low byte holds the interrupt's kind. Mode bits such as INTR_MODE_RESTART lie above it and
// are tested separately.
constexpr unsigned kIntrKindMask = 0x00FF;

// The sum is not reduced to 1 MiB: FFFF:FFFF gives 10FFEFh. ReadByte and WriteByte wrap it, but
// direct indexing of memory_ does not, so such an index must already be in range.
constexpr uint32_t Linear(uint16_t segment, uint16_t offset)
{
    return uint32_t(segment) * 16u + offset;
}

Cpu86& CpuOf(x86emu_t* emu)
{
    return *static_cast<Cpu86*>(emu->_private);
}

}  // namespace

// Builds the emulator around memory_ and lays out the firmware's ROM and vector table in it. The
// emulator holds raw pointers into memory_ and to this object, so the vector must not be resized
// nor the object relocated while emu_ lives.
Cpu86::Cpu86(PortHandler& ports, FirmwareHandler& firmware, InterruptAcknowledge& interrupts)
    : ports_(ports), firmware_(firmware), interrupts_(interrupts), memory_(kMemoryBytes, 0), decoded_(kDecodedSlots)
{
    emu_ = x86emu_new(X86EMU_PERM_RWX, X86EMU_PERM_RW);
    emu_->_private = this;
    for (uint32_t page = 0; page < kMemoryBytes; page += kPageBytes) {
        // The pages map straight onto memory_, so what ReadByte and WriteByte touch is what the
        // emulated program sees, with no copying between them.
        x86emu_set_page(emu_, page, memory_.data() + page);
    }
    // Installing the handler returns the previous one, which is kept because OnMemIo passes the
    // memory accesses on to it.
    memoryAccess_ = x86emu_set_memio_handler(emu_, &Cpu86::OnMemIo);
    x86emu_set_code_handler(emu_, &Cpu86::OnBoundary);
    x86emu_set_intr_handler(emu_, &Cpu86::OnInterrupt);
    memory_[Linear(kRomSegment, kIretHandlerOff)] = kOpIret;
    for (unsigned type = 0; type < kIvtEntries; ++type) {
        WriteWord(type * kVectorBytes, kIretHandlerOff);
        WriteWord(type * kVectorBytes + 2, kRomSegment);
    }
    std::copy(std::begin(kTickHandler), std::end(kTickHandler), memory_.begin() + Linear(kRomSegment, kTickHandlerOff));
    // This must follow the loop, which would otherwise overwrite it. The offset alone is enough,
    // as the loop has already stored segment F000 for type 8.
    WriteWord(kTickType * kVectorBytes, kTickHandlerOff);
}

Cpu86::~Cpu86()
{
    x86emu_done(emu_);
}

// Both checks come before any write, so a refused image leaves memory and registers as they were.
// Vectors and the tick counter are not set up again here, and the interrupt line keeps its level,
// since it belongs to the controller.
simcore::Parsed<std::monostate> Cpu86::LoadCom(const std::vector<uint8_t>& image, uint16_t segment)
{
    using Loaded = simcore::Parsed<std::monostate>;
    // FFFEh - 0100h = FEFEh, so at most 65278 bytes fit.
    const uint32_t room = kStackTop - kComOrigin;
    if (image.empty() || image.size() > room) {
        return Loaded::Fail("a .COM image holds 1 to " + std::to_string(room) + " bytes, this one " +
                            std::to_string(image.size()));
    }
    const uint32_t base = Linear(segment, 0);
    // The whole 64 KiB must end at or below A0000h, which makes 9000h the highest segment
    // accepted. This also keeps the direct indexing below inside memory_.
    if (base + kSegmentBytes > Linear(kMemoryTopSegment, 0)) {
        return Loaded::Fail("the load segment leaves no 64 KiB below the video memory");
    }
    // Clearing the segment also provides the zero word at offset FFFE that a final near return
    // pops.
    std::fill(memory_.begin() + base, memory_.begin() + base + kSegmentBytes, 0);
    // Program prefix: int 0x20 at offset 0, so a near return from the image ends it.
    memory_[base] = kOpInt;
    memory_[base + 1] = kIntTerminate;
    WriteWord(base + kPspTopSegmentOff, kMemoryTopSegment);
    std::copy(image.begin(), image.end(), memory_.begin() + base + kComOrigin);

    auto& x = emu_->x86;
    x.R_EAX = x.R_EBX = x.R_ECX = x.R_EDX = 0;
    x.R_ESI = x.R_EDI = x.R_EBP = 0;
    for (sel_t* seg : {x.R_CS_SEL, x.R_DS_SEL, x.R_ES_SEL, x.R_SS_SEL}) {
        x86emu_set_seg_register(emu_, seg, segment);
    }
    x86emu_set_seg_register(emu_, x.R_FS_SEL, 0);
    x86emu_set_seg_register(emu_, x.R_GS_SEL, 0);
    x.R_EIP = kComOrigin;
    x.R_ESP = kStackTop;  // the word there is 0: a return to the prefix's int 0x20
    x.R_EFLG = kFlagsAtStart;
    instructions_ = 0;
    pendingValid_ = false;
    lastClocks_ = 0;
    serviceClocks_ = 0;
    tickPending_ = false;
    shadowNext_ = false;
    halted_ = false;
    lastWasHlt_ = false;
    exitCode_ = 0;
    faultText_.clear();
    return Loaded::Ok({});
}

void Cpu86::SetIdByte(uint8_t id)
{
    memory_[Linear(kRomSegment, kIdByteOff)] = id;
}

void Cpu86::SetTickCounter(uint32_t value)
{
    const uint32_t at = Linear(kBiosDataSegment, kTickLowOff);
    WriteWord(at, uint16_t(value));
    WriteWord(at + 2, uint16_t(value >> 16));
}

uint32_t Cpu86::TickCounter() const
{
    const uint32_t at = Linear(kBiosDataSegment, kTickLowOff);
    return uint32_t(ReadWord(at)) | uint32_t(ReadWord(at + 2)) << 16;
}

// Low byte first. Each byte wraps on its own, so a word at FFFFFh takes its high byte from address
// 0.
uint16_t Cpu86::ReadWord(uint32_t linear) const
{
    return uint16_t(ReadByte(linear) | ReadByte(linear + 1) << 8);
}

void Cpu86::WriteWord(uint32_t linear, uint16_t value)
{
    WriteByte(linear, uint8_t(value));
    WriteByte(linear + 1, uint8_t(value >> 8));
}

bool Cpu86::InterruptsEnabled() const
{
    return (emu_->x86.R_FLG & F_IF) != 0;
}

uint16_t Cpu86::Cs() const
{
    return emu_->x86.R_CS;
}

uint16_t Cpu86::Ip() const
{
    return emu_->x86.R_IP;
}

// Runs the emulator until Boundary or Stop ends it, then works out why it ended. The order of the
// checks matters: a program that exits on the last instruction of its budget is reported as
// Exited, not Budget.
StopReason Cpu86::Run(uint64_t budget)
{
    budgetEnd_ = instructions_ + budget;
    stopped_ = false;
    if (halted_) {
        // hlt ends at an interrupt the processor takes; the handler returns
        // after the hlt.
        if (!(InterruptsEnabled() && (tickPending_ || intrLine_))) {
            return StopReason::Halted;
        }
        halted_ = false;
    }
    x86emu_run(emu_, 0);
    if (stopped_) {
        return stopReason_;
    }
    // The count can be past the end: StopRun called from the boundary hook at count n sets the end
    // to n, yet that boundary still lets its instruction run, so the next one stops at n + 1.
    if (instructions_ >= budgetEnd_) {
        return StopReason::Budget;
    }
    if (lastWasHlt_) {
        // Remembered across calls, so the next Run looks for a waking request first.
        halted_ = true;
        return StopReason::Halted;
    }
    char where[48];
    std::snprintf(where, sizeof where, "the emulator stopped at %04X:%04X", Cs(), Ip());
    faultText_ = where;
    return StopReason::Fault;
}

int Cpu86::OnBoundary(x86emu_t* emu)
{
    return CpuOf(emu).Boundary();
}

unsigned Cpu86::OnMemIo(x86emu_t* emu, uint32_t addr, uint32_t* value, unsigned type)
{
    Cpu86& cpu = CpuOf(emu);
    const unsigned kind = type & kMemIoKindMask;
    if (kind == X86EMU_MEMIO_I || kind == X86EMU_MEMIO_O) {
        return cpu.PortAccess(uint16_t(addr), value, type);
    }
    const unsigned result = cpu.memoryAccess_(emu, addr, value, type);
    // The unsigned subtraction below tests both bounds at once: 046Ch to 046Fh give 0 to 3, while
    // 046Bh wraps to FFFFFFFFh and fails. The hook runs after the access, so the program's value
    // is already fetched.
    constexpr uint32_t kCounterAt = Linear(kBiosDataSegment, kTickLowOff);
    // The firmware's own code (the tick handler) is not a program that waits.
    if (kind == X86EMU_MEMIO_R && addr - kCounterAt < sizeof(uint32_t) && cpu.counterReadHook_ &&
        emu->x86.R_CS != kRomSegment) {
        cpu.counterReadHook_(cpu.TickCounter());
    }
    return result;
}

int Cpu86::OnInterrupt(x86emu_t* emu, uint8_t number, unsigned type)
{
    return CpuOf(emu).SoftwareInterrupt(number, type);
}

// Runs before each instruction; a nonzero return ends x86emu_run. Costs are closed first so that
// LastClocks is valid in the hook, and the hook comes before the interrupt check so that a request
// it raises can be taken at this same boundary.
int Cpu86::Boundary()
{
    FinishCost();
    // Tested before the hook and the interrupt check, so a spent budget leaves waiting requests
    // for the next Run. With a budget of 1 the first boundary passes at count 0 and the second
    // stops at count 1.
    if (instructions_ >= budgetEnd_) {
        return 1;  // stop before this instruction
    }
    if (boundaryHook_) {
        boundaryHook_(instructions_);
    }
    // The tick goes first (the timer's priority is above INT0's); the other
    // request waits for the handler's iret, as IF is then clear.
    bool taken = false;
    if (!shadowNext_ && InterruptsEnabled()) {
        if (tickPending_) {
            tickPending_ = false;
            Deliver(kTickType);
            taken = true;
        } else if (intrLine_) {
            // The acknowledge cycle changes the controller's state, so it is run only when the
            // interrupt is really being taken.
            Deliver(interrupts_.Acknowledge());
            taken = true;
        }
    }
    // Comes after delivery because CS:IP may now point at a handler, whose first instruction is
    // the one about to run.
    const Decoded* next = Refuse80186Faults(taken);
    if (next == nullptr) {
        return 1;  // stopped with a fault before the instruction
    }
    NoteInstruction(*next, taken);
    ++instructions_;
    return 0;
}

// Both words must match F000:FF53. Vector 8 starts at the tick handler instead, so this is false
// for it even when the program has changed nothing.
bool Cpu86::HandlerIsFirmwares(uint8_t type) const
{
    return ReadWord(type * kVectorBytes) == kIretHandlerOff && ReadWord(type * kVectorBytes + 2) == kRomSegment;
}

// Enters a handler as the processor does. From SP = FFFEh the frame starts at FFF8h, with IP
// there, CS at FFFAh and FLAGS at FFFCh, the order in which iret pops them.
void Cpu86::Deliver(uint8_t type)
{
    auto& x = emu_->x86;
    const uint16_t sp = uint16_t(x.R_SP - kInterruptFrameBytes);
    const uint32_t frame = x.R_SS_BASE + sp;
    WriteWord(frame, x.R_IP);
    WriteWord(frame + 2, x.R_CS);
    // Pushed before IF and TF are cleared, so that iret brings back the interrupted program's
    // settings.
    WriteWord(frame + 4, uint16_t(x.R_FLG));
    x.R_SP = sp;
    x.R_FLG &= ~uint32_t(F_IF | F_TF);
    const uint16_t offset = ReadWord(type * kVectorBytes);
    const uint16_t segment = ReadWord(type * kVectorBytes + 2);
    x86emu_set_seg_register(emu_, x.R_CS_SEL, segment);
    x.R_EIP = offset;
    // Keeps the emulator's record of the current instruction in step with CS:IP. SoftwareInterrupt
    // prints it, so an exception in the handler's first instruction names the handler's address.
    x.saved_cs = segment;
    x.saved_eip = offset;
}

unsigned Cpu86::PortAccess(uint16_t port, uint32_t* value, unsigned type)
{
    const bool input = (type & kMemIoKindMask) == X86EMU_MEMIO_I;
    switch (type & kMemIoSizeMask) {
    case X86EMU_MEMIO_8:
        if (input) {
            *value = ports_.Read8(port);
        } else {
            ports_.Write8(port, uint8_t(*value));
        }
        break;
    case X86EMU_MEMIO_16:
        if (input) {
            *value = ports_.Read16(port);
        } else {
            ports_.Write16(port, uint16_t(*value));
        }
        break;
    default:  // a doubleword port access is two word accesses, low first
        if (input) {
            // Read in a statement of its own because a port read can have side effects and the low
            // word must come first.
            const uint32_t low = ports_.Read16(port);
            *value = low | uint32_t(ports_.Read16(uint16_t(port + 2))) << 16;
        } else {
            ports_.Write16(port, uint16_t(*value));
            // The second port number wraps within 16 bits, so FFFEh is followed by 0000h.
            ports_.Write16(uint16_t(port + 2), uint16_t(*value >> 16));
        }
        break;
    }
    return 0;
}

// Returning 1 tells the emulator that the interrupt has been dealt with here; returning 0 lets it
// go through the vector table, to the program's handler or the firmware's bare iret.
int Cpu86::SoftwareInterrupt(uint8_t number, unsigned type)
{
    auto& x = emu_->x86;
    // Processor exceptions come as faults or as restartable interrupts (the
    // divide error). One whose vector is still the firmware's handler that
    // only returns would repeat for ever: the board stops with a fault.
    const bool exception = (type & kIntrKindMask) == INTR_TYPE_FAULT || (type & INTR_MODE_RESTART) != 0;
    if (exception) {
        if (!HandlerIsFirmwares(number)) {
            return 0;
        }
        char text[64];
        std::snprintf(text, sizeof text, "processor exception %u at %04X:%04X", number, x.saved_cs,
                      unsigned(x.saved_eip));
        faultText_ = text;
        Stop(StopReason::Fault);
        return 1;
    }
    switch (number) {
    case kIntDosPutChar:
        firmware_.ConsoleByte(x.R_AL);
        serviceClocks_ = kConsoleServiceClocks;
        return 1;
    case kIntBiosKeyboard:
        if (x.R_AH != kKeyStatusExtended) {
            return 0;
        }
        if (const auto key = firmware_.WaitingKey()) {
            x.R_AX = *key;
            // ZF is changed directly in the live flags. No frame was pushed for this call, so no
            // iret will overwrite the result.
            x.R_FLG &= ~uint32_t(F_ZF);
            serviceClocks_ = kKeyStatusKeyClocks;
        } else {
            x.R_FLG |= F_ZF;
            serviceClocks_ = kKeyStatusNoKeyClocks;
        }
        return 1;
    case kIntDos:
        if (x.R_AH != kDosExit) {
            return 0;
        }
        exitCode_ = x.R_AL;
        Stop(StopReason::Exited);
        return 1;
    case kIntTerminate:
        exitCode_ = 0;
        Stop(StopReason::Exited);
        return 1;
    default:
        return 0;
    }
}

// Records the reason before asking the emulator to stop; Run reads it once x86emu_run returns.
void Cpu86::Stop(StopReason reason)
{
    stopped_ = true;
    stopReason_ = reason;
    x86emu_stop(emu_);
}

}  // namespace board86
