#include "board_impl.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "led_display.h"
#include "sim_core/host_clock.h"
#include "terminal.h"

namespace vboard {

using simcore::MonotonicNanos;

namespace {

Board* g_current = nullptr;

// Identical reads in a row after which the program counts as idle polling.
constexpr unsigned kIdleThreshold = 12;
// A busy program that got ahead of the host waits until the host leads by this
// much, then runs flat out: one sleep per stretch, not one per service call.
constexpr Nanos kRealtimeLag = simcore::kNanosPerMilli;
// Longest sleep of an idle program in realtime mode.
constexpr Nanos kRealtimeSlice = 5 * simcore::kNanosPerMilli;
// Console output of a realtime board reaches the terminal at least this often.
constexpr Nanos kHostPollPeriod = simcore::kNanosPerMilli;
// The key word of a scripted key press (Enter).
constexpr std::uint16_t kScriptedKey = 0x1C0D;
// Module identification byte of each profile when none is given.
constexpr std::uint8_t kIdByteDefault = 0x00;
constexpr std::uint8_t kIdByte20MHz = 0x10;

constexpr std::uint16_t kControllerPorts = 0x20;
constexpr std::uint8_t kOpenBus = 0xFF;  // what a read of an unconnected port sees
constexpr std::uint16_t kOpenBusWord = 0xFFFF;
constexpr std::uint32_t kAddressMask = 0xFFFFF;  // the processor's 20-bit address space
constexpr std::uint32_t kParagraph = 16;
constexpr std::uint32_t kKeyWaiting = 0x10000;  // above any key word: the idle detector's "a key waits"

// The firmware's own handler of INT0: it only returns.
void FirmwareInt0Handler() {}

std::uint8_t IdByteFor(const BoardConfig& config)
{
    if (config.idByte) {
        return *config.idByte;
    }
    return config.cpu == CpuProfile::Mhz20 ? kIdByte20MHz : kIdByteDefault;
}

std::uint32_t Linear(HwFarAddr addr)
{
    return (static_cast<std::uint32_t>(addr.segment) * kParagraph + addr.offset) & kAddressMask;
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
      bus(scheduler, link ? link->BitRate() : config.bitRate),
      pcb(scheduler, config.cpu),
      firmware(scheduler, config.tickStart, IdByteFor(config)),
      can(scheduler, bus, config.controller),
      board_(board),
      config_(config),
      cost_(AccessCost(config.cpu)),
      timeLimit_(config.timeLimitMs ? *config.timeLimitMs * simcore::kNanosPerMilli : ~Nanos{0}),
      consoleOut_(StandardOutputTaken(config) ? stderr : stdout)
{
    // Board time 0 on the host's clock: taken before the bus link fixes its
    // offset, so that the server's times never map ahead of the host.
    hostStart_ = MonotonicNanos();
    vectors_[HW_INT0_TYPE] = FirmwareInt0Handler;
    readback_.fill(-1);
    for (const ReadbackFault& fault : config.readbackFaults) {
        readback_[fault.port % kControllerPorts] = fault.value;
    }
    if (!config.traceIoPath.empty()) {
        trace_ = std::make_unique<vbus::RecordingFile>(config.traceIoPath, "port trace", OutputFailureHandler());
    }
    can.SetIrqListener([this](bool active) { pcb.SetInt0Line(active); });
    pcb.SetPinListener([this](std::uint16_t levels) { PinsChanged(levels); });
    for (std::uint64_t ms : config.keyAtMs) {
        scheduler.At(ms * simcore::kNanosPerMilli, [this] { firmware.PressKey(kScriptedKey); });
    }
    SetUpBusNodes();
    if (config.reportLeds) {
        bool statusLine = config.clock == ClockMode::Realtime && isatty(STDERR_FILENO);
        ledDisplay_ = std::make_unique<LedDisplay>(stderr, statusLine);
    }
    if (config.clock == ClockMode::Realtime) {
        if (config.terminalKeys) {
            terminal_ = std::make_unique<Terminal>();
        }
    }
}

Board::Impl::~Impl()
{
    Flush();
    TearDownBusNodes();
    if (trace_) {
        trace_->Close();
    }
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

Nanos Board::Impl::HostNow() const
{
    return MonotonicNanos() - hostStart_;
}

std::optional<Nanos> Board::Impl::NextWake(bool withTick)
{
    std::optional<Nanos> next = scheduler.NextTime();
    // The millisecond tick is no scheduled event. On the virtual clock it is a
    // wake-up as it always was (the program's polls after it are part of its
    // exactly repeatable timing); in real time only for a program that reads
    // the counter, so that a quiet board sleeps until its next real event.
    const bool tickWakes = withTick && (config_.clock == ClockMode::Virtual || counterWatched_);
    if (Nanos tick = firmware.NextTick(); tickWakes && (!next || tick < *next)) {
        next = tick;
    }
    if (auto edge = pcb.NextTimerEdge(); edge && (!next || *edge < *next)) {
        next = edge;
    }
    if (config_.timeLimitMs) {
        Nanos limit = *config_.timeLimitMs * simcore::kNanosPerMilli + 1;
        if (!next || limit < *next) {
            next = limit;
        }
    }
    return next;
}

void Board::Impl::WaitHost(Nanos until)
{
    Nanos now = HostNow();
    if (until <= now) {
        return;
    }
    Nanos wait = until - now;
    struct timespec ts {static_cast<time_t>(wait / simcore::kNanosPerSecond), static_cast<long>(wait % simcore::kNanosPerSecond)};
    // Sleep, but wake for a key or for host input.
    std::vector<struct pollfd> fds;
    if (terminal_ && terminal_->Active()) {
        fds.push_back({terminal_->Fd(), POLLIN, 0});
    }
    for (const HostInput& input : hostInputs_) {
        if (input.fd >= 0) {
            fds.push_back({input.fd, POLLIN, 0});
        }
    }
    if (fds.empty()) {
        nanosleep(&ts, nullptr);
    } else if (ppoll(fds.data(), fds.size(), &ts, nullptr) > 0) {
        PollHost();
    }
}

void Board::Impl::PollHost()
{
    if (terminal_) {
        for (std::uint16_t key : terminal_->ReadKeys()) {
            // Ctrl-C while a key is still unread: the program is not reading
            // keys, and Ctrl-C ends the board instead.
            std::uint16_t unread = 0;
            if (key == kKeyCtrlC && firmware.KeyWaiting(unread)) {
                RequestStop(SIGINT);
                break;
            }
            firmware.PressKey(key);
        }
    }
    for (const HostInput& input : hostInputs_) {
        if (input.poll) {
            input.poll();
        }
    }
    if (config_.consoleToStdout) {
        std::fflush(consoleOut_);
    }
    if (ledDisplay_) {
        ledDisplay_->Refresh(MonotonicNanos());
    }
}

void Board::Impl::CheckTimeLimit()
{
    if (int sig = StopSignal()) {
        Flush();
        terminal_.reset();
        std::fprintf(stderr, "board: stopped by signal %d\n", sig);
        std::_Exit(128 + sig);
    }
    if (outputFailed_.load(std::memory_order_relaxed)) {
        // The failure was reported where it happened; the other outputs end complete.
        Flush();
        terminal_.reset();
        std::_Exit(kOutputFailureStatus);
    }
    if (scheduler.Now() > timeLimit_) {
        Flush();
        terminal_.reset();
        std::fprintf(stderr, "board: time limit of %llu ms passed, program ended\n",
                     static_cast<unsigned long long>(*config_.timeLimitMs));
        std::_Exit(124);
    }
}

// Every service call starts here: the clock moves on by the cost of the call,
// or to the next event when the program is only polling, and what became due
// on the board happens first. A skip goes to the next event only, and the
// program must poll its whole loop again before the next one, so a short
// interrupts-off section never sees more than the one tick that waits.
// Realtime mode moves the clock exactly so, only never ahead of the host's.
void Board::Impl::BeginCall()
{
    ++serviceCalls;
    if (config_.clock == ClockMode::Realtime && scheduler.Now() - lastHostPoll_ >= kHostPollPeriod) {
        // Before the next wake is known: what the host brings may come first.
        lastHostPoll_ = scheduler.Now();
        PollHost();
    }
    Nanos now = scheduler.Now() + cost_;
    const bool skip = idle_;
    const bool quietWindow = skip && !windowActivity_;
    if (skip) {
        // What the event changes shows in the reads that follow; the program
        // polls its whole loop again before it counts as idle once more.
        NoteActivity();
    }
    if (config_.clock == ClockMode::Virtual) {
        if (skip) {
            now = VirtualSkip(now, quietWindow);
        }
    } else {
        const std::optional<Nanos> wake = skip ? NextWake() : std::nullopt;
        if (skip) {
            counterWatched_ = false;  // until the program reads the counter again
        }
        if (wake && *wake > now) {
            now = *wake;
        }
        now = PaceRealtime(now, skip, wake.has_value());
    }
    scheduler.AdvanceTo(now);
    CheckTimeLimit();
    // Which service this is (the place it was called from inside the board).
    MixIntoWindow(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

// The board time a realtime board may go on to, `target` being where the
// virtual clock would go. The board keeps to the order and the spacing of the
// virtual clock: a busy program that got ahead of the host waits until the
// host is a little past it and then runs flat out; a board that lags (a slow
// host, a late wake) runs flat out until it has caught up, and never hands
// the program a stretch of bus time at once. Only an idle program, waiting
// for its next event, may be woken early by host input; board time then goes
// as far as the host's or to what that input scheduled, whichever is first.
Nanos Board::Impl::PaceRealtime(Nanos target, bool idle, bool eventAhead)
{
    Nanos host = HostNow();
    if (!idle) {
        while (target > host) {
            WaitHost(target + kRealtimeLag);
            host = HostNow();
        }
        return target;
    }
    const Nanos least = scheduler.Now() + cost_;
    if (eventAhead && target <= host) {
        return target;  // behind the host: on to the event, nothing is due before it
    }
    if (!eventAhead && least < host) {
        return host;  // nothing is due at all: on to the host
    }
    // The program waits: what it printed goes out now. (A busy program's
    // output goes out with the host polls, not at every catch-up wait, so a
    // line is seldom shown in parts.)
    if (config_.consoleToStdout) {
        std::fflush(consoleOut_);
    }
    WaitHost(eventAhead ? std::min(target, host + kRealtimeSlice) : host + kRealtimeSlice);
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

void Board::Impl::EndCall()
{
    if (interruptFlag) {
        DispatchPoint();
    }
}

// An instruction boundary with interrupts enabled: INT0 is taken here.
void Board::Impl::DispatchPoint()
{
    if (inDispatch_) {
        return;
    }
    if (boundaryHook) {
        boundaryHook();
    }
    while (interruptFlag && pcb.Int0Pending()) {
        // As the processor does: flags saved, IF cleared, INT0 in service,
        // the handler of vector 12 called, the flags restored by IRET.
        inDispatch_ = true;
        SetInterruptFlag(false);
        pcb.AcknowledgeInt0();
        HwVector handler = vectors_[HW_INT0_TYPE];
        if (handler) {
            handler();
        }
        SetInterruptFlag(true);
        inDispatch_ = false;
    }
}

void Board::Impl::SetInterruptFlag(bool set)
{
    interruptFlag = set;
    firmware.SetInterruptFlag(set);
}

void Board::Impl::NoteRead(Location kind, std::uint32_t where, std::uint32_t value)
{
    const std::uint64_t key = (static_cast<std::uint64_t>(kind) << 32) | where;
    MixIntoWindow(key);
    MixIntoWindow(value);
    // A polling loop reads the same few places over and over: a small
    // direct-mapped table in front of the map finds them without hashing.
    RecentRead& recent = recentReads_[(where ^ (static_cast<std::uint32_t>(kind) << 3)) % recentReads_.size()];
    if (recent.last == nullptr || recent.key != key) {
        auto [it, inserted] = lastRead_.try_emplace(key, value);
        recent.key = key;
        recent.last = &it->second;
        if (inserted) {
            NoteActivity();
            return;
        }
    }
    if (*recent.last == value) {
        if (++idleStreak_ >= kIdleThreshold) {
            idle_ = true;
        }
        return;
    }
    *recent.last = value;
    NoteActivity();
}

// An idle program on the virtual clock skips to its next wake-up. The
// millisecond tick is one, and after it the program polls its loop again,
// in a window of the same number of calls each time; that re-polling changes
// nothing when it touched no port, did not read the counter and ran with
// interrupts on. Once a loop has shown that twice in a row (the same calls
// and reads, so that the loop is in step with its ticks), the skip goes
// past the ticks at once: to the next real event, or, when that event would
// fall inside the window after the last tick before it, to that tick, from
// where the program meets the event exactly as it would have.
Nanos Board::Impl::VirtualSkip(Nanos now, bool quietWindow)
{
    const std::uint64_t window = serviceCalls - skipCall_;
    const bool quiet = quietWindow && landedOnTick_ && !portTouched_ && !counterWatched_ && interruptFlag;
    const bool repeats = quiet && window == lastWindow_ && windowSignature_ == lastSignature_ &&
                         window * cost_ < firmware::kTickPeriod;
    lastWindow_ = quiet ? window : 0;
    lastSignature_ = windowSignature_;
    windowSignature_ = 0;
    skipCall_ = serviceCalls;
    windowActivity_ = false;
    portTouched_ = false;
    counterWatched_ = false;

    const std::optional<Nanos> real = NextWake(false);
    const Nanos tick = firmware.NextTick();
    Nanos target = tick;
    bool onTick = true;
    if (real && *real <= tick) {
        target = *real;
        onTick = false;
    } else if (repeats && real) {
        const Nanos lastTick = (*real - 1) / firmware::kTickPeriod * firmware::kTickPeriod;
        if (*real > lastTick + window * cost_) {
            target = *real;
            onTick = false;
        } else {
            target = lastTick;
        }
    }
    landedOnTick_ = onTick && target > now;
    return std::max(now, target);
}

void Board::Impl::NoteActivity()
{
    windowActivity_ = true;
    idleStreak_ = 0;
    idle_ = false;
}

// Every port access and interrupt-flag call passes here: the observer sees
// them all, the trace file the port accesses.
void Board::Impl::Observe(AccessKind kind, std::uint16_t port, std::uint16_t value)
{
    if (accessObserver) {
        accessObserver(Access{scheduler.Now(), kind, port, value});
    }
    const char* name = nullptr;
    int digits = 2;
    switch (kind) {
    case AccessKind::Read8: name = "R8"; break;
    case AccessKind::Write8: name = "W8"; break;
    case AccessKind::Read16: name = "R16"; digits = 4; break;
    case AccessKind::Write16: name = "W16"; digits = 4; break;
    default: return;  // the interrupt-flag calls touch no port
    }
    portTouched_ = true;
    if (!trace_) {
        return;
    }
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%llu %s %04X %0*X\n",
                                static_cast<unsigned long long>(scheduler.Now()), name, port, digits,
                                static_cast<unsigned>(value));
    trace_->Write(std::string_view(line, static_cast<std::size_t>(n)));
}

std::uint8_t Board::Impl::ControllerRead(std::uint8_t reg)
{
    if (config_.noController) {
        return kOpenBus;
    }
    std::uint8_t value = can.Read(reg);
    if (readback_[reg] >= 0) {
        value = static_cast<std::uint8_t>(readback_[reg]);
    }
    return value;
}

void Board::Impl::ControllerWrite(std::uint8_t reg, std::uint8_t value)
{
    if (!config_.noController) {
        can.Write(reg, value);
    }
}

std::uint8_t Board::Impl::InByte(std::uint16_t port)
{
    BeginCall();
    std::uint8_t value;
    if (port < kControllerPorts) {
        value = ControllerRead(static_cast<std::uint8_t>(port));
    } else if (port >= pcb::kBase) {
        // The peripheral block is 16 bits wide: a byte read takes one half.
        std::uint16_t word = pcb.Read(static_cast<std::uint16_t>(port & ~1u));
        value = static_cast<std::uint8_t>((port & 1u) ? word >> 8 : word);
    } else {
        value = kOpenBus;
    }
    Observe(AccessKind::Read8, port, value);
    NoteRead(Location::Port8, port, value);
    EndCall();
    return value;
}

void Board::Impl::OutByte(std::uint16_t port, std::uint8_t value)
{
    BeginCall();
    Observe(AccessKind::Write8, port, value);
    NoteActivity();
    if (port < kControllerPorts) {
        ControllerWrite(static_cast<std::uint8_t>(port), value);
    } else if (port >= pcb::kBase) {
        pcb.Write(static_cast<std::uint16_t>(port & ~1u),
                  static_cast<std::uint16_t>((port & 1u) ? value << 8 : value));
    }
    EndCall();
}

std::uint16_t Board::Impl::InWord(std::uint16_t port)
{
    BeginCall();
    std::uint16_t value;
    if (port >= pcb::kBase) {
        value = pcb.Read(port);
    } else if (port + 1 < kControllerPorts) {
        value = static_cast<std::uint16_t>(ControllerRead(static_cast<std::uint8_t>(port)) |
                                           ControllerRead(static_cast<std::uint8_t>(port + 1)) << 8);
    } else {
        value = kOpenBusWord;
    }
    Observe(AccessKind::Read16, port, value);
    NoteRead(Location::Port16, port, value);
    EndCall();
    return value;
}

void Board::Impl::OutWord(std::uint16_t port, std::uint16_t value)
{
    BeginCall();
    Observe(AccessKind::Write16, port, value);
    NoteActivity();
    if (port >= pcb::kBase) {
        pcb.Write(port, value);
    } else if (port + 1 < kControllerPorts) {
        ControllerWrite(static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(value));
        ControllerWrite(static_cast<std::uint8_t>(port + 1), static_cast<std::uint8_t>(value >> 8));
    }
    EndCall();
}

void Board::Impl::IrqDisable()
{
    BeginCall();
    SetInterruptFlag(false);
    Observe(AccessKind::IrqDisable, 0, 0);
}

void Board::Impl::IrqEnable()
{
    BeginCall();
    SetInterruptFlag(true);
    Observe(AccessKind::IrqEnable, 0, HW_FLAGS_IF);
    EndCall();
}

std::uint16_t Board::Impl::IrqSave()
{
    BeginCall();
    std::uint16_t flags = interruptFlag ? HW_FLAGS_IF : 0;
    SetInterruptFlag(false);
    Observe(AccessKind::IrqSave, 0, 0);
    return flags;
}

void Board::Impl::IrqRestore(std::uint16_t flags)
{
    BeginCall();
    SetInterruptFlag((flags & HW_FLAGS_IF) != 0);
    Observe(AccessKind::IrqRestore, 0, static_cast<std::uint16_t>(flags & HW_FLAGS_IF));
    EndCall();
}

HwVector Board::Impl::GetVector(std::uint8_t type)
{
    BeginCall();
    HwVector handler = vectors_[type];
    EndCall();
    return handler;
}

void Board::Impl::SetVector(std::uint8_t type, HwVector handler)
{
    BeginCall();
    NoteActivity();
    vectors_[type] = handler;
    EndCall();
}

std::uint8_t Board::Impl::PeekByte(HwFarAddr addr)
{
    BeginCall();
    std::uint32_t linear = Linear(addr);
    WatchCounter(linear);
    std::uint8_t value = firmware.PeekByte(linear);
    NoteRead(Location::Memory8, linear, value);
    EndCall();
    return value;
}

std::uint16_t Board::Impl::PeekWord(HwFarAddr addr)
{
    BeginCall();
    std::uint32_t linear = Linear(addr);
    WatchCounter(linear);
    WatchCounter((linear + 1) & kAddressMask);
    std::uint16_t value =
        static_cast<std::uint16_t>(firmware.PeekByte(linear) | firmware.PeekByte((linear + 1) & kAddressMask) << 8);
    NoteRead(Location::Memory16, linear, value);
    EndCall();
    return value;
}

void Board::Impl::DosPutChar(std::uint8_t c)
{
    BeginCall();
    NoteActivity();
    if (config_.consoleToStdout) {
        if (ledDisplay_) {
            ledDisplay_->BeforeConsole();
        }
        std::fputc(c, consoleOut_);
        if (ledDisplay_) {
            ledDisplay_->AfterConsole(c);
        }
    } else {
        console.push_back(static_cast<char>(c));
    }
    EndCall();
}

int Board::Impl::BiosKeyStatus(std::uint16_t* keyWord)
{
    BeginCall();
    std::uint16_t key = 0;
    bool waiting = firmware.KeyWaiting(key);
    if (waiting && keyWord) {
        *keyWord = key;
    }
    NoteRead(Location::Keyboard, 0, waiting ? kKeyWaiting | key : 0);
    EndCall();
    return waiting ? 1 : 0;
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
            ledDisplay_->Changed(scheduler.Now(), MonotonicNanos(), leds);
        }
    }
}

void Board::Impl::RunUntil(Nanos when)
{
    for (;;) {
        auto next = NextWake();
        if (!next || *next > when) {
            break;
        }
        scheduler.AdvanceTo(*next);
        if (interruptFlag) {
            DispatchPoint();
        }
    }
    scheduler.AdvanceTo(when);
    if (interruptFlag) {
        DispatchPoint();
    }
}

// ---- Board ----

Board::Board(BoardConfig config) : config_(std::move(config))
{
    if (g_current) {
        throw std::logic_error("only one virtual board can exist at a time");
    }
    impl_ = std::make_unique<Impl>(*this, config_);
    g_current = this;
}

Board::~Board()
{
    g_current = nullptr;
}

Board* Board::Current()
{
    return g_current;
}

Nanos Board::Now() const
{
    return impl_->scheduler.Now();
}

simcore::Scheduler& Board::Sched()
{
    return impl_->scheduler;
}

vbus::Bus& Board::Bus()
{
    return impl_->bus;
}

CanController& Board::Can()
{
    return impl_->can;
}

Pcb& Board::Peripherals()
{
    return impl_->pcb;
}

Firmware& Board::Firm()
{
    return impl_->firmware;
}

const std::string& Board::Console() const
{
    return impl_->console;
}

void Board::ClearConsole()
{
    impl_->console.clear();
}

void Board::RunFor(Nanos duration)
{
    impl_->RunUntil(Now() + duration);
}

void Board::RunUntil(Nanos when)
{
    impl_->RunUntil(when);
}

void Board::SetBoundaryHook(std::function<void()> hook)
{
    impl_->boundaryHook = std::move(hook);
}

void Board::SetAccessObserver(std::function<void(const Access&)> observer)
{
    impl_->accessObserver = std::move(observer);
}

std::uint64_t Board::ServiceCalls() const
{
    return impl_->serviceCalls;
}

bool Board::InterruptFlag() const
{
    return impl_->interruptFlag;
}

void Board::PressKey(std::uint16_t keyWord)
{
    impl_->firmware.PressKey(keyWord);
}

void Board::Flush()
{
    impl_->Flush();
}

bool Board::OutputsFailed() const
{
    return impl_->OutputsFailed();
}

}  // namespace vboard
