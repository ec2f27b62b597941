#include <unistd.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "test_node.h"
#include "virtual_bus/candump.h"

namespace {

using vbus::CandumpEntry;
using vbus::Frame;
using simcore::Nanos;
using vbustest::MakeFrame;

struct FormatCase {
    Frame frame;
    const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.text;
}

class CandumpFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CandumpFormat, WritesTheFrameAndReadsItBack)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(vbus::FormatCandumpFrame(c.frame), c.text);
    std::string line = vbus::FormatCandumpLine(1700000000123456000ULL, "can0", c.frame);
    EXPECT_EQ(line, std::string("(1700000000.123456) can0 ") + c.text);
    std::string error;
    auto entry = vbus::ParseCandumpLine(line, &error);
    ASSERT_TRUE(entry) << error;
    EXPECT_EQ(entry->frame, c.frame);
    EXPECT_EQ(entry->frame.dlc, c.frame.dlc);
    EXPECT_EQ(entry->frame.extended, c.frame.extended);
    EXPECT_EQ(entry->frame.remote, c.frame.remote);
    EXPECT_EQ(entry->time, 1700000000123456000ULL);
    EXPECT_EQ(entry->interface, "can0");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CandumpFormat,
    ::testing::Values(FormatCase{MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89}),
                                 "12345678#1223344556677889"},
                      FormatCase{MakeFrame(0x123, false, {0xAB, 0x0C}), "123#AB0C"},
                      FormatCase{MakeFrame(0x00F, false, {}), "00F#"},
                      FormatCase{MakeFrame(0x00000001, true, {}), "00000001#"},
                      FormatCase{MakeFrame(0x123, false, {}, true, 0), "123#R"},
                      FormatCase{MakeFrame(0x123, false, {}, true, 4), "123#R4"},
                      FormatCase{MakeFrame(0x1ABCDEF0, true, {}, true, 8), "1ABCDEF0#R8"},
                      FormatCase{MakeFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}, false, 9),
                                 "7FF#0102030405060708_9"},
                      FormatCase{MakeFrame(0x7FF, false, {}, true, 15), "7FF#R8_F"}));

TEST(CandumpFormat, TimeIsCutToMicrosecondsWithPaddedSeconds)
{
    Frame f = MakeFrame(0x1, false, {});
    EXPECT_EQ(vbus::FormatCandumpLine(1999, "can0", f), "(0000000000.000001) can0 001#");
    EXPECT_EQ(vbus::FormatCandumpLine(12 * simcore::kNanosPerSecond + 5000, "vcan1", f),
              "(0000000012.000005) vcan1 001#");
}

TEST(CandumpParse, AcceptsLowerCaseHex)
{
    auto entry = vbus::ParseCandumpLine("(1.000002) can1 1abcdef0#deadbeef");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->frame, MakeFrame(0x1ABCDEF0, true, {0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(entry->time, simcore::kNanosPerSecond + 2000);
    EXPECT_EQ(entry->interface, "can1");
}

struct BadLine {
    const char* line;
    const char* complaint;  // part of the message
};

void PrintTo(const BadLine& c, std::ostream* os)
{
    *os << (*c.line != '\0' ? c.line : "empty line");
}

class CandumpMalformed : public ::testing::TestWithParam<BadLine> {};

TEST_P(CandumpMalformed, IsRejectedWithAReason)
{
    std::string error;
    EXPECT_FALSE(vbus::ParseCandumpLine(GetParam().line, &error)) << GetParam().line;
    EXPECT_NE(error.find(GetParam().complaint), std::string::npos) << GetParam().line << " -> " << error;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CandumpMalformed,
    ::testing::Values(BadLine{"1700000000.123456 can0 123#", "'('"},
                      BadLine{"(1700000000.12345) can0 123#", "6 fractional"},
                      BadLine{"(1700000000.1234567) can0 123#", "6 fractional"},
                      BadLine{"(1700000000) can0 123#", "'.'"},
                      BadLine{"(.123456) can0 123#", "seconds"},
                      BadLine{"(1700000000.123456 can0 123#", "')'"},
                      BadLine{"(1700000000.123456)can0 123#", "space"},
                      BadLine{"(1700000000.123456) can0", "missing frame"},
                      BadLine{"(1700000000.123456)  123#", "interface"},
                      BadLine{"(1700000000.123456) can0 123", "'#'"},
                      BadLine{"(1700000000.123456) can0 1234#11", "3 (standard) or 8"},
                      BadLine{"(1700000000.123456) can0 800#11", "out of range"},
                      BadLine{"(1700000000.123456) can0 3FFFFFFF#11", "error frames"},
                      BadLine{"(1700000000.123456) can0 4FFFFFFF#11", "out of range"},
                      BadLine{"(1700000000.123456) can0 12G#11", "hex digit in the identifier"},
                      BadLine{"(1700000000.123456) can0 123#1", "odd number"},
                      BadLine{"(1700000000.123456) can0 123#1G", "hex digit in the data"},
                      BadLine{"(1700000000.123456) can0 123#112233445566778899", "more than 8"},
                      BadLine{"(1700000000.123456) can0 123#11223344556677_9", "raw DLC"},
                      BadLine{"(1700000000.123456) can0 123#1122334455667788_8", "raw DLC"},
                      BadLine{"(1700000000.123456) can0 123#1122334455667788_", "raw DLC"},
                      BadLine{"(1700000000.123456) can0 123#R9", "above 8"},
                      BadLine{"(1700000000.123456) can0 123#R4_9", "remote"},
                      BadLine{"(1700000000.123456) can0 123#RX", "remote"},
                      BadLine{"(1700000000.123456) can0 123##311", "CAN FD"},
                      BadLine{"(1700000000.123456) can0 123#11 T", "hex digit in the data"},
                      BadLine{"", "'('"}));

TEST(CandumpRead, ReportsTheFileAndLineOfABadLine)
{
    std::istringstream in(
        "(1700000000.000001) can0 123#11\n"
        "\n"
        "(1700000000.000002) can0 12345678#R\r\n"
        "(1700000000.000003) can0 123#1\n"
        "(1700000000.000004) can0 123#11\n");
    try {
        vbus::ReadCandump(in, "traffic.log");
        FAIL() << "no error";
    } catch (const vbus::CandumpError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("traffic.log:4: ", 0), 0u) << e.what();
    }
}

TEST(CandumpRead, ReadsEveryFrameInOrder)
{
    std::istringstream in(
        "(1700000000.000001) can0 123#11\n"
        "\n"
        "(1700000000.500002) can0 12345678#R\r\n"
        "(1700000001.000003) vcan0 7FF#\n");
    auto entries = vbus::ReadCandump(in, "x");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].frame, MakeFrame(0x123, false, {0x11}));
    EXPECT_EQ(entries[1].frame, MakeFrame(0x12345678, true, {}, true));
    EXPECT_EQ(entries[2].frame, MakeFrame(0x7FF, false, {}));
    EXPECT_EQ(entries[1].time - entries[0].time, 500001u * simcore::kNanosPerMicro);
    EXPECT_EQ(entries[2].interface, "vcan0");
}

