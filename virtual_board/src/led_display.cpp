#include "led_display.h"

#include <algorithm>

namespace vboard {

namespace {
// A flash of a few milliseconds is shown for this long, so that the eye catches it.
constexpr std::uint64_t kFlashHold = 120 * simcore::kNanosPerMilli;
constexpr std::uint64_t kRedrawPeriod = 40 * simcore::kNanosPerMilli;
}  // namespace

void LedDisplay::Changed(simcore::Nanos boardTime, std::uint64_t hostTime, const Leds& leds)
{
    for (std::size_t i = 0; i < leds.size(); ++i) {
        if (leds[i]) {
            litUntil_[i] = hostTime + kFlashHold;
        }
    }
    leds_ = leds;
    if (!statusLine_) {
        std::fprintf(out_, "leds %llu ns: LED1 %s, LED2 %s, LED3 %s\n", static_cast<unsigned long long>(boardTime),
                     leds[0] ? "on" : "off", leds[1] ? "on" : "off", leds[2] ? "on" : "off");
    }
}

void LedDisplay::BeforeConsole()
{
    Erase();
}

void LedDisplay::Erase()
{
    if (shown_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        shown_ = false;
    }
}

void LedDisplay::Refresh(std::uint64_t hostTime)
{
    if (!statusLine_ || !atLineStart_ || hostTime - lastDraw_ < kRedrawPeriod) {
        return;
    }
    const Leds seen = Seen(hostTime);
    if (shown_ && seen == drawn_) {
        return;
    }
    lastDraw_ = hostTime;
    drawn_ = seen;
    std::fflush(stdout);
    std::fprintf(out_, "\r\033[K[LED1 %s  LED2 %s  LED3 %s]", seen[0] ? "\033[1;32m*\033[0m" : ".",
                 seen[1] ? "\033[1;33m*\033[0m" : ".", seen[2] ? "\033[1;31m*\033[0m" : ".");
    std::fflush(out_);
    shown_ = true;
}

LedDisplay::Leds LedDisplay::Seen(std::uint64_t hostTime) const
{
    Leds seen{};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        seen[i] = leds_[i] || hostTime < litUntil_[i];
    }
    return seen;
}

// A change waits for the redraw period; a flash ends when its hold runs out.
// Away from a line start nothing is drawn until the console ends its line,
// which is a service call, so no wake-up is needed for it.
std::optional<std::uint64_t> LedDisplay::NextRefresh(std::uint64_t hostTime) const
{
    if (!statusLine_ || !atLineStart_) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> next;
    auto consider = [&next](std::uint64_t when) {
        if (!next || when < *next) {
            next = when;
        }
    };
    if (!shown_ || Seen(hostTime) != drawn_) {
        consider(std::max(hostTime, lastDraw_ + kRedrawPeriod));
    }
    for (std::size_t i = 0; i < leds_.size(); ++i) {
        if (!leds_[i] && litUntil_[i] > hostTime) {
            consider(litUntil_[i]);
        }
    }
    return next;
}

}  // namespace vboard
