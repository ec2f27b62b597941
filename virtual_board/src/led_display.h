// What a person sees of the board's three LEDs: with --leds, one line on
// standard error per change, or, for a realtime board on a terminal, a status
// line kept below the console's text.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "sim_core/scheduler.h"

namespace vboard {

class LedDisplay {
public:
    using Leds = std::array<bool, 3>;

    // statusLine: keep a status line on `out` (a terminal) instead of writing lines.
    LedDisplay(std::FILE* out, bool statusLine) : out_(out), statusLine_(statusLine) {}
    ~LedDisplay() { Erase(); }
    LedDisplay(const LedDisplay&) = delete;
    LedDisplay& operator=(const LedDisplay&) = delete;

    void Changed(simcore::Nanos boardTime, std::uint64_t hostTime, const Leds& leds);
    // The console is about to write: the status line makes way.
    void BeforeConsole();
    // The console wrote this byte (the status line is drawn only at a line start).
    void AfterConsole(std::uint8_t c) { atLineStart_ = c == '\n' || c == '\r'; }
    // Redraws the status line when due; `hostTime` in nanoseconds.
    void Refresh(std::uint64_t hostTime);
    // The host time at which Refresh would next draw something different, if any.
    std::optional<std::uint64_t> NextRefresh(std::uint64_t hostTime) const;
    void Erase();

private:
    Leds Seen(std::uint64_t hostTime) const;

    std::FILE* out_;
    bool statusLine_;
    Leds leds_{};
    std::array<std::uint64_t, 3> litUntil_{};  // a short flash stays visible this long
    std::uint64_t lastDraw_ = 0;
    bool shown_ = false;
    bool atLineStart_ = true;
    Leds drawn_{};
};

}  // namespace vboard
