// The quick parser of the common candump line against the full parser: on
// every line it takes it must give what the full parser gives, it must take
// the lines the tools write, and a line through ParseCandumpLine or the
// streaming reader must come out as the full parser reads it, refusals and
// their columns included.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_files.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/candump_common_line.h"
#include "virtual_bus/candump_reader.h"

namespace {

using vbus::CandumpLine;
using vbus::Frame;

// The word returned goes into the texts the tests compare, and the Describe of a quick result
// writes "frame" out itself, so a change of that word is needed in both places. Malformed leaves
// the switch by its break and shares the return below it. There is no default case, which lets a
// compiler that checks switches over enums point out a kind added later.
const char* KindName(CandumpLine::Kind kind)
{
    switch (kind) {
    case CandumpLine::Kind::Frame:
        return "frame";
    case CandumpLine::Kind::Unsendable:
        return "unsendable";
    case CandumpLine::Kind::Malformed:
        break;
    }
    return "malformed";
}

// Every field of a frame, the bytes past its length included.
std::string Describe(const Frame& f)
{
    std::ostringstream s;
    // The casts matter: a std::uint8_t sent to a stream prints as a character, not a number. The
    // hex setting stays with this local stream, so the times, columns and line numbers the callers
    // add remain decimal.
    s << std::hex << "id " << f.id << (f.extended ? " ext" : " std") << (f.remote ? " rtr" : " data") << " dlc "
      << unsigned(f.dlc) << " bytes";
    for (std::uint8_t b : f.data) {
        s << ' ' << unsigned(b);
    }
    return s.str();
}

// Two results count as equal when these texts are equal, so a field left out here would drop out
// of the comparison unnoticed.
std::string Describe(const CandumpLine& p)
{
    std::ostringstream s;
    s << KindName(p.kind) << " column " << p.column << " what '" << p.what << "' time " << p.entry.time
      << " interface '" << p.entry.interface << "' line " << p.entry.line << ' ' << Describe(p.entry.frame);
    return s.str();
}

std::string Describe(const vbus::CommonCandumpLine& q)
{
    std::ostringstream s;
    s << "frame column 0 what '' time " << q.time << " interface '" << q.interface << "' line 0 " << Describe(q.frame);
    return s.str();
}

// Empty when the quick parser and ParseCandumpLine agree with the full
// parser on `line`, else what differs. `taken` tells whether the quick one took it.
std::string Disagreement(const std::string& line, bool& taken)
{
    // The full parser's reading is the yardstick for both comparisons.
    const CandumpLine full = vbus::ParseCandumpLineInFull(line);
    const std::string expected = Describe(full);
    vbus::CommonCandumpLine quick;
    // Set before the first return, so the caller can rely on it whether or not a difference is
    // found. A refusal by the quick parser is no disagreement here, and its result is then not
    // looked at; a test that expects the line to be taken has to check `taken` itself.
    taken = vbus::ParseCommonCandumpLine(line, quick);
    if (taken && Describe(quick) != expected) {
        return "'" + line + "': quick parser gave " + Describe(quick) + ", full parser " + expected;
    }
    // Compared for refused lines as well, since ParseCandumpLine has to give the full parser's
    // kind, column and reason where the quick parser gives up.
    const std::string combined = Describe(vbus::ParseCandumpLine(line));
    if (combined != expected) {
        return "'" + line + "': ParseCandumpLine gave " + combined + ", full parser " + expected;
    }
    return std::string();
}

// Lines at the edges of every field, and every refusal of the full parser.
// clang-format off
const char* const kEdgeLines[] = {
    // the time
    "(0.000000) can0 123#", "(9.999999) can0 123#", "(1700000000.123456) can0 123#", "(9999999999.999999) c 123#",
    "(0000000000.000000) c 123#", "(00000000000.000000) c 123#", "(10000000000.000000) c 123#",
    "(18446744073.709551) can0 001#", "(18446744073.709552) can0 001#", "(18446744074.000000) can0 001#",
    "(99999999999999999999999.000000) can0 123#", "(.123456) can0 123#", "(1.12345) can0 123#",
    "(1.1234567) can0 123#", "(1.12345a) can0 123#", "(1) can0 123#", "(1.) can0 123#", "(1.123456 can0 123#",
    "(1.123456)can0 123#", "(1,123456) can0 123#", "1.123456 can0 123#", "(", "", "(1.123456)", "(1.123456) ",
    "(-1.000000) can0 123#", "(+1.000000) can0 123#", " (1.000000) can0 123#", "(1.000000)  can0 123#",
    // the interface
    "(1.000000) ! 123#", "(1.000000) ~ 123#", "(1.000000) can0", "(1.000000) can0 ", "(1.000000) ca\tn0 123#",
    "(1.000000) ca\x7fn0 123#", "(1.000000) ca\x80n0 123#", "(1.000000) can0  123#",
    "(1.000000) socketcand_channel.with-a-long-name#0 7FF#",
    // the identifier
    "(1.000000) can0 000#", "(1.000000) can0 7FF#", "(1.000000) can0 7ff#", "(1.000000) can0 800#",
    "(1.000000) can0 FFF#", "(1.000000) can0 00000000#", "(1.000000) can0 1FFFFFFF#", "(1.000000) can0 1fffffff#",
    "(1.000000) can0 20000000#", "(1.000000) can0 20000080#0000000000000000", "(1.000000) can0 3FFFFFFF#", "(1.000000) can0 4FFFFFFF#11",
    "(1.000000) can0 80000000#",
    "(1.000000) can0 FFFFFFFF#", "(1.000000) can0 12#", "(1.000000) can0 1234#", "(1.000000) can0 1234567#",
    "(1.000000) can0 123456789#", "(1.000000) can0 0000123#", "(1.000000) can0 0000000#", "(1.000000) can0 0123#",
    "(1.000000) can0 000000123#", "(1.000000) can0 #", "(1.000000) can0 12G#11", "(1.000000) can0 123",
    "(1.000000) can0 12345678", "(1.000000) can0 123##0", "(1.000000) can0 12345678##1AABB",
    "(1.000000) can0 123###00:00:00000000#11", "(1.000000) can0 800##0", "(1.000000) can0 1234##0",
    // data frames
    "(1.000000) can0 123#11", "(1.000000) can0 123#1122334455667788", "(1.000000) can0 123#11.22.33.44.55.66.77.88",
    "(1.000000) can0 123#11.2233", "(1.000000) can0 123#1", "(1.000000) can0 123#1G", "(1.000000) can0 123#G1",
    "(1.000000) can0 123#11..22", "(1.000000) can0 123#.11", "(1.000000) can0 123#11.", "(1.000000) can0 123#11.2",
    "(1.000000) can0 123#112233445566778899", "(1.000000) can0 123#1122334455667788.",
    "(1.000000) can0 123#1122334455667788.99", "(1.000000) can0 123#11223344556677_9", "(1.000000) can0 123#_9",
    "(1.000000) can0 123#1122_9", "(1.000000) can0 123#1122334455667788_9", "(1.000000) can0 123#1122334455667788_a",
    "(1.000000) can0 123#1122334455667788_F", "(1.000000) can0 123#1122334455667788_f",
    "(1.000000) can0 123#1122334455667788_8", "(1.000000) can0 123#1122334455667788_0",
    "(1.000000) can0 123#1122334455667788_G", "(1.000000) can0 123#1122334455667788_",
    "(1.000000) can0 123#1122334455667788_9X", "(1.000000) can0 123#1122334455667788_99",
    "(1.000000) can0 123#1122334455667788._9", "(1.000000) can0 123#11_", "(1.000000) can0 123#abcdef",
    // remote frames
    "(1.000000) can0 123#R", "(1.000000) can0 123#r", "(1.000000) can0 123#R0", "(1.000000) can0 123#R8",
    "(1.000000) can0 123#R9", "(1.000000) can0 123#RA", "(1.000000) can0 123#RX", "(1.000000) can0 123#R44",
    "(1.000000) can0 123#R4_9", "(1.000000) can0 123#R7_9", "(1.000000) can0 123#R0_9", "(1.000000) can0 123#R8_9", "(1.000000) can0 123#R8_F", "(1.000000) can0 123#R8_f",
    "(1.000000) can0 123#R8_8", "(1.000000) can0 123#R8_", "(1.000000) can0 123#R8_9X", "(1.000000) can0 123#R8X",
    "(1.000000) can0 123#RR", "(1.000000) can0 123#R#", "(1.000000) can0 123#RT", "(1.000000) can0 123#R_9", "(1.000000) can0 1FFFFFFF#R8_F T",
    // the direction
    "(1.000000) can0 123#11 R", "(1.000000) can0 123#11 T", "(1.000000) can0 123#11 X", "(1.000000) can0 123#11 r",
    "(1.000000) can0 123#11 ", "(1.000000) can0 123#11 R T", "(1.000000) can0 123#11 RT", "(1.000000) can0 123#11  R",
    "(1.000000) can0 123#R R", "(1.000000) can0 123#R4 T", "(1.000000) can0 123# T", "(1.000000) can0 123#11 R\r",
    "(1.000000) can0 123#11\r", "(1.000000) can0 123#11\t",
};
// clang-format on

TEST(CandumpCommonLine, EdgeLinesReadAsTheFullParserReadsThem)
{
    std::vector<std::string> lines(std::begin(kEdgeLines), std::end(kEdgeLines));
    // with a character no field takes
    lines.push_back(std::string("(1.000000) can0 123#11") + '\0');
    // The zero character is added as a char to a std::string because the table holds C strings,
    // which would end at it. The three lines put it after the data, inside the interface name and
    // among the microseconds.
    lines.push_back(std::string("(1.000000) ca") + '\0' + "n0 123#11");
    lines.push_back(std::string("(1.000") + '\0' + "00) can0 123#11");
    // Each frame form also behind the time as the tools write it, which the
    // quick parser reads its own way.
    const std::string shortTime = "(1.000000) ";
    // The count is taken before the loop because the loop appends to the same vector, and indices
    // are used because push_back may move the elements. So "(1.000000) can0 123#R" stays and
    // "(1700000000.123456) can0 123#R" joins it at the end.
    for (std::size_t i = 0, n = lines.size(); i < n; ++i) {
        if (lines[i].compare(0, shortTime.size(), shortTime) == 0) {
            lines.push_back("(1700000000.123456) " + lines[i].substr(shortTime.size()));
        }
    }
    std::set<std::string> reasons;
    for (const std::string& line : lines) {
        bool taken = false;
        EXPECT_EQ(Disagreement(line, taken), "");
        // It takes every frame line but those with seconds of 11 digits.
        const CandumpLine full = vbus::ParseCandumpLineInFull(line);
        // The '(' is at index 0, so 10 digits of seconds put the '.' at index 11 and 11 digits put
        // it at 12. "(10000000000.000000) c 123#" is such a line: the quick parser must leave it
        // to the full one.
        const bool longSeconds = line.find('.') == 12;
        EXPECT_EQ(taken, full.kind == CandumpLine::Kind::Frame && !longSeconds) << line;
        // The reason is cut at " up to ", so what follows it need not be listed below. Where the
        // words are absent, find gives npos and substr keeps the whole reason.
        reasons.insert(full.what.substr(0, full.what.find(" up to ")));
    }
    // The table reaches every refusal of the full parser.
    const std::set<std::string> everyReason = {
        "",
        "a CAN FD frame",
        "a CAN XL frame",
        "an error frame",
        "expected '#' after the identifier",
        "expected '(' and the timestamp",
        "expected ')' after the timestamp",
        "expected '.' and 6 digits of microseconds",
        "expected 3 (standard) or 8 (extended) hex digits of the identifier",
        "expected 6 digits of microseconds",
        "expected a data byte: a length code (_9 to _F) follows 8 data bytes only",
        "expected a hex digit of the identifier, or '#'",
        "expected a length code 9 to F after '_'",
        "expected a space and the frame after the interface name",
        "expected a space and the interface name",
        "expected a standard identifier",
        "expected a timestamp",
        "expected an extended identifier",
        "expected the end of the data after 8 bytes (or _9 to _F)",
        "expected the end of the frame after its length code",
        "expected the end of the line, or the direction R or T",
        "expected the end of the remote frame",
        "expected the interface name (printable characters) and a space",
        "expected the remote frame's length, 0 to 8 (a code above 8 as R8_9 to R8_F)",
        "expected the seconds of the timestamp",
        "expected two hex digits of a data byte",
    };
    // Equal sets are asked for, so the test fails for a listed reason no line brings up as well as
    // for one that comes up unlisted. Rewording a refusal in the parser means rewording it here.
    EXPECT_EQ(reasons, everyReason);
}

// The lines the tools write, and the forms beside them the quick parser reads.
TEST(CandumpCommonLine, TakesTheCommonForms)
{
    // Between them: seconds of 1 to 10 digits, hex digits in both cases, data with and without
    // dots, remote frames with and without a length, length codes after 8, and both directions.
    const char* const lines[] = {
        "(1700000000.000000) can0 0BF34DAD#76606E02B9EEF064",
        "(1700000000.123456) can0 123#",
        "(1700000000.123456) can0 7FF#0011",
        "(1700000000.123456) vcan12 1fffffff#aabbccddeeff0011",
        "(0000000012.000005) can0 001# R",
        "(1.000002) can1 1abcdef0#de.ad.be.ef T",
        "(1.000000) can0 123#R",
        "(1.000000) can0 123#r4",
        "(1.000000) can0 12345678#R8_c",
        "(1.000000) can0 7FF#1122334455667788_9",
        "(9999999999.999999) socketcand_channel.with-a-long-name 000#",
    };
    for (const char* line : lines) {
        vbus::CommonCandumpLine quick;
        // Checked apart from the comparison below, which accepts a refusal by the quick parser
        // without complaint.
        EXPECT_TRUE(vbus::ParseCommonCandumpLine(line, quick)) << line;
        bool taken = false;
        EXPECT_EQ(Disagreement(line, taken), "");
    }
}

// Random lines of every form the quick parser reads, with its fields at
// their limits now and then, and lines one character away from them.
class LineGenerator {
public:
    // A fixed seed makes a failure repeatable with the same build. Another standard library or
    // compiler may give other lines, as neither the distribution's algorithm nor the order in
    // which operands of + are evaluated is laid down.
    explicit LineGenerator(std::uint64_t seed) : rng_(seed) {}

