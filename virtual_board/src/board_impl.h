// Inside of the virtual board: the device models and the bus wired together,
// the processor, the port map and the pacing of time, and the service calls
// that the program makes on them.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access_observers.h"
#include "bus_link/link_client.h"
#include "hw_services.h"
#include "pacer.h"
#include "port_map.h"
#include "processor.h"
#include "terminal.h"
#include "virtual_board/board.h"
#include "virtual_board/board_stop.h"
#include "virtual_board/can_controller.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/bus_setup.h"
#include "virtual_bus/recording_file.h"

namespace vboard {

class LedDisplay;
class PortTrace;
class Terminal;

// Whether a recording or the trace goes to standard output (the console then goes to standard error).
bool StandardOutputTaken(const BoardConfig& config);

// With a bus server configured: the connection to it, its hello exchanged.
std::unique_ptr<vbus::link::LinkClient> ConnectBusServer(const BoardConfig& config);

// Final: it is deleted as itself only, never through its HostIo side.
class Board::Impl final : private HostIo {
public:
    Impl(Board& board, const BoardConfig& config);
    ~Impl();

    // The services of hw_services.h.
    std::uint8_t InByte(std::uint16_t port);
    void OutByte(std::uint16_t port, std::uint8_t value);
    std::uint16_t InWord(std::uint16_t port);
    void OutWord(std::uint16_t port, std::uint16_t value);
    void IrqDisable();
    void IrqEnable();
    std::uint16_t IrqSave();
    void IrqRestore(std::uint16_t flags);
    HwVector HandlerVector(HwHandler handler) { return processor.HandlerVector(handler); }
    HwVector GetVector(std::uint8_t type);
    void SetVector(std::uint8_t type, HwVector vector);
    std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset);
    std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset);
    // Defined here, so that link-time optimisation can take it into the
    // runtime's loop over a text's bytes: a printed line is a call per byte.
    void DosPutChar(std::uint8_t c)
    {
        BeginCall(Service::DosPutChar);
        pacer.Idle().NoteActivity();
        if (plainConsole_) {
            // Only this thread writes the console stream: no lock per character.
            putc_unlocked(c, consoleOut_);
        } else {
            PutConsoleByte(c);
        }
        processor.EndCall();
    }
    int BiosKeyStatus(std::uint16_t* keyWord);

    void RunUntil(Nanos when);
    void Flush();
    bool OutputsFailed() const { return outputFailed_.load(std::memory_order_relaxed); }
    // Reports a stop that is due (a stop signal, a failed output, the time
    // limit passed): the signal and a failure set the deadline to 0, so one
    // comparison covers all three.
    void CheckStop()
    {
        if (scheduler.Now() >= stopAt_.load(std::memory_order_relaxed)) {
            ReportStop();
        }
    }
    // The board that the service calls go to (one exists at a time).
    static Impl* Current() { return current_; }
    static void SetCurrent(Impl* impl) { current_ = impl; }
    void SetStopHandler(std::function<void(const BoardStop&)> handler) { stopHandler_ = std::move(handler); }
    void SetAccessObserver(std::function<void(const Access&)> observer)
    {
        observers_.Replace(userObserver_, std::move(observer));
    }
    void AddAccessObserver(std::function<void(const Access&)> observer) { observers_.Subscribe(std::move(observer)); }

    // A source of host input (a socket) that the board reads while it runs:
    // `poll` is called at least every millisecond of host time and whenever
    // the fd becomes readable while the board sleeps; `waiting`, if given,
    // right before the board sleeps, says whether input waits already where
    // the fd does not show it. Realtime mode only.
    struct HostInput {
        int fd = -1;
        std::function<void()> poll;
        std::function<bool()> waiting;
    };
    void AddHostInput(HostInput input) { hostInputs_.push_back(std::move(input)); }

    simcore::Scheduler scheduler;
    std::unique_ptr<vbus::link::LinkClient> link;  // with --bus: the bus server's bus, joined before the bus is made
    vbus::Bus bus;
    Pcb pcb;
    Firmware firmware;
    CanController can;
    Processor processor;
    vbus::BusSetup busNodes{bus};  // the built-in peers, the replay and the recorders
    std::string console;
    Pacer pacer;

