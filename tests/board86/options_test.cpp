// Every board option on the emulated board with the host board's meaning and
// errors: the leds program both ways, the same exit status and the same first
// line on standard error apart from the program's name.
#include <gtest/gtest.h>

#include <cstdio>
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
        {"--clock", "sometimes"},
        {"--cpu", "33"},
        {"--id-byte", "0x100"},
        {"--tick-start", "-1"},
        {"--key-at", "soon"},
        {"--time-limit", "0x"},
        {"--trace-io", ""},
        {"--bitrate", "7"},
        {"--peer", "many"},
        {"--replay", "/nonexistent/replay.log"},
        {"--record", "/nonexistent/dir/x.log"},
        {"--pcap", "/nonexistent/dir/x.pcap"},
        {"--fault", "sometimes"},
        {"--leds", "extra"},
        {"--bus", "nowhere"},
        {"--controller", "lenient"},
        {"--no-such-option"},
        // Good values: the run ends at the key or the time limit the same way.
        {"--cpu", "80", "--key-at", "600"},
        {"--cpu", "20", "--id-byte", "0x40", "--key-at", "600"},
        {"--tick-start", "0xFFFFFF00", "--key-at", "600"},
        {"--controller", "strict", "--key-at", "600"},
        {"--bitrate", "500000", "--peer", "ack", "--time-limit", "300"},
        {"--fault", "no-controller"},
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

// An image holding one 386 instruction (mov ebp,esp after a nop): the run
// stops at it with the fault, status 3, before its exit.
TEST(Board86Options, AnImageHoldingA386InstructionStopsAtItWithTheFault)
{
    const std::string image = ::testing::TempDir() + "board86_one_386_instruction.com";
    {
        const unsigned char bytes[] = {0x90, 0x66, 0x89, 0xE5, 0xB8, 0x07, 0x4C, 0xCD, 0x21};
        std::FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, f), sizeof bytes);
        std::fclose(f);
    }
    const testutil::ProgramResult run =
        testutil::RunProgram(BOARD86_PROGRAM, {image, "--clock", "virtual", "--fault", "no-controller"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.err, "board86: processor exception 6 at 1000:0101, an opcode the 80186 does not have: 66 89 E5\n");
    std::remove(image.c_str());
}

// -h and --help, before the image or after it, list board86's own options
// and every one of the host board's, and end with status 0.
TEST(Board86Options, HelpListsItsOwnOptionsAndTheBoards)
{
    const std::string image = std::string(DEMO_BUILD_DIR) + "/leds/leds.com";
    const testutil::ProgramResult host = testutil::RunProgram(std::string(DEMO_BUILD_DIR) + "/leds/leds", {"--help"});
    ASSERT_EQ(host.exitCode, 0);
    const std::vector<std::vector<std::string>> asks = {{"-h"}, {"--help"}, {image, "-h"}, {image, "--help"}};
    for (const auto& args : asks) {
        const testutil::ProgramResult e = testutil::RunProgram(BOARD86_PROGRAM, args);
        EXPECT_EQ(e.exitCode, 0) << args.back() << "\n" << e.err;
        EXPECT_EQ(e.err, "") << args.back();
        EXPECT_EQ(e.out.rfind("usage: board86 IMAGE.com [board options]\n", 0), 0u) << e.out;
        for (const char* own : {"\n  --speed ", "\n  --jitter-seed N "}) {
            EXPECT_NE(e.out.find(own), std::string::npos) << own << "\n" << e.out;
        }
        // Every option line of the host board's help (after its usage line).
        std::size_t line = host.out.find('\n') + 1;
        for (std::size_t end; (end = host.out.find('\n', line)) != std::string::npos; line = end + 1) {
            const std::string optionLine = host.out.substr(line, end + 1 - line);
            EXPECT_NE(e.out.find(optionLine), std::string::npos) << optionLine;
        }
    }
    const testutil::ProgramResult none = testutil::RunProgram(BOARD86_PROGRAM, {});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.err.rfind("board86: an image is needed", 0), 0u) << none.err;
}

}  // namespace