    // Whatever this returns must be a line the quick parser takes, since the random test reports a
    // refusal as an error. The ranges below hold to that: at most 10 digits of seconds, exactly 6
    // of microseconds, and a length code only behind 8.
    std::string CommonLine()
    {
        std::string line = "(" + Digits(Pick(1, 10)) + "." + Digits(6) + ") ";
        const std::size_t nameLength = Pick(1, 3) == 1 ? Pick(1, 40) : Pick(3, 6);
        for (std::size_t i = 0; i < nameLength; ++i) {
            // From '!' to '~' are the printable ASCII characters without the space, which would
            // end the name. A name can thus hold '#', ')' or '.', characters that mean something
            // in other fields.
            line.push_back(static_cast<char>(Pick('!', '~')));
        }
        line.push_back(' ');
        const bool extended = Pick(0, 1) == 1;
        const std::uint32_t max = extended ? 0x1FFFFFFF : 0x7FF;
        const std::size_t idKind = Pick(0, 7);  // now and then the largest, or one of the smallest
        // One in eight is the largest identifier and one in eight is from the low end. For an
        // extended frame 0x1FFFFFFF >> 18 is 0x7FF, so these would fit a standard identifier and
        // only the 8 digits mark them as extended. For a standard frame 0x7FF >> 18 is 0, so the
        // identifier is 0.
        const std::uint32_t id = static_cast<std::uint32_t>(idKind == 0   ? max
                                                            : idKind == 1 ? Pick(0, max >> 18)
                                                                          : Pick(0, max));
        line += Hex(id, extended ? 8 : 3);
        line.push_back('#');
        if (Pick(0, 4) == 0) {
            line.push_back(Pick(0, 1) ? 'R' : 'r');
            // A 9 stands for no length digit at all, which gives the bare "123#R"; 0 to 8 are
            // written out.
            const std::size_t length = Pick(0, 9);
            if (length <= 8) {
                line += Hex(static_cast<std::uint32_t>(length), 1);
            }
            if (length == 8 && Pick(0, 1) == 1) {
                line += "_" + Hex(static_cast<std::uint32_t>(Pick(9, 15)), 1);
            }
        } else {
            const std::size_t length = Pick(0, 8);
            // Drawn once for the line, so dots stand between all the bytes or none, as in
            // "11.22.33" or "112233". A mixture such as "11.2233" is left to the table of edge
            // lines.
            const bool dots = Pick(0, 3) == 0;
            for (std::size_t i = 0; i < length; ++i) {
                if (dots && i > 0) {
                    line.push_back('.');
                }
                line += Hex(static_cast<std::uint32_t>(Pick(0, 255)), 2);
            }
            if (length == 8 && Pick(0, 2) == 0) {
                line += "_" + Hex(static_cast<std::uint32_t>(Pick(9, 15)), 1);
            }
        }
        // A third of the lines get a direction, split evenly between R and T; the rest end with
        // the frame.
        switch (Pick(0, 5)) {
        case 0:
            line += " R";
            break;
        case 1:
            line += " T";
            break;
        default:
            break;
        }
        return line;
    }

