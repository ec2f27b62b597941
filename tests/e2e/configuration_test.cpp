// A failed configuration prints its report and ends the program at once:
// no ring, no interrupt routine, no shut-down, nothing touched afterwards.
#include "e2e_support.h"

namespace {

using e2e::RunBoard;

struct Program {
    const char* name;
    const char* path;
};

const Program kPrograms[] = {
    {"transceive", TRANSCEIVE_PROGRAM}, {"send_irq", SEND_IRQ_PROGRAM},       {"send_poll", SEND_POLL_PROGRAM},
    {"recv_irq", RECV_IRQ_PROGRAM},     {"recv_filter", RECV_FILTER_PROGRAM}, {"recv_poll", RECV_POLL_PROGRAM},
};

// leds switches no LED before the configuration; its report is the same.
TEST(LedsConfigurationFailure, PrintsItsReportAndEndsWithTheLedsDark)
{
    for (const auto& [options, text] :
         std::vector<std::pair<std::string, std::string>>{{"readback:0=0x00", "Reset Error!\n\r"},
                                                          {"readback:31=0x00", "\n\rConfiguration Failure!"},
                                                          {"readback:16=0x55", "\n\rSet ACR Error!"},
                                                          {"readback:21=0x00", "\n\rSet AMR Error!"},
                                                          {"readback:6=0x55", "\n\rSet Baud Rate Error!"},
                                                          {"no-controller", "\n\rConfiguration Failure!"}}) {
        e2e::TempFile trace("trace");
        testutil::ProgramResult run =
            RunBoard(LEDS_PROGRAM, {"--fault", options, "--key-at", "2000", "--leds", "--trace-io", trace.Path()});
        ASSERT_EQ(run.exitCode, e2e::kExitConfigFailed) << run.err;
        EXPECT_EQ(run.out, text) << options;
        // The LED pins come up dark and no LED is ever lit: the board reports
        // no change of the LEDs, and no PIO write of the program lights one.
        EXPECT_TRUE(e2e::ReadLedReports(run.err).empty()) << options << ": " << run.err;
        const std::vector<e2e::LedState> states = e2e::LedsFromTrace(e2e::ReadTrace(trace.Path()));
        EXPECT_FALSE(states.empty()) << options << ": the program writes the PIO (the reset line)";
        for (const e2e::LedState& state : states) {
            EXPECT_FALSE(state.led[0] || state.led[1] || state.led[2]) << options << " at " << state.ns;
        }
    }
}

struct Fault {
    const char* name;
    std::vector<std::string> options;
    std::string text;       // the configuration report
    int searchResult;       // what autobaud's first probe returns under the same fault
    e2e::TraceAccess last;  // the program's last port access: the failing read-back (time not compared)
};

std::vector<Fault> Faults()
{
    return {
        {"ModeNeverReset", {"--fault", "readback:0=0x00"}, "Reset Error!\n\r", 5, {0, "R8", 0x00, 0x00}},
        {"ModeStuckInReset", {"--fault", "readback:0=0x01"}, "Reset Error!\n\r", 5, {0, "R8", 0x00, 0x01}},
        {"ClockDivider", {"--fault", "readback:31=0x00"}, "\n\rConfiguration Failure!", 8, {0, "R8", 0x1F, 0x00}},
        {"InterruptEnable", {"--fault", "readback:4=0x40"}, "\n\rConfiguration Failure!", 8, {0, "R8", 0x04, 0x40}},
        {"OutputControl", {"--fault", "readback:8=0x00"}, "\n\rConfiguration Failure!", 8, {0, "R8", 0x08, 0x00}},
        {"ErrorCounter", {"--fault", "readback:15=0x01"}, "\n\rConfiguration Failure!", 8, {0, "R8", 0x0F, 0x01}},
        {"AcceptanceCode", {"--fault", "readback:18=0x55"}, "\n\rSet ACR Error!", 9, {0, "R8", 0x12, 0x55}},
        {"AcceptanceMask", {"--fault", "readback:20=0x55"}, "\n\rSet AMR Error!", 10, {0, "R8", 0x14, 0x55}},
        {"BusTiming0", {"--fault", "readback:6=0x55"}, "\n\rSet Baud Rate Error!", 11, {0, "R8", 0x06, 0x55}},
        {"BusTiming1", {"--fault", "readback:7=0x00"}, "\n\rSet Baud Rate Error!", 11, {0, "R8", 0x07, 0x00}},
        {"NoController", {"--fault", "no-controller"}, "\n\rConfiguration Failure!", 8, {0, "R8", 0x1F, 0xFF}},
    };
}

struct Case {
    Program program;
    Fault fault;
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Program& p : kPrograms) {
        for (const Fault& f : Faults()) {
            cases.push_back({p, f});
        }
    }
    return cases;
}

