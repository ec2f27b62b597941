// What the bus tests share: a bus at 125 kbit/s with a log of what it
// carried, and two frames whose bits are worked out by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "test_node.h"
#include "virtual_bus/bus.h"

namespace vbustest {

// Error flag, error delimiter and intermission after an error.
constexpr unsigned kErrorFrame = 6 + 8 + 3;

struct BusFixture : ::testing::Test {
    static constexpr std::uint32_t kRate = 125000;
    simcore::Scheduler sched;
    vbus::Bus bus{sched, kRate};
    FrameLog log{bus};
    void RunUntil(simcore::Nanos t) { sched.AdvanceTo(t); }
};

const vbus::Frame kExt8 = MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89});
const vbus::Frame kStd2 = MakeFrame(0x123, false, {0xAB, 0xCD});

}  // namespace vbustest
