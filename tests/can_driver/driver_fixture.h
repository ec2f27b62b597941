// Common ground of the frame, ring, detection and sharing tests: a virtual
// board per test, the driver's state put back to its load values around each
// test, bus nodes that collect, send and echo frames, and readers of the
// driver's frames and rings.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "can_driver.h"
#include "can_internal.h"
#include "hw_services.h"
#include "test_support/frames.h"
#include "test_support/io_trace.h"
#include "test_support/peer_node.h"
#include "test_support/test_board.h"
#include "user_irq_probe.h"
#include "virtual_board/board.h"
#include "virtual_board/can_controller.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"

namespace drvtest {

using simcore::kNanosPerMicro;
using simcore::kNanosPerMilli;
using simcore::kNanosPerSecond;
using simcore::Nanos;

constexpr std::uint32_t kRate = 1000000;  // fast bus: frames of about 100 us
constexpr std::uint32_t kAcceptAll = 0xFFFFFFFFu;
constexpr std::uint16_t kIerRx = 0x01;
constexpr std::uint16_t kIerTx = 0x02;
constexpr std::uint16_t kIerBoth = 0x03;
constexpr std::uint16_t kDirRx = 0;
constexpr std::uint16_t kDirTx = 1;
constexpr std::uint16_t kRingSlots = 1000;

// A frame as the driver's reader hands it over.
struct ReadResult {
    std::uint8_t mode = 0xEE;
    std::uint32_t id = 0xEEEEEEEEu;
    std::uint8_t rtr = 0xEE;
    std::uint8_t len = 0xEE;
    std::array<std::uint8_t, 8> data{};
    std::uint32_t seconds = 0xEEEEEEEEu;
    std::uint32_t microseconds = 0xEEEEEEEEu;

    ReadResult() { data.fill(0xEE); }
    std::uint64_t StampUs() const { return std::uint64_t{seconds} * 1000000u + microseconds; }
};

inline CanResult Read(ReadResult& r)
{
    return CAN_ReadFrame(&r.mode, &r.id, &r.rtr, &r.len, r.data.data(), &r.seconds, &r.microseconds);
}

// The bus frame the reader's fields describe (data compared over the frame's own length).
inline vbus::Frame AsFrame(const ReadResult& r)
{
    vbus::Frame f;
    f.id = r.id;
    f.extended = r.mode == 1;
    f.remote = r.rtr == 1;
    f.dlc = r.len;
    f.data = r.data;
    return f;
}

using testsupport::MakeFrame;

// Frame number i of a numbered sequence: the number is in the identifier and the data.
inline vbus::Frame Numbered(unsigned i)
{
    const bool extended = (i % 3) == 1;
    const std::uint32_t id = extended ? (0x1000000u + i) : (0x100u + (i % 0x600u));
    return MakeFrame(
        id, extended,
        {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5A, static_cast<std::uint8_t>(i * 7)});
}

// The sequence number of a frame made by Numbered.
inline unsigned NumberOf(const vbus::Frame& f)
{
    return static_cast<unsigned>(f.data[0]) | static_cast<unsigned>(f.data[1]) << 8;
}

inline std::string Describe(const vbus::Frame& f)
{
    std::ostringstream out;
    out << (f.extended ? "ext " : "std ") << std::hex << f.id << (f.remote ? " rtr" : "") << " dlc " << unsigned{f.dlc}
        << " [";
    for (unsigned i = 0; i < f.DataLength(); ++i) {
        out << ' ' << unsigned{f.data[i]};
    }
    return out.str() + " ]";
}

inline CanResult Write(const vbus::Frame& f)
{
    return CAN_WriteFrame(f.extended ? 1 : 0, f.id, f.remote ? 1 : 0, f.dlc, f.data.data());
}

using iotrace::ReadTimedTrace;
using iotrace::TimedAccess;
using testsupport::PeerNode;

// The sequence numbers of frames made by Numbered, as a peer heard them or
// the program read them.
inline std::vector<unsigned> Numbers(const std::vector<PeerNode::Heard>& frames)
{
    std::vector<unsigned> out;
    for (const PeerNode::Heard& h : frames) {
        out.push_back(NumberOf(h.frame));
    }
    return out;
}

inline std::vector<unsigned> Numbers(const std::vector<ReadResult>& frames)
{
    std::vector<unsigned> out;
    for (const ReadResult& r : frames) {
        out.push_back(NumberOf(AsFrame(r)));
    }
    return out;
}

// The ring invariants, as text naming the first one broken ("" when all hold).
inline std::string RingInvariantBroken()
{
    std::ostringstream out;
    if (CanState.rxCapacity != 0) {
        if (CanState.rxHead >= CanState.rxCapacity || CanState.rxTail >= CanState.rxCapacity) {
            out << "RX index beyond capacity: head " << CanState.rxHead << " tail " << CanState.rxTail << " cap "
                << CanState.rxCapacity;
        } else if (CanState.rxCount !=
                   (CanState.rxHead + CanState.rxCapacity - CanState.rxTail) % CanState.rxCapacity) {
            out << "CanState.rxCount " << CanState.rxCount << " is not head-tail (" << CanState.rxHead << "-"
                << CanState.rxTail << ")";
        } else if (CanState.rxCount > CanState.rxCapacity - 1) {
            out << "RX ring holds more than capacity-1";
        }
    }
    if (CanState.txCapacity != 0 && out.str().empty()) {
        if (CanState.txHead >= CanState.txCapacity || CanState.txTail >= CanState.txCapacity) {
            out << "TX index beyond capacity: head " << CanState.txHead << " tail " << CanState.txTail << " cap "
                << CanState.txCapacity;
        } else if (CanState.txIdle == 1 && CanState.txHead != CanState.txTail) {
            out << "CanState.txIdle set with frames waiting: head " << CanState.txHead << " tail " << CanState.txTail;
        }
    }
    return out.str();
}

// Board config for these tests: virtual clock, no console, the given peer and rate.
inline vboard::BoardConfig Config(vboard::PeerKind peer = vboard::PeerKind::None, std::uint32_t rate = kRate)
{
    vboard::BoardConfig cfg = testboard::VirtualConfig();
    cfg.bus.peer = peer;
    cfg.bus.bitRate = rate;
    return cfg;
}

// The driver's state at program load; the tests share one copy of the library.
inline void ForgetDriverState()
{
    CanState.isrInstalled = 0;
    CanState.txIdle = 1;
    CanState.rxOverrun = 0;
    CanState.txQueueFull = 0;
    CanState.rxQueue = nullptr;
    CanState.rxCapacity = 0;
    CanState.rxHead = 0;
    CanState.rxTail = 0;
    CanState.rxCount = 0;
    CanState.txQueue = nullptr;
    CanState.txCapacity = 0;
    CanState.txHead = 0;
    CanState.txTail = 0;
    CanState.usDivisor = 1;
    CanState.prevInt0Vector = 0;
    CanState.prevInt0Control = 0;
    CanState.searchGotFrame = 0;
    CanState.searchBusError = 0;
    CanState.ierConfigured = 0;
    CanState.rxIrqHeld = 0;
    CanState.txFlushedBusy = 0;
    CanState.txStaleTiPossible = 0;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ForgetDriverState();
        userirq::SetProbe(nullptr);
    }

