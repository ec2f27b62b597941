// The service calls of hw_services.h as the board serves them: each starts
// with the pacing of time, goes to the processor, the port map or the
// firmware, and ends at a dispatch point.
#include "board_impl.h"

#include "led_display.h"

namespace vboard {

namespace {

constexpr std::uint32_t kAddressMask = 0xFFFFF;  // the processor's 20-bit address space
constexpr std::uint32_t kParagraph = 16;
constexpr std::uint32_t kKeyWaiting = 0x10000;  // above any key word: the idle detector's "a key waits"

// Segments step by 16 bytes, and a sum past the 20-bit space wraps to its bottom: FFFF:0010 gives
// 0xFFFF0 + 0x10 = 0x100000, which the mask turns into 0. Different segment and offset pairs can
// therefore name the same byte, and callers compare and note places by this linear form.
std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset)
{
    return (static_cast<std::uint32_t>(segment) * kParagraph + offset) & kAddressMask;
}

}  // namespace

// The frame window of the controller, read byte by byte by the driver's
// receive routine, takes the quick path.
std::uint8_t Board::Impl::InByte(std::uint16_t port)
{
    Nanos end = 0;
    // The test changes nothing on the board, so falling through to the full path is always
    // possible. DispatchDue has to be ruled out here because EndRead does nothing on the quick
    // path; an interrupt already due would otherwise go undelivered at the end of this call.
    if (Quick(end, [&] {
            return directController_ && port < kControllerPorts && can.QuickReadable(static_cast<std::uint8_t>(port)) &&
                   pacer.Idle().Recent(ReadPlace::Port8, port) && !DispatchDue();
        })) {
        return InByteOn<Path::Quick>(port);
    }
    return InByteFull(port);
}

std::uint8_t Board::Impl::InByteFull(std::uint16_t port)
{
    return InByteOn<Path::Full>(port);
}

template <Board::Impl::Path path>
std::uint8_t Board::Impl::InByteOn(std::uint16_t port)
{
    Begin<path>(Service::InByte);
    std::uint8_t value;
    if constexpr (path == Path::Quick) {
        value = can.QuickRead(static_cast<std::uint8_t>(port));
    } else {
        // With a readback fault configured directController_ is false, so the read goes through
        // the port map, whose reader puts in the fixed value. The cast loses nothing, as the port
        // is below 0x20 here.
        value = directController_ && port < kControllerPorts ? can.Read(static_cast<std::uint8_t>(port))
                                                             : ports_.Read8(port);
    }
    ObserveOn<path>(AccessKind::Read8, port, value);
    pacer.Idle().NotePortTouched();
    NoteRead<path>(ReadPlace::Port8, port, value);
    EndRead<path>();
    return value;
}

void Board::Impl::OutByte(std::uint16_t port, std::uint8_t value)
{
    // BeginCall comes first because its CheckStop may end the run without returning; neither the
    // observers nor the device then see this write.
    BeginCall(Service::OutByte);
    Observe(AccessKind::Write8, port, value);
    pacer.Idle().NotePortTouched();
    pacer.Idle().NoteActivity();
    if (directController_ && port < kControllerPorts) {
        can.Write(static_cast<std::uint8_t>(port), value);
    } else {
        ports_.Write8(port, value);
    }
    processor.EndCall();
}

std::uint16_t Board::Impl::InWord(std::uint16_t port)
{
    BeginCall(Service::InWord);
    // Word reads have no direct way to the controller: the port map decides about every port,
    // including those below kControllerPorts.
    const std::uint16_t value = ports_.Read16(port);
    Observe(AccessKind::Read16, port, value);
    pacer.Idle().NotePortTouched();
    pacer.Idle().NoteRead(ReadPlace::Port16, port, value);
    processor.EndCall();
    return value;
}

void Board::Impl::OutWord(std::uint16_t port, std::uint16_t value)
{
    BeginCall(Service::OutWord);
    Observe(AccessKind::Write16, port, value);
    pacer.Idle().NotePortTouched();
    pacer.Idle().NoteActivity();
    ports_.Write16(port, value);
    processor.EndCall();
}

