// Bit-rate detection against the virtual board: probes on a bus with traffic
// at each rate of the fixed table, on a silent bus, with rates outside the
// table, and with the interrupt events the probe waits for made to order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace drvtest;
using iotrace::Access;
namespace canreg = vboard::canreg;
namespace pcb = vboard::pcb;

// Serves both as the bus rates and as the candidates, so the busy-bus tests make 12 times 12
// probes.
constexpr std::uint32_t kTableRates[] = {5000,   10000,  20000,  25000,  50000,  100000,
                                         125000, 200000, 250000, 500000, 800000, 1000000};

// A handler with a recognisable address. Tests put it in the INT0 vector before probing, so that a
// driver which fails to put back the earlier vector is found out.
void OtherInt0Handler() {}

// What every probe that ends with 0 or 50 leaves behind.
void ExpectShutDown(vboard::Board& b)
{
    EXPECT_EQ(CanState.isrInstalled, 0);
    // Holds only if the test set this vector before the driver installed its routine.
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), HwHandlerVector(OtherInt0Handler)) << "the routine is removed";
    // Only the reset bit is compared; the other mode bits may have any value.
    EXPECT_EQ(b.Can().Read(canreg::kMod) & canreg::kModRm, canreg::kModRm) << "controller held in reset";
    EXPECT_EQ(CanState.rxCapacity, 0);
    EXPECT_EQ(CanState.txCapacity, 0);
}

// Keeps the accesses to ports 0 to 31, which are the controller's registers, in their order.
// Accesses to the peripheral block lie above and drop out.
std::vector<Access> ControllerAccesses(const std::vector<Access>& trace)
{
    std::vector<Access> out;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(out), [](const Access& a) { return a.port < 0x20; });
    return out;
}

// Returns the value of the last 8-bit write to the port. If there was none the result is empty,
// and since an empty optional equals no number, a comparison with an expected value fails.
std::optional<std::uint16_t> LastWrite(const std::vector<Access>& trace, std::uint16_t port)
{
    std::optional<std::uint16_t> v;
    for (const Access& a : trace) {
        if (a.kind == "W8" && a.port == port) {
            v = a.value;
        }
    }
    return v;
}

// ---------------------------------------------------------------------------
// A bus with traffic at each rate of the table, probed at every rate.

class SearchOnBusyBus : public DriverTest, public ::testing::WithParamInterface<std::uint32_t> {};

// One board is probed at all twelve rates in turn, so each probe must clean up for the next. The
// found rate leaves searchGotFrame at 1 and the following candidate expects 0, which shows that a
// probe clears the flags of the one before it. At a wrong rate the traffic looks like bus errors,
// and the first of them ends the probe.
TEST_P(SearchOnBusyBus, FindsTheBusRateAndRejectsTheOthersThroughBusErrors)
{
    const std::uint32_t busRate = GetParam();
    MakeBoard(Config(vboard::PeerKind::Traffic, busRate));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    constexpr std::uint16_t kTimeoutMs = 1500;
    unsigned found = 0;
    for (const std::uint32_t candidate : kTableRates) {
        SCOPED_TRACE("bus " + std::to_string(busRate) + ", candidate " + std::to_string(candidate));
        // Time is the board's virtual time, so the limits below do not depend on the speed of the
        // host.
        const Nanos start = board().Now();
        const CanResult result = CAN_SearchBaud(candidate, 0, 0, kTimeoutMs);
        const Nanos took = board().Now() - start;
        if (candidate == busRate) {
            ++found;
            EXPECT_EQ(result, CAN_OK);
            EXPECT_EQ(CanState.searchGotFrame, 1);
            EXPECT_EQ(CanState.searchBusError, 0);
        } else {
            EXPECT_EQ(result, CAN_ERR_SEARCH_FAILED);
            EXPECT_EQ(CanState.searchBusError, 1) << "ended by a bus error, not by the time-out";
            EXPECT_EQ(CanState.searchGotFrame, 0);
        }
        // The traffic's gaps are at most 450 ms: one frame always comes well before the time-out.
        EXPECT_LT(took, 600 * kNanosPerMilli);
        ExpectShutDown(board());
    }
    // Makes sure that the branch for the right rate ran, and ran once.
    EXPECT_EQ(found, 1u);
}

INSTANTIATE_TEST_SUITE_P(TableRates, SearchOnBusyBus, ::testing::ValuesIn(kTableRates),
                         [](const auto& p) { return std::to_string(p.param); });

