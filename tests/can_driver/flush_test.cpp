// The ring flushes: with the routine installed they mask INT0 around the
// reset of the ring and end with the end of interrupt and the unmask; without
// it they touch no port; without a ring they do nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace drvtest;
namespace pcb = vboard::pcb;

enum class Ring { Rx, Tx };

// `installed` matters only when there is a ring: without one, Prepare hooks the interrupt in
// either case and returns early.
struct FlushCase {
    const char* name;
    Ring ring;
    bool ringPresent;
    bool installed;
};

void PrintTo(const FlushCase& c, std::ostream* out)
{
    *out << c.name;
}

const FlushCase kFlushCases[] = {
    {"RxInstalled", Ring::Rx, true, true},     {"RxNotInstalled", Ring::Rx, true, false},
    {"TxInstalled", Ring::Tx, true, true},     {"TxNotInstalled", Ring::Tx, true, false},
    {"RxWithoutARing", Ring::Rx, false, true}, {"TxWithoutARing", Ring::Tx, false, true},
};

// The parts of an observed access that the tests compare. The equality serves both the comparison
// of whole sequences and the search for a single access.
struct Seen {
    vboard::AccessKind kind;
    std::uint16_t port;
    std::uint16_t value;
    bool operator==(const Seen& o) const { return kind == o.kind && port == o.port && value == o.value; }
};

std::ostream& operator<<(std::ostream& out, const Seen& s)
{
    return out << "kind " << static_cast<int>(s.kind) << " port " << std::hex << s.port << " value " << s.value;
}

// DriverTest is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Flush : public DriverTest, public ::testing::WithParamInterface<FlushCase> {
protected:
    // The ports the operation touches, seen through the access observer.
    std::vector<Seen> Observed(const std::function<void()>& operation)
    {
        std::vector<Seen> seen;
        board().SetAccessObserver([&](const vboard::Access& a) {
            // The observer may report other kinds of access as well; only byte and word port
            // accesses are kept, so an empty result means that no port was touched.
            switch (a.kind) {
            case vboard::AccessKind::Read8:
            case vboard::AccessKind::Write8:
            case vboard::AccessKind::Read16:
            case vboard::AccessKind::Write16:
                seen.push_back({a.kind, a.port, a.value});
                break;
            default:
                break;
            }
        });
        operation();
        // The observer holds a reference to the local `seen`, so it must be gone before this
        // function returns.
        board().SetAccessObserver(nullptr);
        return seen;
    }

    // Assertions in here end only this function, so the test has to ask HasFatalFailure
    // afterwards.
    void Prepare(const FlushCase& c)
    {
        if (!c.ringPresent) {
            MakeBoard(Config());
            SetupAtBusRate(kIerBoth);
            CAN_HookInterrupt();
            // Indices that a flush would reset if it went ahead.
            CanState.rxHead = 3;
            CanState.rxTail = 1;
            CanState.rxCount = 2;
            CanState.txHead = 2;
            CanState.txIdle = 0;
            return;
        }
        if (c.ring == Ring::Rx) {
            MakeBoard(Config());
            SetupQueued(kIerRx, 6, 0);
            // One slot stays free to tell full from empty, so 6 slots hold 5 frames and the sixth
            // delivery sets the overrun flag.
            for (unsigned i = 0; i < 7; ++i) {  // 5 held, then overrun
                Deliver(Numbered(i));
                board().RunFor(100 * kNanosPerMicro);
            }
            ASSERT_EQ(CAN_RxPending(), 5);
            ASSERT_EQ(CanState.rxOverrun, 1);
        } else {
            MakeBoard(Config(vboard::PeerKind::None));
            SetupQueued(kIerTx, 0, 8);
            for (unsigned i = 0; i < 3; ++i) {  // frame 0 in flight for good: nobody acknowledges
                ASSERT_EQ(Write(Numbered(i)), CAN_OK);
            }
            // Of the three writes the first went straight to the controller, so two frames wait in
            // the ring.
            ASSERT_EQ(CanState.txHead, 2);
        }
        // Unhooking comes last because the receive ring is filled by the interrupt routine.
        if (!c.installed) {
            CAN_UnhookInterrupt();
        }
    }
};

