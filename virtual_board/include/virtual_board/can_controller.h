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

#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"
#include "sim_core/scheduler.h"

namespace vboard {

// The controller's register map: register numbers equal port numbers.
namespace canreg {

constexpr std::uint8_t kRegisterCount = 32;

// PeliCAN mode (clock divider bit 7 set).
constexpr std::uint8_t kMod = 0;
constexpr std::uint8_t kCmr = 1;
constexpr std::uint8_t kSr = 2;
constexpr std::uint8_t kIr = 3;
constexpr std::uint8_t kIer = 4;
constexpr std::uint8_t kBtr0 = 6;
constexpr std::uint8_t kBtr1 = 7;
constexpr std::uint8_t kOcr = 8;
constexpr std::uint8_t kTest = 9;
constexpr std::uint8_t kAlc = 11;
constexpr std::uint8_t kEcc = 12;
constexpr std::uint8_t kEwlr = 13;
constexpr std::uint8_t kRxErr = 14;
constexpr std::uint8_t kTxErr = 15;
constexpr std::uint8_t kAcr0 = 16;  // reset mode: ACR0..3 at 16..19, AMR0..3 at 20..23
constexpr std::uint8_t kAmr0 = 20;
constexpr std::uint8_t kFrameBuffer = 16;  // operating mode: 13-byte frame window at 16..28
constexpr std::uint8_t kFrameBufferSize = 13;
constexpr std::uint8_t kRmc = 29;
constexpr std::uint8_t kRbsa = 30;
constexpr std::uint8_t kCdr = 31;

// BasicCAN mode (clock divider bit 7 clear): the registers that differ.
constexpr std::uint8_t kBasicControl = 0;
constexpr std::uint8_t kBasicAcr = 4;
constexpr std::uint8_t kBasicAmr = 5;
constexpr std::uint8_t kBasicTxBuffer = 10;  // 10..19
constexpr std::uint8_t kBasicRxBuffer = 20;  // 20..29
constexpr std::uint8_t kBasicBufferSize = 10;

// Mode register (PeliCAN).
constexpr std::uint8_t kModRm = 0x01;   // reset mode
constexpr std::uint8_t kModLom = 0x02;  // listen-only mode
constexpr std::uint8_t kModStm = 0x04;  // self-test mode
constexpr std::uint8_t kModAfm = 0x08;  // single acceptance filter
constexpr std::uint8_t kModSm = 0x10;   // sleep mode

// Control register (BasicCAN).
constexpr std::uint8_t kCrRr = 0x01;   // reset request
constexpr std::uint8_t kCrRie = 0x02;  // receive interrupt enable
constexpr std::uint8_t kCrTie = 0x04;  // transmit interrupt enable
constexpr std::uint8_t kCrEie = 0x08;  // error interrupt enable
constexpr std::uint8_t kCrOie = 0x10;  // overrun interrupt enable
constexpr std::uint8_t kCrReserved = 0x20;  // plain storage bit, 1 after a hardware reset
constexpr std::uint8_t kCrEnableShift = 1;  // CR bits 1..4 are IER bits 0..3

// Command register (write-only).
constexpr std::uint8_t kCmdTr = 0x01;   // transmission request
constexpr std::uint8_t kCmdAt = 0x02;   // abort transmission
constexpr std::uint8_t kCmdRrb = 0x04;  // release receive buffer
constexpr std::uint8_t kCmdCdo = 0x08;  // clear data overrun
constexpr std::uint8_t kCmdSrr = 0x10;  // self reception request (PeliCAN)
constexpr std::uint8_t kCmdGts = 0x10;  // go to sleep (BasicCAN)
constexpr std::uint8_t kCmdReadPeli = 0x00;   // what a read of the command register gives in PeliCAN mode
constexpr std::uint8_t kCmdReadBasic = 0xFF;  // and in BasicCAN mode

// Status register (read-only).
constexpr std::uint8_t kSrRbs = 0x01;  // receive buffer holds a message
constexpr std::uint8_t kSrDos = 0x02;  // data overrun
constexpr std::uint8_t kSrTbs = 0x04;  // transmit buffer released
constexpr std::uint8_t kSrTcs = 0x08;  // last requested transmission complete
constexpr std::uint8_t kSrRs = 0x10;   // receiving (or not yet synchronised)
constexpr std::uint8_t kSrTs = 0x20;   // transmitting (or not yet synchronised)
constexpr std::uint8_t kSrEs = 0x40;   // an error counter at or above the warning limit
constexpr std::uint8_t kSrBs = 0x80;   // bus-off

// Interrupt register and interrupt enable register share the bit positions.
constexpr std::uint8_t kIrRi = 0x01;
constexpr std::uint8_t kIrTi = 0x02;
constexpr std::uint8_t kIrEi = 0x04;
constexpr std::uint8_t kIrDoi = 0x08;
constexpr std::uint8_t kIrWui = 0x10;
constexpr std::uint8_t kIrEpi = 0x20;
constexpr std::uint8_t kIrAli = 0x40;
constexpr std::uint8_t kIrBei = 0x80;
constexpr std::uint8_t kIrBasicUnused = 0xE0;  // BasicCAN: bits 5..7 read 1
constexpr std::uint8_t kIrBasicBits = 0x1F;

// Bus timing 0 and 1.
constexpr std::uint8_t kBtr0BrpMask = 0x3F;  // baud rate prescaler - 1
constexpr std::uint8_t kBtr0SjwShift = 6;    // synchronisation jump width - 1
constexpr std::uint8_t kBtr1Tseg1Mask = 0x0F;  // time segment 1 - 1, in quanta
constexpr std::uint8_t kBtr1Tseg2Shift = 4;
constexpr std::uint8_t kBtr1Tseg2Mask = 0x07;  // time segment 2 - 1, in quanta
constexpr std::uint8_t kBtr1Sam = 0x80;        // triple sampling

// Arbitration lost capture.
constexpr std::uint8_t kAlcBitMask = 0x1F;

// Error code capture: error code bits 7..6, direction bit 5 (1 = receiving), segment bits 4..0.
constexpr std::uint8_t kEccCodeShift = 6;
constexpr std::uint8_t kEccDirRx = 0x20;
constexpr std::uint8_t kEccSegmentMask = 0x1F;
constexpr std::uint8_t kSegAckSlot = 0x19;
constexpr std::uint8_t kSegDataField = 0x0A;

// Frame information byte (first byte of a frame in either buffer, PeliCAN).
constexpr std::uint8_t kFiFf = 0x80;   // extended frame format
constexpr std::uint8_t kFiRtr = 0x40;  // remote frame
constexpr std::uint8_t kFiDlcMask = 0x0F;

// Identifier bytes after the frame information byte. Standard: ID10..3, then
// ID2..0 in bits 7..5 and RTR in bit 4. Extended: ID28..21, ID20..13, ID12..5,
// then ID4..0 in bits 7..3 and RTR in bit 2. BasicCAN descriptor: ID10..3, then
// ID2..0 in bits 7..5, RTR in bit 4 and the DLC in bits 3..0.
constexpr unsigned kStdIdLowShift = 5;
constexpr std::uint8_t kStdRtrBit = 0x10;
constexpr unsigned kExtIdLowShift = 3;
constexpr std::uint8_t kExtRtrBit = 0x04;
constexpr std::uint8_t kBasicDlcMask = 0x0F;

// Receive message counter and buffer start address.
constexpr std::uint8_t kRmcMask = 0x1F;
constexpr std::uint8_t kRbsaMask = 0x3F;

// Clock divider.
constexpr std::uint8_t kCdrPeliCan = 0x80;  // CAN mode: 1 = PeliCAN
constexpr std::uint8_t kCdrCbp = 0x40;      // comparator bypass
constexpr std::uint8_t kCdrRxIntEn = 0x20;  // TX1 as receive interrupt output
constexpr std::uint8_t kCdrClockOff = 0x08;
constexpr std::uint8_t kCdrDividerMask = 0x07;
constexpr std::uint8_t kCdrResetOnlyBits = kCdrPeliCan | kCdrCbp | kCdrRxIntEn;
constexpr std::uint8_t kCdrAnyModeBits = kCdrClockOff | kCdrDividerMask;

// Values after a hardware reset.
constexpr std::uint8_t kEwlrAtReset = 96;
constexpr std::uint8_t kErrorPassiveLimit = 128;  // a counter at or above it: error passive
constexpr unsigned kBusOffAbove = 255;            // TXERR above it: bus-off
constexpr std::uint8_t kBusOffRecoveryStart = 127;  // TXERR counts the recovery down from here

// Receive FIFO RAM.
constexpr std::size_t kFifoSize = 64;

}  // namespace canreg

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

