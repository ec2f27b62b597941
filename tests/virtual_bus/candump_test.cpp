/*
 * Checks the candump text log in both directions: frames written as text and parsed back, single
 * lines accepted or refused, whole files read, and a live bus recorded. Single lines go through
 * the parser, which sorts them into a frame, a line the bus cannot send, or a malformed line with
 * a column and message. The file tests write small logs to temporary paths and read them back,
 * checking line numbers, skip counts and the choice of interface. The recorder tests compare the
 * file on disk with text built separately, so a frame's time has to survive the bus, the recorder
 * and the reader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "test_node.h"
#include "test_support/temp_files.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/candump_reader.h"

namespace {

using simcore::Nanos;
using vbus::CandumpEntry;
using vbus::Frame;
using vbustest::MakeFrame;

// The text has to be exactly what the formatter emits, because the same string is compared with
// its output and then parsed. Spellings that are only accepted on input belong in GoodLine.
struct FormatCase {
    Frame frame;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of FormatCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.text;
}

class CandumpFormat : public ::testing::TestWithParam<FormatCase> {};

// The round trip runs twice: once as a full line with time and interface, once as the bare frame
// text. Both parsers therefore have to agree on the same notation.
TEST_P(CandumpFormat, WritesTheFrameAndReadsItBack)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(vbus::FormatCandumpFrame(c.frame), c.text);
    // The time is a whole number of microseconds, so the six decimals lose nothing and the parsed
    // time can be compared for equality further down.
    std::string line = vbus::FormatCandumpLine(1700000000123456000ULL, "can0", c.frame);
    EXPECT_EQ(line, std::string("(1700000000.123456) can0 ") + c.text);
    vbus::CandumpLine parsed = vbus::ParseCandumpLine(line);
    // ASSERT rather than EXPECT: the entry is only worth comparing once the line is known to be a
    // frame, and the column and message explain a refusal.
    ASSERT_EQ(parsed.kind, vbus::CandumpLine::Kind::Frame) << parsed.column << ": " << parsed.what;
    const CandumpEntry* entry = &parsed.entry;
    EXPECT_EQ(entry->frame, c.frame);
    // These fields are compared on their own as well, so a failure names the one that differs. The
    // DLC matters most, since 9 and 15 both go with eight data bytes.
    EXPECT_EQ(entry->frame.dlc, c.frame.dlc);
    EXPECT_EQ(entry->frame.extended, c.frame.extended);
    EXPECT_EQ(entry->frame.remote, c.frame.remote);
    EXPECT_EQ(entry->time, 1700000000123456000ULL);
    EXPECT_EQ(entry->interface, "can0");
    auto alone = vbus::ParseCandumpFrame(c.text);
    ASSERT_TRUE(alone) << alone.why();
    EXPECT_EQ(*alone, c.frame);
    EXPECT_EQ(alone->dlc, c.frame.dlc);
}

// The number of identifier digits carries the format: 00F is standard, while 00000001 is extended
// although its value is small. A remote frame writes R and its DLC, and DLC 0 leaves the digit
// out. A DLC above 8 is written as 8 bytes (or R8) plus an underscore and one hex digit, so 15
// becomes R8_F.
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
                      FormatCase{MakeFrame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}, false, 9), "7FF#0102030405060708_9"},
                      FormatCase{MakeFrame(0x7FF, false, {}, true, 15), "7FF#R8_F"}));

// Times are truncated, not rounded: 1999 ns gives .000001, where rounding would give .000002. A
// plain TEST can share the name with the parameterized suite because that one is registered with
// its prefix, as Frames/CandumpFormat.
TEST(CandumpFormat, TimeIsCutToMicrosecondsWithPaddedSeconds)
{
    Frame f = MakeFrame(0x1, false, {});
    EXPECT_EQ(vbus::FormatCandumpLine(1999, "can0", f), "(0000000000.000001) can0 001#");
    EXPECT_EQ(vbus::FormatCandumpLine(12 * simcore::kNanosPerSecond + 5000, "vcan1", f),
              "(0000000012.000005) vcan1 001#");
}

// Lines as can-utils (candump -l, asc2log) and python-can (can.Logger) write them.
struct GoodLine {
    // A line and what it must parse to. Nothing is formatted back, so the text may use spellings
    // the writer does not produce, such as lowercase hex, dots between bytes or a trailing
    // direction.
    const char* line;
    Frame frame;
    Nanos time;
    const char* interface;
};

void PrintTo(const GoodLine& c, std::ostream* os)
{
    *os << c.line;
}

class CandumpAccepted : public ::testing::TestWithParam<GoodLine> {};

TEST_P(CandumpAccepted, GivesTheFrame)
{
    const GoodLine& c = GetParam();
    vbus::CandumpLine parsed = vbus::ParseCandumpLine(c.line);
    ASSERT_EQ(parsed.kind, vbus::CandumpLine::Kind::Frame) << parsed.column << ": " << parsed.what;
    EXPECT_EQ(parsed.entry.frame, c.frame);
    EXPECT_EQ(parsed.entry.frame.dlc, c.frame.dlc);
    EXPECT_EQ(parsed.entry.frame.remote, c.frame.remote);
    EXPECT_EQ(parsed.entry.frame.extended, c.frame.extended);
    EXPECT_EQ(parsed.entry.time, c.time);
    EXPECT_EQ(parsed.entry.interface, c.interface);
}

// Short units for the expected times: 1.500000 s is written as 1500000 * kUs, which keeps the
// digits of the log line recognisable.
constexpr Nanos kS = simcore::kNanosPerSecond;
constexpr Nanos kUs = simcore::kNanosPerMicro;

// A trailing R or T after a space is a direction and leaves the frame unchanged, so "123#0102 R"
// is still a data frame; only an R straight after '#' makes a remote frame. Seconds need no zero
// padding. The largest time follows from 2^64 - 1 = 18446744073709551615 ns, cut to whole
// microseconds.
INSTANTIATE_TEST_SUITE_P(
    Lines, CandumpAccepted,
    ::testing::Values(
        GoodLine{"(1.000002) can1 1abcdef0#deadbeef", MakeFrame(0x1ABCDEF0, true, {0xDE, 0xAD, 0xBE, 0xEF}),
                 kS + 2 * kUs, "can1"},
        GoodLine{"(1.500000) can1 123#0102 R", MakeFrame(0x123, false, {1, 2}), 1500000 * kUs, "can1"},
        GoodLine{"(1.700000) vcan0 00001234# T", MakeFrame(0x1234, true, {}), 1700000 * kUs, "vcan0"},
        GoodLine{"(0.000000) can0 123#11.22.33", MakeFrame(0x123, false, {0x11, 0x22, 0x33}), 0, "can0"},
        GoodLine{"(0.000000) can0 123#R4", MakeFrame(0x123, false, {}, true, 4), 0, "can0"},
        GoodLine{"(0.000000) can0 123#r", MakeFrame(0x123, false, {}, true, 0), 0, "can0"},
        GoodLine{"(0.000000) can0 123#R8_9 R", MakeFrame(0x123, false, {}, true, 9), 0, "can0"},
        GoodLine{"(0.000000) can0 7FF#11.22.33.44.55.66.77.88_a",
                 MakeFrame(0x7FF, false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false, 10), 0, "can0"},
        GoodLine{"(0.000000) socketcand_channel.with-a-long-name 000#", MakeFrame(0, false, {}), 0,
                 "socketcand_channel.with-a-long-name"},
        // The largest time nanoseconds hold.
        GoodLine{"(18446744073.709551) can0 001#", MakeFrame(1, false, {}), 18446744073709551000ULL, "can0"},
        GoodLine{"(0000000012.000005) can0 001#", MakeFrame(1, false, {}), 12 * kS + 5 * kUs, "can0"}));

// Such lines are well formed, so they get their own kind instead of Malformed. That distinction
// lets a file reader pass over them where a malformed line stops it.
TEST(CandumpParse, FramesTheBusCannotCarryAreRecognisedNotRefused)
{
    struct Case {
        const char* line;
        const char* what;
    };
    const Case cases[] = {
        {"(1.800000) vcan0 20000080#0000000000000000", "error frame"},
        {"(1.900000) vcan0 00000012##1000102030405060708090A0B R", "CAN FD"},
        {"(1.900000) can0 123##0", "CAN FD"},
        {"(2.000000) can0 123###00:00:00000000#11", "CAN XL"},
    };
    for (const Case& c : cases) {
        vbus::CandumpLine parsed = vbus::ParseCandumpLine(c.line);
        EXPECT_EQ(parsed.kind, vbus::CandumpLine::Kind::Unsendable) << c.line << " -> " << parsed.what;
        EXPECT_NE(parsed.what.find(c.what), std::string::npos) << c.line << " -> " << parsed.what;
        const std::string line = c.line;
        // Steps past the second space to where the frame text starts. In "(1.900000) can0 123##0"
        // the spaces are at 10 and 15, so this gives 16.
        const std::size_t frameAt = line.find(' ', line.find(' ') + 1) + 1;
        // When no direction follows, find returns npos and the count becomes huge; substr then
        // stops at the end of the line, which is the wanted result.
        const std::string frame = line.substr(frameAt, line.find(' ', frameAt) - frameAt);
        auto alone = vbus::ParseCandumpFrame(frame);
        // The bare frame parser has no third outcome: an unsendable frame is a failure here, and
        // only the reason tells it from a malformed one.
        EXPECT_FALSE(alone) << frame;
        EXPECT_NE(alone.why().find(c.what), std::string::npos) << frame << " -> " << alone.why();
    }
}

// When something is missing at the end, the column is one past the last character:
// "(1700000000.123456) can0" has 24 characters and is reported at 25.
struct BadLine {
    const char* line;
    std::size_t column;     // 1-based, where the line goes wrong
    const char* complaint;  // part of the message
};

// An empty parameter would print as nothing in a failure message, so it is given a visible name.
void PrintTo(const BadLine& c, std::ostream* os)
{
    *os << (*c.line != '\0' ? c.line : "empty line");
}

class CandumpMalformed : public ::testing::TestWithParam<BadLine> {};

// All three checks are EXPECT, so one run shows a wrong kind, column and message together.
TEST_P(CandumpMalformed, IsRejectedWithItsColumnAndWhatWasExpected)
{
    vbus::CandumpLine parsed = vbus::ParseCandumpLine(GetParam().line);
    EXPECT_EQ(parsed.kind, vbus::CandumpLine::Kind::Malformed) << GetParam().line;
    EXPECT_EQ(parsed.column, GetParam().column) << GetParam().line << " -> " << parsed.what;
    EXPECT_NE(parsed.what.find(GetParam().complaint), std::string::npos) << GetParam().line << " -> " << parsed.what;
}

// With a ten-digit time and can0, the identifier starts at column 26 and the data of a three-digit
// one at 30. A wrong digit is reported where it stands (12G gives 28), but a wrong identifier
// length or range is reported at the identifier's start. A ninth byte is found at 30 + 16 = 46.
// Times past the 64-bit limit must be refused instead of wrapping: 18446744073.709552 is one
// microsecond too many, and the 23-digit value does not even fit as a number of seconds.
INSTANTIATE_TEST_SUITE_P(
    Lines, CandumpMalformed,
    ::testing::Values(
        BadLine{"1700000000.123456 can0 123#", 1, "'('"}, BadLine{"(1700000000.12345) can0 123#", 13, "6 digits"},
        BadLine{"(1700000000.1234567) can0 123#", 13, "6 digits"}, BadLine{"(1700000000) can0 123#", 12, "'.'"},
        BadLine{"(.123456) can0 123#", 2, "seconds"},
        BadLine{"(18446744074.000000) can0 123#", 2, "up to 18446744073.709551"},
        BadLine{"(99999999999.000000) can0 123#", 2, "up to 18446744073.709551"},
        BadLine{"(99999999999999999999999.000000) can0 123#", 2, "up to 18446744073.709551"},
        BadLine{"(18446744073.709552) can0 123#", 2, "up to 18446744073.709551"},
        BadLine{"(1700000000.123456 can0 123#", 19, "')'"}, BadLine{"(1700000000.123456)can0 123#", 20, "space"},
        BadLine{"(1700000000.123456) can0", 25, "frame"}, BadLine{"(1700000000.123456)  123#", 21, "interface"},
        BadLine{"(1700000000.123456) ca\tn0 123#", 23, "interface"}, BadLine{"(1700000000.123456) can0 123", 29, "'#'"},
        BadLine{"(1700000000.123456) can0 1234#11", 26, "3 (standard) or 8"},
        BadLine{"(1700000000.123456) can0 800#11", 26, "up to 7FF"},
        BadLine{"(1700000000.123456) can0 4FFFFFFF#11", 26, "up to 1FFFFFFF"},
        BadLine{"(1700000000.123456) can0 12G#11", 28, "hex digit of the identifier"},
        BadLine{"(1700000000.123456) can0 123#1", 31, "two hex digits"},
        BadLine{"(1700000000.123456) can0 123#1G", 31, "two hex digits"},
        BadLine{"(1700000000.123456) can0 123#11..22", 33, "two hex digits"},
        BadLine{"(1700000000.123456) can0 123#.11", 30, "two hex digits"},
        BadLine{"(1700000000.123456) can0 123#112233445566778899", 46, "after 8 bytes"},
        BadLine{"(1700000000.123456) can0 123#11223344556677_9", 44, "follows 8 data bytes"},
        BadLine{"(1700000000.123456) can0 123#1122_9", 34, "follows 8 data bytes"},
        BadLine{"(1700000000.123456) can0 123#1122334455667788_8", 47, "9 to F"},
        BadLine{"(1700000000.123456) can0 123#1122334455667788_", 47, "9 to F"},
        BadLine{"(1700000000.123456) can0 123#1122334455667788_9X", 48, "end of the frame"},
        BadLine{"(1700000000.123456) can0 123#R9", 31, "0 to 8"},
        BadLine{"(1700000000.123456) can0 123#R4_9", 32, "end of the remote frame"},
        BadLine{"(1700000000.123456) can0 123#RX", 31, "0 to 8"},
        BadLine{"(1700000000.123456) can0 123#11 X", 33, "direction R or T"},
        BadLine{"(1700000000.123456) can0 123#11 R T", 33, "direction R or T"},
        BadLine{"(1700000000.123456) can0 123#11 ", 33, "direction R or T"}, BadLine{"", 1, "'('"}));

using testsupport::Slurp;
using testsupport::TempPath;

// Binary mode keeps the \r\n and missing final newline of the test texts as given. The stream is a
// temporary, so it is flushed and closed at the end of its statement, before a caller opens the
// path.
std::string WriteTemp(const char* name, const std::string& text)
{
    const std::string path = TempPath(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Turns the exception into text, so tests can compare messages directly. Only CandumpError is
// caught; another exception type would escape and fail the test. "no error" makes an unexpected
// success readable in the failure output.
std::string ReadError(const std::string& path, const std::string& channel = {})
{
    try {
        vbus::ReadCandumpFile(path, channel);
    } catch (const vbus::CandumpError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CandumpRead, ReportsTheFileLineAndColumnOfABadLine)
{
    const std::string path = WriteTemp("bad.log",
                                       "(1700000000.000001) can0 123#11\n"
                                       "\n"
                                       "(1700000000.000002) can0 12345678#R\r\n"
                                       "(1700000000.000003) can0 123#1\n"
                                       "(1700000000.000004) can0 123#11\n");
    EXPECT_EQ(ReadError(path), path + ":4:31: expected two hex digits of a data byte");
}

// Entries keep the line number of the file, not their index: the blank line makes them 1, 3 and 4.
// The last line counts although no newline ends it.
TEST(CandumpRead, ReadsEveryFrameInOrderWithItsLine)
{
    const std::string path = WriteTemp("good.log",
                                       "(1700000000.000001) can0 123#11\n"
                                       "\n"
                                       "(1700000000.500002) can0 12345678#R\r\n"
                                       "(1700000001.000003) vcan0 7FF#");  // no line end at the end
    auto entries = vbus::ReadCandumpFile(path);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].frame, MakeFrame(0x123, false, {0x11}));
    EXPECT_EQ(entries[1].frame, MakeFrame(0x12345678, true, {}, true));
    EXPECT_EQ(entries[2].frame, MakeFrame(0x7FF, false, {}));
    // .500002 minus .000001 is 500001 microseconds.
    EXPECT_EQ(entries[1].time - entries[0].time, 500001u * simcore::kNanosPerMicro);
    EXPECT_EQ(entries[2].interface, "vcan0");
    EXPECT_EQ(entries[0].line, 1u);
    EXPECT_EQ(entries[1].line, 3u);
    EXPECT_EQ(entries[2].line, 4u);
}

TEST(CandumpRead, SkipsUnsendableLinesAndCountsThem)
{
    const std::string path = WriteTemp("mixed.log",
                                       "(1.000000) can0 123#11\n"
                                       "(1.100000) can0 20000080#0000000000000000\n"
                                       "(1.200000) can0 456#22 R\n"
                                       "(1.300000) can0 123##1AABB\n"
                                       "(1.400000) can0 789#33 T\n");
    vbus::CandumpReader reader(path);
    std::vector<std::uint32_t> ids;
    while (auto e = reader.Next()) {
        ids.push_back(e->frame.id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x123, 0x456, 0x789}));
    EXPECT_EQ(reader.Skipped(), 2u);
    EXPECT_EQ(reader.FirstSkippedLine(), 2u);
    // The summary names the file and the number of skipped lines, then the first skipped line with
    // its reason.
    EXPECT_NE(reader.SkipSummary().find(path + ": 2 lines"), std::string::npos) << reader.SkipSummary();
    EXPECT_NE(reader.SkipSummary().find("line 2, an error frame"), std::string::npos) << reader.SkipSummary();
}

// The interface filter also decides what counts as skipped: an unsendable line of another
// interface is ignored without being counted.
TEST(CandumpRead, ChoosesOneInterfaceOfSeveral)
{
    const std::string path = WriteTemp("two.log",
                                       "(1.000000) can0 001#\n"
                                       "(1.100000) can1 002#\n"
                                       "(1.200000) can1 20000004#0000000000000000\n"
                                       "(1.300000) can0 003#\n"
                                       "(1.400000) can1 004#\n");
    auto ids = [&path](const std::string& channel) {
        std::vector<std::uint32_t> out;
        for (const auto& e : vbus::ReadCandumpFile(path, channel)) {
            out.push_back(e.frame.id);
        }
        return out;
    };
    EXPECT_EQ(ids(""), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(ids("can1"), (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(ids("can0"), (std::vector<std::uint32_t>{1, 3}));
    vbus::CandumpReader can0(path, "can0");
    // Reads to the end for the sake of the counter; the frames themselves are not needed.
    while (can0.Next()) {
    }
    EXPECT_EQ(can0.Skipped(), 0u);  // the error frame was can1's
}

// Column 1025 is the first byte past the 1024-byte bound. The error must come from the length, not
// from the surplus data bytes that the line also contains.
TEST(CandumpRead, ALineLongerThanTheBoundIsRefusedNotKept)
{
    const std::string longLine = "(1.000000) can0 123#" + std::string(2 * vbus::CandumpReader::kMaxLineLength, 'A');
    const std::string path = WriteTemp("long.log", "(0.500000) can0 001#\n" + longLine + "\n");
    EXPECT_NE(ReadError(path).find(path + ":2:1025: expected the end of the line within 1024 bytes"), std::string::npos)
        << ReadError(path);
    // A line right at the bound is read.
    const std::string atBound = "(1.000000) can0 001# T" + std::string(vbus::CandumpReader::kMaxLineLength - 22, ' ');
    // The text before the padding is 22 characters long, so the padded line has exactly
    // kMaxLineLength. The complaint is about column 22, the direction, and not about the length,
    // which shows that the line got as far as the parser.
    EXPECT_NE(ReadError(WriteTemp("bound.log", atBound + "\n")).find(":1:22: expected the end of the line, or"),
              std::string::npos);
    // /dev/zero has no line end: the reader stops at the bound instead of growing.
    EXPECT_EQ(ReadError("/dev/zero"),
              "/dev/zero:1:1025: expected the end of the line within 1024 bytes (is this a "
              "candump log?)");
}

// For the missing file only the start of the system's error text is compared. A directory gets its
// own message instead of being read as an empty log.
TEST(CandumpRead, MissingFileAndDirectoryAreErrors)
{
    EXPECT_NE(ReadError("/nonexistent/dir/x.log").find("/nonexistent/dir/x.log: cannot open the log: No such file"),
              std::string::npos);
    EXPECT_EQ(ReadError("/tmp"), "/tmp: is a directory, expected a candump log file");
}

TEST(CandumpRead, ARegularFileCanBeReadAgainFromItsStart)
{
    const std::string path = WriteTemp(
        "again.log", "(1.000000) can0 001#\n(1.000000) can0 20000004#0000000000000000\n(2.000000) can0 002#\n");
    vbus::CandumpReader reader(path);
    ASSERT_TRUE(reader.Rewindable());
    while (reader.Next()) {
    }
    EXPECT_EQ(reader.Skipped(), 1u);
    reader.Rewind();
    EXPECT_EQ(reader.Skipped(), 0u);
    auto first = reader.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame.id, 1u);
    EXPECT_EQ(first->line, 1u);
    // Opening the device succeeds, but it is no regular file, so a caller has to ask Rewindable()
    // before relying on a second pass.
    EXPECT_FALSE(vbus::CandumpReader("/dev/zero").Rewindable());
}

// The recorder and a FrameLog observe the same bus, and the expected file is built from the log.
// The offset turns bus time, which starts near zero, into the absolute time written to the file.
TEST(CandumpRecorder, WritesEveryCarriedFrameWithItsBusTime)
{
    const std::string path = TempPath("recorder_test.log");
    const Nanos offset = 1700000000ULL * simcore::kNanosPerSecond;
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    vbustest::TestNode tx(bus, "tx"), rx(bus, "rx");
    vbustest::FrameLog log(bus);
    {
        // The inner scope destroys the recorder before the file is read, so its output is complete
        // by then.
        vbus::CandumpRecorder recorder(path, offset);
        bus.AddObserver(recorder);
        const Frame frames[] = {MakeFrame(0x123, false, {1, 2}), MakeFrame(0x1ABCDEF0, true, {}, true, 4),
                                MakeFrame(0x7FF, false, {})};
        for (const Frame& f : frames) {
            tx.Send(f);
            // The extra nanosecond moves the later sends off whole microseconds, so the cut to six
            // decimals is exercised too.
            sched.AdvanceTo(sched.Now() + 300 * simcore::kNanosPerMicro + 1);
            sched.AdvanceTo(sched.Now() + 10 * simcore::kNanosPerMilli);
        }
        // An unacknowledged frame is not recorded.
        rx.active = false;
        // Without this the sender could keep repeating the frame that nobody acknowledges.
        tx.retry = false;
        tx.Send(MakeFrame(0x555, false, {5}));
        sched.AdvanceTo(sched.Now() + 10 * simcore::kNanosPerMilli);
        // The bus outlives the recorder, so it must let go of the observer before the scope ends;
        // otherwise it would be left with a reference to a destroyed object.
        bus.RemoveObserver(recorder);
    }
    ASSERT_EQ(log.frames.size(), 3u);
    std::string expected;
    for (const auto& r : log.frames) {
        // The time stamp is computed here with plain integer division instead of
        // FormatCandumpLine, so an error in that function cannot hide in both sides. The braces
        // convert to std::uint64_t, as PRIu64 requires, and would reject a narrowing. The prefix
        // takes 25 characters, well within the buffer.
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
        // The file holds no nanoseconds, so both sides are cut to microseconds before they are
        // compared.
        EXPECT_EQ(back[i].time / simcore::kNanosPerMicro, (offset + log.frames[i].when) / simcore::kNanosPerMicro);
    }
}

// The file is read while the recorder is still open, so Flush() must have written the line by the
// time it returns.
TEST(CandumpRecorder, FlushMakesLinesVisibleBeforeClose)
{
    const std::string path = TempPath("recorder_flush.log");
    vbus::CandumpRecorder recorder(path, 0, "vcan0");
    recorder.OnBusFrame(2 * simcore::kNanosPerSecond, MakeFrame(0x42, false, {0x99}));
    recorder.Flush();
    EXPECT_EQ(Slurp(path), "(0000000002.000000) vcan0 042#99\n");
    recorder.Close();
    // A frame that arrives after Close() is dropped without an error, and the file stays as it
    // was.
    recorder.OnBusFrame(3 * simcore::kNanosPerSecond, MakeFrame(0x42, false, {0x99}));
    EXPECT_EQ(Slurp(path), "(0000000002.000000) vcan0 042#99\n");
}

TEST(CandumpRecorder, LinesReachTheFileWithoutAFlush)
{
    const std::string path = TempPath("recorder_live.log");
    vbus::CandumpRecorder recorder(path, 0, "can0");
    recorder.OnBusFrame(2 * simcore::kNanosPerSecond, MakeFrame(0x42, false, {0x99}));
    // The flusher writes within its period; the bound here only keeps a broken one from hanging the test.
    const std::string expected = "(0000000002.000000) can0 042#99\n";
    // Reads the file again every 10 ms, for about 5 s at most, and stops as soon as the line is
    // there. On a timeout the check below fails and shows what was written.
    for (int i = 0; i < 500 && Slurp(path) != expected; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(Slurp(path), expected);
}

// /dev/full can be opened, but writes to it fail with "No space left on device", so the
// constructor succeeds and the error appears later. The first Flush() meets it; the two further
// rounds and Close() must not report it again.
TEST(CandumpRecorder, AFailedWriteIsReportedOnceAndTheRecordingCloses)
{
    std::vector<std::string> reports;
    // The callback holds a reference to reports, which is declared first and so outlives the
    // recorder, including anything its destructor does.
    vbus::CandumpRecorder recorder("/dev/full", 0, "can0", [&reports](const std::string& m) { reports.push_back(m); });
    for (int i = 0; i < 3; ++i) {
        recorder.OnBusFrame(static_cast<Nanos>(i), MakeFrame(0x42, false, {0x99}));
        recorder.Flush();
    }
    EXPECT_TRUE(recorder.Failed());
    recorder.Close();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "cannot write the candump log /dev/full: No space left on device");
}

// A path that cannot be opened is reported by the constructor as an exception, unlike a later
// write failure, which goes to the callback and Failed().
TEST(CandumpRecorder, UnwritablePathThrows)
{
    EXPECT_THROW(vbus::CandumpRecorder("/nonexistent/dir/x.log"), std::runtime_error);
}

}  // namespace
