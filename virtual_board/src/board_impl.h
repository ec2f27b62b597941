// Inside of the virtual board: the clock, the service calls and their
// dispatch points, and the wiring of the device models.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus_link/link_client.h"
#include "hw_services.h"
#include "virtual_board/board.h"
#include "virtual_board/can_controller.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/recording_file.h"

namespace vboard {

class LedDisplay;
class Terminal;

// Exit status of a board whose recording, trace or replay failed.
constexpr int kOutputFailureStatus = 1;

// Whether a recording or the trace goes to standard output (the console then goes to standard error).
bool StandardOutputTaken(const BoardConfig& config);

// With a bus server configured: the connection to it, its hello exchanged.
std::unique_ptr<vbus::link::LinkClient> ConnectBusServer(const BoardConfig& config);

class Board::Impl {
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
    HwVector GetVector(std::uint8_t type);
    void SetVector(std::uint8_t type, HwVector handler);
    std::uint8_t PeekByte(HwFarAddr addr);
    std::uint16_t PeekWord(HwFarAddr addr);
    void DosPutChar(std::uint8_t c);
    int BiosKeyStatus(std::uint16_t* keyWord);

    void RunUntil(Nanos when);
    void Flush();
    bool OutputsFailed() const { return outputFailed_.load(std::memory_order_relaxed); }

    // A source of host input (a socket) that the board reads while it runs:
    // `poll` is called at least every millisecond of host time and whenever
    // the fd becomes readable while the board sleeps. Realtime mode only.
    struct HostInput {
        int fd = -1;
        std::function<void()> poll;
    };
    void AddHostInput(HostInput input) { hostInputs_.push_back(std::move(input)); }

    simcore::Scheduler scheduler;
    std::unique_ptr<vbus::link::LinkClient> link;  // with --bus: the bus server's bus, joined before the bus is made
    vbus::Bus bus;
    Pcb pcb;
    Firmware firmware;
    CanController can;
    vbus::BusSetup busNodes{bus};  // the built-in peers, the replay and the recorders

    std::string console;
    std::function<void()> boundaryHook;
    std::function<void(const Access&)> accessObserver;
    std::uint64_t serviceCalls = 0;
    bool interruptFlag = true;

private:
    // Where the idle detector keeps the last value read.
    enum class Location : std::uint32_t { Port8 = 1, Port16, Memory8, Memory16, Keyboard, Vector };

    void BeginCall();
    void EndCall();
    void DispatchPoint();
    void SetInterruptFlag(bool set);
    void NoteRead(Location kind, std::uint32_t where, std::uint32_t value);
    void NoteActivity();
    // Notes a read of the millisecond counter (its ticks then wake a realtime board).
    void WatchCounter(std::uint32_t linear)
    {
        if (linear >= firmware::kTickCounter && linear < firmware::kTickCounter + 4) {
            counterWatched_ = true;
        }
    }
    // The next wake-up of an idle program; withTick: the millisecond tick counts.
    std::optional<Nanos> NextWake(bool withTick = true);
    Nanos VirtualSkip(Nanos now, bool quietWindow);
    Nanos HostNow() const;
    void WaitHost(Nanos until);
    Nanos PaceRealtime(Nanos target, bool idle, bool eventAhead);
    void CheckTimeLimit();
    void PollHost();

    std::uint8_t ControllerRead(std::uint8_t reg);
    void ControllerWrite(std::uint8_t reg, std::uint8_t value);
    void Observe(AccessKind kind, std::uint16_t port, std::uint16_t value);
    void PinsChanged(std::uint16_t levels);
    void SetUpBusNodes();
    void SetUpPeers();
    void SetUpReplay();
    void TearDownBusNodes();
    // Reports a failed output once on standard error; the board then ends at its next service call.
    vbus::RecordingFile::FailureHandler OutputFailureHandler();

    Board& board_;
    const BoardConfig& config_;
    Nanos cost_;
    Nanos timeLimit_;  // the program ends once board time passes it (the largest time without a limit)
    std::array<HwVector, 256> vectors_{};
    std::FILE* consoleOut_;
    std::unique_ptr<vbus::RecordingFile> trace_;
    std::atomic<bool> outputFailed_{false};
    std::unordered_map<std::uint64_t, std::uint32_t> lastRead_;
    struct RecentRead {
        std::uint64_t key = 0;
        std::uint32_t* last = nullptr;  // its value in lastRead_ (elements of the map stay put)
    };
    std::array<RecentRead, 64> recentReads_{};
    unsigned idleStreak_ = 0;
    bool idle_ = false;
    bool counterWatched_ = false;
    // The idle skip's view of the program's loop since the last skip.
    std::uint64_t skipCall_ = 0;      // serviceCalls at the last skip
    std::uint64_t lastWindow_ = 0;    // calls in the last quiet window, 0 if it was not quiet
    bool landedOnTick_ = false;       // the last skip went to a tick, not to an event
    bool windowActivity_ = false;     // activity other than the skip itself
    bool portTouched_ = false;        // a port was read or written
    std::uint64_t windowSignature_ = 0;  // of the calls and reads since the last skip
    std::uint64_t lastSignature_ = 0;
    static constexpr std::uint64_t kSignatureMultiplier = 0x9E3779B97F4A7C15ULL;  // an odd 64-bit mixing constant
    void MixIntoWindow(std::uint64_t x) { windowSignature_ = (windowSignature_ ^ x) * kSignatureMultiplier + 1; }
    std::uint64_t hostStart_ = 0;
    Nanos lastHostPoll_ = 0;
    std::unique_ptr<Terminal> terminal_;
    std::unique_ptr<LedDisplay> ledDisplay_;
    std::array<bool, 3> leds_{};
    std::array<std::int16_t, 32> readback_{};
    bool inDispatch_ = false;
    std::vector<HostInput> hostInputs_;
};

}  // namespace vboard