private:
    // Which service a call is, for the idle detector's view of a loop.
    enum class Service : std::uint64_t {
        InByte = 1,
        OutByte,
        InWord,
        OutWord,
        IrqDisable,
        IrqEnable,
        IrqSave,
        IrqRestore,
        GetVector,
        SetVector,
        PeekByte,
        PeekWord,
        DosPutChar,
        BiosKeyStatus
    };
    void BeginCall(Service service)
    {
        pacer.BeginCall(static_cast<std::uint64_t>(service));
        CheckStop();
    }
    // The common case of a call: BeginCall would only move the clock (the
    // call is not paced, and neither an event nor a stop is due by its end)
    // and no access observer listens. A service then takes its quick path,
    // which does what the full one would without a call of its own (so that
    // it needs no stack frame): each service checks first what else its
    // quick path assumes, before anything is done.
    enum class Path { Full, Quick };
    // Whether the call takes its quick path, and if so `end`, the board time
    // at which it ends. `also`: what the service's quick path assumes
    // besides. The stop deadline is loaded first and the scheduler tested
    // last, so that the compiler sees the clock unchanged from the test to
    // its step in Begin and leaves the events out of the quick path.
    template <typename Also>
    bool Quick(Nanos& end, Also also) const
    {
        const Nanos stopAt = stopAt_.load(std::memory_order_relaxed);
        end = scheduler.Now() + pacer.CallCost();
        return end < stopAt && !pacer.Idle().Paced() && !observers_.Any() && also() && !scheduler.MayRunBy(end);
    }
    template <Path path>
    void Begin(Service service)
    {
        if constexpr (path == Path::Quick) {
            scheduler.AdvanceBy(pacer.CallCost());
            pacer.BeginSteppedCall(static_cast<std::uint64_t>(service));
        } else {
            BeginCall(service);
        }
    }
    template <Path path>
    void ObserveOn(AccessKind kind, std::uint16_t port, std::uint16_t value)
    {
        if constexpr (path == Path::Full) {
            Observe(kind, port, value);
        }
    }
    // The quick path is taken with the firmware's ticks settled at the call's end.
    template <Path path>
    void SetInterruptFlag(bool set)
    {
        if constexpr (path == Path::Quick) {
            processor.SetInterruptFlagSettled(set);
        } else {
            processor.SetInterruptFlag(set);
        }
    }
    // The quick path is taken with the place read Recent in the idle detector.
    template <Path path>
    void NoteRead(ReadPlace place, std::uint32_t where, std::uint32_t value)
    {
        if constexpr (path == Path::Quick) {
            pacer.Idle().NoteRecentRead(place, where, value);
        } else {
            pacer.Idle().NoteRead(place, where, value);
        }
    }
    // Processor::DispatchDue, asking the board's own peripheral block
    // (no reference to follow).
    bool DispatchDue() const { return processor.InterruptFlag() && DispatchDueWithFlagSet(); }
    bool DispatchDueWithFlagSet() const { return processor.HasBoundaryHook() || pcb.Int0Pending(); }
    // EndCall, on the quick path with the same test.
    template <Path path>
    void EndCall()
    {
        if constexpr (path == Path::Quick) {
            if (DispatchDue()) {
                processor.DispatchPoint();
            }
        } else {
            processor.EndCall();
        }
    }
    // The end of a read, whose quick path is taken only where EndCall has
    // nothing to do (the read changes nothing that EndCall asks).
    template <Path path>
    void EndRead()
    {
        if constexpr (path == Path::Full) {
            processor.EndCall();
        }
    }
    // The full paths, kept out of the quick ones.
    [[gnu::noinline]] std::uint8_t InByteFull(std::uint16_t port);
    [[gnu::noinline]] void IrqDisableFull();
    [[gnu::noinline]] void IrqEnableFull();
    [[gnu::noinline]] std::uint16_t IrqSaveFull();
    [[gnu::noinline]] void IrqRestoreFull(std::uint16_t flags);
    [[gnu::noinline]] int BiosKeyStatusFull(std::uint16_t* keyWord);
    template <Path path>
    std::uint8_t InByteOn(std::uint16_t port);
    template <Path path>
    void IrqDisableOn();
    template <Path path>
    void IrqEnableOn();
    template <Path path>
    std::uint16_t IrqSaveOn();
    template <Path path>
    void IrqRestoreOn(std::uint16_t flags);
    template <Path path>
    int BiosKeyStatusOn(std::uint16_t* keyWord);
    [[gnu::noinline]] std::uint16_t PeekWordFull(std::uint16_t segment, std::uint16_t offset);
    template <Path path>
    std::uint16_t PeekWordOn(std::uint16_t segment, std::uint16_t offset);
    [[noreturn]] void ReportStop();
    // A console byte that goes to the kept console or past the LED display.
    void PutConsoleByte(std::uint8_t c);
    [[noreturn]] void Stop(BoardStop stop);
    // Every port access and interrupt-flag call passes here: a write before it
    // takes effect, anything else after.
    void Observe(AccessKind kind, std::uint16_t port, std::uint16_t value)
    {
        if (observers_.Any()) {
            observers_.Notify(Access{scheduler.Now(), kind, port, value});
        }
    }
    // A recording, the trace or the replay failed: the next service call stops the board.
    void NoteOutputFailed()
    {
        outputFailed_.store(true, std::memory_order_relaxed);
        stopAt_.store(0, std::memory_order_release);
    }
    void MapPorts();
    void PinsChanged(std::uint16_t levels);
    void SetUpBusNodes();
    void SetUpPeers();
    void SetUpReplay();
    void TearDownBusNodes();
    // Reports a failed output once on standard error; the board then ends at its next service call.
    vbus::RecordingFile::FailureHandler OutputFailureHandler();

    // HostIo
    void PollHost() override;
    void AddWaitDescriptors(std::vector<struct pollfd>& fds) override;
    bool InputWaiting() override;
    void FlushConsole() override;
    std::optional<std::uint64_t> NextHostWake() override;

    Board& board_;
    const BoardConfig& config_;
    Nanos timeLimit_;  // the program ends once board time passes it (the largest time without a limit)
    // The first board time at which a service call stops the board: past the
    // time limit, or 0 once a stop signal or a failed output asks for a stop.
    std::atomic<Nanos> stopAt_;
    static inline Impl* current_ = nullptr;
    std::FILE* consoleOut_;
    // The console goes to consoleOut_ with no LED display to make way.
    bool plainConsole_ = false;
    PortMap ports_;
    // Per controller register: the value a readback fault makes it read, or kNoReadback.
    static constexpr std::int16_t kNoReadback = -1;
    static constexpr std::size_t kControllerPorts = 0x20;
    std::array<std::int16_t, kControllerPorts> readback_{};
    // The controller answers its ports with no readback fault between: the
    // byte accesses of the driver, the busiest of all, go to it straight,
    // as the port map would take them.
    bool directController_ = false;
    AccessObservers observers_;
    AccessObservers::Slot userObserver_;
    std::unique_ptr<PortTrace> trace_;
    std::atomic<bool> outputFailed_{false};
    std::function<void(const BoardStop&)> stopHandler_;
    std::unique_ptr<Terminal> terminal_;
    std::unique_ptr<LedDisplay> ledDisplay_;
    std::array<bool, 3> leds_{};
    std::vector<HostInput> hostInputs_;
};

}  // namespace vboard