    // Register access; reg is taken modulo 32.
    std::uint8_t Read(std::uint8_t reg);
    void Write(std::uint8_t reg, std::uint8_t value);

    // The reset input: low holds the chip in its hardware reset state.
    void SetResetPin(bool high);

    // The interrupt output; the listener hears every change of it.
    bool IrqActive() const { return irqOutput_; }
    void SetIrqListener(std::function<void(bool active)> listener) { irqListener_ = std::move(listener); }
    IrqVariant Variant() const { return variant_; }

    // Called after every register access has taken effect, so a test can make
    // bus events happen between any two accesses of a program.
    void SetAccessHook(std::function<void()> hook) { accessHook_ = std::move(hook); }

    // vbus::Node
    std::string NodeName() const override { return "controller"; }
    bool Active() const override;
    bool ListenOnly() const override;
    bool SelfTest() const override;
    bool ErrorPassive() const override { return errorPassive_; }
    bool TimingFits(std::uint32_t busBitRate) const override;
    const vbus::TxRequest* Pending() const override;
    void OnTxStart(simcore::Nanos when) override;
    void OnTxEnd(simcore::Nanos when, const vbus::TxReport& report) override;
    void OnRxStart(simcore::Nanos when) override;
    void OnRxFrame(simcore::Nanos when, const vbus::Frame& frame) override;
    void OnRxError(simcore::Nanos when, const vbus::BusError& error) override;

private:
    // vbus::FrameObserver: bus activity wakes a sleeping controller.
    void OnBusFrame(simcore::Nanos when, const vbus::Frame& frame) override;