// 83333 is not in the table, so its timing has to be computed. The low six bits of BTR0 hold the
// prescaler less one: 0x05 divides by 6, where 125000 uses 0x03 and divides by 4. BTR1 is 0x1C for
// both, and 125000 * 4 / 6 is 83333.
TEST_F(DriverTest, ComputedRateIsProbedWithItsOwnTiming)
{
    MakeTracedBoard(Config(vboard::PeerKind::Traffic, 83333));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    EXPECT_EQ(CAN_SearchBaud(83333, 0, 0, 1500), CAN_OK);
    const std::vector<Access> trace = Traced().Trace();
    EXPECT_EQ(LastWrite(trace, canreg::kBtr0), 0x05);
    EXPECT_EQ(LastWrite(trace, canreg::kBtr1), 0x1C);
    ExpectShutDown(board());
}

TEST_F(DriverTest, RawTimingBytesAreTakenWhenTheRateIsZero)
{
    MakeTracedBoard(Config(vboard::PeerKind::None));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    // Only the low byte of each timing argument reaches its register: 0x0103 gives 0x03 and 0x011C
    // gives 0x1C. The bus is silent, so the probe fails after its 1 ms, which is enough to see the
    // writes.
    EXPECT_EQ(CAN_SearchBaud(0, 0x0103, 0x011C, 1), CAN_ERR_SEARCH_FAILED);
    const std::vector<Access> trace = Traced().Trace();
    EXPECT_EQ(LastWrite(trace, canreg::kBtr0), 0x03);
    EXPECT_EQ(LastWrite(trace, canreg::kBtr1), 0x1C);
}

// Checks the whole sequence of register accesses, not only the final values. Each write is
// followed by a read of the same port, except the one to port 1. The write to port 0 that ends the
// reset comes last, after the timing and filter registers, which have to be set while the
// controller is in reset.
TEST_F(DriverTest, SearchConfiguresListenOnlyWithEveryFrameAccepted)
{
    MakeTracedBoard(Config(vboard::PeerKind::None));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    ASSERT_EQ(CAN_SearchBaud(125000, 0, 0, 1), CAN_ERR_SEARCH_FAILED);
    std::vector<Access> expected = {{"W8", 0, 0x09},  {"R8", 0, 0x09},  {"W8", 31, 0xC1}, {"R8", 31, 0xC1},
                                    {"W8", 4, 0x81},  {"R8", 4, 0x81},  {"W8", 1, 0x0E},  {"W8", 13, 0x60},
                                    {"R8", 13, 0x60}, {"W8", 14, 0x00}, {"R8", 14, 0x00}, {"W8", 15, 0x00},
                                    {"R8", 15, 0x00}};
    // Code and mask bytes alternate: 16, 20, 17, 21 and so on. A mask of all ones makes the filter
    // ignore the code, so every frame is accepted.
    for (std::uint16_t i = 0; i < 4; ++i) {
        expected.push_back({"W8", static_cast<std::uint16_t>(16 + i), 0x00});
        expected.push_back({"R8", static_cast<std::uint16_t>(16 + i), 0x00});
        expected.push_back({"W8", static_cast<std::uint16_t>(20 + i), 0xFF});
        expected.push_back({"R8", static_cast<std::uint16_t>(20 + i), 0xFF});
    }
    for (const Access& a : std::vector<Access>{{"W8", 6, 0x03},
                                               {"R8", 6, 0x03},
                                               {"W8", 7, 0x1C},
                                               {"R8", 7, 0x1C},
                                               {"W8", 8, 0x1A},
                                               {"R8", 8, 0x1A},
                                               {"W8", 0, 0x02},
                                               {"R8", 0, 0x02}}) {
        expected.push_back(a);
    }
    const std::vector<Access> controller = ControllerAccesses(Traced().Trace());
    // The start of the trace is cut out by iterator arithmetic, which would run past the end if
    // the trace were shorter than the 37 expected accesses. A longer trace is caught by the last
    // check.
    ASSERT_GE(controller.size(), expected.size());
    EXPECT_EQ(
        std::vector<Access>(controller.begin(), controller.begin() + static_cast<std::ptrdiff_t>(expected.size())),
        expected);
    EXPECT_EQ(controller.size(), expected.size()) << "nothing else touches the controller (the reset is a pin)";
}

// ---------------------------------------------------------------------------
// Silent bus: each probe lasts its time-out.

class SearchOnSilentBus : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

// With neither a frame nor an error, only the time-out can end the probe. It may never end early,
// but may take up to one millisecond more plus 300 us for the work around the wait. For 50 ms the
// limits are 50 and 51.3 ms.
TEST_P(SearchOnSilentBus, EndsAfterTheTimeout)
{
    const std::uint16_t timeoutMs = GetParam();
    MakeBoard(Config(vboard::PeerKind::None, 125000));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    // Taken before the probe, because the probe changes the INT0 control while its routine is
    // installed and has to put the old value back.
    const std::uint16_t control = board().Peripherals().Int0Control();
    const Nanos start = board().Now();
    EXPECT_EQ(CAN_SearchBaud(125000, 0, 0, timeoutMs), CAN_ERR_SEARCH_FAILED);
    const Nanos took = board().Now() - start;
    EXPECT_GE(took, timeoutMs * kNanosPerMilli);
    EXPECT_LE(took, (timeoutMs + 1) * kNanosPerMilli + 300 * kNanosPerMicro);
    EXPECT_EQ(CanState.searchGotFrame, 0);
    EXPECT_EQ(CanState.searchBusError, 0);
    ExpectShutDown(board());
    EXPECT_EQ(board().Peripherals().Int0Control(), control);
}

