// Frame transfer against the virtual board: frames in both directions through
// the polled and the queued paths, and receive timestamps (the failure paths
// are in frame_failures_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver_fixture.h"

namespace {

using namespace drvtest;
using iotrace::Access;

// Each parameterized transfer case runs once per path: in the polled one the test's own call
// drives the controller, in the queued one the interrupt routine moves frames between controller
// and rings. The tests build a board, attach a bus node where real traffic is needed, call the
// setup for the path, and then compare three views of a frame: the port writes, what the node saw
// on the bus, and what the reader returns. The board has to exist before a node or the setup,
// since both use it. The timestamp tests place frames at chosen board times and recompute the
// expected stamp from the tick counter and timer 2.
enum class Path { Polled, Queued };

const char* PathName(Path p)
{
    return p == Path::Polled ? "Polled" : "Queued";
}

// ---------------------------------------------------------------------------
// Transmission: what the arguments of CAN_WriteFrame put on the bus, and what
// the reader makes of the same frame when it comes back.

struct WriteCase {
    const char* name;
    std::uint16_t mode;
    std::uint32_t id;
    std::uint16_t rtr;
    std::uint16_t len;
    vbus::Frame onBus;    // what must appear on the bus
    unsigned imageBytes;  // bytes of the image written to the controller
};

// Exactly eight bytes, all different, so a shifted or swapped byte shows. Cases with len 9, 200 or
// 255 pass this same buffer, so the driver may read no more than eight bytes from it.
const std::vector<std::uint8_t> kPayload = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::vector<WriteCase> WriteCases()
{
    // n must not exceed 8, the size of kPayload, or the iterator range runs past its end; the
    // clamped cases therefore pass 8 and not their len.
    const auto std8 = [](std::uint32_t id, unsigned n) {
        return MakeFrame(id, false, std::vector<std::uint8_t>(kPayload.begin(), kPayload.begin() + n));
    };
    const auto ext8 = [](std::uint32_t id, unsigned n) {
        return MakeFrame(id, true, std::vector<std::uint8_t>(kPayload.begin(), kPayload.begin() + n));
    };
    // Mode and len count by their low byte only: mode 0x0100 is standard, len 0x0105 is 5. For rtr
    // only bit 0 counts, so 2 is a data frame and 3 a remote one. Identifiers are cut to 11 or 29
    // bits: 0x12345678 & 0x7FF is 0x678, and 0xF2345678 loses its top three bits to become
    // 0x12345678.
    return {
        {"StandardData", 0, 0x123, 0, 8, std8(0x123, 8), 11},
        {"ExtendedData", 1, 0x12345678, 0, 8, ext8(0x12345678, 8), 13},
        {"StandardKeepsElevenIdBits", 0, 0x12345678, 0, 8, std8(0x678, 8), 11},
        {"ExtendedKeepsTwentyNineIdBits", 1, 0xF2345678, 0, 3, ext8(0x12345678, 3), 8},
        {"ModeHighByteIgnored", 0x0100, 0x7FF, 0, 2, std8(0x7FF, 2), 5},
        {"AnyNonZeroModeIsExtended", 2, 0x1ABCDEF, 0, 1, ext8(0x1ABCDEF, 1), 6},
        {"Len9ClampedTo8", 0, 0x001, 0, 9, std8(0x001, 8), 11},
        {"Len200ClampedTo8", 1, 0x0000001, 0, 200, ext8(0x0000001, 8), 13},
        {"Len255ClampedTo8", 0, 0x400, 0, 255, std8(0x400, 8), 11},
        {"LenHighByteIgnored", 0, 0x2AA, 0, 0x0105, std8(0x2AA, 5), 8},
        {"Rtr2IsDataFrame", 0, 0x155, 2, 3, std8(0x155, 3), 6},
        {"Rtr3IsRemoteFrame", 1, 0x1555555, 3, 2, MakeFrame(0x1555555, true, {}, true, 2), 7},
        {"RemoteLen4StillWritesFourBytes", 0, 0x321, 1, 4, MakeFrame(0x321, false, {}, true, 4), 7},
        {"ExtendedLen0", 1, 0x0ABCDEF, 0, 0, ext8(0x0ABCDEF, 0), 5},
    };
}

class WriteFrame : public DriverTest, public ::testing::WithParamInterface<std::tuple<WriteCase, Path>> {};

TEST_P(WriteFrame, ReachesTheBusAndReadsBack)
{
    const WriteCase& c = std::get<0>(GetParam());
    const Path path = std::get<1>(GetParam());
    MakeTracedBoard(Config());
    PeerNode& echo = AddPeer(/*echo=*/true);
    const vbus::Frame leader = MakeFrame(0x7F0, false, {0xA0});
    if (path == Path::Polled) {
        SetupAtBusRate(0);
    } else {
        SetupQueued(kIerBoth, 8, 8);
        // A frame in flight, so that the frame under test waits in the TX ring.
        ASSERT_EQ(Write(leader), CAN_OK);
        ASSERT_EQ(CanState.txIdle, 0);
    }

    const std::size_t mark = Traced().Mark();
    ASSERT_EQ(CAN_WriteFrame(c.mode, c.id, c.rtr, c.len, kPayload.data()), CAN_OK);
    const std::vector<Access> during = Traced().TraceSince(mark);

    const std::size_t expectedFrames = path == Path::Polled ? 1 : 2;
    ASSERT_TRUE(RunUntil([&] { return echo.sent.size() == expectedFrames; }, 20 * kNanosPerMilli));
    board().RunFor(500 * kNanosPerMicro);
    ASSERT_EQ(echo.received.size(), expectedFrames);
    const vbus::Frame& sent = echo.received.back().frame;
    EXPECT_EQ(sent, c.onBus) << "on the bus: " << Describe(sent) << ", expected " << Describe(c.onBus);

    if (path == Path::Polled) {
        // Exactly the image's bytes go to the frame buffer, then the request.
        std::vector<Access> writes;
        for (const Access& a : during) {
            if (a.kind == "W8" && a.port < 0x20) {
                writes.push_back(a);
            }
        }
        ASSERT_EQ(writes.size(), c.imageBytes + 1);
        for (unsigned k = 0; k < c.imageBytes; ++k) {
            EXPECT_EQ(writes[k].port, 16 + k);
        }
        EXPECT_EQ(writes.back(), (Access{"W8", 1, 0x01}));
        const unsigned header = (c.mode & 0xFF) != 0 ? 5 : 3;
        for (unsigned k = header; k < c.imageBytes; ++k) {
            EXPECT_EQ(writes[k].value, kPayload[k - header]) << "data byte " << k - header;
        }
    } else {
        // The frame waited in the ring: the routine loaded it after the leader.
        EXPECT_EQ(echo.received.front().frame, leader);
        EXPECT_TRUE(during.end() == std::find(during.begin(), during.end(), Access{"W8", 1, 0x01}))
            << "the queued write must not start a transmission while one is in flight";
    }

    // The echo comes back to the reader.
    if (path == Path::Queued) {
        ReadResult first;
        ASSERT_EQ(Read(first), CAN_OK);
        EXPECT_EQ(AsFrame(first), leader);
    }
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);
    EXPECT_EQ(r.mode, c.onBus.extended ? 1 : 0);
    EXPECT_EQ(r.id, c.onBus.id);
    EXPECT_EQ(r.rtr, c.onBus.remote ? 1 : 0);
    EXPECT_EQ(r.len, c.onBus.dlc);
    EXPECT_EQ(AsFrame(r), c.onBus) << Describe(AsFrame(r));
    ReadResult none;
    EXPECT_NE(Read(none), CAN_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFrame,
                         ::testing::Combine(::testing::ValuesIn(WriteCases()),
                                            ::testing::Values(Path::Polled, Path::Queued)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" + PathName(std::get<1>(p.param));
                         });

// The worked images: the bytes the controller's frame buffer receives.
TEST_F(DriverTest, WrittenImagesMatchTheWorkedExamples)
{
    MakeTracedBoard(Config(vboard::PeerKind::Ack));
    SetupAtBusRate(0);
    struct Example {
        std::uint16_t mode;
        std::vector<std::uint8_t> header;
    };
    for (const Example& e : {Example{1, {0x88, 0x91, 0xA2, 0xB3, 0xC0}}, Example{0, {0x08, 0xCF, 0x00}}}) {
        const std::size_t mark = Traced().Mark();
        ASSERT_EQ(CAN_WriteFrame(e.mode, 0x12345678, 0, 8, kPayload.data()), CAN_OK);
        std::vector<std::uint8_t> image;
        for (const Access& a : Traced().TraceSince(mark)) {
            if (a.kind == "W8" && a.port >= 16 && a.port <= 28) {
                image.push_back(static_cast<std::uint8_t>(a.value));
            }
        }
        std::vector<std::uint8_t> expected = e.header;
        expected.insert(expected.end(), kPayload.begin(), kPayload.end());
        EXPECT_EQ(image, expected) << "mode " << e.mode;
    }
}

// The queued path copies the first n image bytes into the TX slot and leaves
// the slot's other bytes as they were.
TEST_F(DriverTest, QueuedWriteCopiesOnlyTheImageIntoTheSlot)
{
    MakeBoard(Config());
    SetupQueued(kIerTx, 4, 4);
    ASSERT_EQ(Write(MakeFrame(0x100, false, {1})), CAN_OK);  // in flight (nobody acknowledges)
    std::fill(std::begin(CanState.txQueue[0].bytes), std::end(CanState.txQueue[0].bytes), 0xC3);
    ASSERT_EQ(CAN_WriteFrame(0, 0x321, 0, 2, kPayload.data()), CAN_OK);
    const std::uint8_t* s = CanState.txQueue[0].bytes;
    EXPECT_EQ(s[0], 0x02);
    EXPECT_EQ(s[1], 0x64);
    EXPECT_EQ(s[2], 0x20);
    EXPECT_EQ(s[3], 0x11);
    EXPECT_EQ(s[4], 0x22);
    for (unsigned k = 5; k < CAN_SLOT_SIZE; ++k) {
        EXPECT_EQ(s[k], 0xC3) << "slot byte " << k;
    }
    EXPECT_EQ(CanState.txHead, 1);
}

// ---------------------------------------------------------------------------
// Reception: frames from another node through both read paths.

struct ReadCase {
    const char* name;
    vbus::Frame frame;
    std::uint8_t len;  // expected len: the DLC as received
};

std::vector<ReadCase> ReadCases()
{
    return {
        {"StandardData", MakeFrame(0x678, false, {1, 2, 3, 4, 5, 6, 7, 8}), 8},
        {"ExtendedData", MakeFrame(0x12345678, true, {8, 7, 6, 5, 4, 3, 2, 1}), 8},
        {"StandardRemoteDlc4", MakeFrame(0x7FF, false, {}, true, 4), 4},
        {"ExtendedRemoteDlc0", MakeFrame(0x1FFFFFFF, true, {}, true, 0), 0},
        {"Dlc12GivesLen12AndEightBytes", MakeFrame(0x0AB, false, {9, 8, 7, 6, 5, 4, 3, 2}, false, 12), 12},
        {"ExtendedDlc15", MakeFrame(0x0000001, true, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, false, 15), 15},
        {"StandardLen2", MakeFrame(0x001, false, {0x42, 0x43}), 2},
        {"StandardLen0", MakeFrame(0x000, false, {}), 0},
    };
}

class ReadFrame : public DriverTest, public ::testing::WithParamInterface<std::tuple<ReadCase, Path>> {};

TEST_P(ReadFrame, DecodesWhatTheBusCarried)
{
    const ReadCase& c = std::get<0>(GetParam());
    const Path path = std::get<1>(GetParam());
    MakeBoard(Config());
    PeerNode& peer = AddPeer();
    if (path == Path::Polled) {
        SetupAtBusRate(0);
    } else {
        SetupQueued(kIerRx, 8, 0);
    }
    // Earlier traffic leaves its bytes in the controller's receive memory.
    peer.Send(MakeFrame(0x555, false, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}));
    peer.Send(c.frame);
    ASSERT_TRUE(RunUntil([&] { return peer.Idle(); }, 20 * kNanosPerMilli));
    board().RunFor(200 * kNanosPerMicro);

