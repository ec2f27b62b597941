// A test's view into the application hook: a function the hook calls with
// the interrupt register byte on each entry of the driver's interrupt routine.
#pragma once

#include <cstdint>
#include <functional>

namespace userirq {

// nullptr: the hook does nothing.
void SetProbe(std::function<void(std::uint8_t flags)> probe);

}  // namespace userirq
