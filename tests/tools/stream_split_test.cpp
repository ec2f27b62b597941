// The line reader of the bus link and the message reader of socketcand give
// the same result however their input is split into reads: whole, byte by
// byte, or in two parts split at every position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_link/line_reader.h"
#include "socketcand.h"

namespace {

namespace link = vbus::link;

// What a reader made of a stream: its lines or messages, then whether it failed.
struct Outcome {
    std::vector<std::string> items;
    bool failed = false;
    friend bool operator==(const Outcome& a, const Outcome& b) { return a.items == b.items && a.failed == b.failed; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    os << o.items.size() << " items" << (o.failed ? ", failed" : "") << ":";
    for (const auto& i : o.items) {
        os << " [" << i << "]";
    }
    return os;
}

// Feeds `parts` in order; `drainEach`: takes what is ready after every part
// (as the server does), else only after the last.
Outcome ReadLines(const std::vector<std::string>& parts, bool drainEach)
{
    link::LineReader r;
    Outcome o;
    auto drain = [&] {
        while (auto line = r.Next()) {
            o.items.push_back(*line);
        }
    };
    for (const auto& p : parts) {
        r.Feed(p);
        if (drainEach) {
            drain();
        }
    }
    drain();
    o.failed = r.Failed();
    return o;
}

Outcome ReadMessages(const std::vector<std::string>& parts, bool drainEach)
{
    canbus::socketcand::Reader r;
    Outcome o;
    auto drain = [&] {
        while (auto in = r.Next()) {
            std::string item = in->error.empty() ? "" : "error: " + in->error;
            for (const auto& w : in->words) {
                item += (item.empty() ? "" : " ") + w;
            }
            o.items.push_back(item);
        }
    };
    for (const auto& p : parts) {
        r.Feed(p);
        if (drainEach) {
            drain();
        }
    }
    drain();
    return o;
}

using ReadFn = Outcome (*)(const std::vector<std::string>&, bool);

// Every way of splitting `input` gives `expected`.
void ExpectSplitFree(ReadFn read, const std::string& input, const Outcome& expected)
{
    for (bool drainEach : {true, false}) {
        SCOPED_TRACE(drainEach ? "taking lines after every read" : "taking lines at the end");
        EXPECT_EQ(read({input}, drainEach), expected) << "whole";
        std::vector<std::string> bytes;
        for (char c : input) {
            bytes.emplace_back(1, c);
        }
        EXPECT_EQ(read(bytes, drainEach), expected) << "byte by byte";
        for (std::size_t at = 0; at <= input.size(); ++at) {
            ASSERT_EQ(read({input.substr(0, at), input.substr(at)}, drainEach), expected) << "split at " << at;
        }
    }
}

std::string Repeat(const std::string& line, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += line;
    }
    return out;
}

TEST(StreamSplit, LinkLinesAreMeasuredFromTheirOwnStart)
{
    const std::string busLine = "BUS 0 1234567890123\n";       // 20 bytes: 21 of them pass 256 in one read
    const std::string longest(link::kMaxLineLength - 1, 'L');  // with its line end exactly the bound
    const std::string tooLong(link::kMaxLineLength, 'T');

    struct Case {
        const char* name;
        std::string input;
        Outcome expected;
    };
    Outcome lines21;
    for (int i = 0; i < 21; ++i) {
        lines21.items.push_back("BUS 0 1234567890123");
    }
    Outcome withLongest = lines21;
    withLongest.items.insert(withLongest.items.begin() + 3, longest);
    const std::vector<Case> cases = {
        {"21 lines in one read", Repeat(busLine, 21), lines21},
        {"a line of the longest length among them", Repeat(busLine, 3) + longest + "\n" + Repeat(busLine, 18),
         withLongest},
        {"a line one byte too long after two good ones", Repeat(busLine, 2) + tooLong + "\n" + busLine,
         Outcome{{"BUS 0 1234567890123", "BUS 0 1234567890123"}, true}},
        {"an unended line past the bound", busLine + tooLong + "x", Outcome{{"BUS 0 1234567890123"}, true}},
        {"an unended line within the bound", busLine + longest, Outcome{{"BUS 0 1234567890123"}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSplitFree(ReadLines, c.input, c.expected);
    }
}

TEST(StreamSplit, SocketcandMessagesDoNotDependOnReads)
{
    const std::size_t bound = canbus::socketcand::kMaxMessageLength;
    const std::string longest = "< send 123 1 " + std::string(bound - 15, '0') + " >";  // exactly the bound
    ASSERT_EQ(longest.size(), bound);
    const std::string tooLong = "<" + std::string(bound, 'A') + ">";
    const std::string input = "< open can0 ><rawmode>\n  junk more junk< send 123 2 11 22 >" + tooLong + "< echo >" +
                              longest + "<>< send 12345678 0 < echo > trailing";
    const Outcome expected{
        {"open can0", "rawmode", "error: unexpected data outside a message", "send 123 2 11 22",
         "error: message too long", "echo", "send 123 1 " + std::string(bound - 15, '0'), "error: empty message",
         "error: message not closed before the next began", "echo", "error: unexpected data outside a message"},
        false};
    ExpectSplitFree(ReadMessages, input, expected);

    // An overlong message that never closes gives way to the next one.
    const std::string unclosed = "<" + std::string(2 * bound, 'B') + "< echo >";
    ExpectSplitFree(ReadMessages, unclosed, Outcome{{"error: message too long", "echo"}, false});
}

}  // namespace
