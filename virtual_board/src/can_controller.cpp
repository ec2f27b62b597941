// Model of the stand-alone CAN controller, its register side: decoding of the
// register accesses in both modes, the status and the interrupt output. The
// bus side (modes, synchronisation, the node callbacks) is in can_controller_bus.cpp.
#include "virtual_board/can_controller.h"

namespace vboard {

using namespace canreg;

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
    bus_.WatchActivity(*this, false);
    bus_.RemoveObserver(*this);
    bus_.Detach(*this);
}

// ---------------------------------------------------------------------------
// Register access

void CanController::Write(std::uint8_t reg, std::uint8_t value)
{
    bus_.CatchUp();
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

std::uint8_t CanController::ReadRegister(std::uint8_t reg)
{
    std::uint8_t value;
    if (!PeliCan()) {
        value = ReadBasic(reg);
    } else if (InFrameWindow(reg)) {
        value = ReadPeliWindow(static_cast<std::uint8_t>(reg - kFrameBuffer));
    } else {
        value = ReadPeli(reg);
    }
    AfterAccess();
    return value;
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
        return FieldPrep(kRmcCount, fifo_.MessageCount());
    case kRbsa:
        return static_cast<std::uint8_t>(fifo_.Start());
    case kCdr:
        return cdr_;
    default:
        break;
    }
    return 0;  // test and reserved registers
}

std::uint8_t CanController::ReadFilterRegister(std::uint8_t i) const
{
    const std::uint8_t reg = static_cast<std::uint8_t>(kFrameBuffer + i);
    if (reg >= kAcr0 && reg < kAcr0 + acr_.size()) {
        return acr_[reg - kAcr0];
    }
    if (reg >= kAmr0 && reg < kAmr0 + amr_.size()) {
        return amr_[reg - kAmr0];
    }
    return 0;  // the rest of the window reads 0 in reset mode
}

std::uint8_t CanController::ReadBasic(std::uint8_t reg)
{
    switch (reg) {
    case kBasicControl:
        return static_cast<std::uint8_t>(basicReserved_ | (InReset() ? kCrRr : 0) |
                                         FieldPrep(kCrEnables, ier_ & kBasicEnableBits));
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
    if (!InReset() || WriteSharedResetRegister(reg, value)) {
        return;  // the rest is writable in reset mode only
    }
    switch (reg) {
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
        fifo_.SetStart(FieldGet(kRbsaAddress, value));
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
        ier_ = static_cast<std::uint8_t>(FieldGet(kCrEnables, value) & kBasicEnableBits);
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
    if (!InReset() || WriteSharedResetRegister(reg, value)) {
        return;  // the rest is writable in reset mode only
    }
    switch (reg) {
    case kBasicAcr:
        acr_[0] = value;
        return;
    case kBasicAmr:
        amr_[0] = value;
        return;
    default:
        return;
    }
}

bool CanController::WriteSharedResetRegister(std::uint8_t reg, std::uint8_t value)
{
    switch (reg) {
    case kBtr0:
        btr0_ = value;
        return true;
    case kBtr1:
        btr1_ = value;
        return true;
    case kOcr:
        ocr_ = value;
        return true;
    default:
        return false;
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
        UpdateWindowIsFifo();
        return;
    }
    bool wasPeli = PeliCan();
    cdr_ = static_cast<std::uint8_t>(value & (kCdrResetOnlyBits | kCdrAnyModeBits));
    UpdateWindowIsFifo();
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

std::uint8_t CanController::InterruptValue() const
{
    return ir_.Value(fifo_.MessageCount() > 0, EnableMask());
}

std::uint8_t CanController::ReadInterruptRegister()
{
    const bool cleared = ir_.Latched() != 0;
    const std::uint8_t v = ir_.Read(fifo_.MessageCount() > 0, EnableMask());
    if (cleared) {
        // RI and the enables are as they were, so the output can change only
        // when a bit was cleared.
        UpdateIrq();
    }
    return v;
}

void CanController::Raise(std::uint8_t irBits)
{
    const std::uint8_t before = ir_.Latched();
    ir_.Raise(irBits, EnableMask());
    if (ir_.Latched() != before) {
        UpdateIrq();
    }
}

void CanController::UpdateIrq(bool pulseIfStillActive)
{
    // Active while any bit of the interrupt register is set, whatever the
    // enables now say of the bits already latched.
    bool active = pinHigh_ && ir_.OutputActive(fifo_.MessageCount() > 0, EnableMask());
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

}  // namespace vboard
