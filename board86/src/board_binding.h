// The emulated processor on the virtual board's models: port accesses, the
// console and the key status go through the board's own service binding (so
// the port map, --trace-io, --fault, the idle skip, the time limit and the
// realtime pacing are the host board's), the millisecond tick is raised as
// the processor's interrupt 8 at every whole millisecond of board time (the
// firmware's handler in the processor's ROM counts it), and INT0 comes from
// the board's peripheral block through the acknowledge cycle.
//
// A program that only reads the millisecond counter and sees the same value
// (no port write, no console byte in between) waits: the board moves on to
// its next event, as the host board does for a loop that only polls.
//
// Time: every instruction costs its 80C186 clocks (instruction_cost.h) at the
// profile's clock, an instruction that reaches the board (a port access, a
// console byte, the key status) too: the board's service calls are set to
// cost nothing of their own.
#pragma once

#include <cstdint>
#include <functional>

#include "board86/cpu86.h"
#include "sim_core/nanos.h"
#include "virtual_board/board.h"

namespace board86 {

using simcore::Nanos;

class BoardBinding : public PortHandler, public FirmwareHandler, public InterruptAcknowledge {
public:
    explicit BoardBinding(vboard::Board& board);

    // Test mode: the run's clock period is drawn within a quarter of its
    // value either way, and each instruction's cost varies as much again
    // around its figure (xorshift from `seed`, not 0), so the board's events fall on
    // other instruction boundaries from run to run.
    void SetJitterSeed(uint32_t seed);

    // Wires the processor: loads the identification byte and the counter,
    // installs the boundary hook.
    void Attach(Cpu86& cpu);
    // Board time owed by executed instructions is handed to the board.
    void Settle();
    // The processor waits (hlt): the board runs to its next event.
    void WaitForEvent();
    // Board time passed --time-limit; the processor's run was ended.
    bool TimeLimitPassed() const { return timeLimitPassed_; }
    // Board time at the current instruction boundary (for the hook below).
    Nanos Time() const { return board_.Now() + owed_; }
    // Called at every instruction boundary after the board's state is taken
    // in (tests that follow a loop's time).
    void SetBoundaryObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    uint8_t Read8(uint16_t port) override;
    void Write8(uint16_t port, uint8_t value) override;
    uint16_t Read16(uint16_t port) override;
    void Write16(uint16_t port, uint16_t value) override;
    void ConsoleByte(uint8_t byte) override;
    std::optional<uint16_t> WaitingKey() override;
    uint8_t Acknowledge() override;

    // One processor clock of the profile in picoseconds.
    static Nanos ClockPicos(vboard::CpuProfile cpu);

private:
    void Boundary();
    void Charge(unsigned clocks);
    void BeforeService();
    void AfterService();
    void RefreshDue();
    void CounterRead(uint32_t value);
    void NoteActivity() { idleReads_ = 0; }
    static Nanos NextTickAfter(Nanos time);

    vboard::Board& board_;
    Cpu86* cpu_ = nullptr;
    Nanos clockPicos_;
    Nanos picosOwed_ = 0;  // below a nanosecond, carried to the next instruction
    std::function<void()> observer_;
    Nanos owed_ = 0;      // instruction time not yet handed to the board
    Nanos due_ = 0;       // the board's next event (settle before the instruction that reaches it)
    Nanos nextTick_ = 0;  // the board time of the next tick request
    bool timeLimitPassed_ = false;
    uint32_t jitter_ = 0;       // 0: every instruction costs cost_
    Nanos runClockPicos_ = 0;   // with jitter: the run's clock period
    uint32_t idleCounter_ = 0;  // the counter value the idle reads saw
    unsigned idleReads_ = 0;
};

}  // namespace board86
