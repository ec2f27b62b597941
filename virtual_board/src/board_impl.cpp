// The wiring of the board: the models, the port map and the outputs.
#include "board_impl.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "led_display.h"
#include "port_trace.h"
#include "sim_core/host_clock.h"
#include "terminal.h"

namespace vboard {

namespace {

// The key word of a scripted key press (Enter).
constexpr std::uint16_t kScriptedKey = 0x1C0D;
// Module identification byte of each profile when none is given.
constexpr std::uint8_t kIdByteDefault = 0x00;
constexpr std::uint8_t kIdByte20MHz = 0x10;
// The CAN controller's registers, from port 0; the peripheral block fills the top of the I/O space.
constexpr std::uint32_t kPcbPorts = 0x10000u - pcb::kBase;

// The console stream's buffer when it is no terminal: a saturated bus prints
// megabytes a second, and a few large writes cost less than many small ones.
constexpr std::size_t kConsoleBufferSize = std::size_t{64} * 1024;

// Gives the console stream a large buffer, once, before the first byte goes to
// it; a terminal keeps its own buffering (a line shows when it ends).
void BufferConsole(std::FILE* out)
{
    static bool buffered = false;
    static std::array<char, kConsoleBufferSize> buffer;
    if (buffered || out != stdout || isatty(fileno(out))) {
        return;
    }
    buffered = true;
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
}

std::uint8_t IdByteFor(const BoardConfig& config)
{
    if (config.idByte) {
        return *config.idByte;
    }
    return config.cpu == CpuProfile::Mhz20 ? kIdByte20MHz : kIdByteDefault;
}

}  // namespace

// One service call on the modelled processor: the 40 MHz profile polls a timer
// 1000 times in a millisecond, so a call costs a little over 1 us there, and
// the other profiles scale with their polling budgets (1600 and 500 a millisecond).
Nanos AccessCost(CpuProfile cpu)
{
    switch (cpu) {
    case CpuProfile::Mhz80:
        return 690;
    case CpuProfile::Mhz20:
        return 2200;
    case CpuProfile::Mhz40:
        break;
    }
    return 1100;
}

Board::Impl::Impl(Board& board, const BoardConfig& config)
    : link(ConnectBusServer(config)),
      bus(scheduler, link ? link->BitRate() : config.bus.bitRate),
      pcb(scheduler, config.cpu),
      firmware(scheduler, config.tickStart, IdByteFor(config)),
      can(scheduler, bus, config.controller),
      processor(pcb, firmware),
      pacer(scheduler, firmware, pcb, processor, config, *this),
      board_(board),
      config_(config),
      timeLimit_(config.timeLimitMs ? *config.timeLimitMs * simcore::kNanosPerMilli : ~Nanos{0}),
      stopAt_(timeLimit_ == ~Nanos{0} ? timeLimit_ : timeLimit_ + 1),
      consoleOut_(StandardOutputTaken(config) ? stderr : stdout),
      userObserver_(observers_.Subscribe({}))
{
    MapPorts();
    if (!config.traceIoPath.empty()) {
        trace_ = std::make_unique<PortTrace>(config.traceIoPath, OutputFailureHandler());
        observers_.Subscribe([this](const Access& access) { trace_->Record(access); });
    }
    can.SetIrqListener([this](bool active) { pcb.SetInt0Line(active); });
    pcb.SetPinListener([this](std::uint16_t levels) { PinsChanged(levels); });
    // A handler that runs is work: its first call must not skip ahead as a polling loop's would.
    processor.SetDispatchListener([this] { pacer.Idle().NoteActivity(); });
    for (std::uint64_t ms : config.keyAtMs) {
        scheduler.At(ms * simcore::kNanosPerMilli, [this] { firmware.PressKey(kScriptedKey); });
    }
    SetUpBusNodes();
    if (config.reportLeds) {
        bool statusLine = config.clock == ClockMode::Realtime && isatty(STDERR_FILENO);
        ledDisplay_ = std::make_unique<LedDisplay>(stderr, statusLine);
    }
    if (config.consoleToStdout) {
        BufferConsole(consoleOut_);
    }
    plainConsole_ = config.consoleToStdout && !ledDisplay_;
    if (config.clock == ClockMode::Realtime && config.terminalKeys) {
        terminal_ = std::make_unique<Terminal>();
    }
    WatchStopSignal(&stopAt_);
}

Board::Impl::~Impl()
{
    WatchStopSignal(nullptr);
    Flush();
    TearDownBusNodes();
    if (trace_) {
        trace_->Close();
    }
}

// The controller's registers and the peripheral block. A board without a
// controller leaves its ports unconnected; a readback fault makes a register
// read back a fixed value (the controller still sees the read).
void Board::Impl::MapPorts()
{
    if (!config_.noController) {
        readback_.fill(kNoReadback);
        for (const ReadbackFault& fault : config_.readbackFaults) {
            readback_[fault.port % readback_.size()] = fault.value;
        }
        PortRange::Reader read = [](void* board, std::uint16_t port) -> std::uint16_t {
            return static_cast<Impl*>(board)->can.Read(static_cast<std::uint8_t>(port));
        };
        if (!config_.readbackFaults.empty()) {
            read = [](void* board, std::uint16_t port) -> std::uint16_t {
                Impl& impl = *static_cast<Impl*>(board);
                const std::uint8_t value = impl.can.Read(static_cast<std::uint8_t>(port));
                const std::int16_t fixed = impl.readback_[port];
                return fixed != kNoReadback ? static_cast<std::uint8_t>(fixed) : value;
            };
        }
        directController_ = config_.readbackFaults.empty();
        ports_.Map({0, kControllerPorts, PortWidth::Byte, this, read,
                    [](void* board, std::uint16_t port, std::uint16_t value) {
                        static_cast<Impl*>(board)->can.Write(static_cast<std::uint8_t>(port),
                                                             static_cast<std::uint8_t>(value));
                    }});
    }
    ports_.Map(
        {pcb::kBase, kPcbPorts, PortWidth::Word, &pcb,
         [](void* device, std::uint16_t port) { return static_cast<Pcb*>(device)->Read(port); },
         [](void* device, std::uint16_t port, std::uint16_t value) { static_cast<Pcb*>(device)->Write(port, value); }});
}

void Board::Impl::Flush()
{
    if (ledDisplay_) {
        ledDisplay_->Erase();
    }
    if (config_.consoleToStdout) {
        std::fflush(consoleOut_);
    }
    if (trace_) {
        trace_->Flush();
    }
    busNodes.Flush();
}

void Board::Impl::PinsChanged(std::uint16_t levels)
{
    can.SetResetPin(((levels >> pcb::kPinCanReset) & 1u) != 0);
    // The LEDs light while their pin is driven low.
    std::array<bool, 3> leds{!((levels >> pcb::kPinLed1) & 1u), !((levels >> pcb::kPinLed2) & 1u),
                             !((levels >> pcb::kPinLed3) & 1u)};
    if (leds != leds_) {
        leds_ = leds;
        if (ledDisplay_) {
            ledDisplay_->Changed(scheduler.Now(), simcore::MonotonicNanos(), leds);
        }
    }
}

void Board::Impl::RunUntil(Nanos when)
{
    for (;;) {
        auto next = pacer.NextWake();
        if (!next || *next > when) {
            break;
        }
        scheduler.AdvanceTo(*next);
        processor.EndCall();
    }
    scheduler.AdvanceTo(when);
    processor.EndCall();
}

}  // namespace vboard
