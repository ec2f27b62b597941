// Model of the stand-alone CAN controller, its bus side: reset and the modes,
// synchronisation to the bus, the node callbacks, transmission, reception and
// error counting.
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

}  // namespace

// ---------------------------------------------------------------------------
// Reset, modes and bus synchronisation

void CanController::SetResetPin(bool high)
{
    if (high == pinHigh_) {
        return;
    }
    bus_.CatchUp();
    pinHigh_ = high;
    if (!high) {
        HardwareReset();
    }
    UpdateWindowIsFifo();
    // Released: the chip stays in reset mode until the program clears it.
    UpdateIrq();
}

void CanController::HardwareReset()
{
    // Bus timing, output control and the acceptance filter keep their contents.
    CancelIdleWatch();
    cdr_ = 0;
    resetMode_ = true;
    UpdateWindowIsFifo();
    modeBits_ = 0;
    bus_.WatchActivity(*this, false);
    basicReserved_ = kCrReserved;
    ier_ = 0;
    ir_ = InterruptRegister{};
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
    UpdateWindowIsFifo();
    modeBits_ &= static_cast<std::uint8_t>(~kModSm);
    bus_.WatchActivity(*this, false);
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
    ir_.Clear(kIrClearedBySoftReset);
    UpdateIrq();
    bus_.Wake();
}

void CanController::LeaveResetMode()
{
    resetMode_ = false;
    UpdateWindowIsFifo();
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
    bus_.WatchActivity(*this, true);
    bus_.Wake();
}

void CanController::WakeUp()
{
    modeBits_ &= static_cast<std::uint8_t>(~kModSm);
    bus_.WatchActivity(*this, false);
    Raise(kIrWui);
    WatchForBusIdle();
}

void CanController::CancelIdleWatch()
{
    bus_.WatchIdle(*this, false);
    CancelIdleEvent();
}

void CanController::CancelIdleEvent()
{
    if (idleEvent_ != 0) {
        scheduler_.Cancel(idleEvent_);
        idleEvent_ = 0;
    }
}

void CanController::WatchForBusIdle()
{
    CancelIdleEvent();
    watchFrom_ = scheduler_.Now();
    bus_.WatchIdle(*this, true);
    ScheduleIdleCheck();
}

// Bus-free is 11 consecutive recessive bits seen since the controller began
// to watch. Every frame and every error frame ends in 11 (the ACK delimiter,
// end of frame and intermission, or the error delimiter and intermission), so
// a controller that watched from before they began finds the bus free the
// moment it goes idle, in time for a frame that follows at once. While the
// bus is busy the bus's notice that it went idle checks again.
Nanos CanController::BusFreeAt() const
{
    return std::max(watchFrom_ + bus_.BitsToNanos(kBusFreeBits), bus_.IdleSince());
}

void CanController::ScheduleIdleCheck()
{
    if (!bus_.Busy()) {
        idleEvent_ = scheduler_.At(BusFreeAt(), [this] { IdleCheck(); });
    }
}

void CanController::OnBusIdle(Nanos when)
{
    (void)when;
    CancelIdleEvent();
    IdleCheck();
}

void CanController::IdleCheck()
{
    idleEvent_ = 0;
    const bool busFree = !bus_.Busy() && scheduler_.Now() >= BusFreeAt();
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
    bus_.WatchIdle(*this, false);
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
    // The bus asks several times a frame: the flags are combined without branches.
    const bool busOff = errors_.BusOff();
    const bool sleeping = (modeBits_ & kModSm) != 0;
    return pinHigh_ & joined_ & !(resetMode_ | busOff | sleeping);
}

bool CanController::ListenOnly() const
{
    return PeliCan() && (modeBits_ & kModLom) != 0;
}

bool CanController::SelfTest() const
{
    return PeliCan() && (modeBits_ & kModStm) != 0;
}

bool CanController::RefitTiming(std::uint32_t busBitRate) const
{
    lastFits_ = {true, btr0_, btr1_, busBitRate, vboard::TimingFits(DecodeBitTiming(btr0_, btr1_), busBitRate)};
    return lastFits_.fits;
}

const vbus::TxRequest* CanController::Pending() const
{
    if (!txPending_ || !Active() || ListenOnly()) {
        return nullptr;
    }
    return &txRequest_;
}

// What another unacknowledged attempt would do (OnTxStart, then OnTxEnd with
// an ACK error) leaves nothing changed: the error code is captured already,
// the bus error interrupt is off, the counters stay as they are (error
// passive) and the frame is retried (it is neither single-shot nor aborted).
bool CanController::QuietRetry() const
{
    return txPending_ && !transmitting_ && !receiving_ && !txRequest_.singleShot && !abortAfterAttempt_ && !eccArmed_ &&
           (EnableMask() & kIrBei) == 0 && errors_.Unmoved(Outcome::TxAckError);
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
            alc_ = FieldPrep(kAlcBit, report.arbitrationBit);
            alcArmed_ = false;
        }
        receiving_ = true;  // the winner's frame is now coming in
        Raise(kIrAli);
        break;
    case vbus::TxResult::AckError:
        CaptureError(vbus::BusError{vbus::ErrorType::Other, true, vbus::segment::kAckSlot});
        Raise(kIrBei);
        Count(Outcome::TxAckError);
        break;
    case vbus::TxResult::Destroyed:
        // An error flag overwrote the frame: a bit error for the transmitter.
        CaptureError(vbus::BusError{vbus::ErrorType::Bit, true, vbus::segment::kDataField});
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
    CaptureError(error);
    Raise(kIrBei);
    if (!ListenOnly()) {
        Count(Outcome::RxError);
    }
}

void CanController::OnBusFrame(Nanos when, const vbus::Frame& frame)
{
    (void)frame;
    OnBusActivity(when);
}

void CanController::OnBusActivity(Nanos when)
{
    (void)when;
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
    const bool overrunBefore = fifo_.Overrun();
    if (!fifo_.Store(EncodeFrame(Layout(), frame))) {
        // No room: the message is lost. DOI comes with the status going to 1,
        // not with every message lost while it stays 1.
        if (InterruptRegister::OverrunRaisesDoi(overrunBefore, fifo_.Overrun())) {
            Raise(kIrDoi);
        }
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
    const bool riOnly = ir_.Latched() == 0;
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
    if (raised != 0) {  // raising nothing changes nothing
        Raise(raised);
    }
}

void CanController::CaptureError(const vbus::BusError& error)
{
    if (eccArmed_) {
        ecc_ = EccValue(static_cast<std::uint8_t>(error.type), !error.duringTransmission, error.segment);
        eccArmed_ = false;
    }
}

}  // namespace vboard
