// Every board option on the emulated board with the host board's meaning and
// errors: the leds program both ways, the same exit status and the same first
// line on standard error apart from the program's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/run_program.h"

namespace {

struct OptionCase {
    std::vector<std::string> args;
};

std::string FirstLineWithoutName(const std::string& err)
{
    const std::string line = err.substr(0, err.find('\n'));
    const size_t colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

TEST(Board86Options, SameStatusAndErrorAsTheHostBoard)
{
    const std::string host = std::string(DEMO_BUILD_DIR) + "/leds/leds";
    const std::string image = std::string(DEMO_BUILD_DIR) + "/leds/leds.com";
    const std::vector<std::vector<std::string>> cases = {
        {"--clock", "sometimes"}, {"--cpu", "33"}, {"--id-byte", "0x100"}, {"--tick-start", "-1"},
        {"--key-at", "soon"}, {"--time-limit", "0x"}, {"--trace-io", ""}, {"--bitrate", "7"},
        {"--peer", "many"}, {"--replay", "/nonexistent/replay.log"}, {"--record", "/nonexistent/dir/x.log"},
        {"--pcap", "/nonexistent/dir/x.pcap"}, {"--fault", "sometimes"}, {"--leds", "extra"},
        {"--bus", "nowhere"}, {"--controller", "lenient"}, {"--no-such-option"},
        // Good values: the run ends at the key or the time limit the same way.
        {"--cpu", "80", "--key-at", "600"}, {"--cpu", "20", "--id-byte", "0x40", "--key-at", "600"},
        {"--tick-start", "0xFFFFFF00", "--key-at", "600"}, {"--controller", "strict", "--key-at", "600"},
        {"--bitrate", "500000", "--peer", "ack", "--time-limit", "300"}, {"--fault", "no-controller"},
    };
    for (std::vector<std::string> args : cases) {
        std::string shown;
        for (const auto& a : args) {
            shown += a + " ";
        }
        args.insert(args.begin(), {"--clock", "virtual"});
        if (shown.rfind("--clock", 0) == 0) {
            args.erase(args.begin(), args.begin() + 2);
        }
        const testutil::ProgramResult h = testutil::RunProgram(host, args);
        std::vector<std::string> emulatedArgs = args;
        emulatedArgs.insert(emulatedArgs.begin(), image);
        const testutil::ProgramResult e = testutil::RunProgram(BOARD86_PROGRAM, emulatedArgs);
        EXPECT_EQ(e.exitCode, h.exitCode) << shown << "\n" << h.err << "\n" << e.err;
        EXPECT_EQ(FirstLineWithoutName(e.err), FirstLineWithoutName(h.err)) << shown;
        EXPECT_EQ(e.out, h.out) << shown;
    }
}

}  // namespace