    bool PeliCan() const { return (cdr_ & canreg::kCdrPeliCan) != 0; }
    bool InReset() const { return !pinHigh_ || resetMode_; }

    void AfterAccess();
    std::uint8_t ReadPeli(std::uint8_t reg);
    std::uint8_t ReadBasic(std::uint8_t reg);
    void WritePeli(std::uint8_t reg, std::uint8_t value);
    void WriteBasic(std::uint8_t reg, std::uint8_t value);
    void WriteMode(std::uint8_t value);
    void WriteCommand(std::uint8_t value);
    void WriteCdr(std::uint8_t value);
    void WriteTxErr(std::uint8_t value);
    void WriteRxErr(std::uint8_t value);
    void ApplyWrittenCounters();

    std::uint8_t StatusValue() const;
    std::uint8_t EnableMask() const;
    std::uint8_t InterruptValue() const;
    std::uint8_t ReadInterruptRegister();

    void HardwareReset();
    void EnterResetMode();
    void LeaveResetMode();
    void GoToSleep();
    void WakeUp();
    void CancelIdleWatch();
    void WatchForBusIdle();
    void ScheduleIdleCheck();
    void IdleCheck();
    void Join();
    void BusOff();
    void BusOn();

    void RequestTransmission(bool singleShot, bool selfReception);
    void AbortTransmission();
    void ReleaseTransmitBuffer(bool completed);
    vbus::Frame TransmitFrame() const;

    bool Accepts(const vbus::Frame& frame) const;
    void Store(const vbus::Frame& frame);
    void ReleaseReceiveBuffer();
    std::uint8_t MessageLength(std::size_t start) const;

    void CountTxError(bool ackError);
    void CountRxError();
    void CountTxSuccess();
    void CountRxSuccess();
    void UpdateErrorState();
    void CaptureError(std::uint8_t code);

    void Raise(std::uint8_t irBit);
    void UpdateIrq(bool pulseIfStillActive = false);

    simcore::Scheduler& scheduler_;
    vbus::Bus& bus_;
    IrqVariant variant_;
    std::function<void(bool)> irqListener_;
    std::function<void()> accessHook_;
    bool inAccessHook_ = false;
    bool irqOutput_ = false;

    bool pinHigh_ = true;
    bool resetMode_ = true;
    std::uint8_t modeBits_ = 0;  // LOM, STM, AFM, SM
    std::uint8_t basicReserved_ = canreg::kCrReserved;
    std::uint8_t cdr_ = 0;
    std::uint8_t ier_ = 0;
    std::uint8_t irLatched_ = 0;  // every interrupt bit but RI, which follows the FIFO
    std::uint8_t btr0_ = 0;
    std::uint8_t btr1_ = 0;
    std::uint8_t ocr_ = 0;
    std::array<std::uint8_t, 4> acr_{};
    std::array<std::uint8_t, 4> amr_{};
    std::uint8_t ewlr_ = canreg::kEwlrAtReset;
    unsigned rxErr_ = 0;
    unsigned txErr_ = 0;
    bool errorPassive_ = false;
    bool errorStatus_ = false;
    bool busOff_ = false;
    // A counter written in reset mode: the state change and its interrupts wait
    // until reset mode is left.
    bool countersWritten_ = false;
    bool busOnWritten_ = false;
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

    // Receive FIFO RAM: messages from rbsa_ on, wrapping; writes at the end.
    std::array<std::uint8_t, canreg::kFifoSize> fifo_{};
    std::size_t rbsa_ = 0;
    std::size_t fifoUsed_ = 0;
    std::uint8_t messageCount_ = 0;
    bool dataOverrun_ = false;
};

}  // namespace vboard
