#include "pacer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "processor.h"
#include "sim_core/host_clock.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

namespace vboard {

using simcore::MonotonicNanos;

namespace {

// A busy program that got ahead of the host waits until the host leads by this
// much, then runs flat out: one sleep per stretch, not one per service call.
constexpr Nanos kRealtimeLag = simcore::kNanosPerMilli;
// Longest sleep through the ticks of a program that only waits for the
// millisecond counter: its reactions reach the host at most this late. Each
// wake-up costs the host a system call and a catch-up with cold caches.
constexpr Nanos kTickBatch = 20 * simcore::kNanosPerMilli;
// The same for a program that has not reacted to a tick for one batch; what
// it does at its steady rhythm still comes on time (ReactionForecast), and a
// key or host input wakes the board at once. Not on a bus server's bus:
// there what a node sends late reaches the other nodes late.
constexpr Nanos kQuietTickBatch = 100 * simcore::kNanosPerMilli;
// Console output of a realtime board reaches the terminal at least this often.
constexpr Nanos kHostPollPeriod = simcore::kNanosPerMilli;
// The least host time between two host polls: half the period, so that a
// board in step with the host, which looks at the poll once a board
// millisecond, polls at every look.
constexpr Nanos kHostPollSpacing = kHostPollPeriod / 2;

std::optional<Nanos> LimitWake(const BoardConfig& config)
{
    if (!config.timeLimitMs) {
        return std::nullopt;
    }
    return *config.timeLimitMs * simcore::kNanosPerMilli + 1;
}

}  // namespace

Pacer::Pacer(simcore::Scheduler& scheduler, Firmware& firmware, Pcb& pcb, const Processor& processor,
             const BoardConfig& config, HostIo& host)
    : scheduler_(scheduler),
      firmware_(firmware),
      pcb_(pcb),
      processor_(processor),
      host_(host),
      realtime_(config.clock == ClockMode::Realtime),
      joined_(!config.busServer.empty()),
      virtualTickWakes_(config.clock == ClockMode::Virtual),
      limitWake_(LimitWake(config)),
      cost_(AccessCost(config.cpu)),
      // Taken before the bus link fixes its offset, so that the server's
      // times never map ahead of the host.
      hostStart_(MonotonicNanos())
{
    idle_.SetAlwaysPaced(realtime_);
}

Nanos Pacer::HostNow()
{
    hostSeen_ = static_cast<Nanos>(MonotonicNanos() - hostStart_);
    return hostSeen_;
}

std::optional<Nanos> Pacer::NextDue(bool withTick)
{
    // Plain times with a sentinel, an optional only at the end: this runs at
    // every skip and every passed event.
    constexpr Nanos kNone = std::numeric_limits<Nanos>::max();
    Nanos next = scheduler_.NextTime().value_or(kNone);
    if (withTick) {
        next = std::min(next, firmware_.NextTick());
    }
    next = std::min(next, pcb_.NextTimerEdge().value_or(kNone));
    // The first instant past the limit, while it is still ahead: once board
    // time has reached it the program is stopped at its next call, and time
    // let pass without calls must not wait on it for ever.
    if (limitWake_ && *limitWake_ > scheduler_.Now()) {
        next = std::min(next, *limitWake_);
    }
    if (next == kNone) {
        return std::nullopt;
    }
    return next;
}

// The call of an idle program, or any call on the realtime clock. A skip goes
// to the next event only, and the program must poll its whole loop again
// before the next one, so a short interrupts-off section never sees more than
// the one tick that waits. Realtime mode moves the clock exactly so, only
// never ahead of the host's.
void Pacer::PacedCall()
{
    if (realtime_ && scheduler_.Now() - lastPollCheck_ >= kHostPollPeriod) {
        // Before the next wake is known: what the host brings may come first.
        PollHostWhenDue();
    }
    Nanos now = scheduler_.Now() + cost_;
    // An interrupt request that waits for the flag is taken within the loop:
    // no time passes over it.
    const bool skip = idle_.Idle() && !pcb_.Int0Pending();
    const bool quietWindow = skip && !idle_.WindowActive();
    if (skip) {
        // What the event changes shows in the reads that follow; the program
        // polls its whole loop again before it counts as idle once more.
        idle_.NoteActivity();
    }
    if (!realtime_) {
        if (skip) {
            now = VirtualSkip(now, quietWindow);
        }
    } else {
        now = RealtimeCall(now, skip);
    }
    scheduler_.AdvanceTo(now);
}

// A call on the realtime clock, `now` where it would end without a skip.
Nanos Pacer::RealtimeCall(Nanos now, bool skip)
{
    if (!skip) {
        // Most calls of a busy or catching-up program are not ahead of the
        // host's last reading: nothing to wait for.
        return now <= hostSeen_ ? now : PaceRealtime(now, false, false);
    }
    const std::optional<Nanos> wake = NextWake();
    idle_.ForgetCounter();  // until the program reads the counter again
    return RealtimeWake(now, wake);
}

// An idle program on the realtime clock goes on to its next wake-up, not
// before the host's clock; the stretch that ends here goes to the forecast.
Nanos Pacer::RealtimeWake(Nanos now, std::optional<Nanos> wake)
{
    const bool toTick = wake && *wake == firmware_.NextTick();
    forecast_.NoteStretch(stretchBegan_, stretchOnTick_, serviceCalls_ - stretchCalls_);
    if (wake && *wake > now) {
        now = *wake;
    }
    now = PaceRealtime(now, true, wake.has_value());
    stretchBegan_ = now;
    stretchOnTick_ = toTick && now == *wake;
    stretchCalls_ = serviceCalls_;
    return now;
}

Nanos Pacer::PaceWait(Nanos when)
{
    if (!realtime_) {
        return when;
    }
    if (scheduler_.Now() - lastPollCheck_ >= kHostPollPeriod) {
        PollHostWhenDue();  // what the host brings may come first
    }
    Nanos wake = when;
    if (const std::optional<Nanos> next = NextWake(); next && *next < wake) {
        wake = std::max(*next, scheduler_.Now());
    }
    return std::max(scheduler_.Now(), RealtimeWake(scheduler_.Now(), wake));
}

// Looked at once a board millisecond, the host is polled no more often than
// its own time allows: a board catching up takes many board milliseconds in
// one of the host's, and the host has nothing new for it in between.
void Pacer::PollHostWhenDue()
{
    lastPollCheck_ = scheduler_.Now();
    if (HostNow() - lastHostPoll_ >= kHostPollSpacing) {
        lastHostPoll_ = hostSeen_;
        host_.PollHost();
    }
}

// An idle program on the virtual clock skips to its next wake-up. The
// millisecond tick is one, and after it the program polls its loop again.
// Once a loop has repeated twice in a row (so that it is in step with its
// ticks), the skip goes past the ticks at once: to the next real event, or,
// when that event would fall inside the window after the last tick before
// it, to that tick, from where the program meets the event exactly as it
// would have.
Nanos Pacer::VirtualSkip(Nanos now, bool quietWindow)
{
    // The time the program's loop took since the last skip: its calls' cost,
    // or, when the calls cost nothing of their own, the board time it ran.
    const std::uint64_t calls = serviceCalls_ - idle_.CallsAtLastSkip();
    const Nanos windowTime = cost_ != 0 ? calls * cost_ : now - skipAt_;
    const IdleDetector::Window window =
        idle_.TakeWindow(serviceCalls_, quietWindow, processor_.InterruptFlag(), windowTime);
    const std::optional<Nanos> real = NextWake(false);
    const Nanos tick = firmware_.NextTick();
    Nanos target = tick;
    bool onTick = true;
    if (real && *real <= tick) {
        target = *real;
        onTick = false;
    } else if (window.repeats && real && !everyTick_) {
        const Nanos lastTick = (*real - 1) / firmware::kTickPeriod * firmware::kTickPeriod;
        if (*real > lastTick + windowTime) {
            target = *real;
            onTick = false;
        } else {
            target = lastTick;
        }
    }
    // The re-poll is predicted from the calls' cost: not for calls that cost nothing.
    if (passEvents_ && cost_ != 0 && !onTick && window.steadyCalls != 0 && target > now &&
        !processor_.HasBoundaryHook()) {
        skipAt_ = PassUnseenEvents(target, window.steadyCalls);
        return skipAt_;
    }
    idle_.SkipLanded(onTick && target > now);
    skipAt_ = std::max(now, target);
    return skipAt_;
}

// The skip lands on an event, and the program, once there, would poll its
// steady loop of `steadyCalls` calls again and skip to its next wake-up. If
// the event changes nothing that loop can see (it touches no port, so only
// an interrupt request, the counter, a tick waiting for the interrupt flag or
// a key can reach it) and the next wake-up comes after that re-poll, the skip
// goes on to that wake-up at once: where the program's next skip would have
// taken it, in the same place of its loop, with the board in the same state.
// (A loop that counts its passes would end later in board time: like the
// idle skip itself, this holds for loops that wait on what they read.)
Nanos Pacer::PassUnseenEvents(Nanos landing, std::uint64_t steadyCalls)
{
    const Nanos repoll = static_cast<Nanos>(steadyCalls) * cost_;
    const std::uint32_t counter = firmware_.Counter();
    std::uint16_t key = 0;
    const bool keyWaiting = firmware_.KeyWaiting(key);
    bool passed = false;
    bool atTick = landing == firmware_.NextTick();  // the landing is a tick (an event falls on it too)
    for (;;) {
        scheduler_.AdvanceTo(landing);
        std::uint16_t keyNow = 0;
        const bool keyWaitingNow = firmware_.KeyWaiting(keyNow);
        if (atTick || pcb_.Int0Pending() || firmware_.TickWaiting() || firmware_.Counter() != counter ||
            keyWaitingNow != keyWaiting || keyNow != key) {
            break;
        }
        const std::optional<Nanos> real = NextWake(false);
        const Nanos tick = firmware_.NextTick();
        const Nanos next = real && *real <= tick ? *real : tick;
        if (next < landing + repoll) {
            break;
        }
        atTick = next == tick;
        // As the program's own skip from the end of its re-poll would land.
        idle_.SkipLanded(!(real && *real <= tick) && next > landing + repoll);
        landing = next;
        passed = true;
    }
    if (passed) {
        idle_.PassedEvents();
    } else {
        idle_.SkipLanded(false);
    }
    return landing;
}

// Where a program that waits for the millisecond counter, its next tick at
// `tick`, sleeps to: through the ticks for one batch, a longer one when it has
// not reacted to a tick for a while, but not past the time at which it is
// expected to act next, nor past the next real event.
Nanos Pacer::TickSleepEnd(Nanos tick)
{
    const bool quiet = !joined_ && !forecast_.ReactedWithin(tick, kTickBatch);
    Nanos end = tick + (quiet ? kQuietTickBatch : kTickBatch);
    if (const std::optional<Nanos> action = forecast_.NextAction(); action && *action >= tick && *action < end) {
        end = *action;
    }
    if (const std::optional<Nanos> real = NextDue(false); real && std::max(*real, tick) < end) {
        end = std::max(*real, tick);
    }
    return end;
}

// Sleeps until `until` (host time; none: until woken), or until a key, host
// input, a stop signal or something the host display has to show.
void Pacer::WaitHost(std::optional<Nanos> until)
{
    std::optional<Nanos> display;
    if (auto at = host_.NextHostWake()) {
        display = static_cast<Nanos>(*at - hostStart_);
        if (!until || *display < *until) {
            until = display;
        }
    }
    if (!until || *until > HostNow()) {
        std::optional<struct timespec> ts;
        if (until) {
            const Nanos wait = *until - hostSeen_;
            ts = timespec{static_cast<time_t>(wait / simcore::kNanosPerSecond),
                          static_cast<long>(wait % simcore::kNanosPerSecond)};
        }
        std::vector<struct pollfd>& fds = waitFds_;
        fds.clear();
        host_.AddWaitDescriptors(fds);
        if (host_.InputWaiting()) {
            host_.PollHost();
            return;
        }
        if (fds.empty()) {
            if (ts) {
                nanosleep(&*ts, nullptr);
            } else {
                pause();  // only a signal can wake this board
            }
        } else if (ppoll(fds.data(), fds.size(), ts ? &*ts : nullptr, nullptr) > 0) {
            host_.PollHost();
            return;
        }
    }
    // The display's time has come: it shows what it has to now. Left to the
    // next host poll, it would end every wait of an idle board at once.
    if (display && *display <= HostNow()) {
        lastHostPoll_ = hostSeen_;
        host_.PollHost();
    }
}

// The board time a realtime board may go on to, `target` being where the
// virtual clock would go. The board keeps to the order and the spacing of the
// virtual clock: a busy program that got ahead of the host waits until the
// host is a little past it and then runs flat out; a board that lags (a slow
// host, a late wake) runs flat out until it has caught up, and never hands
// the program a stretch of bus time at once. Only an idle program, waiting
// for its next event, may be woken early by host input; board time then goes
// as far as the host's or to what that input scheduled, whichever is first.
Nanos Pacer::PaceRealtime(Nanos target, bool idle, bool eventAhead)
{
    // The host's clock only moves on: a board time not past its last reading
    // is not past it now, and needs no new reading (a board catching up
    // makes many calls in a row).
    if (target <= hostSeen_ && (!idle || eventAhead)) {
        return target;
    }
    Nanos host = HostNow();
    if (!idle) {
        while (target > host) {
            WaitHost(target + kRealtimeLag);
            host = HostNow();
        }
        return target;
    }
    const Nanos least = scheduler_.Now() + cost_;
    if (eventAhead && target <= host) {
        return target;  // behind the host: on to the event, nothing is due before it
    }
    if (!eventAhead && least + kRealtimeLag < host) {
        // Nothing is due at all: on to the host, a lag behind it, so that the
        // program's polls before it counts as idle again do not overtake the
        // host and sleep; then it sleeps here until the host brings something.
        return host - kRealtimeLag;
    }
    // The program waits: what it printed goes out now. (A busy program's
    // output goes out with the host polls, not at every catch-up wait, so a
    // line is seldom shown in parts.)
    host_.FlushConsole();
    // Nothing due: only the host can bring something, and it wakes the wait.
    // A wake-up for the millisecond tick alone (a program waiting for the
    // counter to reach a value) sleeps through a few ticks, up to the next
    // real event: the board then takes those ticks flat out, in the same
    // order and spacing of board time, behind the host by at most that much.
    std::optional<Nanos> until;
    if (eventAhead) {
        until = target == firmware_.NextTick() ? TickSleepEnd(target) : target;
    }
    WaitHost(until);
    host = HostNow();
    if (auto next = NextWake(); next && (!eventAhead || *next < target)) {
        target = std::max(*next, least);  // host input scheduled something sooner
        eventAhead = true;
    }
    if (!eventAhead || host < target) {
        return std::max(least, host);
    }
    return target;
}

}  // namespace vboard
