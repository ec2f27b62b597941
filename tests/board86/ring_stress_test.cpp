// Races between the program and CanIsr on both rings: ring_stress.com on the
// emulated board reads and queues frames without pause while a dense replay
// and its own transmissions raise the controller's interrupt; each seed of
// board86's --jitter-seed moves every event onto other instruction
// boundaries. Whatever the boundaries, no frame is lost, duplicated or
// reordered on either ring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/run_program.h"
#include "test_support/temp_files.h"

namespace {

// Bursts of frames sent back to back, each burst fewer than the ring holds,
// so frames arrive while the program is taking earlier ones out of the ring.
constexpr unsigned kBursts = 50;
constexpr unsigned kBurstFrames = 6;
constexpr unsigned kBurstSpacingMs = 20;
constexpr unsigned kReplayFrames = kBursts * kBurstFrames;
constexpr unsigned kStressSlots = 8;  // the image's ring size
constexpr const char* kOwnId = "1ABCDEF0";
const unsigned kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};

std::string TempPath(const std::string& name)
{
    return testsupport::TempPath("ring_stress_" + name);
}

// Standard data frames in bursts (the replay sends frames with the same time
// back to back), identifiers and data varying.
std::string DenseReplay(std::vector<std::string>& printed)
{
    std::string log;
    char line[96];
    for (unsigned i = 0; i < kReplayFrames; ++i) {
        const unsigned id = 0x100 + i % 0x80;
        const unsigned a = i & 0xFF, b = (i * 7) & 0xFF;
        const unsigned ms = i / kBurstFrames * kBurstSpacingMs;
        std::snprintf(line, sizeof line, "(%u.%06u) can0 %03X#%02X%02X\n", ms / 1000, ms % 1000 * 1000, id, a, b);
        log += line;
        std::snprintf(line, sizeof line, "R %X %02X %02X", id, a, b);
        printed.push_back(line);
    }
    return log;
}

TEST(RingStress, NoFrameIsLostDuplicatedOrReorderedWhereverTheInterruptsFall)
{
    std::vector<std::string> expectedReads;
    const std::string replay = TempPath("replay.log");
    {
        std::ofstream out(replay);
        out << DenseReplay(expectedReads);
    }
    for (unsigned seed : kSeeds) {
        const std::string record = TempPath("bus.log");
        std::remove(record.c_str());
        const testutil::ProgramResult run =
            testutil::RunProgram(BOARD86_PROGRAM, {RING_STRESS_IMAGE, "--jitter-seed", std::to_string(seed), "--clock",
                                                   "virtual", "--time-limit", "5000", "--peer", "ack", "--replay",
                                                   replay, "--key-at", "1300", "--record", record});
        ASSERT_EQ(run.exitCode, 0) << "seed " << seed << ": " << run.err;

        // The receive ring: every replayed frame read once, in order.
        std::vector<std::string> reads;
        unsigned long sent = 0, received = 0;
        for (const std::string& line : testutil::Lines(run.out)) {
            if (line.rfind("R ", 0) == 0) {
                reads.push_back(line);
            } else {
                ASSERT_EQ(std::sscanf(line.c_str(), "sent %lu received %lu", &sent, &received), 2) << line;
            }
        }
        EXPECT_EQ(reads, expectedReads) << "seed " << seed;
        EXPECT_EQ(received, kReplayFrames) << "seed " << seed;

        // The transmit ring: the own frames on the bus carry 0, 1, 2, ... with
        // no gap; only what was still queued at the end may be missing.
        unsigned long next = 0;
        for (const std::string& line : testutil::Lines(testutil::ReadFile(record))) {
            const size_t at = line.find(std::string(" can0 ") + kOwnId + "#");
            if (at == std::string::npos) {
                continue;
            }
            const unsigned long number = std::strtoul(line.substr(at + 15, 8).c_str(), nullptr, 16);
            ASSERT_EQ(number, next) << "seed " << seed << ": " << line;
            ++next;
        }
        EXPECT_LE(next, sent) << "seed " << seed;
        EXPECT_LE(sent - next, kStressSlots + 1) << "seed " << seed;
        EXPECT_GT(next, 500u) << "seed " << seed;
        std::remove(record.c_str());
    }
    std::remove(replay.c_str());
}

}  // namespace
