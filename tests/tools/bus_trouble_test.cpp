/*
 * Feeds timed bus errors to a reporter and checks the exact text it writes. The reporter prints to
 * a temporary file, which is read back from its start once all events are in. Each event carries
 * its own time, so the test covers more than a second without waiting.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bus_trouble.h"

namespace {

using vbus::BusErrorEvent;
constexpr vbus::Nanos kMs = vbus::kNanosPerMilli;

std::string Contents(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    // An int keeps a 0xFF byte distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

BusErrorEvent Event(BusErrorEvent::Kind kind, const std::string& node = "")
{
    BusErrorEvent e;
    e.kind = kind;
    e.node = node;
    return e;
}

TEST(BusTrouble, ReportsAtMostOnceASecondWhatHappenedSinceTheLastReport)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    canbus::BusTroubleReporter reporter(out);
    reporter.OnBusError(5 * kMs, Event(BusErrorEvent::Kind::NoAck));
    reporter.OnBusError(300 * kMs, Event(BusErrorEvent::Kind::NoAck));
    reporter.OnBusError(600 * kMs, Event(BusErrorEvent::Kind::Protocol));
    reporter.OnBusError(700 * kMs, Event(BusErrorEvent::Kind::ErrorPassive, "recv_irq-7@127.0.0.1:5"));
    reporter.OnBusError(1004 * kMs, Event(BusErrorEvent::Kind::NoAck));  // 999 ms after the first report
    reporter.OnBusError(1005 * kMs, Event(BusErrorEvent::Kind::BusOff, "send_irq-8@127.0.0.1:6"));  // 1 s after it
    reporter.OnBusError(1500 * kMs, Event(BusErrorEvent::Kind::NoAck));
    // The first error is reported at once. The second report counts the NoAcks at 300 and 1004 ms
    // and the Protocol error at 600 ms; the NoAck at 1500 ms comes too soon for a third.
    EXPECT_EQ(Contents(out),
              "canbus: bus trouble: 1 frames not acknowledged, 0 destroyed by error flags\n"
              "canbus: bus trouble: 2 frames not acknowledged, 1 destroyed by error flags; recv_irq-7@127.0.0.1:5 is "
              "error passive; send_irq-8@127.0.0.1:6 is bus-off\n");
    std::fclose(out);
}

}  // namespace
