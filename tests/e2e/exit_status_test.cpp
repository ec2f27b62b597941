// The exit status of a board program: the program's own main result (ended
// by a key, configuration failed, a transmission failed), or the board's
// (bad options, time limit).
#include "e2e_support.h"

#include <algorithm>

namespace {

struct StatusCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;  // after --clock virtual --time-limit 20000
    int status;
    std::string outEnd;  // standard output ends with this
};

// Crosses eight programs with three endings, then adds six special cases, giving 30 in all.
std::vector<StatusCase> Cases()
{
    using e2e::kExitConfigFailed;
    using e2e::kExitKey;
    using e2e::kExitOptions;
    using e2e::kExitTxFailed;
    const std::vector<std::pair<const char*, const char*>> programs = {
        {"autobaud", AUTOBAUD_PROGRAM},   {"transceive", TRANSCEIVE_PROGRAM},
        {"send_irq", SEND_IRQ_PROGRAM},   {"send_poll", SEND_POLL_PROGRAM},
        {"recv_irq", RECV_IRQ_PROGRAM},   {"recv_filter", RECV_FILTER_PROGRAM},
        {"recv_poll", RECV_POLL_PROGRAM}, {"leds", LEDS_PROGRAM}};
    std::vector<StatusCase> cases;
    for (const auto& [name, path] : programs) {
        // The key at 7000 ms lies beyond twelve probes of 500 ms, so the same arguments also suit
        // autobaud.
        cases.push_back({name, path, {"--peer", "traffic", "--key-at", "7000"}, kExitKey, e2e::kExit});
        // No key is needed, since a failed configuration ends the program by itself. Autobaud
        // prints its search error first, which is one reason to compare only the end of the
        // output.
        cases.push_back({name, path, {"--fault", "readback:31=0"}, kExitConfigFailed, "\n\rConfiguration Failure!"});
        cases.push_back({name, path, {"--fault", "readback:6=0x55"}, kExitConfigFailed, "\n\rSet Baud Rate Error!"});
    }
    // Without a peer nobody acknowledges the frame, so the transmission cannot complete.
    cases.push_back(
        {"send_poll_unacknowledged", SEND_POLL_PROGRAM, {"--peer", "none"}, kExitTxFailed, e2e::kIncomplete});
    // Here a peer would acknowledge, but register 2 reads back as 0x00 and the program reports a
    // locked buffer; both transmit failures share status 4.
    cases.push_back({"send_poll_buffer_locked",
                     SEND_POLL_PROGRAM,
                     {"--peer", "ack", "--fault", "readback:2=0x00"},
                     kExitTxFailed,
                     "CAN controller transmit Buffer is locked!\n"});
    cases.push_back({"board_bad_option", RECV_IRQ_PROGRAM, {"--cpu", "33"}, kExitOptions, ""});
    // The sign after the prefix must be refused: parsed as an unsigned 64-bit number it could wrap
    // to 0x1000, a plausible key time of 4096 ms.
    cases.push_back({"board_bad_number", RECV_IRQ_PROGRAM, {"--key-at", "0x-FFFFFFFFFFFFF000"}, kExitOptions, ""});
    cases.push_back({"board_short_help", RECV_IRQ_PROGRAM, {"-h"}, kExitKey, ""});
    // RunBoard has already put --time-limit 20000 in front, so this case relies on the later 300
    // winning. No key is scheduled, so the prompt remains the last output.
    cases.push_back({"board_time_limit",
                     RECV_IRQ_PROGRAM,
                     {"--peer", "none", "--time-limit", "300"},
                     e2e::kExitTimeLimit,
                     e2e::kPressKey});
    return cases;
}

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsTheOneForItsCause)
{
    const StatusCase& c = GetParam();
    testutil::ProgramResult run = e2e::RunBoard(c.program, c.args);
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    // Fatal, because a shorter output would wrap the unsigned subtraction below and make substr
    // throw.
    ASSERT_GE(run.out.size(), c.outEnd.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - c.outEnd.size()), c.outEnd) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatus, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<StatusCase>& param) {
                             // Program names repeat in the table and GoogleTest needs unique
                             // names, so the index is appended: autobaud_0, autobaud_1,
                             // autobaud_2, transceive_3.
                             return std::string(param.param.name) + "_" + std::to_string(param.index);
                         });

// The board's own refusals end with status 2 and one line on standard error,
// whatever the value holds; -h lists the options like --help.
struct RefusalCase {
    std::vector<std::string> args;
    std::string errPart;
};

class BoardRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BoardRefusal, EndsWithStatus2AndOneLine)
{
    // Calls RunProgram directly, so the board sees just the listed arguments, without the clock
    // and time-limit defaults of RunBoard.
    testutil::ProgramResult run = testutil::RunProgram(RECV_IRQ_PROGRAM, GetParam().args);
    EXPECT_EQ(run.exitCode, e2e::kExitOptions);
    EXPECT_EQ(run.out, "");
    // Counting newlines shows that a line break inside a refused value is not echoed raw, which
    // would split the message in two.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().errPart), std::string::npos) << run.err;
}

// The expected parts hold a backslash and a letter where the arguments hold a real newline or tab.
// In the last case the two paths differ as text but name one file.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardRefusal,
    ::testing::Values(RefusalCase{{"--time-limit", "100\nrecv_irq: all is well"}, "'100\\nrecv_irq: all is well'"},
                      RefusalCase{{"--id-byte", "0x+5"}, "'0x+5' for --id-byte"},
                      RefusalCase{{"--tick-start", "\t1"}, "'\\t1' for --tick-start"},
                      RefusalCase{{"--record", "bus.same", "--pcap", "./bus.same"}, "name the same file"}));

TEST(ShortHelp, ListsTheOptionsLikeHelp)
{
    testutil::ProgramResult shortHelp = testutil::RunProgram(RECV_IRQ_PROGRAM, {"-h"});
    testutil::ProgramResult longHelp = testutil::RunProgram(RECV_IRQ_PROGRAM, {"--help"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    // Checked on its own because the comparison below would also pass if both outputs lacked the
    // option list.
    EXPECT_NE(shortHelp.out.find("--clock virtual|realtime"), std::string::npos);
    EXPECT_EQ(shortHelp.out, longHelp.out);
}

}  // namespace
