// The board serves the commonest service calls on a quick path when no
// access observer listens; an observer (here the trace) sends every call down
// the full path. A program must not tell the two apart: the same frames read
// at the same board times with the same timestamps, the same number of
// calls, the same end.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "driver_fixture.h"

namespace drvtest {
namespace {

constexpr unsigned kBurst = 40;
constexpr Nanos kGap = 30 * kNanosPerMilli;
constexpr Nanos kPolled = 60 * kNanosPerMilli;

struct Seen {
    Nanos at;  // board time when the program had the frame
    std::uint32_t id;
    std::uint64_t stampUs;
    std::array<std::uint8_t, 8> data;
    bool operator==(const Seen& o) const { return at == o.at && id == o.id && stampUs == o.stampUs && data == o.data; }
};

struct PolledRun {
    std::vector<Seen> frames;
    Nanos end = 0;
    std::uint64_t calls = 0;
};

class QuickPathTest : public DriverTest {
protected:
    // A program that polls for a key and for frames while a peer sends two
    // bursts of back-to-back frames with a quiet gap between (the loop turns
    // idle and skips there). `ring`: through the receive routine and its
    // ring, else read from the controller by polling.
    PolledRun Poll(bool traced, bool ring)
    {
        if (traced) {
            MakeTracedBoard(Config());
        } else {
            MakeBoard(Config());
        }
        PeerNode& sender = AddPeer();
        if (ring) {
            SetupQueued(kIerRx, kRingSlots, 0);
        } else {
            SetupAtBusRate(0);
        }
        for (unsigned i = 0; i < kBurst; ++i) {
            sender.Send(Numbered(i));
        }
        PeerNode* const peer = &sender;
        board().Sched().At(board().Now() + kGap, [peer] {
            for (unsigned i = kBurst; i < 2 * kBurst; ++i) {
                peer->Send(Numbered(i));
            }
        });
        PolledRun run;
        const Nanos until = board().Now() + kPolled;
        while (board().Now() < until) {
            std::uint16_t key = 0;
            static_cast<void>(HwBiosKeyStatus(&key));
            ReadResult r;
            if (Read(r) == CAN_OK) {
                run.frames.push_back({board().Now(), r.id, r.StampUs(), r.data});
            }
        }
        run.end = board().Now();
        run.calls = board().ServiceCalls();
        // The next run starts from a driver as fresh as this one's.
        CAN_Shutdown();
        DropBoard();
        ForgetDriverState();
        return run;
    }
};

TEST_F(QuickPathTest, ProgramsSeeTheSameWithAndWithoutAnAccessObserver)
{
    for (const bool ring : {true, false}) {
        const PolledRun quick = Poll(false, ring);
        const PolledRun full = Poll(true, ring);
        const char* const how = ring ? "through the ring" : "polled";
        ASSERT_EQ(quick.frames.size(), 2 * kBurst) << how;
        EXPECT_TRUE(quick.frames == full.frames) << how;
        EXPECT_EQ(quick.end, full.end) << how;
        EXPECT_EQ(quick.calls, full.calls) << how;
        for (unsigned i = 0; i < quick.frames.size(); ++i) {
            EXPECT_EQ(quick.frames[i].id, Numbered(i).id) << how << ", frame " << i;
        }
        // The quiet gap was skipped, not polled through.
        EXPECT_LT(quick.calls, kPolled / kNanosPerMicro) << how;
    }
}

// The frame window read byte by byte as the controller's state changes under
// it: the current message, the same with an access hook set (which runs at
// every read), the acceptance code and mask in reset mode, the BasicCAN
// registers once the mode is left. Each state sees the same bytes with and
// without an observer.
struct WindowReads {
    std::vector<std::uint8_t> bytes;  // 13 reads per state, the states in turn
    unsigned hookRuns = 0;
};

class QuickWindowTest : public DriverTest {
protected:
    WindowReads ReadThroughStates(bool traced)
    {
        if (traced) {
            MakeTracedBoard(Config());
        } else {
            MakeBoard(Config());
        }
        SetupAtBusRate(0);
        Deliver(Numbered(1));
        WindowReads reads;
        const auto readWindow = [&reads] {
            for (std::uint16_t k = 0; k < CAN_IMAGE_SIZE; ++k) {
                reads.bytes.push_back(HwInByte(static_cast<std::uint16_t>(CAN_REG_FRAME_BUFFER + k)));
            }
        };
        readWindow();
        board().Can().SetAccessHook([&reads] { ++reads.hookRuns; });
        readWindow();
        board().Can().SetAccessHook(nullptr);
        HwOutByte(CAN_REG_MODE, CAN_MOD_RM);
        readWindow();
        HwOutByte(CAN_REG_CLOCK_DIVIDER, 0);  // BasicCAN
        readWindow();
        HwOutByte(CAN_REG_CLOCK_DIVIDER, CAN_CDR_PELICAN);
        HwOutByte(CAN_REG_MODE, 0);
        readWindow();
        DropBoard();
        ForgetDriverState();
        return reads;
    }
};

TEST_F(QuickWindowTest, TheWindowReadsAsTheControllerStandsWithAndWithoutAnObserver)
{
    const WindowReads quick = ReadThroughStates(false);
    const WindowReads full = ReadThroughStates(true);
    constexpr std::size_t kStates = 5;
    ASSERT_EQ(quick.bytes.size(), kStates * CAN_IMAGE_SIZE);
    EXPECT_EQ(quick.bytes, full.bytes);
    EXPECT_EQ(quick.hookRuns, CAN_IMAGE_SIZE) << "the hook ran at each read while set";
    EXPECT_EQ(full.hookRuns, CAN_IMAGE_SIZE);
    const auto state = [&quick](std::size_t i) {
        return std::vector<std::uint8_t>(quick.bytes.begin() + static_cast<std::ptrdiff_t>(i * CAN_IMAGE_SIZE),
                                         quick.bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * CAN_IMAGE_SIZE));
    };
    EXPECT_EQ(state(0)[CAN_EXT_HEADER_BYTES], Numbered(1).data[0]) << "the message's first data byte";
    EXPECT_EQ(state(1), state(0)) << "the hook changes no byte";
    EXPECT_NE(state(2), state(0)) << "reset mode shows the acceptance filter";
    EXPECT_EQ(state(2)[CAN_REG_AMR0 - CAN_REG_FRAME_BUFFER], 0xFF) << "every bit a don't-care";
    EXPECT_NE(state(3), state(2)) << "BasicCAN's registers";
}

}  // namespace
}  // namespace drvtest
