// Entries of the interrupt routine that run to their pass bound, on the
// emulated board: bound_stress.com keeps interrupts off for a varying while
// beside bursts of the shortest frames at 1 Mbit/s, so that entries find more
// than their passes can take, and queues its own frames, whose transmit
// interrupts fall anywhere in them; each seed of --jitter-seed moves every
// event onto other instruction boundaries. Whatever the boundaries, with
// both controller outputs: entries reach the bound, the next entry follows
// (INT0 level-triggered), no frame is lost or reordered either way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/run_program.h"
#include "test_support/temp_files.h"

namespace {

// Bursts of the shortest frames 100 us apart, so that an entry after the
// program's interrupts-off section finds several; between the bursts the
// program prints what it read (the processor takes about 85 us a frame in
// the interrupt routine, and far longer to print one).
constexpr unsigned kBursts = 100;
constexpr unsigned kBurstFrames = 8;
constexpr unsigned kBurstSpacingMs = 20;
constexpr unsigned kFrameSpacingUs = 100;
constexpr unsigned kFrames = kBursts * kBurstFrames;
constexpr unsigned kPassBound = 3;  // CAN_ISR_MAX_PASSES
constexpr unsigned kTxSlots = 8;    // the image's TX ring
constexpr const char* kOwnId = "1ABCDEF2";
const unsigned kSeeds[] = {1, 2, 3};

std::string TempPath(const std::string& name)
{
    return testsupport::TempPath("bound_stress_" + name);
}

// The entries of the interrupt routine in a port trace (from the mask of
// INT0 to its unmask): the most interrupt register reads of one, and the
// longest, in ns.
struct Entries {
    unsigned mostPasses = 0;
    unsigned long long longestNs = 0;
};

Entries EntriesOf(const std::string& trace)
{
    Entries e;
    unsigned reads = 0;
    unsigned long long maskedAt = 0;
    bool inside = false;
    for (const std::string& line : testutil::Lines(trace)) {
        if (line.find(" W16 FF38 001D") != std::string::npos) {
            inside = true;
            reads = 0;
            maskedAt = std::stoull(line);
        } else if (inside && line.find(" W16 FF38 0015") != std::string::npos) {
            inside = false;
            e.mostPasses = std::max(e.mostPasses, reads);
            e.longestNs = std::max(e.longestNs, std::stoull(line) - maskedAt);
        } else if (inside && line.find(" R8 0003 ") != std::string::npos) {
            ++reads;
        }
    }
    return e;
}

TEST(BoundStress, EntriesAtThePassBoundLoseNothing)
{
    std::vector<std::string> expected;
    const std::string replay = TempPath("replay.log");
    {
        std::ofstream out(replay);
        char line[64];
        for (unsigned i = 0; i < kFrames; ++i) {
            const unsigned id = 0x10 + i % 0x7E0;
            const unsigned us = i / kBurstFrames * kBurstSpacingMs * 1000 + i % kBurstFrames * kFrameSpacingUs;
            std::snprintf(line, sizeof line, "(%u.%06u) can0 %03X#\n", us / 1000000, us % 1000000, id);
            out << line;
            std::snprintf(line, sizeof line, "R %X", id);
            expected.push_back(line);
        }
    }
    for (const char* variant : {"standard", "strict"}) {
        for (unsigned seed : kSeeds) {
            SCOPED_TRACE(std::string(variant) + " output, seed " + std::to_string(seed));
            const std::string record = TempPath("bus.log");
            const std::string trace = TempPath("trace");
            const testutil::ProgramResult run = testutil::RunProgram(BOARD86_PROGRAM, {BOUND_STRESS_IMAGE,
                                                                                       "--jitter-seed",
                                                                                       std::to_string(seed),
                                                                                       "--clock",
                                                                                       "virtual",
                                                                                       "--time-limit",
                                                                                       "5000",
                                                                                       "--peer",
                                                                                       "ack",
                                                                                       "--bitrate",
                                                                                       "1000000",
                                                                                       "--controller",
                                                                                       variant,
                                                                                       "--replay",
                                                                                       replay,
                                                                                       "--key-at",
                                                                                       "2100",
                                                                                       "--record",
                                                                                       record,
                                                                                       "--trace-io",
                                                                                       trace});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            std::vector<std::string> reads;
            unsigned long sent = 0, received = 0;
            unsigned status = 0, overrun = 0;
            for (const std::string& line : testutil::Lines(run.out)) {
                if (line.rfind("R ", 0) == 0) {
                    reads.push_back(line);
                } else {
                    ASSERT_EQ(std::sscanf(line.c_str(), "sent %lu received %lu status %u overrun %u", &sent, &received,
                                          &status, &overrun),
                              4)
                        << line;
                }
            }
            EXPECT_EQ(reads, expected);
            EXPECT_EQ(received, kFrames);
            EXPECT_EQ(status & 0x02u, 0u) << "no data overrun in the controller";
            EXPECT_EQ(overrun, 0u);
            // Entries ran to the bound, and one keeps interrupts off for at
            // most 3 passes of a frame taken and one loaded, about 215 us
            // each on this processor (every instruction counted; the 16-bit
            // code's 32-bit timestamp arithmetic goes through the compiler's
            // helpers): measured at most 644 us over the seeds.
            const Entries entries = EntriesOf(testutil::ReadFile(trace));
            EXPECT_EQ(entries.mostPasses, kPassBound);
            EXPECT_LE(entries.longestNs, 650000u);
            RecordProperty("longest_entry_ns", std::to_string(entries.longestNs));

            unsigned long next = 0;
            for (const std::string& line : testutil::Lines(testutil::ReadFile(record))) {
                const size_t at = line.find(std::string(" can0 ") + kOwnId + "#");
                if (at == std::string::npos) {
                    continue;
                }
                ASSERT_EQ(std::strtoul(line.substr(at + 15, 8).c_str(), nullptr, 16), next) << line;
                ++next;
            }
            EXPECT_LE(next, sent);
            EXPECT_LE(sent - next, kTxSlots + 1);
            EXPECT_GT(next, 100u);
            std::remove(record.c_str());
            std::remove(trace.c_str());
        }
    }
    std::remove(replay.c_str());
}

}  // namespace