// The interrupt-flag calls that clear the flag end without a dispatch point.
void Board::Impl::IrqDisable()
{
    Nanos end = 0;
    // Quick sets `end` before it calls the lambda, so SettledAt asks about the moment the call
    // ends, not the initial 0. SetInterruptFlag on the quick path relies on that answer.
    if (Quick(end, [&] { return firmware.SettledAt(end); })) {
        IrqDisableOn<Path::Quick>();
    } else {
        IrqDisableFull();
    }
}

void Board::Impl::IrqDisableFull()
{
    IrqDisableOn<Path::Full>();
}

template <Board::Impl::Path path>
void Board::Impl::IrqDisableOn()
{
    Begin<path>(Service::IrqDisable);
    // With the flag clear DispatchDue is false whatever is pending, so there is nothing to deliver
    // after this.
    SetInterruptFlag<path>(false);
    ObserveOn<path>(AccessKind::IrqDisable, 0, 0);
}

void Board::Impl::IrqEnable()
{
    Nanos end = 0;
    // Unlike the reads, this does not ask for DispatchDue to be false: an interrupt may be pending
    // behind the cleared flag, and the quick path delivers it itself after setting the flag.
    if (Quick(end, [&] { return firmware.SettledAt(end); })) {
        IrqEnableOn<Path::Quick>();
    } else {
        IrqEnableFull();
    }
}

void Board::Impl::IrqEnableFull()
{
    IrqEnableOn<Path::Full>();
}

template <Board::Impl::Path path>
void Board::Impl::IrqEnableOn()
{
    Begin<path>(Service::IrqEnable);
    SetInterruptFlag<path>(true);
    ObserveOn<path>(AccessKind::IrqEnable, 0, HW_FLAGS_IF);
    if constexpr (path == Path::Quick) {
        if (DispatchDueWithFlagSet()) {  // EndCall, the flag known set
            processor.DispatchPoint();
        }
    } else {
        processor.EndCall();
    }
}

std::uint16_t Board::Impl::IrqSave()
{
    Nanos end = 0;
    if (Quick(end, [&] { return firmware.SettledAt(end); })) {
        return IrqSaveOn<Path::Quick>();
    }
    return IrqSaveFull();
}

std::uint16_t Board::Impl::IrqSaveFull()
{
    return IrqSaveOn<Path::Full>();
}

template <Board::Impl::Path path>
std::uint16_t Board::Impl::IrqSaveOn()
{
    Begin<path>(Service::IrqSave);
    // The flag must be read before it is cleared, since the result is what IrqRestore later takes.
    // Pairs nest: an inner save returns 0, so its restore leaves interrupts off, and only the
    // outer one sets the flag again.
    const std::uint16_t flags = processor.InterruptFlag() ? HW_FLAGS_IF : 0;
    SetInterruptFlag<path>(false);
    // The value observed is the flag's state after the call, as in the other flag calls, not the
    // word returned.
    ObserveOn<path>(AccessKind::IrqSave, 0, 0);
    return flags;
}

void Board::Impl::IrqRestore(std::uint16_t flags)
{
    Nanos end = 0;
    if (Quick(end, [&] { return firmware.SettledAt(end); })) {
        IrqRestoreOn<Path::Quick>(flags);
    } else {
        IrqRestoreFull(flags);
    }
}

void Board::Impl::IrqRestoreFull(std::uint16_t flags)
{
    IrqRestoreOn<Path::Full>(flags);
}

template <Board::Impl::Path path>
void Board::Impl::IrqRestoreOn(std::uint16_t flags)
{
    Begin<path>(Service::IrqRestore);
    // Only the HW_FLAGS_IF bit counts; other bits in the caller's word are ignored.
    SetInterruptFlag<path>((flags & HW_FLAGS_IF) != 0);
    ObserveOn<path>(AccessKind::IrqRestore, 0, static_cast<std::uint16_t>(flags & HW_FLAGS_IF));
    // What became pending while the flag was clear is delivered here if the flag is now set; if it
    // stays clear, the quick path's test finds nothing due.
    EndCall<path>();
}

HwVector Board::Impl::GetVector(std::uint8_t type)
{
    BeginCall(Service::GetVector);
    const HwVector vector = processor.Vector(type);
    processor.EndCall();
    return vector;
}

void Board::Impl::SetVector(std::uint8_t type, HwVector vector)
{
    BeginCall(Service::SetVector);
    pacer.Idle().NoteActivity();
    processor.SetVector(type, vector);
    processor.EndCall();
}

