// The firmware's millisecond counter follows from board time: it must give
// exactly what a tick interrupt run every millisecond gives, with ticks
// waiting and lost while interrupts are off, at every moment it is looked at.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim_core/scheduler.h"
#include "virtual_board/firmware.h"

namespace {

using simcore::Nanos;
using simcore::Scheduler;
using vboard::Firmware;
namespace firmware = vboard::firmware;

// The tick as an event every millisecond, the plain model.
class EagerTick {
public:
    EagerTick(Scheduler& s, std::uint32_t start) : counter(start), s_(s)
    {
        s_.At(firmware::kTickPeriod, [this] { Tick(); });
    }
    void SetInterruptFlag(bool set)
    {
        flag_ = set;
        if (set && waiting_) {
            waiting_ = false;
            ++counter;
        }
    }
    std::uint32_t counter;
    std::uint64_t lost = 0;

private:
    void Tick()
    {
        if (flag_) {
            ++counter;
        } else if (!waiting_) {
            waiting_ = true;
        } else {
            ++lost;
        }
        s_.At(s_.Now() + firmware::kTickPeriod, [this] { Tick(); });
    }
    Scheduler& s_;
    bool flag_ = true;
    bool waiting_ = false;
};

std::uint32_t ReadCounter(const Firmware& f)
{
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(f.PeekByte(firmware::kTickCounter + i)) << (8 * i);
    }
    return value;
}

TEST(Firmware, TickFromBoardTimeEqualsATickEveryMillisecond)
{
    for (std::uint32_t start : {0u, 0xFFFFFFF0u}) {
        Scheduler lazyClock;
        Scheduler eagerClock;
        Firmware lazy(lazyClock, start, 0);
        EagerTick eager(eagerClock, start);
        std::uint32_t x = 99;
        Nanos t = 0;
        for (int step = 0; step < 20000; ++step) {
            x = x * 1103515245u + 12345u;
            const unsigned r = x >> 16;
            // Short steps, whole milliseconds and long gaps; on and off the tick.
            const Nanos dt = (r % 4 == 0)   ? (r % 7) * firmware::kTickPeriod
                             : (r % 4 == 1) ? (r % 1500) * simcore::kNanosPerMicro
                             : (r % 4 == 2) ? (r % 3) * 1100
                                            : (r % 40) * firmware::kTickPeriod + 1;
            t += dt;
            lazyClock.AdvanceTo(t);
            eagerClock.AdvanceTo(t);
            if ((r >> 3) % 3 == 0) {
                const bool set = ((r >> 5) & 1) != 0;
                lazy.SetInterruptFlag(set);
                eager.SetInterruptFlag(set);
            }
            if ((r >> 7) % 2 == 0) {
                ASSERT_EQ(ReadCounter(lazy), eager.counter) << "step " << step << " at " << t;
            }
            if ((r >> 8) % 5 == 0) {
                ASSERT_EQ(lazy.LostTicks(), eager.lost) << "step " << step;
            }
        }
        EXPECT_EQ(lazy.Counter(), eager.counter);
        EXPECT_EQ(lazy.LostTicks(), eager.lost);
        EXPECT_GT(eager.lost, 1000u) << "the steps must lose ticks";
        // The counter costs the scheduler nothing.
        EXPECT_EQ(lazyClock.EventsRun(), 0u);
        EXPECT_EQ(lazyClock.Pending(), 0u);
    }
}

TEST(Firmware, NextTickIsTheNextWholeMillisecond)
{
    Scheduler s;
    Firmware f(s, 0, 0);
    EXPECT_EQ(f.NextTick(), firmware::kTickPeriod);
    s.AdvanceTo(firmware::kTickPeriod);
    EXPECT_EQ(f.NextTick(), 2 * firmware::kTickPeriod);
    s.AdvanceTo(5 * firmware::kTickPeriod - 1);
    EXPECT_EQ(f.NextTick(), 5 * firmware::kTickPeriod);
    EXPECT_EQ(f.Counter(), 4u);
}

// A word read is its two bytes, low first, at every address around the
// counter and the identification byte, with ticks pending.
TEST(Firmware, AWordReadIsItsTwoBytes)
{
    Scheduler s;
    Firmware f(s, 0x00FFFFFEu, 0x5A);
    s.AdvanceTo(3 * firmware::kTickPeriod + 1);  // three ticks due, not yet applied
    for (std::uint32_t base : {firmware::kTickCounter, firmware::kIdByte}) {
        for (std::uint32_t at = base - 2; at < base + 5; ++at) {
            const auto bytes = static_cast<std::uint16_t>(f.PeekByte(at) | f.PeekByte(at + 1) << 8);
            EXPECT_EQ(f.PeekWord(at, at + 1), bytes) << std::hex << at;
        }
    }
    EXPECT_EQ(f.PeekWord(firmware::kTickCounter, firmware::kTickCounter + 1), 0x0001);
    EXPECT_EQ(f.PeekWord(firmware::kTickCounter + 2, firmware::kTickCounter + 3), 0x0100);
}

}  // namespace
