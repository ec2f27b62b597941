// The pacing of board time: what a service call costs, the skip of an idle
// program to its next wake-up, and on the realtime clock the waits that keep
// board time in step with the host's.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "idle_detector.h"
#include "reaction_forecast.h"
#include "sim_core/scheduler.h"
#include "virtual_board/board.h"

namespace vboard {

class Firmware;
class Pcb;
class Processor;

// What the pacer needs of the host side of a realtime board.
class HostIo {
public:
    // Keys, host inputs, console output and the LED display get their turn.
    virtual void PollHost() = 0;
    // The descriptors whose input ends a host wait early.
    virtual void AddWaitDescriptors(std::vector<struct pollfd>& fds) = 0;
    // Right before the board sleeps on those descriptors: whether input is
    // waiting already where no descriptor shows it (then the board polls
    // the host instead of sleeping).
    virtual bool InputWaiting() { return false; }
    // The console output so far reaches the terminal.
    virtual void FlushConsole() = 0;
    // The host time (MonotonicNanos) at which PollHost has something to show
    // even without input, if any: an idle board sleeps no longer.
    virtual std::optional<std::uint64_t> NextHostWake() = 0;

protected:
    ~HostIo() = default;
};

class Pacer {
public:
    Pacer(simcore::Scheduler& scheduler, Firmware& firmware, Pcb& pcb, const Processor& processor,
          const BoardConfig& config, HostIo& host);

    // Every service call starts here: the clock moves on by the cost of the
    // call, or to the next wake-up when the program is only polling, and
    // what became due on the board happens first. `service` tells the
    // services apart for the idle detector.
    void BeginCall(std::uint64_t service)
    {
        ++serviceCalls_;
        if (!idle_.Paced()) {
            scheduler_.AdvanceBy(cost_);
        } else {
            PacedCall();
        }
        idle_.NoteCall(service);
    }
    // BeginCall of a call that is not paced and finds nothing due by its end,
    // whose caller has moved the clock on by CallCost() itself.
    void BeginSteppedCall(std::uint64_t service)
    {
        ++serviceCalls_;
        idle_.NoteCall(service);
    }
    Nanos CallCost() const { return cost_; }

    // The next wake-up of an idle program; withTick: the millisecond tick counts.
    std::optional<Nanos> NextWake(bool withTick = true)
    {
        // The millisecond tick is no scheduled event. On the virtual clock it is a
        // wake-up as it always was (the program's polls after it are part of its
        // exactly repeatable timing); in real time only for a program that reads
        // the counter, so that a quiet board sleeps until its next real event.
        return NextDue(withTick && (virtualTickWakes_ || everyTick_ || idle_.CounterWatched()));
    }
    // The tick is an interrupt of the program's own processor (an emulated
    // one, whose firmware handler counts it in its memory): every tick is a
    // wake-up on either clock, and no skip passes one.
    void SetEveryTickWakes() { everyTick_ = true; }
    // A program that makes no service call waits for board time `when` (the
    // next thing due): the board time it may go on to. On the virtual clock
    // that is `when`; on the realtime clock the host's clock comes first, as
    // for an idle program's call, and host input may end the wait sooner.
    Nanos PaceWait(Nanos when);
    // The first time at which something on the board is due: an event, a
    // timer edge, the time limit, and with `withTick` the next tick.
    std::optional<Nanos> NextDue(bool withTick);

    IdleDetector& Idle() { return idle_; }
    const IdleDetector& Idle() const { return idle_; }
    // Whether the idle skip passes the events a polling loop cannot see (on
    // by default; off, it lands on each of them as the loop's own skips do).
    void SetEventPassing(bool on) { passEvents_ = on; }
    std::uint64_t ServiceCalls() const { return serviceCalls_; }

    // What a service call costs from now on. 0: the caller charges its own
    // time (an emulated processor, whose instructions move the clock).
    void SetCallCost(Nanos cost) { cost_ = cost; }

private:
    void PacedCall();
    Nanos VirtualSkip(Nanos now, bool quietWindow);
    Nanos PassUnseenEvents(Nanos landing, std::uint64_t steadyCalls);
    Nanos HostNow();
    void PollHostWhenDue();
    Nanos RealtimeCall(Nanos now, bool skip);
    Nanos RealtimeWake(Nanos now, std::optional<Nanos> wake);
    Nanos TickSleepEnd(Nanos tick);
    void WaitHost(std::optional<Nanos> until);
    Nanos PaceRealtime(Nanos target, bool idle, bool eventAhead);

    simcore::Scheduler& scheduler_;
    Firmware& firmware_;
    Pcb& pcb_;
    const Processor& processor_;
    HostIo& host_;
    const bool realtime_;
    const bool joined_;                     // on a bus server's bus
    const bool virtualTickWakes_;           // on the virtual clock the tick always wakes an idle program
    bool everyTick_ = false;                // every tick wakes an idle program, on either clock
    const std::optional<Nanos> limitWake_;  // the first board time past the time limit
    Nanos cost_;
    Nanos skipAt_ = 0;  // board time where the last idle skip landed
    IdleDetector idle_;
    bool passEvents_ = true;
    std::uint64_t serviceCalls_ = 0;
    std::uint64_t hostStart_;             // board time 0 on the host's clock
    Nanos hostSeen_ = 0;                  // the host's time at its last reading
    Nanos lastPollCheck_ = 0;             // board time at which the host poll was last looked at
    Nanos lastHostPoll_ = 0;              // host time of the last host poll
    std::vector<struct pollfd> waitFds_;  // kept, so that a wait allocates nothing
    // Realtime: the program's stretch since its last skip, for the forecast.
    ReactionForecast forecast_;
    Nanos stretchBegan_ = 0;
    bool stretchOnTick_ = false;
    std::uint64_t stretchCalls_ = 0;
};

}  // namespace vboard
