// When the LED status line needs the host to wake an idle board: a change
// waits for the redraw period, a short flash is held and then taken away,
// and nothing else asks for a wake-up.
#include <gtest/gtest.h>

#include <cstdio>

#include "led_display.h"

namespace vboard {
namespace {

constexpr std::uint64_t kMs = simcore::kNanosPerMilli;
constexpr LedDisplay::Leds kOff{false, false, false};
constexpr LedDisplay::Leds kLed3{false, false, true};

struct TempOut {
    std::FILE* file = std::tmpfile();
    ~TempOut() { std::fclose(file); }
};

TEST(LedDisplayWake, LinesOnStandardErrorNeverWake)
{
    TempOut out;
    LedDisplay display(out.file, false);
    display.Changed(0, 1000 * kMs, kLed3);
    display.Changed(0, 1003 * kMs, kOff);
    EXPECT_EQ(display.NextRefresh(1003 * kMs), std::nullopt);
}

TEST(LedDisplayWake, FlashIsDrawnAfterTheRedrawPeriodAndTakenAwayAfterItsHold)
{
    TempOut out;
    LedDisplay display(out.file, true);
    display.Refresh(1000 * kMs);  // all off, drawn
    EXPECT_EQ(display.NextRefresh(1001 * kMs), std::nullopt);

    display.Changed(0, 1010 * kMs, kLed3);
    display.Changed(0, 1013 * kMs, kOff);
    EXPECT_EQ(display.NextRefresh(1013 * kMs), 1040 * kMs);  // the redraw period since the last draw
    EXPECT_EQ(display.NextRefresh(1050 * kMs), 1050 * kMs);  // already due

    display.Refresh(1050 * kMs);                             // shows the flash
    EXPECT_EQ(display.NextRefresh(1051 * kMs), 1130 * kMs);  // its hold ends
    display.Refresh(1130 * kMs);                             // takes it away
    EXPECT_EQ(display.NextRefresh(1131 * kMs), std::nullopt);
}

TEST(LedDisplayWake, NothingIsDueInsideAConsoleLine)
{
    TempOut out;
    LedDisplay display(out.file, true);
    display.BeforeConsole();
    display.AfterConsole('x');
    display.Changed(0, 10 * kMs, kLed3);
    EXPECT_EQ(display.NextRefresh(11 * kMs), std::nullopt);
    display.AfterConsole('\n');
    EXPECT_EQ(display.NextRefresh(11 * kMs), 40 * kMs);  // never drawn: once the redraw period allows
}

}  // namespace
}  // namespace vboard