TEST(CandumpRead, MissingFileIsAnError)
{
    EXPECT_THROW(vbus::ReadCandumpFile("/nonexistent/dir/x.log"), vbus::CandumpError);
}

std::string TempPath(const char* name)
{
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CandumpRecorder, WritesEveryCarriedFrameWithItsBusTime)
{
    const std::string path = TempPath("recorder_test.log");
    const Nanos offset = 1700000000ULL * simcore::kNanosPerSecond;
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    vbustest::TestNode tx(bus, "tx"), rx(bus, "rx");
    vbustest::FrameLog log(bus);
    {
        vbus::CandumpRecorder recorder(path, offset);
        bus.AddObserver(recorder);
        const Frame frames[] = {MakeFrame(0x123, false, {1, 2}), MakeFrame(0x1ABCDEF0, true, {}, true, 4),
                                MakeFrame(0x7FF, false, {})};
        for (const Frame& f : frames) {
            tx.Send(f);
            sched.AdvanceTo(sched.Now() + 300 * simcore::kNanosPerMicro + 1);
            sched.AdvanceTo(sched.Now() + 10 * simcore::kNanosPerMilli);
        }
        // An unacknowledged frame is not recorded.
        rx.active = false;
        tx.retry = false;
        tx.Send(MakeFrame(0x555, false, {5}));
        sched.AdvanceTo(sched.Now() + 10 * simcore::kNanosPerMilli);
        bus.RemoveObserver(recorder);
    }
    ASSERT_EQ(log.frames.size(), 3u);
    std::string expected;
    for (const auto& r : log.frames) {
        Nanos t = offset + r.when;
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "(%010" PRIu64 ".%06" PRIu64 ") can0 ", std::uint64_t{t / 1000000000u},
                      std::uint64_t{(t % 1000000000u) / 1000u});
        expected += stamp + vbus::FormatCandumpFrame(r.frame) + "\n";
    }
    EXPECT_EQ(Slurp(path), expected);
    auto back = vbus::ReadCandumpFile(path);
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].frame, log.frames[i].frame);
        EXPECT_EQ(back[i].time / simcore::kNanosPerMicro, (offset + log.frames[i].when) / simcore::kNanosPerMicro);
    }
}

TEST(CandumpRecorder, FlushMakesLinesVisibleBeforeClose)
{
    const std::string path = TempPath("recorder_flush.log");
    vbus::CandumpRecorder recorder(path, 0, "vcan0");
    recorder.OnBusFrame(2 * simcore::kNanosPerSecond, MakeFrame(0x42, false, {0x99}));
    recorder.Flush();
    EXPECT_EQ(Slurp(path), "(0000000002.000000) vcan0 042#99\n");
    recorder.Close();
    recorder.OnBusFrame(3 * simcore::kNanosPerSecond, MakeFrame(0x42, false, {0x99}));
    EXPECT_EQ(Slurp(path), "(0000000002.000000) vcan0 042#99\n");
}

TEST(CandumpRecorder, UnwritablePathThrows)
{
    EXPECT_THROW(vbus::CandumpRecorder("/nonexistent/dir/x.log"), std::runtime_error);
}

}  // namespace