class ConfigurationFailure : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigurationFailure, PrintsItsReportAndEndsWithoutShutDown)
{
    const Case& c = GetParam();
    e2e::TempFile trace("trace");
    std::vector<std::string> args = c.fault.options;
    args.insert(args.end(), {"--peer", "ack", "--key-at", "5000", "--leds", "--trace-io", trace.Path()});
    testutil::ProgramResult run = RunBoard(c.program.path, args);
    ASSERT_EQ(run.exitCode, e2e::kExitConfigFailed) << run.err;
    EXPECT_EQ(run.out, c.fault.text);

    // The failing read-back is the very last port access: no LED switched,
    // no interrupt routine installed, no reset pulse of a shut-down.
    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    ASSERT_FALSE(accesses.empty());
    const e2e::TraceAccess& last = accesses.back();
    EXPECT_EQ(last.kind, c.fault.last.kind);
    EXPECT_EQ(last.port, c.fault.last.port);
    EXPECT_EQ(last.value, c.fault.last.value);
    EXPECT_TRUE(e2e::Select(accesses, "W16", 0xFF38).empty()) << "INT0 control touched";

    // These programs darken the LEDs before the configuration, so no LED is
    // ever lit (leds, which does not, has its own test below): no change
    // reported, and every PIO write of the trace leaves them dark.
    EXPECT_TRUE(e2e::ReadLedReports(run.err).empty()) << run.err;
    const std::vector<e2e::LedState> states = e2e::LedsFromTrace(accesses);
    EXPECT_FALSE(states.empty()) << "the LEDs are darkened through the PIO";
    for (const e2e::LedState& s : states) {
        EXPECT_FALSE(s.led[0] || s.led[1] || s.led[2]) << "an LED is lit at " << s.ns << " ns";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ConfigurationFailure, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.program.name) + "_" + param.param.fault.name;
                         });

// autobaud: the first probe already fails under the fault, the search stops
// there with its error text, and the configuration at 125000 bit/s then fails
// with the same report as in the other programs.
class AutobaudConfigurationFailure : public ::testing::TestWithParam<Fault> {};

TEST_P(AutobaudConfigurationFailure, ReportsProbeErrorThenConfigurationReport)
{
    const Fault& f = GetParam();
    e2e::TempFile trace("trace");
    std::vector<std::string> args = f.options;
    args.insert(args.end(), {"--peer", "traffic", "--key-at", "9000", "--trace-io", trace.Path()});
    testutil::ProgramResult run = RunBoard(AUTOBAUD_PROGRAM, args);
    ASSERT_EQ(run.exitCode, e2e::kExitConfigFailed) << run.err;
    EXPECT_EQ(run.out, e2e::kDetectStart + "CAN_SearchBaud Error, " + std::to_string(f.searchResult) + "\r\n" + f.text);

    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses.back().port, f.last.port);
    EXPECT_EQ(accesses.back().value, f.last.value);
    // One probe only: its reset-mode write and the one of the configuration.
    const bool modeFailsAtOnce = f.last.port == e2e::kPortMode && f.last.value == 0x00;
    EXPECT_EQ(e2e::Select(accesses, "W8", e2e::kPortClockDivider).size(), modeFailsAtOnce ? 0u : 2u);
    EXPECT_TRUE(e2e::Select(accesses, "W8", e2e::kPortMode, e2e::kModeListenOnly).size() <= 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, AutobaudConfigurationFailure, ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<Fault>& param) { return std::string(param.param.name); });

// Without a working controller the configuration fails and no LED is ever lit.
// Fails while the board's PIO data latch starts at 0: making the LED pins
// outputs (before CAN_Setup darkens them) lights all three for a few us.
TEST(LedsWithoutController, NeverLightsAnyLed)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run = RunBoard(
        LEDS_PROGRAM, {"--fault", "readback:0=0x00", "--key-at", "2000", "--leds", "--trace-io", trace.Path()});
    ASSERT_EQ(run.exitCode, e2e::kExitConfigFailed) << run.err;
    EXPECT_EQ(run.out, "Reset Error!\n\r");
    EXPECT_TRUE(e2e::ReadLedReports(run.err).empty()) << "an LED changed: " << run.err;
    const std::vector<e2e::LedState> states = e2e::LedsFromTrace(e2e::ReadTrace(trace.Path()));
    EXPECT_FALSE(states.empty());
    for (const e2e::LedState& s : states) {
        EXPECT_FALSE(s.led[0] || s.led[1] || s.led[2]) << "an LED is lit at " << s.ns << " ns";
    }
}

}  // namespace