    void TearDown() override
    {
        userirq::SetProbe(nullptr);
        if (Board()) {
            Board()->SetBoundaryHook(nullptr);
            CAN_Shutdown();  // releases the rings the test made
        }
        nodes_.clear();
        traced_.reset();
        plain_.reset();
        ForgetDriverState();
    }

    vboard::Board* Board() { return traced_ ? &**traced_ : plain_.get(); }
    vboard::Board& board() { return *Board(); }

    // A fresh board (without trace), replacing any earlier one.
    vboard::Board& MakeBoard(vboard::BoardConfig cfg = Config())
    {
        DropBoard();
        plain_ = std::make_unique<vboard::Board>(cfg);
        return *plain_;
    }

    // A fresh board whose port accesses are kept.
    vboard::Board& MakeTracedBoard(vboard::BoardConfig cfg = Config())
    {
        DropBoard();
        traced_ = std::make_unique<testboard::TracedBoard>(cfg);
        return **traced_;
    }

    testboard::TracedBoard& Traced() { return *traced_; }

    void DropBoard()
    {
        nodes_.clear();
        traced_.reset();
        plain_.reset();
    }

    PeerNode& AddPeer(bool echo = false)
    {
        nodes_.push_back(std::make_unique<PeerNode>(board().Bus(), echo));
        return *nodes_.back();
    }

    // CAN_Setup at the bus rate with every frame accepted, then time for the
    // controller to join the bus.
    void SetupAtBusRate(std::uint16_t ier, std::uint16_t clockSel = 0)
    {
        ASSERT_EQ(CAN_Setup(clockSel, ier, board().Bus().BitRate(), 0, 0, 0, kAcceptAll), CAN_OK);
        board().RunFor(200 * kNanosPerMicro);
    }

    // SetupAtBusRate with rings of the given sizes (0: none) and the routine installed.
    void SetupQueued(std::uint16_t ier, std::uint16_t rxSlots, std::uint16_t txSlots)
    {
        SetupAtBusRate(ier);
        if (rxSlots != 0) {
            ASSERT_EQ(CAN_AllocQueue(kDirRx, rxSlots), CAN_OK);
        }
        if (txSlots != 0) {
            ASSERT_EQ(CAN_AllocQueue(kDirTx, txSlots), CAN_OK);
        }
        CAN_HookInterrupt();
    }

    // A frame reaches the controller as if it came off the bus now; the
    // processor takes the interrupt at once if it can.
    void Deliver(const vbus::Frame& f)
    {
        board().Can().OnRxFrame(board().Now(), f);
        board().RunFor(0);
    }

    // Lets the transmission in progress end (the controller releases its
    // buffer), for at most 5 ms of board time.
    void EndTransmission()
    {
        vboard::Board& b = board();
        const Nanos limit = b.Now() + 5 * kNanosPerMilli;
        while ((b.Can().Read(vboard::canreg::kSr) & vboard::canreg::kSrTbs) == 0) {
            const std::optional<Nanos> next = b.Sched().NextTime();
            if (!next || *next > limit) {
                return;
            }
            b.Sched().AdvanceTo(*next);
        }
    }

    // Lets the board run until `done` holds, in steps, for at most `limit`.
    bool RunUntil(const std::function<bool()>& done, Nanos limit, Nanos step = 50 * kNanosPerMicro)
    {
        const Nanos end = board().Now() + limit;
        while (!done()) {
            if (board().Now() >= end) {
                return false;
            }
            board().RunFor(step);
        }
        return true;
    }

    // Every frame the driver's reader gives until it reports none.
    std::vector<ReadResult> ReadAll(CanResult* last = nullptr)
    {
        std::vector<ReadResult> out;
        for (;;) {
            ReadResult r;
            const CanResult res = Read(r);
            if (res != CAN_OK) {
                if (last) {
                    *last = res;
                }
                return out;
            }
            out.push_back(r);
        }
    }

private:
    std::unique_ptr<vboard::Board> plain_;
    std::unique_ptr<testboard::TracedBoard> traced_;
    std::vector<std::unique_ptr<PeerNode>> nodes_;
};

}  // namespace drvtest
