// A controller alone on its bus, retrying a frame that nobody acknowledges:
// the bus keeps such attempts off the scheduler until something looks. Two
// such controllers, one on a bus that defers the attempts and one on a bus
// that runs every attempt as events, must look the same to whatever a
// program, another node or another event does to them, at any time: mid-frame
// or between attempts, after seconds of deferred attempts or a few bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "can_controller_fixture.h"

namespace vboard {
namespace {

using namespace cantest;

// Everything but the bus error interrupt, which ends the quiet of a retry.
constexpr std::uint8_t kQuietInterrupts = kAllInterrupts & ~kIrBei;

struct World {
    explicit World(bool deferral)
    {
        bus.SetRetryDeferral(deferral);
        can.SetIrqListener([this](bool active) { edges.emplace_back(sched.Now(), active); });
    }
    simcore::Scheduler sched;
    vbus::Bus bus{sched, kBusRate};
    CanController can{sched, bus};
    std::vector<std::pair<Nanos, bool>> edges;  // the interrupt output, with times
    std::optional<PeerNode> peer;
};

// What a look reads, in both worlds alike.
enum class Look {
    Status,     // SR, the counters and the bus's state: reads without side effects
    Registers,  // every register, IR (which clears) and ECC (which re-arms the capture) among them
};

struct Case {
    std::string name;
    Nanos minGap;  // between two looks
    Nanos maxGap;
    Look look;
    int looks;
    // Something else done to both worlds, once, at the look with this index (-1: none).
    int actionAt;
    std::function<void(World&)> action;
    bool deferredMostly;  // the deferring world ran far fewer events
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class RetryDeferral : public ::testing::TestWithParam<Case> {
protected:
    // Operating mode on the bus's rate (or on half of it, where it cannot
    // follow the bus), then the frame sent.
    static void Configure(World& w, bool offRate = false)
    {
        CanController& can = w.can;
        can.Write(kCdr, kCdrPeliCan);
        can.Write(kMod, kModRm | kModAfm);
        can.Write(kBtr0, offRate ? kBtr0At250k : kBtr0At500k);
        can.Write(kBtr1, kBtr1At500k);
        for (std::uint8_t i = 0; i < 4; ++i) {
            can.Write(static_cast<std::uint8_t>(kAmr0 + i), 0xFF);
        }
        can.Write(kIer, kQuietInterrupts);
        can.Write(kMod, kModAfm);
        w.sched.AdvanceTo(w.sched.Now() + w.bus.BitsToNanos(11) + 1);
        if (offRate) {
            return;
        }
        // An extended frame with 8 data bytes, as a program sends it.
        const std::vector<std::uint8_t> tx = {0x88, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8};
        for (std::size_t i = 0; i < tx.size(); ++i) {
            can.Write(static_cast<std::uint8_t>(kFrameBuffer + i), tx[i]);
        }
        can.Write(kCmr, kCmdTr);
    }

    static std::vector<std::uint64_t> LookAt(World& w, Look look)
    {
        std::vector<std::uint64_t> seen;
        if (look == Look::Status) {
            seen = {w.can.Read(kSr), w.can.Read(kTxErr), w.can.Read(kRxErr)};
        } else {
            for (std::uint8_t r = 0; r < kRegisterCount; ++r) {
                seen.push_back(w.can.Read(r));
            }
        }
        seen.push_back(w.bus.Busy() ? 1 : 0);
        seen.push_back(w.bus.IdleSince());
        seen.push_back(w.bus.FramesCarried());
        return seen;
    }

    void Run(const Case& c);

    World deferring{true};
    World eager{false};
};

void RetryDeferral::Run(const Case& c)
{
    std::mt19937_64 random(20261223);  // the same times in every run
    Nanos t = deferring.sched.Now();
    for (int i = 0; i < c.looks; ++i) {
        t += c.minGap + static_cast<Nanos>(random() % static_cast<std::uint64_t>(c.maxGap - c.minGap + 1));
        for (World* w : {&deferring, &eager}) {
            w->sched.AdvanceTo(t);
            if (i == c.actionAt) {
                c.action(*w);
            }
        }
        ASSERT_EQ(LookAt(deferring, c.look), LookAt(eager, c.look)) << "look " << i << " at " << t << " ns";
    }
    EXPECT_EQ(deferring.edges, eager.edges);
    if (deferring.peer) {
        ASSERT_TRUE(eager.peer);
        EXPECT_FALSE(eager.peer->received.empty()) << "the node that joined acknowledged the frame";
        ASSERT_EQ(deferring.peer->received.size(), eager.peer->received.size());
        for (std::size_t i = 0; i < eager.peer->received.size(); ++i) {
            EXPECT_EQ(deferring.peer->received[i].when, eager.peer->received[i].when) << "frame " << i;
            EXPECT_EQ(deferring.peer->received[i].frame, eager.peer->received[i].frame) << "frame " << i;
        }
    }
    const std::uint64_t deferredEvents = deferring.sched.EventsRun();
    const std::uint64_t eagerEvents = eager.sched.EventsRun();
    if (c.deferredMostly) {
        EXPECT_LT(deferredEvents * 10, eagerEvents) << "the attempts were deferred";
    } else {
        EXPECT_LE(deferredEvents, eagerEvents);
    }
}

TEST_P(RetryDeferral, LooksTheSameAsEveryAttemptRun)
{
    for (World* w : {&deferring, &eager}) {
        Configure(*w);
    }
    Run(GetParam());
}

// When the ACK errors of a controller prepared as `prepare` does fall after
// `from`: a third one prepared so, on a bus whose faults an observer hears
// (which keeps every attempt an event), tells the first and the period.
struct Attempts {
    Nanos ackSlot;
    Nanos period;
};

class NoAckTimes : public vbus::FrameObserver {
public:
    void OnBusFrame(Nanos, const Frame&) override {}
    void OnBusError(Nanos when, const vbus::BusErrorEvent& event) override
    {
        if (event.kind == vbus::BusErrorEvent::Kind::NoAck) {
            times.push_back(when);
        }
    }
    std::vector<Nanos> times;
};

Attempts FindAttempts(const std::function<void(World&)>& prepare, Nanos from)
{
    World probe{true};
    NoAckTimes noAck;
    probe.bus.AddObserver(noAck);
    prepare(probe);
    probe.sched.AdvanceTo(from + 10 * kNanosPerMilli);
    probe.bus.RemoveObserver(noAck);
    std::vector<Nanos> after;
    for (Nanos t : noAck.times) {
        if (t > from) {
            after.push_back(t);
        }
    }
    EXPECT_GE(after.size(), 3U);
    if (after.size() < 3) {
        return Attempts{0, 1};
    }
    EXPECT_EQ(after[2] - after[1], after[1] - after[0]) << "attempts at a steady period";
    return Attempts{after[0], after[1] - after[0]};
}

const std::uint8_t kAckCode = FieldPrep(kEccCode, 3) | vbus::segment::kAckSlot;
const Nanos kPassiveBy = 10 * kNanosPerMilli;  // error passive by then

// The error code capture holds another error (a frame the controller could
// not follow) when the program reads it just after an attempt's ACK error:
// the next attempt captures its ACK error, deferred or not.
TEST_F(RetryDeferral, ErrorCodeReadAfterAnotherErrorCapturesTheNextAckError)
{
    auto prepare = [](World& w) {
        Configure(w, true);
        w.peer.emplace(w.bus);
        w.peer->Send(Std(0x55, {1, 2}));
        w.sched.AdvanceTo(w.sched.Now() + kNanosPerMilli);
        w.peer.reset();
        Configure(w);
        EXPECT_GT(w.can.Read(kRxErr), 0) << "a receive error first";
    };
    const Attempts at = FindAttempts(prepare, kPassiveBy);
    std::vector<std::uint8_t> codes;
    for (World* w : {&deferring, &eager}) {
        prepare(*w);
        w->sched.AdvanceTo(at.ackSlot);
        codes.push_back(w->can.Read(kEcc));
        w->sched.AdvanceTo(at.ackSlot + 50 * at.period - 1);
        codes.push_back(w->can.Read(kEcc));
    }
    EXPECT_NE(codes[0], kAckCode);
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{codes[0], kAckCode, codes[0], kAckCode}));
}

// The bus error interrupt turned on just after an ACK error: the next
// attempt raises it, deferred or not.
TEST_F(RetryDeferral, BusErrorInterruptTurnedOnIsRaisedByTheNextAttempt)
{
    auto prepare = [](World& w) { Configure(w); };
    const Attempts at = FindAttempts(prepare, kPassiveBy);
    for (World* w : {&deferring, &eager}) {
        prepare(*w);
        w->sched.AdvanceTo(at.ackSlot);
        w->can.Read(kIr);
        w->edges.clear();
        w->can.Write(kIer, kAllInterrupts);
        w->sched.AdvanceTo(at.ackSlot + 50 * at.period);
        EXPECT_EQ(w->edges, (std::vector<std::pair<Nanos, bool>>{{at.ackSlot + at.period, true}}));
    }
}

// An event scheduled before the retries began, due at the very instant of a
// later attempt's ACK slot, runs before that ACK slot as it was scheduled
// first: it turns the bus error interrupt on in time for it.
TEST_F(RetryDeferral, AnEventDueAtAnAckSlotRunsBeforeIt)
{
    auto prepare = [](World& w) { Configure(w); };
    const Attempts at = FindAttempts(prepare, kPassiveBy);
    const Nanos due = at.ackSlot + 40 * at.period;
    for (World* w : {&deferring, &eager}) {
        prepare(*w);
        w->sched.At(due, [w] {
            w->can.Read(kIr);
            w->edges.clear();
            w->can.Write(kIer, kAllInterrupts);
        });
        w->sched.AdvanceTo(due + at.period / 2);
        EXPECT_EQ(w->edges, (std::vector<std::pair<Nanos, bool>>{{due, true}}));
    }
}

// A frame of the test takes about 280 us on the bus at 500 kbit/s with its
// error flag and suspension; a gap of up to 300 us lands anywhere in it.
const Nanos kMicro = simcore::kNanosPerMicro;

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryDeferral,
    ::testing::Values(Case{"StatusReadSeldom", 10 * kNanosPerMilli, 60 * kNanosPerMilli, Look::Status, 60, -1, nullptr,
                           true},
                      Case{"EveryRegisterReadAnywhereInTheAttempt", 1 * kMicro, 300 * kMicro, Look::Registers, 400, -1,
                           nullptr, false},
                      Case{"StatusReadEveryFewBits", 1 * kMicro, 20 * kMicro, Look::Status, 3000, -1, nullptr, false},
                      Case{"ANodeJoinsAndAcknowledges", 5 * kNanosPerMilli, 40 * kNanosPerMilli, Look::Status, 40, 25,
                           [](World& w) { w.peer.emplace(w.bus); }, true},
                      Case{"ANodeJoinsMidFrame", 1 * kMicro, 300 * kMicro, Look::Status, 200, 150,
                           [](World& w) { w.peer.emplace(w.bus); }, false},
                      Case{"AnotherEventAbortsTheFrame", 5 * kNanosPerMilli, 40 * kNanosPerMilli, Look::Status, 40, 20,
                           [](World& w) {
                               const Nanos in = 137 * kMicro;  // lands within an attempt
                               w.sched.At(w.sched.Now() + in, [&w] { w.can.Write(kCmr, kCmdAt); });
                           },
                           true},
                      Case{"BusErrorInterruptTurnedOn", 5 * kNanosPerMilli, 40 * kNanosPerMilli, Look::Registers, 40,
                           20, [](World& w) { w.can.Write(kIer, kAllInterrupts); }, false},
                      Case{"ResetModeEndsTheRetries", 5 * kNanosPerMilli, 40 * kNanosPerMilli, Look::Status, 40, 20,
                           [](World& w) {
                               w.can.Write(kMod, kModRm | kModAfm);
                               w.can.Write(kMod, kModAfm);
                           },
                           true}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace vboard