std::uint8_t Board::Impl::PeekByte(std::uint16_t segment, std::uint16_t offset)
{
    BeginCall(Service::PeekByte);
    const std::uint32_t linear = Linear(segment, offset);
    pacer.Idle().WatchCounter(linear);
    const std::uint8_t value = firmware.PeekByte(linear);
    pacer.Idle().NoteRead(ReadPlace::Memory8, linear, value);
    processor.EndCall();
    return value;
}

// The halves of the millisecond counter, which the driver's timestamp
// reads, take the quick path.
std::uint16_t Board::Impl::PeekWord(std::uint16_t segment, std::uint16_t offset)
{
    const std::uint32_t linear = Linear(segment, offset);
    Nanos end = 0;
    if (Quick(end, [&] {
            // SettledCounterHalf is used on the quick path only after both firmware tests hold:
            // the address is a half of the counter, and the ticks are settled at the call's end.
            // Any other address takes the full path.
            return Firmware::CounterHalf(linear) && firmware.SettledAt(end) &&
                   pacer.Idle().Recent(ReadPlace::Memory16, linear) && !DispatchDue();
        })) {
        return PeekWordOn<Path::Quick>(segment, offset);
    }
    return PeekWordFull(segment, offset);
}

std::uint16_t Board::Impl::PeekWordFull(std::uint16_t segment, std::uint16_t offset)
{
    return PeekWordOn<Path::Full>(segment, offset);
}

template <Board::Impl::Path path>
std::uint16_t Board::Impl::PeekWordOn(std::uint16_t segment, std::uint16_t offset)
{
    Begin<path>(Service::PeekWord);
    const std::uint32_t linear = Linear(segment, offset);
    // The second byte wraps like the first: a word at 0xFFFFF takes its other byte from address 0.
    const std::uint32_t next = (linear + 1) & kAddressMask;
    pacer.Idle().WatchCounterWord(linear);
    std::uint16_t value;
    if constexpr (path == Path::Quick) {
        value = firmware.SettledCounterHalf(linear);
    } else {
        value = firmware.PeekWord(linear, next);
    }
    NoteRead<path>(ReadPlace::Memory16, linear, value);
    EndRead<path>();
    return value;
}

// DosPutChar comes here when plainConsole_ is false. The display is told before and after each
// byte so that both can share the terminal; without consoleToStdout the byte is kept in `console`
// instead.
void Board::Impl::PutConsoleByte(std::uint8_t c)
{
    if (config_.consoleToStdout) {
        if (ledDisplay_) {
            ledDisplay_->BeforeConsole();
        }
        putc_unlocked(c, consoleOut_);
        if (ledDisplay_) {
            ledDisplay_->AfterConsole(c);
        }
    } else {
        console.push_back(static_cast<char>(c));
    }
}

int Board::Impl::BiosKeyStatus(std::uint16_t* keyWord)
{
    Nanos end = 0;
    if (Quick(end, [&] { return pacer.Idle().Recent(ReadPlace::Keyboard, 0) && !DispatchDue(); })) {
        return BiosKeyStatusOn<Path::Quick>(keyWord);
    }
    return BiosKeyStatusFull(keyWord);
}

int Board::Impl::BiosKeyStatusFull(std::uint16_t* keyWord)
{
    return BiosKeyStatusOn<Path::Full>(keyWord);
}

template <Board::Impl::Path path>
int Board::Impl::BiosKeyStatusOn(std::uint16_t* keyWord)
{
    Begin<path>(Service::BiosKeyStatus);
    std::uint16_t key = 0;
    const bool waiting = firmware.KeyWaiting(key);
    // The caller may pass null to ask only whether a key waits. With no key waiting, *keyWord is
    // left as it was.
    if (waiting && keyWord) {
        *keyWord = key;
    }
    // The extra bit keeps a waiting key word of 0 apart from no key: the first is noted as
    // 0x10000, the second as 0. Enter, 0x1C0D, is noted as 0x11C0D.
    NoteRead<path>(ReadPlace::Keyboard, 0, waiting ? kKeyWaiting | key : 0);
    EndRead<path>();
    return waiting ? 1 : 0;
}

}  // namespace vboard
