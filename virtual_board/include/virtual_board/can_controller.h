// Model of the board's stand-alone CAN controller, ports 0x00 to 0x1F.
//
// The controller sits on a virtual bus as one of its nodes. The bus arbitrates
// and decides acknowledge and errors; the controller keeps what the chip keeps:
// its modes, acceptance filter, receive FIFO, transmit buffer, error counters
// and states, and its interrupt register and output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim_core/scheduler.h"
#include "virtual_board/acceptance_filter.h"
#include "virtual_board/controller_regs.h"
#include "virtual_board/error_counters.h"
#include "virtual_board/frame_image.h"
#include "virtual_board/interrupt_register.h"
#include "virtual_board/receive_fifo.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"

namespace vboard {

// How the interrupt output behaves when a received message is released with
// another one waiting: Standard drops it for a moment, so an edge-triggered
// input sees one edge per message; Strict keeps it active, as a level would.
enum class IrqVariant { Standard, Strict };

class CanController : public vbus::Node, private vbus::FrameObserver {
public:
    CanController(simcore::Scheduler& scheduler, vbus::Bus& bus, IrqVariant variant = IrqVariant::Standard);
    ~CanController() override;
    CanController(const CanController&) = delete;
    CanController& operator=(const CanController&) = delete;

    // Register access; reg is taken modulo 32. A read of the PeliCAN frame
    // window is inline: a program's interrupt routine reads it once per byte,
    // and with no access hook set such a read has nothing to do but the read.
    std::uint8_t Read(std::uint8_t reg)
    {
        bus_.CatchUp();
        reg = static_cast<std::uint8_t>(reg % canreg::kRegisterCount);
        if (PeliCan() && InFrameWindow(reg) && !accessHook_) {
            return ReadPeliWindow(static_cast<std::uint8_t>(reg - canreg::kFrameBuffer));
        }
        return ReadRegister(reg);
    }
    // Whether Read(reg) of a register below 32 is only a read: a byte of the
    // current message in the PeliCAN frame window, in operating mode, with
    // no access hook and nothing of the bus to catch up. QuickRead then
    // gives the same byte.
    bool QuickReadable(std::uint8_t reg) const { return windowIsFifo_ && InFrameWindow(reg) && !bus_.Deferring(); }
    std::uint8_t QuickRead(std::uint8_t reg) const
    {
        return fifo_.At(static_cast<std::uint8_t>(reg - canreg::kFrameBuffer));
    }
    void Write(std::uint8_t reg, std::uint8_t value);

    // The reset input: low holds the chip in its hardware reset state.
    void SetResetPin(bool high);

    // The interrupt output; the listener hears every change of it.
    bool IrqActive() const { return irqOutput_; }
    void SetIrqListener(std::function<void(bool active)> listener) { irqListener_ = std::move(listener); }
    IrqVariant Variant() const { return variant_; }

    // Called after every register access has taken effect, so a test can make
    // bus events happen between any two accesses of a program.
    void SetAccessHook(std::function<void()> hook)
    {
        accessHook_ = std::move(hook);
        UpdateWindowIsFifo();
    }

    // vbus::Node
    std::string NodeName() const override { return "controller"; }
    bool Active() const override;
    bool ListenOnly() const override;
    bool SelfTest() const override;
    bool ErrorPassive() const override { return errors_.ErrorPassive(); }
    std::optional<vbus::fault::Counters> FaultCounters() const override
    {
        vbus::fault::Counters c;
        c.tx = errors_.Tx();
        c.rx = errors_.Rx();
        c.busOff = errors_.BusOff();
        return c;
    }
    // The bus asks several times a frame; the answer changes only with the
    // timing registers or the rate, so the last one is kept.
    bool TimingFits(std::uint32_t busBitRate) const override
    {
        const FitsAnswer& last = lastFits_;
        if (last.known && last.btr0 == btr0_ && last.btr1 == btr1_ && last.rate == busBitRate) {
            return last.fits;
        }
        return RefitTiming(busBitRate);
    }
    const vbus::TxRequest* Pending() const override;
    bool QuietRetry() const override;
    void OnTxStart(simcore::Nanos when) override;
    void OnTxEnd(simcore::Nanos when, const vbus::TxReport& report) override;
    void OnRxStart(simcore::Nanos when) override;
    void OnRxFrame(simcore::Nanos when, const vbus::Frame& frame) override;
    void OnRxError(simcore::Nanos when, const vbus::BusError& error) override;

private:
    // vbus::FrameObserver: bus activity wakes a sleeping controller, at the
    // start of a frame whatever becomes of it (watched only while asleep), or
    // at the end of one carried where the start was not seen.
    void OnBusFrame(simcore::Nanos when, const vbus::Frame& frame) override;
    void OnBusActivity(simcore::Nanos when) override;
    // While it waits to join: the bus went idle, and may be free now.
    void OnBusIdle(simcore::Nanos when) override;
    // It watches the bus for the activity that wakes it, not for its faults.
    bool HearsErrors() const override { return false; }