    // One character replaced, removed or added.
    std::string Mutated(std::string line)
    {
        // Characters that mean something in one field or another, or lie just outside what a field
        // takes, such as 'G' after the hex digits. They keep a changed line near the border
        // between taken and refused. One draw in four is any byte value instead, zero included.
        static const std::string kTelling = "0123456789aAfFgG.#()_ rRTt\t\r!~\x7f";
        // The size itself is a possible position, one past the last character. An insertion there
        // appends, a replacement has nothing to replace and falls through to the insertion, and a
        // removal leaves the line as it was. A mutation can therefore equal the line it came from.
        const std::size_t at = Pick(0, line.size());
        const char c = Pick(0, 3) == 0 ? static_cast<char>(Pick(0, 255)) : kTelling[Pick(0, kTelling.size() - 1)];
        switch (Pick(0, 2)) {
        case 0:
            if (at < line.size()) {
                line[at] = c;
                break;
            }
            [[fallthrough]];
        case 1:
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
        default:
            if (at < line.size()) {
                line.erase(at, 1);
            }
            break;
        }
        return line;
    }

private:
    // Both ends are included, and low must not be above high. Callers that index a string pass its
    // size less one.
    std::size_t Pick(std::size_t low, std::size_t high)
    {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
    }

    std::string Digits(std::size_t n)
    {
        std::string out;
        // One draw decides for the whole number: one time in six nines throughout, one in six
        // zeros, else random digits. With n of 10 the nines give 9999999999, the largest seconds
        // the quick parser has to take.
        const int limit = Pick(0, 5);  // now and then all nines or all zeros
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(limit == 0 ? '9' : limit == 1 ? '0' : static_cast<char>('0' + Pick(0, 9)));
        }
        return out;
    }

