// The driver's and the runtime's arithmetic with a 16-bit int: arith_parity
// built for the host board and as the 16-bit image prints the bit-timing
// search over rates and tolerances, the formatter's conversions (%d %u %x
// %ld %lu %lx, widths, flags, precisions, negative values), the counter read
// across its wrap with a delay and a stopwatch, and the receive timestamp;
// both print the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "test_support/run_program.h"

namespace {

TEST(ArithParity, TheImagePrintsWhatTheHostBuildPrints)
{
    const std::vector<std::string> options = {"--clock",    "virtual",      "--tick-start",
                                              "4294967000", "--time-limit", "5000"};
    const testutil::ProgramResult host = testutil::RunProgram(ARITH_PARITY_PROGRAM, options);
    std::vector<std::string> emulatedArgs = {ARITH_PARITY_IMAGE};
    emulatedArgs.insert(emulatedArgs.end(), options.begin(), options.end());
    const testutil::ProgramResult emulated = testutil::RunProgram(BOARD86_PROGRAM, emulatedArgs);
    ASSERT_EQ(host.exitCode, 0) << host.err;
    ASSERT_EQ(emulated.exitCode, 0) << emulated.err;
    EXPECT_EQ(emulated.out, host.out);
    // What the host build prints is right in itself (a few lines checked).
    for (const char* line : {"timing 125000 1: 0 125000 03 1c\n", "d [0] [1] [-1] [32767] [-32768]\n",
                             "ld [0] [-1] [2147483647] [-2147483648]\n", "lu [0] [65536] [4294967295]\n",
                             "lx [deadbeef] [DEADBEEF] [00001234] [0x10000]\n",
                             "wrapped 1, delay 500 to 502 ms, stopwatch 500 to 502 ms\n",
                             "stopped across the wrap 11\n", "stamp counter / 1000\n"}) {
        EXPECT_NE(host.out.find(line), std::string::npos) << line << "\n" << host.out;
    }
}

}  // namespace
