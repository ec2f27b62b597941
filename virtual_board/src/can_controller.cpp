// Model of the stand-alone CAN controller: registers, modes, filter, FIFO,
// transmit buffer, error counting and the interrupt output.
#include "virtual_board/can_controller.h"

#include <algorithm>

namespace vboard {

using namespace canreg;
using simcore::Nanos;

namespace {

// Bus-free: the controller synchronises after this many recessive bits.
constexpr Nanos kBusFreeBits = 11;

// The prescaler unit: with the board's 16 MHz oscillator one time quantum is
// 2 x (BRP + 1) oscillator periods, so (BRP + 1) x 125 ns.
constexpr std::uint64_t kQuantumUnitNanos = 125;

constexpr std::uint8_t kStdHeaderBytes = 3;    // frame information + 2 identifier bytes
constexpr std::uint8_t kExtHeaderBytes = 5;    // frame information + 4 identifier bytes
constexpr std::uint8_t kBasicHeaderBytes = 2;  // 2 descriptor bytes


// Acceptance filter layouts (bits that take part in the comparison).
constexpr std::uint32_t kSingleExtCare = 0xFFFFFFFCu;    // ID28..0, RTR
constexpr std::uint32_t kSingleStdCare = 0xFFF00000u;    // ID10..0, RTR
constexpr std::uint32_t kSingleData1Care = 0x0000FF00u;  // data byte 1
constexpr std::uint32_t kSingleData2Care = 0x000000FFu;  // data byte 2
constexpr std::uint32_t kStdIdRtrCare = 0xFFF0u;         // dual: ID10..0, RTR in one filter's 16 bits
constexpr unsigned kHalfBits = 16;
constexpr std::uint32_t kHalfMask = 0xFFFFu;
constexpr unsigned kExtDualShift = 13;  // dual filters see ID28..13

constexpr std::uint8_t kByteMask = 0xFF;
constexpr std::uint8_t kNibbleMask = 0x0F;
constexpr unsigned kNibbleBits = 4;

// The interrupt sources of BasicCAN mode; wake-up has no enable bit there.
constexpr std::uint8_t kBasicEnableBits = kIrRi | kIrTi | kIrEi | kIrDoi;

// Entering reset mode by software (or bus-off) clears these interrupt bits and keeps the rest.
constexpr std::uint8_t kIrClearedBySoftReset = kIrTi | kIrDoi | kIrWui;

std::uint32_t Word(const std::array<std::uint8_t, 4>& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A bit pattern matches when every bit that matters and is not masked (mask bit 1) equals the code.
bool Matches(std::uint32_t value, std::uint32_t code, std::uint32_t mask, std::uint32_t care)
{
    return ((value ^ code) & ~mask & care) == 0;
}

std::uint8_t Byte(std::uint32_t v, unsigned shift)
{
    return static_cast<std::uint8_t>((v >> shift) & kByteMask);
}

}  // namespace

CanController::CanController(simcore::Scheduler& scheduler, vbus::Bus& bus, IrqVariant variant)
    : scheduler_(scheduler), bus_(bus), variant_(variant)
{
    HardwareReset();
    bus_.Attach(*this);
    bus_.AddObserver(*this);
}

CanController::~CanController()
{
    CancelIdleWatch();
    bus_.RemoveObserver(*this);
    bus_.Detach(*this);
}

// ---------------------------------------------------------------------------
// Register access

std::uint8_t CanController::Read(std::uint8_t reg)
{
    reg = static_cast<std::uint8_t>(reg % kRegisterCount);
    const std::uint8_t value = PeliCan() ? ReadPeli(reg) : ReadBasic(reg);
    AfterAccess();
    return value;
}

void CanController::Write(std::uint8_t reg, std::uint8_t value)
{
    if (pinHigh_) {  // held in hardware reset, the chip ignores writes
        reg = static_cast<std::uint8_t>(reg % kRegisterCount);
        if (PeliCan()) {
            WritePeli(reg, value);
        } else {
            WriteBasic(reg, value);
        }
    }
    AfterAccess();
}

void CanController::AfterAccess()
{
    if (accessHook_ && !inAccessHook_) {
        inAccessHook_ = true;  // the hook's own accesses do not call it again
        accessHook_();
        inAccessHook_ = false;
    }
}

std::uint8_t CanController::ReadPeli(std::uint8_t reg)
{
    switch (reg) {
    case kMod:
        return static_cast<std::uint8_t>((InReset() ? kModRm : 0) | modeBits_);
    case kCmr:
        return kCmdReadPeli;
    case kSr:
        return StatusValue();
    case kIr:
        return ReadInterruptRegister();
    case kIer:
        return ier_;
    case kBtr0:
        return btr0_;
    case kBtr1:
        return btr1_;
    case kOcr:
        return ocr_;
    case kAlc: {
        std::uint8_t v = alc_;
        alcArmed_ = true;
        return v;
    }
    case kEcc: {
        std::uint8_t v = ecc_;
        eccArmed_ = true;
        return v;
    }
    case kEwlr:
        return ewlr_;
    case kRxErr:
        return static_cast<std::uint8_t>(rxErr_);
    case kTxErr:
        return static_cast<std::uint8_t>(txErr_);
    case kRmc:
        return static_cast<std::uint8_t>(messageCount_ & kRmcMask);
    case kRbsa:
        return static_cast<std::uint8_t>(rbsa_);
    case kCdr:
        return cdr_;
    default:
        break;
    }
    if (reg >= kFrameBuffer && reg < kFrameBuffer + kFrameBufferSize) {
        std::size_t i = reg - kFrameBuffer;
        if (InReset()) {
            if (reg < kAmr0) {
                return acr_[reg - kAcr0];
            }
            if (reg < kAmr0 + amr_.size()) {
                return amr_[reg - kAmr0];
            }
            return 0;
        }
        // The current message, wrapping in the FIFO RAM.
        return fifo_[(rbsa_ + i) % kFifoSize];
    }
    return 0;  // test and reserved registers
}

std::uint8_t CanController::ReadBasic(std::uint8_t reg)
{
    switch (reg) {
    case kBasicControl:
        return static_cast<std::uint8_t>(basicReserved_ | (InReset() ? kCrRr : 0) |
                                         ((ier_ & kBasicEnableBits) << kCrEnableShift));
    case kCmr:
        return kCmdReadBasic;
    case kSr:
        return StatusValue();
    case kIr:
        return static_cast<std::uint8_t>((ReadInterruptRegister() & kIrBasicBits) | kIrBasicUnused);
    case kBasicAcr:
        return InReset() ? acr_[0] : kByteMask;
    case kBasicAmr:
        return InReset() ? amr_[0] : kByteMask;
    case kBtr0:
        return btr0_;
    case kBtr1:
        return btr1_;
    case kOcr:
        return ocr_;
    case kCdr:
        return cdr_;
    default:
        break;
    }
    if (reg >= kBasicTxBuffer && reg < kBasicTxBuffer + kBasicBufferSize) {
        return InReset() ? kByteMask : txBuffer_[reg - kBasicTxBuffer];
    }
    if (reg >= kBasicRxBuffer && reg < kBasicRxBuffer + kBasicBufferSize) {
        return fifo_[(rbsa_ + (reg - kBasicRxBuffer)) % kFifoSize];
    }
    return kByteMask;
}

void CanController::WritePeli(std::uint8_t reg, std::uint8_t value)
{
    switch (reg) {
    case kMod:
        WriteMode(value);
        return;
    case kCmr:
        WriteCommand(value);
        return;
    case kIer:
        ier_ = value;
        UpdateIrq();
        return;
    case kCdr:
        WriteCdr(value);
        return;
    default:
        break;
    }
    if (reg >= kFrameBuffer && reg < kFrameBuffer + kFrameBufferSize && !InReset()) {
        // Operating mode: the transmit buffer, locked while a request holds it.
        if (tbs_) {
            txBuffer_[reg - kFrameBuffer] = value;
        }
        return;
    }
    if (!InReset()) {
        return;  // the rest is writable in reset mode only
    }
    switch (reg) {
    case kBtr0:
        btr0_ = value;
        return;
    case kBtr1:
        btr1_ = value;
        return;
    case kOcr:
        ocr_ = value;
        return;
    case kEwlr:
        ewlr_ = value;
        UpdateErrorState();
        return;
    case kRxErr:
        WriteRxErr(value);
        return;
    case kTxErr:
        WriteTxErr(value);
        return;
    case kRbsa:
        rbsa_ = value & kRbsaMask;
        return;
    default:
        break;
    }
    if (reg >= kAcr0 && reg < kAcr0 + acr_.size()) {
        acr_[reg - kAcr0] = value;
    } else if (reg >= kAmr0 && reg < kAmr0 + amr_.size()) {
        amr_[reg - kAmr0] = value;
    }
}

void CanController::WriteBasic(std::uint8_t reg, std::uint8_t value)
{
    switch (reg) {
    case kBasicControl: {
        basicReserved_ = value & kCrReserved;
        ier_ = static_cast<std::uint8_t>((value >> kCrEnableShift) & kBasicEnableBits);
        bool wasReset = resetMode_;
        bool wantReset = (value & kCrRr) != 0;
        if (wantReset && !wasReset) {
            EnterResetMode();
        } else if (!wantReset && wasReset) {
            LeaveResetMode();
        }
        UpdateIrq();
        return;
    }
    case kCmr:
        WriteCommand(value);
        return;
    case kCdr:
        WriteCdr(value);
        return;
    default:
        break;
    }
    if (reg >= kBasicTxBuffer && reg < kBasicTxBuffer + kBasicBufferSize) {
        if (!InReset() && tbs_) {
            txBuffer_[reg - kBasicTxBuffer] = value;
        }
        return;
    }
    if (!InReset()) {
        return;
    }
    switch (reg) {
    case kBasicAcr:
        acr_[0] = value;
        return;
    case kBasicAmr:
        amr_[0] = value;
        return;
    case kBtr0:
        btr0_ = value;
        return;
    case kBtr1:
        btr1_ = value;
        return;
    case kOcr:
        ocr_ = value;
        return;
    default:
        return;
    }
}

void CanController::WriteMode(std::uint8_t value)
{
    bool wasReset = resetMode_;
    bool wantReset = (value & kModRm) != 0;
    if (wasReset) {
        // LOM, STM and AFM take a new value only while reset mode was set.
        constexpr std::uint8_t kResetOnly = kModLom | kModStm | kModAfm;
        modeBits_ = static_cast<std::uint8_t>((modeBits_ & ~kResetOnly) | (value & kResetOnly));
    }
    if (wantReset) {
        if (!wasReset) {
            EnterResetMode();
        }
        return;
    }
    if (wasReset) {
        LeaveResetMode();
        return;
    }
    // Operating mode: sleep is requested and left through SM.
    bool sleeping = (modeBits_ & kModSm) != 0;
    bool wantSleep = (value & kModSm) != 0;
    if (wantSleep && !sleeping) {
        GoToSleep();
    } else if (!wantSleep && sleeping) {
        WakeUp();
    }
}

void CanController::WriteCommand(std::uint8_t value)
{
    if (InReset()) {
        return;
    }
    if (!PeliCan()) {
        // BasicCAN: bit 4 is go-to-sleep, kept while 1; a command without it wakes.
        bool sleeping = (modeBits_ & kModSm) != 0;
        if ((value & kCmdGts) != 0 && !sleeping) {
            GoToSleep();
        } else if ((value & kCmdGts) == 0 && sleeping) {
            WakeUp();
        }
    }
    bool srr = PeliCan() && (value & kCmdSrr) != 0;
    if ((value & kCmdTr) != 0 || srr) {
        // TR (or SRR) together with AT makes a single-shot transmission.
        RequestTransmission((value & kCmdAt) != 0, srr);
    } else if ((value & kCmdAt) != 0) {
        AbortTransmission();
    }
    if ((value & kCmdRrb) != 0) {
        ReleaseReceiveBuffer();
    }
    if ((value & kCmdCdo) != 0) {
        dataOverrun_ = false;
    }
}

void CanController::WriteCdr(std::uint8_t value)
{
    if (!InReset()) {
        cdr_ = static_cast<std::uint8_t>((cdr_ & kCdrResetOnlyBits) | (value & kCdrAnyModeBits));
        return;
    }
    bool wasPeli = PeliCan();
    cdr_ = static_cast<std::uint8_t>(value & (kCdrResetOnlyBits | kCdrAnyModeBits));
    if (wasPeli && !PeliCan()) {
        modeBits_ = 0;  // BasicCAN has no listen-only, self-test or filter mode
        ier_ &= kBasicEnableBits;
    }
    UpdateIrq();
}

void CanController::WriteTxErr(std::uint8_t value)
{
    if (value == kBusOffAbove) {
        BusOff();  // writing 255 forces bus-off
        return;
    }
    if (busOff_) {
        // Ends bus-off: after reset mode the controller waits for one bus-free only.
        busOff_ = false;
        busOnWritten_ = true;
    }
    txErr_ = value;
    countersWritten_ = true;
}

void CanController::WriteRxErr(std::uint8_t value)
{
    if (busOff_) {
        return;
    }
    rxErr_ = value;
    countersWritten_ = true;
}

// The counters are writable in reset mode only; what their new values mean
// for the status bits and interrupts happens when reset mode is left.
void CanController::ApplyWrittenCounters()
{
    if (busOnWritten_) {
        busOnWritten_ = false;
        Raise(kIrEi);  // the end of bus-off is a change of the bus status
    }
    if (countersWritten_) {
        countersWritten_ = false;
        UpdateErrorState();
    }
}

std::uint8_t CanController::StatusValue() const
{
    std::uint8_t sr = 0;
    if (messageCount_ > 0) {
        sr |= kSrRbs;
    }
    if (dataOverrun_) {
        sr |= kSrDos;
    }
    if (tbs_) {
        sr |= kSrTbs;
    }
    if (tcs_) {
        sr |= kSrTcs;
    }
    // Until it has synchronised to the bus the controller shows both RS and TS.
    if (!joined_ || receiving_) {
        sr |= kSrRs;
    }
    if (!joined_ || transmitting_) {
        sr |= kSrTs;
    }
    if (errorStatus_ || busOff_) {
        sr |= kSrEs;
    }
    if (busOff_) {
        sr |= kSrBs;
    }
    return sr;
}

std::uint8_t CanController::EnableMask() const
{
    return PeliCan() ? ier_ : static_cast<std::uint8_t>((ier_ & kBasicEnableBits) | kIrWui);
}

std::uint8_t CanController::InterruptValue() const
{
    // RI follows the FIFO: set while a message waits and RIE is set.
    bool ri = messageCount_ > 0 && (EnableMask() & kIrRi) != 0;
    return static_cast<std::uint8_t>(irLatched_ | (ri ? kIrRi : 0));
}

std::uint8_t CanController::ReadInterruptRegister()
{
    std::uint8_t v = InterruptValue();
    irLatched_ = 0;  // reading clears every bit but RI
    UpdateIrq();
    return v;
}

void CanController::Raise(std::uint8_t irBit)
{
    // An interrupt bit is set only while its enable bit is set.
    if ((EnableMask() & irBit) != 0) {
        irLatched_ |= irBit;
        UpdateIrq();
    }
}

void CanController::UpdateIrq(bool pulseIfStillActive)
{
    bool active = pinHigh_ && (InterruptValue() & EnableMask()) != 0;
    if (pulseIfStillActive && active && irqOutput_) {
        // The output goes inactive for a moment and active again.
        if (irqListener_) {
            irqListener_(false);
            irqListener_(true);
        }
        return;
    }
    if (active != irqOutput_) {
        irqOutput_ = active;
        if (irqListener_) {
            irqListener_(active);
        }
    }
}

// ---------------------------------------------------------------------------
// Reset, modes and bus synchronisation

void CanController::SetResetPin(bool high)
{
    if (high == pinHigh_) {
        return;
    }
    pinHigh_ = high;
    if (!high) {
        HardwareReset();
    }
    // Released: the chip stays in reset mode until the program clears it.
    UpdateIrq();
}

void CanController::HardwareReset()
{
    // Bus timing, output control and the acceptance filter keep their contents.
    CancelIdleWatch();
    cdr_ = 0;
    resetMode_ = true;
    modeBits_ = 0;
    basicReserved_ = kCrReserved;
    ier_ = 0;
    irLatched_ = 0;
    ewlr_ = kEwlrAtReset;
    rxErr_ = 0;
    txErr_ = 0;
    errorPassive_ = false;
    errorStatus_ = false;
    busOff_ = false;
    countersWritten_ = false;
    busOnWritten_ = false;
    alc_ = 0;
    alcArmed_ = true;
    ecc_ = 0;
    eccArmed_ = true;
    joined_ = false;
    recovering_ = false;
    receiving_ = false;
    transmitting_ = false;
    tbs_ = true;
    tcs_ = true;
    txPending_ = false;
    abortAfterAttempt_ = false;
    rbsa_ = 0;
    fifoUsed_ = 0;
    messageCount_ = 0;
    dataOverrun_ = false;
    UpdateIrq();
    bus_.Wake();
}

void CanController::EnterResetMode()
{
    resetMode_ = true;
    modeBits_ &= static_cast<std::uint8_t>(~kModSm);
    CancelIdleWatch();
    joined_ = false;
    recovering_ = false;
    receiving_ = false;
    transmitting_ = false;
    if (txPending_) {
        txPending_ = false;  // the request is dropped, TCS stays as the request left it
        tbs_ = true;
    }
    abortAfterAttempt_ = false;
    // The FIFO is emptied; it fills again from the buffer start address.
    fifoUsed_ = 0;
    messageCount_ = 0;
    dataOverrun_ = false;
    irLatched_ &= static_cast<std::uint8_t>(~kIrClearedBySoftReset);
    UpdateIrq();
    bus_.Wake();
}

void CanController::LeaveResetMode()
{
    resetMode_ = false;
    if (!pinHigh_) {
        return;
    }
    ApplyWrittenCounters();
    // Out of bus-off the controller counts 128 bus-free occurrences; otherwise one.
    recovering_ = busOff_;
    WatchForBusIdle();
}

void CanController::GoToSleep()
{
    // Sleep is entered only while the bus is idle and no interrupt is pending.
    if (irqOutput_ || bus_.Busy() || transmitting_ || receiving_) {
        return;
    }
    modeBits_ |= kModSm;
    CancelIdleWatch();
    joined_ = false;
    bus_.Wake();
}

void CanController::WakeUp()
{
    modeBits_ &= static_cast<std::uint8_t>(~kModSm);
    Raise(kIrWui);
    WatchForBusIdle();
}

void CanController::CancelIdleWatch()
{
    if (idleEvent_ != 0) {
        scheduler_.Cancel(idleEvent_);
        idleEvent_ = 0;
    }
}

void CanController::WatchForBusIdle()
{
    CancelIdleWatch();
    watchFrom_ = scheduler_.Now();
    ScheduleIdleCheck();
}

void CanController::ScheduleIdleCheck()
{
    // Bus-free is 11 recessive bits seen from the moment the controller watches.
    Nanos span = bus_.BitsToNanos(kBusFreeBits);
    Nanos when = bus_.Busy() ? scheduler_.Now() + span : std::max(watchFrom_, bus_.IdleSince()) + span;
    idleEvent_ = scheduler_.At(when, [this] { IdleCheck(); });
}

void CanController::IdleCheck()
{
    idleEvent_ = 0;
    Nanos span = bus_.BitsToNanos(kBusFreeBits);
    bool busFree = !bus_.Busy() && scheduler_.Now() >= std::max(watchFrom_, bus_.IdleSince()) + span;
    if (!busFree) {
        ScheduleIdleCheck();
        return;
    }
    if (!recovering_) {
        Join();
        return;
    }
    // Bus-off recovery: TXERR counts the occurrences down from 127; the 128th ends it.
    if (txErr_ == 0) {
        BusOn();
        return;
    }
    --txErr_;
    watchFrom_ = scheduler_.Now();
    ScheduleIdleCheck();
}

void CanController::Join()
{
    joined_ = true;
    bus_.Wake();
}

void CanController::BusOff()
{
    EnterResetMode();
    bool wasOff = busOff_;
    busOff_ = true;
    errorPassive_ = false;  // bus-off is a state of its own
    errorStatus_ = true;
    txErr_ = kBusOffRecoveryStart;
    rxErr_ = 0;
    if (!wasOff) {
        Raise(kIrEi);
    }
}

void CanController::BusOn()
{
    recovering_ = false;
    busOff_ = false;
    txErr_ = 0;
    rxErr_ = 0;
    errorStatus_ = false;
    errorPassive_ = false;
    Raise(kIrEi);
    Join();
}

// ---------------------------------------------------------------------------
// Node on the bus

bool CanController::Active() const
{
    return pinHigh_ && !resetMode_ && joined_ && !busOff_ && (modeBits_ & kModSm) == 0;
}

bool CanController::ListenOnly() const
{
    return PeliCan() && (modeBits_ & kModLom) != 0;
}

bool CanController::SelfTest() const
{
    return PeliCan() && (modeBits_ & kModStm) != 0;
}

bool CanController::TimingFits(std::uint32_t busBitRate) const
{
    if (busBitRate == 0) {
        return false;
    }
    const std::uint64_t p = (btr0_ & kBtr0BrpMask) + 1u;
    const std::uint64_t sjw = (btr0_ >> kBtr0SjwShift) + 1u;
    const std::uint64_t ps1 = (btr1_ & kBtr1Tseg1Mask) + 1u;  // TSEG1 in quanta
    const std::uint64_t ps2 = ((btr1_ >> kBtr1Tseg2Shift) & kBtr1Tseg2Mask) + 1u;  // TSEG2 in quanta
    const std::uint64_t q = 1 + ps1 + ps2;  // quanta per bit, with the sync segment

    // The node's bit time is p x q x 125 ns. Its rate fits the bus when
    //   |f_node - f_bus| / f_bus <= min(min(PS1, PS2) / (2 x (13 x q - PS2)), SJW / (20 x q)).
    // With T = the node's bit time in ns, |f_node - f_bus| / f_bus = |1e9 - f_bus x T| / (f_bus x T);
    // both sides are compared as exact integer fractions.
    const std::uint64_t t = p * q * kQuantumUnitNanos;
    const std::uint64_t busTimesT = std::uint64_t{busBitRate} * t;
    const std::uint64_t deviation = busTimesT > simcore::kNanosPerSecond ? busTimesT - simcore::kNanosPerSecond
                                                                       : simcore::kNanosPerSecond - busTimesT;
    const std::uint64_t phaseLimitDen = 2 * (13 * q - ps2);
    const std::uint64_t jumpLimitDen = 20 * q;
    return deviation * phaseLimitDen <= std::min(ps1, ps2) * busTimesT &&
           deviation * jumpLimitDen <= sjw * busTimesT;
}

const vbus::TxRequest* CanController::Pending() const
{
    if (!txPending_ || !Active() || ListenOnly()) {
        return nullptr;
    }
    return &txRequest_;
}

void CanController::OnTxStart(Nanos when)
{
    (void)when;
    if (txPending_) {
        transmitting_ = true;
        receiving_ = false;
    }
}

void CanController::OnTxEnd(Nanos when, const vbus::TxReport& report)
{
    (void)when;
    if (!txPending_) {
        return;  // the request was dropped by reset mode while on the bus
    }
    transmitting_ = false;
    switch (report.result) {
    case vbus::TxResult::Success:
        txPending_ = false;
        CountTxSuccess();
        ReleaseTransmitBuffer(true);
        return;
    case vbus::TxResult::ArbitrationLost:
        if (alcArmed_) {
            alc_ = report.arbitrationBit & kAlcBitMask;
            alcArmed_ = false;
        }
        receiving_ = true;  // the winner's frame is now coming in
        Raise(kIrAli);
        break;
    case vbus::TxResult::AckError:
        CaptureError(static_cast<std::uint8_t>((static_cast<unsigned>(vbus::ErrorType::Other) << kEccCodeShift) |
                                               kSegAckSlot));
        Raise(kIrBei);
        CountTxError(true);
        break;
    case vbus::TxResult::Destroyed:
        // An error flag overwrote the frame: a bit error for the transmitter.
        CaptureError(static_cast<std::uint8_t>((static_cast<unsigned>(vbus::ErrorType::Bit) << kEccCodeShift) |
                                               kSegDataField));
        Raise(kIrBei);
        CountTxError(false);
        break;
    }
    if (!txPending_) {
        return;  // bus-off took the request away
    }
    if (txRequest_.singleShot || abortAfterAttempt_) {
        txPending_ = false;
        ReleaseTransmitBuffer(false);
        return;
    }
    bus_.Wake();  // automatic retransmission
}

void CanController::OnRxStart(Nanos when)
{
    (void)when;
    if ((modeBits_ & kModSm) != 0 && !resetMode_) {
        WakeUp();  // bus activity ends sleep; this frame is not received
        return;
    }
    if (Active()) {
        receiving_ = true;
    }
}

void CanController::OnRxFrame(Nanos when, const vbus::Frame& frame)
{
    (void)when;
    receiving_ = false;
    if (!Active()) {
        return;
    }
    CountRxSuccess();
    if (Accepts(frame)) {
        Store(frame);
    }
}

void CanController::OnRxError(Nanos when, const vbus::BusError& error)
{
    (void)when;
    receiving_ = false;
    if (!Active()) {
        return;
    }
    CaptureError(static_cast<std::uint8_t>((static_cast<unsigned>(error.type) << kEccCodeShift) |
                                           (error.duringTransmission ? 0 : kEccDirRx) |
                                           (error.segment & kEccSegmentMask)));
    Raise(kIrBei);
    CountRxError();
}

void CanController::OnBusFrame(Nanos when, const vbus::Frame& frame)
{
    (void)when, (void)frame;
    // A sleeping node hears no node callbacks; the bus activity wakes it.
    if ((modeBits_ & kModSm) != 0 && !resetMode_) {
        WakeUp();
    }
}

// ---------------------------------------------------------------------------
// Transmission

vbus::Frame CanController::TransmitFrame() const
{
    vbus::Frame f;
    std::size_t dataAt = 0;
    if (PeliCan()) {
        const std::uint8_t info = txBuffer_[0];
        f.extended = (info & kFiFf) != 0;
        f.remote = (info & kFiRtr) != 0;
        f.dlc = info & kFiDlcMask;
        if (f.extended) {
            f.id = (std::uint32_t{txBuffer_[1]} << 21) | (std::uint32_t{txBuffer_[2]} << 13) |
                   (std::uint32_t{txBuffer_[3]} << 5) | (std::uint32_t{txBuffer_[4]} >> kExtIdLowShift);
            dataAt = kExtHeaderBytes;
        } else {
            f.id = (std::uint32_t{txBuffer_[1]} << 3) | (std::uint32_t{txBuffer_[2]} >> kStdIdLowShift);
            dataAt = kStdHeaderBytes;
        }
    } else {
        f.id = (std::uint32_t{txBuffer_[0]} << 3) | (std::uint32_t{txBuffer_[1]} >> kStdIdLowShift);
        f.remote = (txBuffer_[1] & kStdRtrBit) != 0;
        f.dlc = txBuffer_[1] & kBasicDlcMask;
        dataAt = kBasicHeaderBytes;
    }
    for (std::size_t i = 0; i < f.DataLength(); ++i) {
        f.data[i] = txBuffer_[dataAt + i];
    }
    return f;
}

void CanController::RequestTransmission(bool singleShot, bool selfReception)
{
    if (!tbs_ || ListenOnly()) {
        return;  // buffer still held, or listen-only: no transmission
    }
    tbs_ = false;
    tcs_ = false;
    txRequest_ = vbus::TxRequest{TransmitFrame(), selfReception, singleShot};
    txPending_ = true;
    abortAfterAttempt_ = false;
    bus_.Wake();
}

void CanController::AbortTransmission()
{
    if (!txPending_) {
        return;
    }
    if (transmitting_) {
        abortAfterAttempt_ = true;  // the frame on the bus ends; no retransmission after it
        return;
    }
    txPending_ = false;
    ReleaseTransmitBuffer(false);
    bus_.Wake();
}

void CanController::ReleaseTransmitBuffer(bool completed)
{
    tbs_ = true;
    tcs_ = completed;
    Raise(kIrTi);  // TI marks every release of the transmit buffer
}

// ---------------------------------------------------------------------------
// Reception

bool CanController::Accepts(const vbus::Frame& frame) const
{
    const std::uint32_t rtr = frame.remote ? 1u : 0u;
    const std::uint8_t n = frame.DataLength();
    if (!PeliCan()) {
        // BasicCAN: standard frames only, ID10..3 against the one code and mask byte.
        return !frame.extended && Matches(frame.id >> 3, acr_[0], amr_[0], kByteMask);
    }
    const std::uint32_t code = Word(acr_);
    const std::uint32_t mask = Word(amr_);
    if ((modeBits_ & kModAfm) != 0) {
        // Single filter over 32 bits.
        std::uint32_t value = 0;
        std::uint32_t care = 0;
        if (frame.extended) {
            // ID28..0 in bits 31..3, RTR in bit 2.
            value = (frame.id << 3) | (rtr << 2);
            care = kSingleExtCare;
        } else {
            // ID10..0 in bits 31..21, RTR in bit 20, data bytes 1 and 2 in bits 15..0 where present.
            value = (frame.id << 21) | (rtr << 20);
            care = kSingleStdCare;
            if (n >= 1) {
                value |= std::uint32_t{frame.data[0]} << 8;
                care |= kSingleData1Care;
            }
            if (n >= 2) {
                value |= frame.data[1];
                care |= kSingleData2Care;
            }
        }
        return Matches(value, code, mask, care);
    }
    // Dual filter: filter 1 on code/mask bytes 0 and 1 (plus byte 3 low nibble), filter 2 on bytes 2 and 3.
    const std::uint32_t code1 = code >> kHalfBits;
    const std::uint32_t mask1 = mask >> kHalfBits;
    const std::uint32_t code2 = code & kHalfMask;
    const std::uint32_t mask2 = mask & kHalfMask;
    if (frame.extended) {
        const std::uint32_t id28to13 = frame.id >> kExtDualShift;
        return Matches(id28to13, code1, mask1, kHalfMask) || Matches(id28to13, code2, mask2, kHalfMask);
    }
    const std::uint32_t idRtr = (frame.id << kStdIdLowShift) | (rtr << kNibbleBits);
    bool pass1 = Matches(idRtr, code1, mask1, kStdIdRtrCare);
    if (pass1 && n >= 1) {
        const std::uint8_t d = frame.data[0];
        pass1 = Matches(d >> kNibbleBits, code1 & kNibbleMask, mask1 & kNibbleMask, kNibbleMask) &&
                Matches(d & kNibbleMask, acr_[3] & kNibbleMask, amr_[3] & kNibbleMask, kNibbleMask);
    }
    const bool pass2 = Matches(idRtr, code2, mask2, kStdIdRtrCare);
    return pass1 || pass2;
}

void CanController::Store(const vbus::Frame& frame)
{
    std::array<std::uint8_t, kFrameBufferSize> bytes{};
    std::size_t len = 0;
    const std::uint8_t rtrInfo = frame.remote ? kFiRtr : 0;
    if (PeliCan()) {
        bytes[len++] = static_cast<std::uint8_t>((frame.extended ? kFiFf : 0) | rtrInfo | (frame.dlc & kFiDlcMask));
        if (frame.extended) {
            bytes[len++] = Byte(frame.id, 21);
            bytes[len++] = Byte(frame.id, 13);
            bytes[len++] = Byte(frame.id, 5);
            bytes[len++] = static_cast<std::uint8_t>(((frame.id << kExtIdLowShift) & kByteMask) |
                                                     (frame.remote ? kExtRtrBit : 0));
        } else {
            bytes[len++] = Byte(frame.id, 3);
            bytes[len++] = static_cast<std::uint8_t>(((frame.id << kStdIdLowShift) & kByteMask) |
                                                     (frame.remote ? kStdRtrBit : 0));
        }
    } else {
        bytes[len++] = Byte(frame.id, 3);
        bytes[len++] = static_cast<std::uint8_t>(((frame.id << kStdIdLowShift) & kByteMask) |
                                                 (frame.remote ? kStdRtrBit : 0) | (frame.dlc & kBasicDlcMask));
    }
    for (std::size_t i = 0; i < frame.DataLength(); ++i) {
        bytes[len++] = frame.data[i];
    }
    if (fifoUsed_ + len > kFifoSize) {
        // No room: the message is lost.
        dataOverrun_ = true;
        Raise(kIrDoi);
        return;
    }
    for (std::size_t i = 0; i < len; ++i) {
        fifo_[(rbsa_ + fifoUsed_ + i) % kFifoSize] = bytes[i];
    }
    fifoUsed_ += len;
    ++messageCount_;
    UpdateIrq();
}

std::uint8_t CanController::MessageLength(std::size_t start) const
{
    if (PeliCan()) {
        const std::uint8_t info = fifo_[start % kFifoSize];
        const bool remote = (info & kFiRtr) != 0;
        const unsigned dlc = info & kFiDlcMask;
        const unsigned data = remote ? 0 : std::min(dlc, 8u);
        return static_cast<std::uint8_t>(((info & kFiFf) != 0 ? kExtHeaderBytes : kStdHeaderBytes) + data);
    }
    const std::uint8_t desc = fifo_[(start + 1) % kFifoSize];
    const bool remote = (desc & kStdRtrBit) != 0;
    const unsigned dlc = desc & kBasicDlcMask;
    return static_cast<std::uint8_t>(kBasicHeaderBytes + (remote ? 0 : std::min(dlc, 8u)));
}

void CanController::ReleaseReceiveBuffer()
{
    if (messageCount_ == 0) {
        return;
    }
    const std::size_t len = MessageLength(rbsa_);
    rbsa_ = (rbsa_ + len) % kFifoSize;
    fifoUsed_ -= len;
    --messageCount_;
    // With another message waiting RI stays set; the standard output still
    // drops for a moment (unless another source holds it), so an edge-triggered
    // input sees it. The strict output stays active.
    const bool riOnly = (irLatched_ & EnableMask()) == 0;
    UpdateIrq(variant_ == IrqVariant::Standard && messageCount_ > 0 && riOnly);
}

// ---------------------------------------------------------------------------
// Error counting and states

void CanController::CountTxError(bool ackError)
{
    // An error-passive transmitter that sees no acknowledge keeps its count.
    if (ackError && errorPassive_) {
        return;
    }
    txErr_ += 8;
    if (txErr_ > kBusOffAbove) {
        BusOff();
        return;
    }
    UpdateErrorState();
}

void CanController::CountTxSuccess()
{
    if (txErr_ > 0) {
        --txErr_;
    }
    UpdateErrorState();
}

void CanController::CountRxError()
{
    if (ListenOnly()) {
        return;  // counters frozen
    }
    if (rxErr_ < kBusOffAbove) {
        ++rxErr_;
    }
    UpdateErrorState();
}

void CanController::CountRxSuccess()
{
    if (ListenOnly()) {
        return;
    }
    if (rxErr_ >= kErrorPassiveLimit) {
        rxErr_ = kErrorPassiveLimit - 1;  // back to error active
    } else if (rxErr_ > 0) {
        --rxErr_;
    }
    UpdateErrorState();
}

void CanController::UpdateErrorState()
{
    if (busOff_) {
        return;  // ES and BS stay set until bus-on
    }
    const bool passive = rxErr_ >= kErrorPassiveLimit || txErr_ >= kErrorPassiveLimit;
    if (passive != errorPassive_) {
        errorPassive_ = passive;
        Raise(kIrEpi);  // both into and out of error passive
    }
    const bool warning = rxErr_ >= ewlr_ || txErr_ >= ewlr_;
    if (warning != errorStatus_) {
        errorStatus_ = warning;
        Raise(kIrEi);
    }
}

void CanController::CaptureError(std::uint8_t code)
{
    if (eccArmed_) {
        ecc_ = code;
        eccArmed_ = false;
    }
}

}  // namespace vboard
