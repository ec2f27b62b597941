// What the CAN controller model's tests share: a controller on a bus of its
// own, the register values of a configuration, and frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include "sim_core/scheduler.h"
#include "test_support/frames.h"
#include "test_support/peer_node.h"
#include "virtual_board/can_controller.h"
#include "virtual_bus/bus.h"

namespace vboard::cantest {

using namespace canreg;
using simcore::kNanosPerMilli;
using simcore::kNanosPerSecond;
using simcore::Nanos;
using vbus::Frame;
using vbus::fault::kErrorPassiveLimit;

constexpr std::uint32_t kBusRate = 500000;
// 500 kbit/s from 125 ns units: BRP 1, TSEG1 13, TSEG2 2, SJW 1 (16 quanta of 125 ns).
constexpr std::uint8_t kBtr0At500k = 0x00;
constexpr std::uint8_t kBtr1At500k = 0x1C;
// 250 kbit/s with the same quanta: BRP 2.
constexpr std::uint8_t kBtr0At250k = 0x01;

constexpr std::uint8_t kAllInterrupts = 0xFF;
constexpr std::uint8_t kSrAfterReset = kSrTbs | kSrTcs | kSrRs | kSrTs;
constexpr std::uint8_t kSrIdle = kSrTbs | kSrTcs;

inline Frame Std(std::uint32_t id, std::vector<std::uint8_t> data = {}, bool remote = false, int dlc = -1)
{
    return testsupport::MakeFrame(id, false, std::move(data), remote, dlc);
}

inline Frame Ext(std::uint32_t id, std::vector<std::uint8_t> data = {}, bool remote = false, int dlc = -1)
{
    return testsupport::MakeFrame(id, true, std::move(data), remote, dlc);
}

using testsupport::PeerNode;

class CanControllerTest : public ::testing::Test {
protected:
    CanControllerTest()
    {
        can.SetIrqListener([this](bool active) { edges.push_back(active); });
    }

    Nanos Bits(Nanos n) const { return bus.BitsToNanos(n); }
    void RunFor(Nanos span) { sched.AdvanceTo(sched.Now() + span); }

    // Reset mode, PeliCAN, timing for the bus, accept everything, every interrupt enabled.
    void ConfigurePeli(std::uint8_t modeInReset = kModRm | kModAfm, std::uint8_t ier = kAllInterrupts)
    {
        can.Write(kCdr, kCdrPeliCan);
        can.Write(kMod, modeInReset);
        can.Write(kBtr0, kBtr0At500k);
        can.Write(kBtr1, kBtr1At500k);
        for (std::uint8_t i = 0; i < 4; ++i) {
            can.Write(static_cast<std::uint8_t>(kAmr0 + i), 0xFF);
        }
        can.Write(kIer, ier);
    }
    // Leaves reset mode with `mode` (RM clear) and waits until the controller has joined.
    void Start(std::uint8_t mode)
    {
        can.Write(kMod, mode);
        RunFor(Bits(11) + 1);
        ASSERT_TRUE(can.Active());
    }
    void StartPeli(std::uint8_t mode = kModAfm, std::uint8_t ier = kAllInterrupts)
    {
        ConfigurePeli(static_cast<std::uint8_t>(mode | kModRm), ier);
        Start(mode);
    }
    void Deliver(const Frame& f)
    {
        can.OnRxStart(sched.Now());
        can.OnRxFrame(sched.Now(), f);
    }
    void WriteTxBuffer(const std::vector<std::uint8_t>& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            can.Write(static_cast<std::uint8_t>(kFrameBuffer + i), bytes[i]);
        }
    }
    std::vector<std::uint8_t> Window()
    {
        std::vector<std::uint8_t> w;
        for (std::uint8_t i = 0; i < kFrameBufferSize; ++i) {
            w.push_back(can.Read(static_cast<std::uint8_t>(kFrameBuffer + i)));
        }
        return w;
    }
    std::uint8_t Sr() { return can.Read(kSr); }

    simcore::Scheduler sched;
    vbus::Bus bus{sched, kBusRate};
    CanController can{sched, bus};
    std::vector<bool> edges;
};

}  // namespace vboard::cantest