    ReadResult skip;
    ASSERT_EQ(Read(skip), CAN_OK);
    ReadResult r;  // every field starts as 0xEE, a value no frame here carries
    ASSERT_EQ(Read(r), CAN_OK);
    EXPECT_EQ(r.mode, c.frame.extended ? 1 : 0);
    EXPECT_EQ(r.id, c.frame.id);
    EXPECT_EQ(r.rtr, c.frame.remote ? 1 : 0);
    EXPECT_EQ(r.len, c.len);
    for (unsigned i = 0; i < c.frame.DataLength(); ++i) {
        EXPECT_EQ(r.data[i], c.frame.data[i]) << "data byte " << i;
    }
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_NE(r.data[i], 0xEE) << "data byte " << i << " not stored";
    }
    EXPECT_NE(r.seconds, 0xEEEEEEEEu);
    EXPECT_NE(r.microseconds, 0xEEEEEEEEu);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFrame,
                         ::testing::Combine(::testing::ValuesIn(ReadCases()),
                                            ::testing::Values(Path::Polled, Path::Queued)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" + PathName(std::get<1>(p.param));
                         });

// ---------------------------------------------------------------------------
// Timestamps.

// Board time in whole microseconds as the timestamp rule shows it with a tick
// counter that started at 0 (the counter stands still inside the interrupt
// routine, so a stamp is never later than the board time).
std::uint64_t BoardUs(vboard::Board& b)
{
    return b.Now() / kNanosPerMicro;
}

