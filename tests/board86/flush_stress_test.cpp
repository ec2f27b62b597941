// The transmit ring's flush and the writes after it on the emulated board:
// flush_stress.com flushes while a frame is on the bus, has just ended or has
// had its transmit interrupt served, at a moment that moves by a few
// instructions each round, and at once writes two numbered frames; each seed
// of board86's --jitter-seed moves every event onto other instruction
// boundaries. Every write is accepted and every numbered frame reaches the
// bus, in order, with both controller interrupt outputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/run_program.h"
#include "test_support/temp_files.h"

namespace {

constexpr const char* kKeptId = "1ABCDEF1";
const unsigned kSeeds[] = {1, 2, 3, 5, 8};

std::string TempPath(const std::string& name)
{
    return testsupport::TempPath("flush_stress_" + name);
}

TEST(FlushStress, EveryFrameWrittenAfterAFlushReachesTheBus)
{
    for (const char* variant : {"standard", "strict"}) {
        for (unsigned seed : kSeeds) {
            SCOPED_TRACE(std::string(variant) + " output, seed " + std::to_string(seed));
            const std::string record = TempPath("bus.log");
            std::remove(record.c_str());
            const testutil::ProgramResult run = testutil::RunProgram(
                BOARD86_PROGRAM, {FLUSH_STRESS_IMAGE, "--jitter-seed", std::to_string(seed), "--clock", "virtual",
                                  "--time-limit", "5000", "--peer", "ack", "--bitrate", "500000", "--controller",
                                  variant, "--key-at", "1300", "--record", record});
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            unsigned long rounds = 0, kept = 0;
            ASSERT_EQ(std::sscanf(run.out.c_str(), "rounds %lu kept %lu", &rounds, &kept), 2) << run.out;
            // 1.3 s of board time: 16-bit code takes about 4.5 ms a round.
            EXPECT_GT(rounds, 250u);

            unsigned long next = 0;
            std::istringstream lines(testutil::ReadFile(record));
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find(std::string(" can0 ") + kKeptId + "#");
                if (at == std::string::npos) {
                    continue;
                }
                const unsigned long number = std::strtoul(line.substr(at + 15, 8).c_str(), nullptr, 16);
                ASSERT_EQ(number, next) << line;
                ++next;
            }
            EXPECT_EQ(next, kept) << "every numbered frame on the bus";
            std::remove(record.c_str());
        }
    }
}

}  // namespace
