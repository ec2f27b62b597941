// The set-up shared by the board and the bus server: --peer's words, the
// peers each kind puts on the bus, and the recorders and their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "test_node.h"
#include "test_support/temp_files.h"
#include "virtual_bus/bus_setup.h"
#include "virtual_bus/peers.h"

namespace {

using simcore::Nanos;
using testsupport::Slurp;
using testsupport::TempPath;
using vbus::PeerKind;
using vbus::TxResult;
using vbustest::Heard;
using vbustest::MakeFrame;
using vbustest::TestNode;

constexpr Nanos kMs = simcore::kNanosPerMilli;

// The failing texts each sit close to a valid word: a capital letter, a trailing space, one letter
// too many, a cut-off prefix, and nothing at all. The match must therefore be exact, with no
// trimming and no folding of case.
TEST(ParsePeerKind, TakesTheThreeWordsAndNothingElse)
{
    struct Case {
        const char* text;
        bool ok;
        // Compared only where ok is true; the rows that must fail carry None just to fill the
        // field.
        PeerKind kind;
    };
    const Case cases[] = {
        {"none", true, PeerKind::None},      {"ack", true, PeerKind::Ack},   {"traffic", true, PeerKind::Traffic},
        {"", false, PeerKind::None},         {"Ack", false, PeerKind::None}, {"ack ", false, PeerKind::None},
        {"traffics", false, PeerKind::None}, {"no", false, PeerKind::None},
    };
    for (const Case& c : cases) {
        auto kind = vbus::ParsePeerKind(c.text);
        ASSERT_EQ(kind.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*kind, c.kind) << c.text;
        } else {
            EXPECT_EQ(kind.why(), "expected none, ack or traffic") << c.text;
        }
    }
}

// One frame from a node of the test's: acknowledged or not; and what the
// node hears of the bus in the next two seconds.
struct Outcome {
    // All three are increases over one call, not totals for the node's life.
    std::size_t acknowledged = 0;
    std::size_t unacknowledged = 0;
    std::size_t heard = 0;
};

// The node's counters run on for as long as it lives, so each is read before the send and
// subtracted afterwards. That lets a test call this twice on the same node and get separate
// results.
Outcome SendOneAndListen(simcore::Scheduler& sched, TestNode& tx)
{
    const std::size_t heardBefore = tx.Count(Heard::RxFrame);
    const std::size_t okBefore = tx.CountTx(TxResult::Success);
    const std::size_t ackErrorsBefore = tx.CountTx(TxResult::AckError);
    tx.Send(MakeFrame(0x10, false, {1}));
    sched.AdvanceTo(sched.Now() + 2000 * kMs);
    return {tx.CountTx(TxResult::Success) - okBefore, tx.CountTx(TxResult::AckError) - ackErrorsBefore,
            tx.Count(Heard::RxFrame) - heardBefore};
}

TEST(BusSetup, EachPeerKindPutsItsNodesOnTheBusUntilCleared)
{
    for (PeerKind kind : {PeerKind::None, PeerKind::Ack, PeerKind::Traffic}) {
        SCOPED_TRACE(static_cast<int>(kind));
        simcore::Scheduler sched;
        vbus::Bus bus(sched, 250000);
        TestNode tx(bus, "tx");
        // Without a repeat, a frame that nobody acknowledges counts as one AckError, which the
        // exact counts below rely on.
        tx.retry = false;
        vbus::BusSettings settings;
        settings.peer = kind;
        vbus::BusSetup setup(bus, settings);
        Outcome o = SendOneAndListen(sched, tx);
        EXPECT_EQ(o.acknowledged, kind == PeerKind::None ? 0u : 1u);
        EXPECT_EQ(o.unacknowledged, kind == PeerKind::None ? 1u : 0u);
        if (kind == PeerKind::Traffic) {
            // The number of frames depends on the traffic peer's own timing, so only their
            // presence is checked. The acknowledging peer must send nothing itself.
            EXPECT_GT(o.heard, 0u);
        } else {
            EXPECT_EQ(o.heard, 0u);
        }
        // The bus and tx live on after this. The second round must look like PeerKind::None
        // whatever the kind was: no acknowledgement and no frames heard.
        setup.Clear();
        o = SendOneAndListen(sched, tx);
        EXPECT_EQ(o.acknowledged, 0u);
        EXPECT_EQ(o.unacknowledged, 1u);
        EXPECT_EQ(o.heard, 0u);
    }
}

TEST(BusSetup, RecordsWhatTheBusCarriesUntilCleared)
{
    const std::string log = TempPath("bus_setup.log");
    const std::string capture = TempPath("bus_setup.pcap");
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 250000);
    TestNode tx(bus, "tx");
    vbus::BusSettings settings;
    settings.peer = PeerKind::Ack;
    settings.recording.recordPath = log;
    settings.recording.pcapPath = capture;
    // The recording's clock starts at this many seconds. The frame ends within the first 10 ms of
    // simulated time, so its stamp still has 1700000000 before the decimal point.
    settings.recording.epoch = 1700000000ULL * simcore::kNanosPerSecond;
    vbus::BusSetup setup(bus, settings);
    tx.Send(MakeFrame(0x123, false, {0xAB}));
    sched.AdvanceTo(10 * kMs);
    // The files are read while the recorders are still open, so what they hold must be written out
    // first.
    setup.Flush();
    const std::string recorded = Slurp(log);
    EXPECT_NE(recorded.find("(1700000000."), std::string::npos) << recorded;
    EXPECT_NE(recorded.find(" can0 123#AB"), std::string::npos) << recorded;
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
    const std::size_t captured = Slurp(capture).size();
    EXPECT_GT(captured, 0u);

    // Cleared: the recorders are off the bus, what they held written. A frame
    // the bus still carries (acknowledged by a node of the test's) is not recorded.
    setup.Clear();
    // Clear took the acknowledging peer away as well; without this node the second frame would not
    // succeed.
    vbus::AckNode ack(bus);
    tx.Send(MakeFrame(0x124, false, {0xCD}));
    sched.AdvanceTo(20 * kMs);
    // Shows that the bus did carry the second frame; otherwise the unchanged files below would
    // prove nothing.
    EXPECT_EQ(tx.CountTx(TxResult::Success), 2u);
    setup.Flush();
    EXPECT_EQ(Slurp(log), recorded);
    EXPECT_EQ(Slurp(capture).size(), captured);
    std::remove(log.c_str());
    std::remove(capture.c_str());
}

// The constructor itself has to throw, so that no half-made set-up is left for the caller to use.
TEST(BusSetup, ARecordingThatCannotBeOpenedStopsTheSetUp)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 250000);
    vbus::BusSettings settings;
    settings.recording.pcapPath = "/nonexistent-folder/x.pcap";
    EXPECT_THROW(vbus::BusSetup(bus, settings), std::exception);
}

}  // namespace