TEST_F(DriverTest, PolledReadStampsTheTimeOfTheRead)
{
    MakeBoard(Config());
    PeerNode& peer = AddPeer();
    SetupAtBusRate(0);
    board().RunUntil(2300 * kNanosPerMicro);
    peer.Send(MakeFrame(0x10, false, {1}));
    ASSERT_TRUE(RunUntil([&] { return peer.Idle(); }, 5 * kNanosPerMilli));
    const std::uint64_t arrived = BoardUs(board());
    board().RunUntil(7400 * kNanosPerMicro);
    const std::uint64_t before = BoardUs(board());
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);
    const std::uint64_t after = BoardUs(board());
    EXPECT_GE(r.StampUs(), before);
    EXPECT_LE(r.StampUs(), after);
    EXPECT_GT(r.StampUs(), arrived + 4000);
}

TEST_F(DriverTest, QueuedFramesKeepTheirArrivalTimes)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 8, 0);
    std::vector<std::uint64_t> arrivals;
    for (unsigned i = 0; i < 3; ++i) {
        // Frames arrive at 2300, 3500 and 4700 us and are read only after 9200 us. A stamp made by
        // the reader would miss the 100 us window checked below for each frame.
        board().RunUntil((2300 + 1200 * i) * kNanosPerMicro);
        arrivals.push_back(BoardUs(board()));
        Deliver(Numbered(i));
        board().RunFor(100 * kNanosPerMicro);
    }
    board().RunUntil(9200 * kNanosPerMicro);
    const std::vector<ReadResult> got = ReadAll();
    ASSERT_EQ(got.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(NumberOf(AsFrame(got[i])), i);
        EXPECT_GE(got[i].StampUs(), arrivals[i]) << "frame " << i;
        EXPECT_LE(got[i].StampUs(), arrivals[i] + 100) << "frame " << i;
    }
}