// The two control values differ only in bit 0x0008, the mask bit. The order is part of the check:
// the end of interrupt comes while INT0 is still masked, and the unmask is last.
const std::vector<Seen> kMaskedFlush{{vboard::AccessKind::Write16, pcb::kInt0Control, 0x001D},
                                     {vboard::AccessKind::Write16, pcb::kEoi, 0x000C},
                                     {vboard::AccessKind::Write16, pcb::kInt0Control, 0x0015}};

TEST_P(Flush, ResetsTheRingUnderItsMaskOnly)
{
    const FlushCase& c = GetParam();
    Prepare(c);
    ASSERT_FALSE(HasFatalFailure());
    const std::uint16_t controlBefore = board().Peripherals().Int0Control();
    const std::vector<Seen> seen = Observed([&] { c.ring == Ring::Rx ? CAN_FlushRxQueue() : CAN_FlushTxQueue(); });

    if (!c.ringPresent) {
        // The message is evaluated only when the check fails, and then `seen` has at least one
        // element, so front() is valid.
        EXPECT_TRUE(seen.empty()) << seen.front();
        EXPECT_EQ(CanState.rxHead, 3);
        EXPECT_EQ(CanState.rxTail, 1);
        EXPECT_EQ(CanState.rxCount, 2);
        EXPECT_EQ(CanState.txHead, 2);
        EXPECT_EQ(CanState.txIdle, 0);
        // Takes back the made-up indices, which belong to no ring, before TearDown calls
        // CAN_Shutdown.
        CanState.rxHead = CanState.rxTail = CanState.rxCount = 0;
        CanState.txHead = 0;
        return;
    }
    if (c.installed) {
        EXPECT_EQ(seen, kMaskedFlush);
    } else {
        EXPECT_TRUE(seen.empty()) << seen.front();
        EXPECT_EQ(board().Peripherals().Int0Control(), controlBefore);
    }
    const bool rx = c.ring == Ring::Rx;
    const std::uint16_t slots = rx ? CanState.rxCapacity : CanState.txCapacity;
    EXPECT_EQ(slots, rx ? 6 : 8) << "the ring stays";
    const CanQueueSlot* block = rx ? CanState.rxQueue : CanState.txQueue;
    // Every slot must be zero, including those that held no frame; the fatal assertion stops at
    // the first wrong byte instead of reporting each one.
    for (unsigned s = 0; s < slots; ++s) {
        for (unsigned k = 0; k < CAN_SLOT_SIZE; ++k) {
            ASSERT_EQ(block[s].bytes[k], 0) << "slot " << s << " byte " << k;
        }
    }
    if (rx) {
        EXPECT_EQ(CanState.rxHead, 0);
        EXPECT_EQ(CanState.rxTail, 0);
        EXPECT_EQ(CAN_RxPending(), 0);
        EXPECT_EQ(CanState.rxOverrun, 1) << "the overrun flag is not the flush's";
        ReadResult r;
        EXPECT_EQ(Read(r), CAN_ERR_RX_QUEUE_EMPTY);
        return;
    }
    EXPECT_EQ(CanState.txHead, 0);
    EXPECT_EQ(CanState.txTail, 0);
    // Idle here means that nothing waits in the ring, even though the controller is still busy
    // with frame 0.
    EXPECT_EQ(CanState.txIdle, 1);
    // Frame 0 still holds the transmit buffer: the next frame waits in the
    // ring for the end of that transmission instead of being written into a
    // locked buffer, where the controller would ignore it.
    const std::vector<Seen> next = Observed([&] { ASSERT_EQ(Write(Numbered(3)), CAN_OK); });
    // Looks for the transmit request anywhere in the write's accesses, as its place among them
    // does not matter.
    EXPECT_EQ(std::find(next.begin(), next.end(), Seen{vboard::AccessKind::Write8, CAN_REG_COMMAND, CAN_CMD_TR}),
              next.end());
    // The new frame took slot 0 and moved the head to 1. With a frame waiting, the idle flag has
    // to be 0 again.
    EXPECT_EQ(CanState.txHead, 1);
    EXPECT_EQ(CanState.txIdle, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Flush, ::testing::ValuesIn(kFlushCases),
                         [](const ::testing::TestParamInfo<FlushCase>& p) { return std::string(p.param.name); });

}  // namespace