    // The digits are filled from the right, four bits at a time, and what is left over stays '0':
    // Hex(0x1A, 3) gives "01A". Bits beyond the width are dropped. The case is drawn at each call,
    // so one line can mix "ab" and "CD".
    std::string Hex(std::uint32_t value, std::size_t digits)
    {
        const char* const set = Pick(0, 3) == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string out(digits, '0');
        for (std::size_t i = digits; i-- > 0; value >>= 4) {
            out[i] = set[value & 0xF];
        }
        return out;
    }

    // One engine serves all the draws, so a draw added or removed anywhere changes the lines that
    // come after it.
    std::mt19937_64 rng_;
};

TEST(CandumpCommonLine, RandomLinesAndTheirMutationsReadAsTheFullParserReadsThem)
{
    constexpr int kLines = 3000;
    constexpr int kMutationsPerLine = 12;
    LineGenerator gen(20261223);
    // Differences are collected rather than reported one by one, so a fault that hits thousands of
    // lines gives one message with their number and the first of them.
    std::vector<std::string> disagreements;
    std::size_t mutatedTaken = 0;
    std::size_t mutatedRefused = 0;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = gen.CommonLine();
        bool taken = false;
        std::string d = Disagreement(line, taken);
        // Disagreement accepts a refusal, but a line from CommonLine has to be taken, so the
        // refusal is added here. For the mutations below either outcome is right and is only
        // counted.
        if (!taken) {
            d += "'" + line + "': not taken by the quick parser";
        }
        if (!d.empty()) {
            disagreements.push_back(d);
        }
        for (int m = 0; m < kMutationsPerLine; ++m) {
            // Mutated gets its own copy, so each of the 12 is one step from the same good line and
            // the changes do not pile up.
            const std::string mutated = gen.Mutated(line);
            d = Disagreement(mutated, taken);
            if (!d.empty()) {
                disagreements.push_back(d);
            }
            ++(taken ? mutatedTaken : mutatedRefused);
        }
    }
    // front() on an empty vector would be undefined, but the macro evaluates the message only when
    // the expectation fails, and then there is an element.
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " lines, the first: " << disagreements.front();
    // The mutations reach both sides of the quick parser's border.
    EXPECT_GT(mutatedTaken, 1000u);
    // Out of 36000 mutated lines, this keeps the test from passing on lines that nearly all fall
    // on one side.
    EXPECT_GT(mutatedRefused, 1000u);
}

