// A realtime board keeps the virtual clock's sequence: the program runs at the
// modelled processor's speed in board-time order, never ahead of the host,
// and catches up flat out when it lags, so a saturated bus loses nothing.
#include "e2e_support.h"

#include <algorithm>

namespace {

constexpr int kFrames = 3000;

// Back-to-back extended frames of 8 bytes: queued faster than 1 Mbit/s
// carries them, so the bus is saturated from the first to the last.
std::string SaturatedLog()
{
    std::vector<e2e::LogFrame> frames;
    for (int i = 0; i < kFrames; ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "%08X#%016llX", 0x1000000 + i,
                      static_cast<unsigned long long>(i) * 0x0101010101ull);
        frames.push_back({i * 0.00001, text});
    }
    return e2e::CandumpLog(frames);
}

testutil::ProgramResult Receive(const std::string& clock, const std::string& replay)
{
    // The last frame ends about 0.55 s into the run, the key comes after it.
    return testutil::RunProgram(FAST_RECEIVER_PROGRAM,
                                {"--clock", clock, "--bitrate", "1000000", "--peer", "none", "--replay", replay,
                                 "--key-at", "700", "--time-limit", "60000"});
}

TEST(RealtimeBoard, ReceivesASaturatedBusExactlyAsTheVirtualClockDoes)
{
    e2e::TempFile replay("saturated.log");
    replay.Write(SaturatedLog());
    testutil::ProgramResult onVirtual = Receive("virtual", replay.Path());
    testutil::ProgramResult onHost = Receive("realtime", replay.Path());
    ASSERT_EQ(onVirtual.exitCode, 0) << onVirtual.err;
    ASSERT_EQ(onHost.exitCode, 0) << onHost.err;

    const std::vector<std::string> lines = testutil::Lines(onVirtual.out);
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(":Mode=1,ID=") != std::string::npos; }),
              kFrames)
        << "the virtual run itself receives every frame";
    EXPECT_NE(onVirtual.out.find(std::to_string(kFrames) + "("), std::string::npos);
    EXPECT_EQ(onVirtual.out.find("read result"), std::string::npos);
    // Every frame, in order, with the same timestamps: the same console bytes.
    EXPECT_EQ(onHost.out, onVirtual.out);
}

}  // namespace
