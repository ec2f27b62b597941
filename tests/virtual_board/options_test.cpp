// The board options: what each accepts, and the one-line errors for the rest.
#include <gtest/gtest.h>

#include "virtual_board/options.h"

namespace {

using vboard::BoardConfig;
using vboard::ParseBoardOptions;

TEST(Options, DefaultsWithoutArguments)
{
    auto outcome = ParseBoardOptions({});
    ASSERT_TRUE(outcome.config);
    const BoardConfig& c = *outcome.config;
    EXPECT_EQ(c.clock, vboard::ClockMode::Realtime);
    EXPECT_EQ(c.cpu, vboard::CpuProfile::Mhz40);
    EXPECT_FALSE(c.idByte);
    EXPECT_EQ(c.tickStart, 0u);
    EXPECT_EQ(c.bitRate, 125000u);
    EXPECT_EQ(c.peer, vboard::PeerKind::Traffic);
    EXPECT_FALSE(c.timeLimitMs);
}

TEST(Options, EveryOptionTakesItsValue)
{
    auto outcome = ParseBoardOptions({"--clock", "virtual", "--cpu=80", "--id-byte", "0x40", "--tick-start",
                                      "4294967294", "--key-at", "100", "--key-at", "2500", "--time-limit", "9000",
                                      "--trace-io", "t.txt", "--bitrate", "250000", "--peer", "ack", "--replay",
                                      "in.log", "--replay-channel", "can1", "--record", "out.log", "--pcap", "out.pcap",
                                      "--error-frames", "--fault",
                                      "readback:0x1F=0xC0", "--fault", "readback:4=129", "--leds", "--bus",
                                      "127.0.0.1:29600"});
    ASSERT_TRUE(outcome.config) << outcome.error;
    const BoardConfig& c = *outcome.config;
    EXPECT_EQ(c.clock, vboard::ClockMode::Virtual);
    EXPECT_EQ(c.cpu, vboard::CpuProfile::Mhz80);
    EXPECT_EQ(c.idByte, 0x40);
    EXPECT_EQ(c.tickStart, 0xFFFFFFFEu);
    EXPECT_EQ(c.keyAtMs, (std::vector<std::uint64_t>{100, 2500}));
    EXPECT_EQ(c.timeLimitMs, 9000u);
    EXPECT_EQ(c.traceIoPath, "t.txt");
    EXPECT_EQ(c.bitRate, 250000u);
    EXPECT_EQ(c.peer, vboard::PeerKind::Ack);
    EXPECT_EQ(c.replayPath, "in.log");
    EXPECT_EQ(c.recordPath, "out.log");
    EXPECT_EQ(c.pcapPath, "out.pcap");
    EXPECT_EQ(c.replayChannel, "can1");
    EXPECT_TRUE(c.errorFrames);
    ASSERT_EQ(c.readbackFaults.size(), 2u);
    EXPECT_EQ(c.readbackFaults[0].port, 0x1F);
    EXPECT_EQ(c.readbackFaults[0].value, 0xC0);
    EXPECT_EQ(c.readbackFaults[1].port, 4);
    EXPECT_EQ(c.readbackFaults[1].value, 129);
    EXPECT_TRUE(c.reportLeds);
    EXPECT_EQ(c.busServer, "127.0.0.1:29600");
    EXPECT_FALSE(c.noController);
    EXPECT_TRUE(ParseBoardOptions({"--fault", "no-controller"}).config->noController);
}

struct BadCase {
    std::vector<std::string> args;
    std::string named;  // the error names this
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedWithOneLineNamingTheOption)
{
    auto outcome = ParseBoardOptions(GetParam().args);
    EXPECT_FALSE(outcome.config);
    EXPECT_NE(outcome.error.find(GetParam().named), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(BadCase{{"--clock", "fast"}, "--clock"}, BadCase{{"--cpu", "33"}, "--cpu"},
                      BadCase{{"--id-byte", "256"}, "--id-byte"}, BadCase{{"--id-byte", "0xZZ"}, "--id-byte"},
                      BadCase{{"--tick-start", "4294967296"}, "--tick-start"},
                      BadCase{{"--tick-start", "-1"}, "--tick-start"}, BadCase{{"--key-at", "soon"}, "--key-at"},
                      BadCase{{"--time-limit"}, "--time-limit"}, BadCase{{"--bitrate", "0"}, "--bitrate"},
                      BadCase{{"--bitrate", "2000000"}, "--bitrate"}, BadCase{{"--peer", "many"}, "--peer"},
                      BadCase{{"--fault", "readback:0x20=1"}, "--fault"},
                      BadCase{{"--fault", "readback:4"}, "--fault"}, BadCase{{"--fault", "smoke"}, "--fault"},
                      BadCase{{"--bus", "localhost"}, "--bus"}, BadCase{{"--leds=1"}, "--leds"},
                      BadCase{{"--frobnicate"}, "--frobnicate"}, BadCase{{"stray"}, "stray"}));

TEST(Options, HelpListsEveryOptionOnItsOwnLine)
{
    auto outcome = ParseBoardOptions({"--help"});
    EXPECT_TRUE(outcome.help);
    std::string help = vboard::BoardOptionsHelp("prog");
    for (const char* option : {"--clock", "--cpu", "--id-byte", "--tick-start", "--key-at", "--time-limit",
                               "--trace-io", "--bitrate", "--peer", "--replay", "--replay-channel", "--record",
                               "--pcap", "--error-frames", "--fault", "--leds", "--bus", "--help"}) {
        EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
}

}  // namespace
