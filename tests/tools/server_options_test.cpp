// The bus server's command line: the same parser and bus options as a board's.
#include <gtest/gtest.h>

#include "server_options.h"

namespace {

using canbus::ParseServerOptions;

// Values are given both as "--name=value" and as the next argument, and numbers may be
// hexadecimal: 0x3D090 is 250000.
TEST(ServerOptions, TakeTheBusOptionsAsABoardDoes)
{
    auto command =
        ParseServerOptions({"--listen=127.0.0.1:0", "--bitrate", "0x3D090", "--peer=ack", "--record", "bus.log",
                            "--pcap=bus.pcap", "--error-frames", "--socketcand", "29536", "--hello-timeout=250"});
    // Stops the test on a refusal, with the parser's reason, before the result is dereferenced.
    ASSERT_TRUE(command) << command.why();
    const canbus::ServerOptions& o = command->options;
    EXPECT_EQ(o.bus.bitRate, 250000u);
    EXPECT_EQ(o.bus.peer, vbus::PeerKind::Ack);
    EXPECT_EQ(o.bus.recording.recordPath, "bus.log");
    EXPECT_EQ(o.bus.recording.pcapPath, "bus.pcap");
    EXPECT_TRUE(o.bus.recording.errorFrames);
    ASSERT_TRUE(o.socketcand);
    EXPECT_EQ(o.socketcand->port, 29536);
    // The option is in milliseconds and the field in nanoseconds, hence the factor.
    EXPECT_EQ(o.helloTimeout, 250 * simcore::kNanosPerMilli);
    EXPECT_FALSE(command->help);
    // --listen is the one option that must be given, so it stands alone here to show the defaults
    // of the others.
    auto defaults = ParseServerOptions({"--listen", "0"});
    ASSERT_TRUE(defaults) << defaults.why();
    EXPECT_EQ(defaults->options.bus.peer, vbus::PeerKind::None);
    EXPECT_EQ(defaults->options.bus.bitRate, 125000u);
}

// Arguments that must be refused, and the whole message expected, compared for equality; rewording
// a message in the parser means changing it here.
struct Refusal {
    std::vector<std::string> args;
    std::string why;
};

// Makes each Refusal of the table below a test of its own, so one failing row does not hide the
// rest.
class ServerRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ServerRefusals, SayWhyOnOneLine)
{
    auto command = ParseServerOptions(GetParam().args);
    EXPECT_FALSE(command);
    EXPECT_EQ(command.why(), GetParam().why);
}

// Some rows sit on an edge: 4999 is one below the lowest bit rate, and 0 one below the shortest
// time-out. The line break in "x\ny" must come back escaped, or the message would take two lines.
// "x.log" and "./x.log" are spelled differently but name one file, so the check cannot be a plain
// comparison of the two strings.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerRefusals,
    ::testing::Values(Refusal{{"--bitrate", "125000"}, "--listen is required"},
                      Refusal{{"--listen", "0", "--bitrat", "125000"},
                              "unknown option --bitrat; did you mean --bitrate? (--help lists the options)"},
                      Refusal{{"--listen", "0", "--bitrate", "4999"},
                              "bad value '4999' for --bitrate: expected a number from 5000 to 1000000 (bit/s)"},
                      Refusal{{"--listen", "0", "--peer", "x\ny"},
                              "bad value 'x\\ny' for --peer: expected none, ack, traffic or gen:SETTINGS"},
                      Refusal{{"--listen", "0", "--hello-timeout", "0"},
                              "bad value '0' for --hello-timeout: expected a number from 1 to 3600000 (milliseconds)"},
                      Refusal{{"--listen", "0", "--record", "x.log", "--pcap", "./x.log"},
                              "--record and --pcap name the same file './x.log'"},
                      Refusal{{"--listen", "0", "--error-frames=1"}, "option --error-frames takes no value"},
                      Refusal{{"--listen"}, "option --listen needs a value ([HOST:]PORT)"},
                      Refusal{{"--listen", "0", "stray"}, "unexpected argument 'stray'"}));

// Help is granted without --listen, which is otherwise required, so the parser must not insist on
// it once help is asked for.
TEST(ServerOptions, HelpComesFromTheTable)
{
    EXPECT_TRUE(ParseServerOptions({"-h"})->help);
    EXPECT_TRUE(ParseServerOptions({"--help"})->help);
    const std::string usage = canbus::ServerUsage();
    for (const char* option : {"--listen", "--bitrate", "--peer", "--record", "--pcap", "--error-frames",
                               "--socketcand", "--hello-timeout", "--help"}) {
        // The line break and two spaces in front and the space behind tie the match to the start
        // of the option's own line; a mention inside another option's description does not count.
        EXPECT_NE(usage.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
}

}  // namespace
