// Model of the stand-alone CAN controller: register decoding, modes, the bus
// callbacks and the interrupt output, over its parts (filter, FIFO, frame
// images, error counters, bit timing).
#include "virtual_board/can_controller.h"

#include <algorithm>

#include "virtual_board/bit_timing.h"

namespace vboard {

using namespace canreg;
using simcore::Nanos;
using vbus::fault::Outcome;

namespace {

// Bus-free: the controller synchronises after this many recessive bits.
constexpr Nanos kBusFreeBits = 11;

// The interrupt sources of BasicCAN mode; wake-up has no enable bit there.
constexpr std::uint8_t kBasicEnableBits = kIrRi | kIrTi | kIrEi | kIrDoi;

// Entering reset mode by software (or bus-off) clears these interrupt bits and keeps the rest.
constexpr std::uint8_t kIrClearedBySoftReset = kIrTi | kIrDoi | kIrWui;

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
        return errors_.WarningLimit();
    case kRxErr:
        return static_cast<std::uint8_t>(errors_.Rx());
    case kTxErr:
        return static_cast<std::uint8_t>(errors_.Tx());
    case kRmc:
        return static_cast<std::uint8_t>(fifo_.MessageCount() & kRmcMask);
    case kRbsa:
        return static_cast<std::uint8_t>(fifo_.Start());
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
        return fifo_.At(i);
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
        return InReset() ? acr_[0] : kBasicReadsOnes;
    case kBasicAmr:
        return InReset() ? amr_[0] : kBasicReadsOnes;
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
        return InReset() ? kBasicReadsOnes : txBuffer_[reg - kBasicTxBuffer];
    }
    if (reg >= kBasicRxBuffer && reg < kBasicRxBuffer + kBasicBufferSize) {
        return fifo_.At(reg - kBasicRxBuffer);
    }
    return kBasicReadsOnes;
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
        Raise(errors_.SetWarningLimit(value));
        return;
    case kRxErr:
        errors_.WriteRx(value);
        return;
    case kTxErr:
        WriteTxErr(value);
        return;
    case kRbsa:
        fifo_.SetStart(value & kRbsaMask);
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
        fifo_.ClearOverrun();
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
    if (value == kTxErrForcesBusOff) {
        BusOff();
        return;
    }
    errors_.WriteTx(value);
}

std::uint8_t CanController::StatusValue() const
{
    std::uint8_t sr = 0;
    if (fifo_.MessageCount() > 0) {
        sr |= kSrRbs;
    }
    if (fifo_.Overrun()) {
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
    if (errors_.ErrorStatus() || errors_.BusOff()) {
        sr |= kSrEs;
    }
    if (errors_.BusOff()) {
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
    bool ri = fifo_.MessageCount() > 0 && (EnableMask() & kIrRi) != 0;
    return static_cast<std::uint8_t>(irLatched_ | (ri ? kIrRi : 0));
}

std::uint8_t CanController::ReadInterruptRegister()
{
    std::uint8_t v = InterruptValue();
    irLatched_ = 0;  // reading clears every bit but RI
    UpdateIrq();
    return v;
}

void CanController::Raise(std::uint8_t irBits)
{
    // An interrupt bit is set only while its enable bit is set.
    const std::uint8_t enabled = irBits & EnableMask();
    if (enabled != 0) {
        irLatched_ |= enabled;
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
    errors_.Reset();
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
    fifo_.Reset();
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
    fifo_.Clear();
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
    // A counter written in reset mode raises its state changes now.
    Raise(errors_.ApplyWritten());
    // Out of bus-off the controller counts 128 bus-free occurrences; otherwise one.
    recovering_ = errors_.BusOff();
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
    if (errors_.CountRecoveryStep()) {
        BusOn();
        return;
    }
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
    Raise(errors_.EnterBusOff());
}

void CanController::BusOn()
{
    recovering_ = false;
    Raise(errors_.BusOn());
    Join();
}

// ---------------------------------------------------------------------------
// Node on the bus

bool CanController::Active() const
{
    return pinHigh_ && !resetMode_ && joined_ && !errors_.BusOff() && (modeBits_ & kModSm) == 0;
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
    return vboard::TimingFits(DecodeBitTiming(btr0_, btr1_), busBitRate);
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
        Count(Outcome::TxSuccess);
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
        Count(Outcome::TxAckError);
        break;
    case vbus::TxResult::Destroyed:
        // An error flag overwrote the frame: a bit error for the transmitter.
        CaptureError(static_cast<std::uint8_t>((static_cast<unsigned>(vbus::ErrorType::Bit) << kEccCodeShift) |
                                               kSegDataField));
        Raise(kIrBei);
        Count(Outcome::TxError);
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
    if (!ListenOnly()) {
        Count(Outcome::RxSuccess);  // listen-only: counters frozen
    }
    if (FilterAccepts(frame, acr_, amr_, Filter())) {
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
    if (!ListenOnly()) {
        Count(Outcome::RxError);
    }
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

void CanController::RequestTransmission(bool singleShot, bool selfReception)
{
    if (!tbs_ || ListenOnly()) {
        return;  // buffer still held, or listen-only: no transmission
    }
    tbs_ = false;
    tcs_ = false;
    txRequest_ = vbus::TxRequest{DecodeFrame(Layout(), txBuffer_.data()), selfReception, singleShot};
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

FilterMode CanController::Filter() const
{
    if (!PeliCan()) {
        return FilterMode::Basic;
    }
    return (modeBits_ & kModAfm) != 0 ? FilterMode::Single : FilterMode::Dual;
}

void CanController::Store(const vbus::Frame& frame)
{
    if (!fifo_.Store(EncodeFrame(Layout(), frame))) {
        Raise(kIrDoi);  // no room: the message is lost
        return;
    }
    UpdateIrq();
}

void CanController::ReleaseReceiveBuffer()
{
    if (fifo_.MessageCount() == 0) {
        return;
    }
    fifo_.Release(Layout());
    // With another message waiting RI stays set; the standard output still
    // drops for a moment (unless another source holds it), so an edge-triggered
    // input sees it. The strict output stays active.
    const bool riOnly = (irLatched_ & EnableMask()) == 0;
    UpdateIrq(variant_ == IrqVariant::Standard && fifo_.MessageCount() > 0 && riOnly);
}

// ---------------------------------------------------------------------------
// Error counting and states

void CanController::Count(Outcome outcome)
{
    const bool wasOff = errors_.BusOff();
    const std::uint8_t raised = errors_.Count(outcome);
    if (!wasOff && errors_.BusOff()) {
        EnterResetMode();  // bus-off takes the controller into reset mode
    }
    Raise(raised);
}

void CanController::CaptureError(std::uint8_t code)
{
    if (eccArmed_) {
        ecc_ = code;
        eccArmed_ = false;
    }
}

}  // namespace vboard
