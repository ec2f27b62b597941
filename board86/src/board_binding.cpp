// The emulated processor on the virtual board's models; see board_binding.h.
#include "board_binding.h"

#include <cstdio>
#include <limits>

#include "hw_services.h"
#include "sim_core/scheduler.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

namespace board86 {

namespace {

constexpr uint32_t kIdByteLinear = 0xF000u * 16u + 0x0015u;
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
// Reads of an unchanged counter after which the program counts as waiting
// (a counter read takes two word reads; the host board's threshold is 12).
constexpr unsigned kIdleCounterReads = 24;

}  // namespace

// 25 ns at 40 MHz, 12.5 ns at 80 MHz, 49.32 ns on the 20.2752 MHz module.
Nanos BoardBinding::ClockPicos(vboard::CpuProfile cpu)
{
    switch (cpu) {
    case vboard::CpuProfile::Mhz80:
        return 12500;
    case vboard::CpuProfile::Mhz20:
        return 49321;
    case vboard::CpuProfile::Mhz40:
        break;
    }
    return 25000;
}

BoardBinding::BoardBinding(vboard::Board& board) : board_(board), clockPicos_(ClockPicos(board.Config().cpu))
{
    // Service calls cost nothing of their own: every instruction, those
    // that reach the board too, is charged its clocks here.
    board_.SetAccessCost(0);
    // The tick is the emulated processor's interrupt 8, counted by the
    // firmware's handler in the processor's memory: the board must stop at
    // every one, or the counter falls behind board time.
    board_.SetEveryTickWakes();
    // The host board's own dispatch stays off: INT0 and the tick are taken
    // by the emulated processor.
    HwIrqDisable();
}

void BoardBinding::Attach(Cpu86& cpu)
{
    cpu_ = &cpu;
    cpu.SetIdByte(board_.Firm().PeekByte(kIdByteLinear));
    cpu.SetTickCounter(board_.Config().tickStart);
    nextTick_ = NextTickAfter(Time());
    cpu.SetBoundaryHook([this](uint64_t) { Boundary(); });
    cpu.SetCounterReadHook([this](uint32_t value) { CounterRead(value); });
    RefreshDue();
}

void BoardBinding::RefreshDue()
{
    // The tick is no scheduled event on the board, but the board's next due
    // time counts it, so the boundary that reaches it settles.
    due_ = board_.NextDue().value_or(kNever);
}

Nanos BoardBinding::NextTickAfter(Nanos time)
{
    return (time / vboard::firmware::kTickPeriod + 1) * vboard::firmware::kTickPeriod;
}

// Board time never goes past --time-limit: the run ends there (the board's
// own check ends the program at its next service call past the limit).
void BoardBinding::Settle()
{
    if (timeLimitPassed_) {
        owed_ = 0;
        return;
    }
    Nanos until = board_.Now() + owed_;
    owed_ = 0;
    if (const auto limit = board_.Config().timeLimitMs) {
        const Nanos end = Nanos(*limit) * simcore::kNanosPerMilli;
        if (until > end) {
            board_.RunUntil(end);
            timeLimitPassed_ = true;
            if (cpu_ != nullptr) {
                cpu_->StopRun();
            }
            return;
        }
    }
    if (until != board_.Now()) {
        board_.RunUntil(until);
    }
    board_.CheckStop();
    RefreshDue();
}

void BoardBinding::WaitForEvent()
{
    Settle();
    if (timeLimitPassed_) {
        return;
    }
    if (due_ != kNever && due_ > board_.Now()) {
        board_.WaitUntil(due_);
    } else {
        board_.WaitUntil(board_.Now() + simcore::kNanosPerMilli);
    }
    Boundary();
    owed_ = 0;
}

namespace {

uint32_t XorShift(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A value within a quarter of `mean` either way.
Nanos Around(Nanos mean, uint32_t random)
{
    return mean - mean / 4 + random % (mean / 2 + 1);
}

}  // namespace

void BoardBinding::SetJitterSeed(uint32_t seed)
{
    jitter_ = seed;
    if (jitter_ != 0) {
        runClockPicos_ = Around(clockPicos_, XorShift(jitter_));
    }
}

void BoardBinding::Charge(unsigned clocks)
{
    Nanos picos = Nanos(clocks) * clockPicos_;
    if (jitter_ != 0) {
        picos = Around(Nanos(clocks) * runClockPicos_, XorShift(jitter_));
    }
    picosOwed_ += picos;
    owed_ += picosOwed_ / 1000;
    picosOwed_ %= 1000;
}

// At every instruction boundary: the time of what ran since the last one,
// then the requests the processor sees at this boundary: the tick, once a
// whole millisecond of board time is reached (ticks that pass while one
// waits are lost in it), and INT0.
void BoardBinding::Boundary()
{
    Charge(cpu_->LastClocks());
    if (board_.Now() + owed_ >= due_) {
        Settle();
    }
    if (Time() >= nextTick_) {
        cpu_->RequestTick();
        nextTick_ = NextTickAfter(Time());
    }
    cpu_->SetInterruptRequest(board_.Peripherals().Int0Pending());
    if (observer_) {
        observer_();
    }
}

// The waiting loop sees nothing but the counter, which moves on the next tick
// (ticks fall on whole milliseconds): the board runs from event to event up to
// that tick, or until an interrupt request comes up. On the realtime clock it
// waits for the host's clock on the way, as a program that polls does at its
// service calls (this loop makes none), so the counter keeps to the host's
// time and host input (keys, the bus link) is taken while it waits.
void BoardBinding::CounterRead(uint32_t value)
{
    if (value != idleCounter_) {
        idleCounter_ = value;
        idleReads_ = 0;
        return;
    }
    if (++idleReads_ < kIdleCounterReads) {
        return;
    }
    idleReads_ = 0;
    Settle();
    if (timeLimitPassed_) {
        return;
    }
    const Nanos tick = (board_.Now() / simcore::kNanosPerMilli + 1) * simcore::kNanosPerMilli;
    vboard::Pcb& pcb = board_.Peripherals();
    while (!timeLimitPassed_ && due_ <= tick && due_ > board_.Now() && !pcb.Int0Pending()) {
        board_.WaitUntil(due_);
        Settle();
    }
}

// The board sees the access at the start of the instruction that makes it
// (the instruction's clocks follow at the next boundary).
void BoardBinding::BeforeService()
{
    Settle();
}

void BoardBinding::AfterService()
{
    RefreshDue();
    cpu_->SetInterruptRequest(board_.Peripherals().Int0Pending());
}

uint8_t BoardBinding::Read8(uint16_t port)
{
    BeforeService();
    const uint8_t value = HwInByte(port);
    AfterService();
    return value;
}

void BoardBinding::Write8(uint16_t port, uint8_t value)
{
    NoteActivity();
    BeforeService();
    HwOutByte(port, value);
    AfterService();
}

uint16_t BoardBinding::Read16(uint16_t port)
{
    BeforeService();
    const uint16_t value = HwInWord(port);
    AfterService();
    return value;
}

void BoardBinding::Write16(uint16_t port, uint16_t value)
{
    NoteActivity();
    BeforeService();
    HwOutWord(port, value);
    AfterService();
}

void BoardBinding::ConsoleByte(uint8_t byte)
{
    NoteActivity();
    BeforeService();
    HwDosPutChar(byte);
    AfterService();
}

std::optional<uint16_t> BoardBinding::WaitingKey()
{
    BeforeService();
    uint16_t key = 0;
    const bool waiting = HwBiosKeyStatus(&key) != 0;
    AfterService();
    if (!waiting) {
        return std::nullopt;
    }
    return key;
}

uint8_t BoardBinding::Acknowledge()
{
    board_.Peripherals().AcknowledgeInt0();
    cpu_->SetInterruptRequest(false);
    return vboard::pcb::kInt0Type;
}

}  // namespace board86