// At 1 and 2 ms a wait that counted a started millisecond as a whole one would end too early and
// fail the lower limit.
INSTANTIATE_TEST_SUITE_P(Timeouts, SearchOnSilentBus, ::testing::Values(1, 2, 50, 500));

TEST_F(DriverTest, TwelveProbesOnASilentBusTakeTheirTimeoutsEach)
{
    MakeBoard(Config(vboard::PeerKind::None, 125000));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    const Nanos start = board().Now();
    for (const std::uint32_t candidate : kTableRates) {
        EXPECT_EQ(CAN_SearchBaud(candidate, 0, 0, 500), CAN_ERR_SEARCH_FAILED) << candidate;
    }
    const Nanos took = board().Now() - start;
    // The probes may take 6000 to 6024 ms together, so each has 2 ms for its setup and shutdown.
    EXPECT_GE(took, 12 * 500 * kNanosPerMilli);
    EXPECT_LE(took, 12 * 502 * kNanosPerMilli);
    ExpectShutDown(board());
}

// The probe starts with the driver in full use: both rings allocated and its routine already
// installed. It must release both rings and restore the handler from before CAN_HookInterrupt, not
// the driver's own routine that it finds in the vector.
TEST_F(DriverTest, SearchReleasesRingsThatExistedBefore)
{
    MakeBoard(Config(vboard::PeerKind::None, 125000));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    SetupAtBusRate(kIerRx);
    ASSERT_EQ(CAN_AllocQueue(kDirRx, 10), CAN_OK);
    ASSERT_EQ(CAN_AllocQueue(kDirTx, 10), CAN_OK);
    CAN_HookInterrupt();
    EXPECT_EQ(CAN_SearchBaud(125000, 0, 0, 3), CAN_ERR_SEARCH_FAILED);
    ExpectShutDown(board());
}

// ---------------------------------------------------------------------------
// Rates the probe cannot use.

class SearchUnsupportedRate : public DriverTest, public ::testing::WithParamInterface<std::uint32_t> {};

// The rate is refused before any register is written, so the only trace is that of the reset line.
// The raw timing arguments are usable on purpose: had the probe fallen back on them, it would have
// ended with CAN_ERR_SEARCH_FAILED after 500 ms.
TEST_P(SearchUnsupportedRate, Returns23AfterTheResetPulseWithNoRegisterWritten)
{
    MakeTracedBoard(Config(vboard::PeerKind::None, 125000));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    CanState.searchGotFrame = 1;  // left from earlier: the refused probe does not clear it
    const std::size_t mark = Traced().Mark();
    EXPECT_EQ(CAN_SearchBaud(GetParam(), 0x0103, 0x011C, 500), CAN_ERR_BITRATE);
    const std::vector<Access> during = Traced().TraceSince(mark);
    EXPECT_TRUE(ControllerAccesses(during).empty());
    ASSERT_FALSE(during.empty());
    // The last access is compared with itself with bit 0x0200 set, which holds only if that bit
    // was already 1. The other bits of the port are left open.
    EXPECT_EQ(during.back(), (Access{"W16", pcb::kPioData0, static_cast<std::uint16_t>(during.back().value | 0x0200)}))
        << "ends with the reset line released";
    EXPECT_EQ(CanState.isrInstalled, 0);
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), HwHandlerVector(OtherInt0Handler));
    EXPECT_EQ(CanState.searchGotFrame, 1);
    // Takes back the value set by hand above, as CanState is global and does not belong to this
    // board.
    CanState.searchGotFrame = 0;
}

// 65536 has zero in its low 16 bits, so a driver that tested only those would take it for rate 0
// and use the raw bytes. 4999 is just below the lowest table rate, and 83000 is close to 83333,
// which is accepted.
INSTANTIATE_TEST_SUITE_P(Rates, SearchUnsupportedRate, ::testing::Values(83000u, 65536u, 4999u),
                         [](const auto& p) { return std::to_string(p.param); });

// ---------------------------------------------------------------------------
// Interrupt events made to order while the probe listens on a silent bus.

enum class Events { BusError, Frame, BothInOneInterrupt, BusErrorThenFrame };

