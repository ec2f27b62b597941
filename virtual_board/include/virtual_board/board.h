// The virtual board: the controller's processor peripherals, firmware and CAN
// controller on a virtual bus, with the clock that drives them.
//
// One board exists at a time; the hardware services of hw_services.h act on it.
// A board program gets its board from the process entry (board options); a
// test makes one itself and calls the driver and the runtime directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_core/scheduler.h"
#include "virtual_board/board_stop.h"
#include "virtual_board/can_controller.h"
#include "virtual_board/cpu_profile.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/bus_setup.h"

namespace vboard {

using simcore::Nanos;

class CanController;
class Pcb;
class Firmware;

enum class ClockMode { Virtual, Realtime };
using vbus::PeerKind;

// The entries of a replayed log that its check before the program runs keeps
// for the replay, so that no line is parsed twice; a longer log is read
// again as the replay goes.
constexpr std::size_t kReplayKeptEntries = 200000;

struct ReadbackFault {
    std::uint8_t port = 0;
    std::uint8_t value = 0;
};

struct BoardConfig {
    ClockMode clock = ClockMode::Realtime;
    CpuProfile cpu = CpuProfile::Mhz40;
    std::optional<std::uint8_t> idByte;  // unset: the profile's own module byte
    std::uint32_t tickStart = 0;
    std::vector<std::uint64_t> keyAtMs;
    std::optional<std::uint64_t> timeLimitMs;
    std::string traceIoPath;

    // The bus's rate, its built-in peers (the traffic generator unless told
    // otherwise) and the recordings: --bitrate, --peer, --record, --pcap, --error-frames.
    vbus::BusSettings bus{vbus::BusSettings::kDefaultBitRate, PeerKind::Traffic, {}, {}, false};
    std::string replayPath;
    std::string replayChannel;  // empty: the frames of every interface in the log
    bool noController = false;
    IrqVariant controller = IrqVariant::Standard;  // how the controller's interrupt output behaves
    std::vector<ReadbackFault> readbackFaults;
    bool reportLeds = false;
    std::string busServer;  // HOST:PORT of a bus server instead of the in-process bus

    // true: console bytes go to standard output; false: they are kept (Console()).
    bool consoleToStdout = true;
    // true: key presses come from the terminal in realtime mode.
    bool terminalKeys = true;
};

// A service call as the board's access observer sees it: a port access, or a
// call that sets the processor's interrupt flag.
enum class AccessKind { Read8, Write8, Read16, Write16, IrqDisable, IrqEnable, IrqSave, IrqRestore };

struct Access {
    Nanos when = 0;
    AccessKind kind = AccessKind::Read8;
    std::uint16_t port = 0;   // 0 for the interrupt-flag calls
    std::uint16_t value = 0;  // the value moved; for the flag calls the flags word after the call
};

// Nanoseconds one service call costs on each processor profile in virtual time.
Nanos AccessCost(CpuProfile cpu);

class Board {
public:
    explicit Board(BoardConfig config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The board the hardware services act on, or nullptr.
    static Board* Current();

    const BoardConfig& Config() const { return config_; }
    Nanos Now() const;
    simcore::Scheduler& Sched();
    vbus::Bus& Bus();
    CanController& Can();
    Pcb& Peripherals();
    Firmware& Firm();

    // Console bytes kept when consoleToStdout is false.
    const std::string& Console() const;
    void ClearConsole();

    // Lets board time pass with the program doing nothing: events run and
    // interrupts are dispatched as at the program's polling boundaries.
    void RunFor(Nanos duration);
    void RunUntil(Nanos when);
    // What each service call costs from now on (AccessCost(config.cpu) at
    // the start). 0: the program's own instructions move the clock, as on
    // an emulated processor that charges every instruction its clocks; the
    // idle skip then measures a polling loop by the board time it took.
    void SetAccessCost(Nanos cost);
    // The millisecond tick is an interrupt of the program's own processor (an
    // emulated one, whose firmware handler counts it in its own memory): every
    // tick wakes an idle program, on either clock, and no idle skip passes one.
    void SetEveryTickWakes();
    // The program waits for board time `when` making no service call (an
    // emulated processor in a loop that only reads the millisecond counter,
    // or halted): events run as in RunUntil. On the virtual clock board time
    // goes to `when`; on the realtime clock not ahead of the host's, sleeping
    // as an idle program's call does (host input, a key or the bus link, may
    // end the wait sooner). Returns the board time reached.
    Nanos WaitUntil(Nanos when);
    // The first board time at which something is due: a scheduled event, a
    // timer edge, the next millisecond tick, or the end of the time limit.
    std::optional<Nanos> NextDue();

    // Called at every dispatch point (a service-call boundary with the
    // interrupt flag set) before the dispatch test, so a test can make an
    // interrupt arrive there.
    void SetBoundaryHook(std::function<void()> hook);
    std::uint64_t ServiceCalls() const;
    // Whether the idle skip of a polling loop passes the events the loop
    // cannot see, straight to where its own next skip would land (on by
    // default; the timing is the same either way, off makes more calls).
    void SetEventPassing(bool on);

    // Called for every port access and every interrupt-flag call the program
    // (or an interrupt handler) makes, before the dispatch point that follows
    // it: a read or a flag call after its effect, a port write before it takes
    // effect, so that what the write sets off is seen after the write.
    void SetAccessObserver(std::function<void(const Access&)> observer);
    // One more observer of the same calls, for the board's whole life, after
    // those added before it (the one set above and the port trace come first).
    void AddAccessObserver(std::function<void(const Access&)> observer);
    bool InterruptFlag() const;

    // A key press now (the key word: scan code high byte, character low byte).
    void PressKey(std::uint16_t keyWord);

    // Ends the board's outputs (console, trace, recordings); called at process exit.
    void Flush();
    // A recording, the trace or the replay failed (and said so on standard error).
    bool OutputsFailed() const;

    // When the board must end before the program returns (a stop signal, a
    // failed output, the time limit passed), its outputs are flushed and the
    // handler is called; the process entry's handler ends the process. Without
    // a handler, or when it returns, the service call throws BoardStopped.
    void SetStopHandler(std::function<void(const BoardStop&)> handler);
    // Reports a stop that is due now, as a service call would.
    void CheckStop();

    class Impl;
    Impl& impl() { return *impl_; }

private:
    BoardConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