    bool PeliCan() const { return (cdr_ & canreg::kCdrPeliCan) != 0; }
    FrameLayout Layout() const { return PeliCan() ? FrameLayout::PeliCan : FrameLayout::BasicCan; }
    FilterMode Filter() const;
    bool InReset() const { return !pinHigh_ || resetMode_; }
    // Wherever the mode, the reset pin, reset mode or the access hook change.
    void UpdateWindowIsFifo() { windowIsFifo_ = PeliCan() && !InReset() && !accessHook_; }
    bool RefitTiming(std::uint32_t busBitRate) const;  // out of line: the check above stays a leaf

    static bool InFrameWindow(std::uint8_t reg)
    {
        return reg >= canreg::kFrameBuffer && reg < canreg::kFrameBuffer + canreg::kFrameBufferSize;
    }
    void AfterAccess();
    std::uint8_t ReadRegister(std::uint8_t reg);  // any register, then the access hook
    // PeliCAN registers 16..28 by their place in the window: the current
    // message in operating mode, the acceptance code and mask in reset mode.
    std::uint8_t ReadPeliWindow(std::uint8_t i) const { return InReset() ? ReadFilterRegister(i) : fifo_.At(i); }
    std::uint8_t ReadFilterRegister(std::uint8_t i) const;
    std::uint8_t ReadPeli(std::uint8_t reg);  // every PeliCAN register outside the window
    std::uint8_t ReadBasic(std::uint8_t reg);
    void WritePeli(std::uint8_t reg, std::uint8_t value);
    void WriteBasic(std::uint8_t reg, std::uint8_t value);
    // The reset-only registers both modes have at one place (bus timing, output
    // control); false for any other register.
    bool WriteSharedResetRegister(std::uint8_t reg, std::uint8_t value);
    void WriteMode(std::uint8_t value);
    void WriteCommand(std::uint8_t value);
    void WriteCdr(std::uint8_t value);
    void WriteTxErr(std::uint8_t value);

    std::uint8_t StatusValue() const;
    std::uint8_t EnableMask() const
    {
        return PeliCan() ? ier_ : static_cast<std::uint8_t>((ier_ & canreg::kBasicEnableBits) | canreg::kIrWui);
    }
    std::uint8_t InterruptValue() const;
    std::uint8_t ReadInterruptRegister();

    void HardwareReset();
    void EnterResetMode();
    void LeaveResetMode();
    void GoToSleep();
    void WakeUp();
    void CancelIdleWatch();
    void CancelIdleEvent();
    void WatchForBusIdle();
    simcore::Nanos BusFreeAt() const;
    void ScheduleIdleCheck();
    void IdleCheck();
    void Join();
    void BusOff();
    void BusOn();

    void RequestTransmission(bool singleShot, bool selfReception);
    void AbortTransmission();
    void ReleaseTransmitBuffer(bool completed);

    void Store(const vbus::Frame& frame);
    void ReleaseReceiveBuffer();

    void Count(vbus::fault::Outcome outcome);
    void CaptureError(const vbus::BusError& error);

    void Raise(std::uint8_t irBits);
    void UpdateIrq(bool pulseIfStillActive = false);

    simcore::Scheduler& scheduler_;
    vbus::Bus& bus_;
    IrqVariant variant_;
    std::function<void(bool)> irqListener_;
    std::function<void()> accessHook_;
    bool inAccessHook_ = false;
    // A read of the frame window is the current message's byte and nothing
    // more: PeliCAN, operating mode, no access hook (QuickReadable).
    bool windowIsFifo_ = false;
    bool irqOutput_ = false;

    bool pinHigh_ = true;
    bool resetMode_ = true;
    std::uint8_t modeBits_ = 0;  // LOM, STM, AFM, SM
    std::uint8_t basicReserved_ = canreg::kCrReserved;
    std::uint8_t cdr_ = 0;
    std::uint8_t ier_ = 0;
    InterruptRegister ir_;
    std::uint8_t btr0_ = 0;
    std::uint8_t btr1_ = 0;
    struct FitsAnswer {
        bool known = false;
        std::uint8_t btr0 = 0;
        std::uint8_t btr1 = 0;
        std::uint32_t rate = 0;
        bool fits = false;
    };
    mutable FitsAnswer lastFits_;  // TimingFits's last answer and what it was for
    std::uint8_t ocr_ = 0;
    FilterBytes acr_{};
    FilterBytes amr_{};
    ErrorCounters errors_;
    std::uint8_t alc_ = 0;
    bool alcArmed_ = true;
    std::uint8_t ecc_ = 0;
    bool eccArmed_ = true;

    // Bus synchronisation: after reset mode, sleep or bus-off the controller
    // takes part only once it has seen the bus idle.
    bool joined_ = false;
    bool recovering_ = false;  // counting bus-free occurrences out of bus-off
    simcore::Nanos watchFrom_ = 0;
    simcore::Scheduler::EventId idleEvent_ = 0;
    bool receiving_ = false;
    bool transmitting_ = false;

    // Transmit buffer (13 bytes as written) and the request made from it.
    std::array<std::uint8_t, canreg::kFrameBufferSize> txBuffer_{};
    bool tbs_ = true;
    bool tcs_ = true;
    bool txPending_ = false;
    bool abortAfterAttempt_ = false;
    vbus::TxRequest txRequest_;

    ReceiveFifo fifo_;
};

}  // namespace vboard