struct EventCase {
    const char* name;
    Events events;
    CanResult result;
    std::uint16_t gotFrame;
    std::uint16_t busError;
    // True if the probe has to last its full time-out, false if an event has to end it early.
    bool byTimeout;
};

class SearchEvents : public DriverTest, public ::testing::WithParamInterface<EventCase> {};

// A frame alone means success and a bus error alone means failure. When one interrupt reports
// both, the routine sets neither flag and the probe goes on listening. When they come in two
// interrupts, both flags are set and the bus error decides.
TEST_P(SearchEvents, EndTheProbeAsTheInterruptRegisterSays)
{
    const EventCase& c = GetParam();
    MakeBoard(Config(vboard::PeerKind::None, 125000));
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    const vbus::Frame frame = MakeFrame(0x123, false, {1, 2});
    const vbus::BusError error{vbus::ErrorType::Stuff, false, vbus::segment::kDataField};
    std::vector<std::uint8_t> seen;
    bool fired = false;
    // The events come at the first boundary at which the routine is installed
    // and the controller listens on the bus.
    board().SetBoundaryHook([&] {
        vboard::Board& b = board();
        // The hook runs at many boundaries, and fired limits the events to the first suitable one.
        // Events sent earlier, while the controller is still in reset, would not test the routine.
        if (fired || b.Peripherals().Int0Control() != 0x0015 || !b.Can().Active()) {
            return;
        }
        fired = true;
        // For BothInOneInterrupt the error and the frame are raised in the same hook call, with no
        // time for the routine to run in between, so it reads both bits at once.
        if (c.events == Events::BusError || c.events == Events::BothInOneInterrupt ||
            c.events == Events::BusErrorThenFrame) {
            b.Can().OnRxError(b.Now(), error);
        }
        if (c.events == Events::Frame || c.events == Events::BothInOneInterrupt) {
            b.Can().OnRxFrame(b.Now(), frame);
        }
    });
    userirq::SetProbe([&](std::uint8_t flags) {
        seen.push_back(flags);
        // The test is for equality, so the second entry, whose flags are those of the frame, does
        // not send another frame.
        if (c.events == Events::BusErrorThenFrame && flags == canreg::kIrBei) {
            // Arrives while the routine runs: served by a second entry before the loop looks again.
            board().Can().OnRxFrame(board().Now(), frame);
        }
    });
    constexpr std::uint16_t kTimeoutMs = 20;
    const Nanos start = board().Now();
    EXPECT_EQ(CAN_SearchBaud(125000, 0, 0, kTimeoutMs), c.result);
    const Nanos took = board().Now() - start;
    // The hook refers to local variables of this test, so it is taken off as soon as the probe is
    // over.
    board().SetBoundaryHook(nullptr);
    // A probe that saw no event would also time out with both flags 0, just as BothInOneInterrupt
    // expects. This check and the list of seen flags tell the two apart.
    EXPECT_TRUE(fired);
    EXPECT_EQ(CanState.searchGotFrame, c.gotFrame);
    EXPECT_EQ(CanState.searchBusError, c.busError);
    // An event has to end the probe within 2 ms, a tenth of the time-out, so the two outcomes
    // cannot be confused.
    if (c.byTimeout) {
        EXPECT_GE(took, kTimeoutMs * kNanosPerMilli);
    } else {
        EXPECT_LT(took, 2 * kNanosPerMilli);
    }
    ExpectShutDown(board());
    // One element per entry of the routine: 0x81 is a single entry with both bits, while 0x80
    // followed by 0x01 is two entries in that order.
    std::vector<std::uint8_t> expected;
    switch (c.events) {
    case Events::BusError:
        expected = {0x80};
        break;
    case Events::Frame:
        expected = {0x01};
        break;
    case Events::BothInOneInterrupt:
        expected = {0x81};
        break;
    case Events::BusErrorThenFrame:
        expected = {0x80, 0x01};
        break;
    }
    EXPECT_EQ(seen, expected);
}

// The last two cases receive the same two events and differ only in whether they share an
// interrupt: sharing one leaves both flags at 0 and runs to the time-out, separate ones leave both
// at 1 and fail early.
INSTANTIATE_TEST_SUITE_P(Cases, SearchEvents,
                         ::testing::Values(EventCase{"ReceiveAloneFindsTheRate", Events::Frame, CAN_OK, 1, 0, false},
                                           EventCase{"BusErrorAloneFails", Events::BusError, CAN_ERR_SEARCH_FAILED, 0,
                                                     1, false},
                                           EventCase{"BothInOneInterruptKeepWaiting", Events::BothInOneInterrupt,
                                                     CAN_ERR_SEARCH_FAILED, 0, 0, true},
                                           EventCase{"BothFlagsBeforeTheLoopLooksFail", Events::BusErrorThenFrame,
                                                     CAN_ERR_SEARCH_FAILED, 1, 1, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