// The streaming reader takes the quick way for the common lines and the full
// one for the others: its entries, skips and refusal are the full parser's.
TEST(CandumpCommonLine, TheReaderGivesWhatTheFullParserGivesLineByLine)
{
    LineGenerator gen(7);
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
        std::string line = gen.CommonLine();
        if (i % 3 == 0) {
            // The time holds only digits and a dot, so the first ')' closes it, even when the name
            // has one too. The name starts two places on and runs to the next space. In
            // "(1.000000) vcan12 123#" the ')' is at 9, the name starts at 11 and the space is at
            // 17, so 17 - 9 - 2 = 6 characters are replaced.
            line.replace(line.find(')') + 2, line.find(' ', line.find(')') + 2) - line.find(')') - 2,
                         i % 2 ? "can1" : "can0");
        }
        lines.push_back(line);
    }
    lines.insert(lines.begin() + 50, "(1.000000) can1 20000080#0000000000000000");
    lines.insert(lines.begin() + 60, "  \t");
    lines.insert(lines.begin() + 70, "(18446744073.709551) can1 001#");
    lines.insert(lines.begin() + 80, "(1.000000) can1 123##1AABB");
    for (const std::string channel : {"", "can1"}) {
        std::string text;
        std::vector<vbus::CandumpEntry> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Each fifth line ends as on Windows. The expected entries are parsed without any line
            // end, so the reader must drop the '\r' as well.
            text += lines[i] + (i % 5 == 0 ? "\r\n" : "\n");
            CandumpLine full = vbus::ParseCandumpLineInFull(lines[i]);
            if (full.kind == CandumpLine::Kind::Frame && (channel.empty() || full.entry.interface == channel)) {
                // The parser sees one line and leaves the number at 0. The count runs over the
                // physical lines from 1, so blank lines, skipped ones and those of other
                // interfaces use up a number too.
                full.entry.line = i + 1;
                expected.push_back(full.entry);
            }
        }
        const std::string path = testsupport::TempPath("common_lines.log");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the reader opens it. Binary mode keeps the line ends as written.
        std::ofstream(path, std::ios::binary) << text;
        vbus::CandumpReader reader(path, channel);
        std::size_t n = 0;
        while (auto entry = reader.Next()) {
            // Stops the test before an entry too many would index past the end of `expected`; an
            // entry too few is caught by the count after the loop.
            ASSERT_LT(n, expected.size());
            EXPECT_EQ(entry->line, expected[n].line);
            EXPECT_EQ(entry->time, expected[n].time) << "line " << entry->line;
            EXPECT_EQ(entry->interface, expected[n].interface) << "line " << entry->line;
            EXPECT_EQ(Describe(entry->frame), Describe(expected[n].frame)) << "line " << entry->line;
            ++n;
        }
        EXPECT_EQ(n, expected.size()) << "channel '" << channel << "'";
        // Guards against a pass on next to nothing. Without a channel there are 401 frames; can1
        // has 67 of the renamed lines, those with i = 3, 9, 15 up to 399, and the inserted one
        // with the long seconds.
        EXPECT_GT(n, channel.empty() ? 350u : 50u);
        // The error frame and the CAN FD frame. Both are on can1, so the count is the same for
        // either channel.
        EXPECT_EQ(reader.Skipped(), 2u);
        // A refused line after common ones: the place and reason of the full parser.
        std::ofstream(path, std::ios::binary) << text << "(1.000000) can1 123#1122334455667788_8\n";
        vbus::CandumpReader refusing(path, channel);
        std::string error;
        try {
            // Reads past the good entries to reach the refused last line. Should nothing be
            // thrown, `error` stays empty and the comparison below fails.
            while (refusing.Next()) {
            }
        } catch (const vbus::CandumpError& e) {
            error = e.what();
        }
        EXPECT_EQ(error,
                  path + ":" + std::to_string(lines.size() + 1) + ":38: expected a length code 9 to F after '_'");
    }
}