// The rule, checked against the counter and the timer-2 count the driver read.
struct StampCase {
    const char* name;
    std::uint32_t tickStart;
    vboard::CpuProfile cpu;
    std::uint16_t clockSel;
    Path path;
    Nanos at;  // board time of the frame
};

class Timestamp : public DriverTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(Timestamp, FollowsTheCounterAndTimer2)
{
    const StampCase& c = GetParam();
    vboard::BoardConfig cfg = Config();
    cfg.tickStart = c.tickStart;
    cfg.cpu = c.cpu;
    MakeTracedBoard(cfg);
    if (c.path == Path::Polled) {
        SetupAtBusRate(0, c.clockSel);
    } else {
        ASSERT_EQ(CAN_Setup(c.clockSel, kIerRx, kRate, 0, 0, 0, kAcceptAll), CAN_OK);
        board().RunFor(100 * kNanosPerMicro);
        ASSERT_EQ(CAN_AllocQueue(kDirRx, 4), CAN_OK);
        CAN_HookInterrupt();
    }
    const std::uint16_t divisor = c.clockSel == 0 ? 10 : 20;
    ASSERT_EQ(CanState.usDivisor, divisor);
    board().RunUntil(c.at);
    std::uint32_t counter = 0;
    userirq::SetProbe([&](std::uint8_t) { counter = board().Firm().Counter(); });
    const std::uint32_t counterBefore = board().Firm().Counter();
    Deliver(MakeFrame(0x10, false, {1}));
    board().RunFor(20 * kNanosPerMicro);
    const std::size_t mark = Traced().Mark();
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);
    if (c.path == Path::Polled) {
        counter = board().Firm().Counter();
        ASSERT_EQ(counter, counterBefore) << "the read crossed a tick";
    }
    std::vector<Access> trace = c.path == Path::Polled ? Traced().TraceSince(mark) : Traced().Trace();
    std::optional<std::uint16_t> timer2;
    for (const Access& a : trace) {
        if (a.kind == "R16" && a.port == 0xFF60) {
            timer2 = a.value;
        }
    }
    ASSERT_TRUE(timer2.has_value()) << "timer 2 not read";
    const std::uint32_t ms = counter & 0x7FFFFFFFu;
    EXPECT_EQ(r.seconds, ms / 1000);
    EXPECT_EQ(r.microseconds, (ms % 1000) * 1000 + (*timer2 / divisor) % 1000);
    EXPECT_LT(r.microseconds, 1000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timestamp,
    ::testing::Values(
        StampCase{"Counter4294968Queued", 4294968, vboard::CpuProfile::Mhz40, 0, Path::Queued, 300 * kNanosPerMicro},
        StampCase{"Counter4294968Polled", 4294968, vboard::CpuProfile::Mhz40, 0, Path::Polled, 300 * kNanosPerMicro},
        StampCase{"Bit31SetGivesSeconds5", 0x80001388u, vboard::CpuProfile::Mhz40, 0, Path::Queued,
                  700 * kNanosPerMicro},
        StampCase{"Divisor20Queued", 12345, vboard::CpuProfile::Mhz80, 1, Path::Queued, 2900 * kNanosPerMicro},
        StampCase{"Divisor20Polled", 12345, vboard::CpuProfile::Mhz80, 1, Path::Polled, 2900 * kNanosPerMicro},
        StampCase{"JustBelowBit31", 0x7FFFFFFEu, vboard::CpuProfile::Mhz40, 0, Path::Queued, 600 * kNanosPerMicro},
        StampCase{"CounterPassesBit31", 0x7FFFFFFEu, vboard::CpuProfile::Mhz40, 0, Path::Queued,
                  2600 * kNanosPerMicro}),
    [](const ::testing::TestParamInfo<StampCase>& p) { return std::string(p.param.name); });

