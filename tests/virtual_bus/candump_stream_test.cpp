// The candump reader on logs that change under it: a file cut shorter while
// it is read, and a pipe whose writer is late, slow, or gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support/temp_files.h"
#include "virtual_bus/candump_reader.h"

namespace {

using Fetched = vbus::CandumpReader::Fetched;
using testsupport::TempPath;

std::string Line(unsigned i)
{
    char text[64];
    std::snprintf(text, sizeof text, "(1700000000.%06u) can0 123#%08X\n", i % 1000000, i);
    return text;
}

// A file cut while it is read ends with the reason, wherever it was cut:
// on a line boundary before what was read, or to nothing.
TEST(CandumpStream, AFileCutShorterUnderTheReaderSaysSo)
{
    constexpr unsigned kLines = 20000;  // far more than one read of the reader takes
    for (const unsigned keep : {15000u, 100u, 0u}) {
        const std::string path = TempPath("shrinking.log");
        {
            std::ofstream out(path, std::ios::binary);
            for (unsigned i = 0; i < kLines; ++i) {
                out << Line(i);
            }
        }
        vbus::CandumpReader reader(path);
        vbus::CandumpEntry entry;
        for (unsigned i = 0; i < 10; ++i) {
            ASSERT_TRUE(reader.Next(entry));
        }
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(keep * Line(0).size())), 0);
        std::string error = "no error";
        unsigned read = 10;
        try {
            while (reader.Next(entry)) {
                ++read;
            }
        } catch (const vbus::CandumpError& e) {
            error = e.what();
        }
        // Cut past what was read, the lines up to the cut; before it, those read already.
        constexpr std::size_t kOneRead = 64 * 1024 + vbus::CandumpReader::kMaxLineLength + 1;  // the reader's buffer
        if (keep * Line(0).size() > kOneRead) {
            EXPECT_EQ(read, keep);
        } else {
            EXPECT_EQ(read, kOneRead / Line(0).size()) << keep;
        }
        EXPECT_EQ(error, path + ": the log shrank under the replay, from " + std::to_string(kLines * Line(0).size()) +
                             " to " + std::to_string(keep * Line(0).size()) + " bytes; it ended after line " +
                             std::to_string(read))
            << keep;
    }
}

class Fifo {
public:
    Fifo() : path_(TempPath("replay.fifo"))
    {
        unlink(path_.c_str());
        ok_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    ~Fifo()
    {
        if (writer_ >= 0) {
            close(writer_);
        }
        unlink(path_.c_str());
    }
    bool Ok() const { return ok_; }
    const std::string& Path() const { return path_; }
    void OpenWriter() { writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK); }
    void Write(const std::string& text)
    {
        ASSERT_EQ(write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseWriter()
    {
        close(writer_);
        writer_ = -1;
    }

private:
    std::string path_;
    bool ok_ = false;
    int writer_ = -1;
};

TEST(CandumpStream, APipeIsOpenedAtOnceAndWaitsForWholeLines)
{
    Fifo fifo;
    ASSERT_TRUE(fifo.Ok());
    vbus::CandumpReader reader(fifo.Path());  // no writer yet: it does not wait for one
    EXPECT_FALSE(reader.Rewindable());
    vbus::CandumpEntry entry;
    EXPECT_EQ(reader.TryNext(entry), Fetched::Waiting);
    fifo.OpenWriter();
    EXPECT_EQ(reader.TryNext(entry), Fetched::Waiting);
    const std::string line = Line(7);
    fifo.Write(line.substr(0, 20));  // a writer that stops in the middle of a line
    EXPECT_EQ(reader.TryNext(entry), Fetched::Waiting);
    fifo.Write(line.substr(20) + Line(8));
    ASSERT_EQ(reader.TryNext(entry), Fetched::Entry);
    EXPECT_EQ(entry.frame.id, 0x123u);
    EXPECT_EQ(entry.frame.data[3], 7);
    ASSERT_EQ(reader.TryNext(entry), Fetched::Entry);
    EXPECT_EQ(entry.frame.data[3], 8);
    EXPECT_EQ(reader.TryNext(entry), Fetched::Waiting);
    // A last line without its line end, then the writer goes: the log ends after it.
    fifo.Write(Line(9).substr(0, Line(9).size() - 1));
    fifo.CloseWriter();
    ASSERT_EQ(reader.TryNext(entry), Fetched::Entry);
    EXPECT_EQ(entry.frame.data[3], 9);
    EXPECT_EQ(reader.TryNext(entry), Fetched::End);
    EXPECT_EQ(entry.line, 3u);
}

}  // namespace