// The reader looks for the next line end where the last line's length puts
// it; where a shorter line and the start of the next stand there instead, or
// a longer line whose start would be a line of its own, it must still find
// each line, with its number.
TEST(CandumpCommonLine, TheReaderFindsEachLineWhateverTheLengthOfTheLastWas)
{
    const std::string shorter = "(2.000000) can0 002#";
    const std::string longer = shorter + "11";
    const std::string next = "(3.000000) c 003#";
    // As long as the two after it and the line end between them.
    const std::string head = "(1.000000) ";
    const std::string tail = " 001#1122";
    // The shorter line has 20 characters and the next 17, so with the line end between them this
    // one needs 38: 11 of head, 18 times 'c' and 9 of tail. A look 38 characters past its end then
    // lands on the line end of `next`, with that of `shorter` passed over.
    const std::string padded =
        head + std::string(shorter.size() + 1 + next.size() - head.size() - tail.size(), 'c') + tail;
    // As long as the padded line but without an entry: it uses up line number 4, which is why 4 is
    // absent from the expected list.
    const std::string blank(padded.size(), ' ');
    const std::string text = padded + "\n" + shorter + "\n" + next + "\n" + blank + "\n" + padded + "\r\n" + padded +
                             "\n" + shorter + "\n" + longer + "\n" + "(4.000000) can0 004#R\n";
    const std::string path = testsupport::TempPath("line_lengths.log");
    std::ofstream(path, std::ios::binary) << text;
    std::vector<std::pair<std::uint64_t, unsigned>> read;  // line, identifier and data length
    vbus::CandumpReader reader(path);
    vbus::CandumpEntry entry;
    while (reader.Next(entry)) {
        // Identifier times ten plus length stays unambiguous because the lengths here are 0 to 2:
        // identifier 1 with 2 bytes is 12, and the remote frame 004 with length 0 is 40.
        read.emplace_back(entry.line, entry.frame.id * 10 + entry.frame.dlc);
    }
    const std::vector<std::pair<std::uint64_t, unsigned>> expected = {{1, 12}, {2, 20}, {3, 30}, {5, 12},
                                                                      {6, 12}, {7, 20}, {8, 21}, {9, 40}};
    EXPECT_EQ(read, expected);
}

}  // namespace