TEST_F(DriverTest, TimestampsAcrossBit31OfTheCounter)
{
    vboard::BoardConfig cfg = Config();
    // Two ticks below bit 31: at 600 us no tick has passed, at 2600 us two have, which puts the
    // frames on either side of the change.
    cfg.tickStart = 0x7FFFFFFEu;
    MakeBoard(cfg);
    SetupQueued(kIerRx, 4, 0);
    board().RunUntil(600 * kNanosPerMicro);
    Deliver(Numbered(0));  // counter 0x7FFFFFFE
    board().RunUntil(2600 * kNanosPerMicro);
    Deliver(Numbered(1));  // counter 0x80000000: the stamp starts again at 0
    board().RunFor(100 * kNanosPerMicro);
    const std::vector<ReadResult> got = ReadAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].seconds, 0x7FFFFFFEu / 1000);
    // 0x7FFFFFFE is 2147483646 ms, so the stamp is 2147483 s and 646 ms, plus the 600 us into the
    // current tick. The upper bound allows 100 us for the interrupt to be served.
    EXPECT_GE(got[0].microseconds, (0x7FFFFFFEu % 1000) * 1000 + 600);
    EXPECT_LE(got[0].microseconds, (0x7FFFFFFEu % 1000) * 1000 + 700);
    // Stamps are therefore not monotonic across this point: the later frame has the smaller time,
    // and code that subtracts stamps has to allow for it.
    EXPECT_EQ(got[1].seconds, 0u);
    EXPECT_GE(got[1].microseconds, 600u);
    EXPECT_LE(got[1].microseconds, 700u);
}

}  // namespace
