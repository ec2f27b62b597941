// The TCP layer of the bus link: addresses, and the bounded output that the
// client and the server's connections write through.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bus_link/net.h"
#include "bus_link/output_buffer.h"

namespace {

namespace link = vbus::link;

TEST(OutputBound, RefusesWhatWouldPassTheBound)
{
    EXPECT_TRUE(link::FitsOutput(0, 100, 100));
    EXPECT_FALSE(link::FitsOutput(1, 100, 100));
    EXPECT_FALSE(link::FitsOutput(0, 101, 100));
    EXPECT_TRUE(link::FitsOutput(60, 40, 100));
    // A plain sum would wrap round to 0 and seem to fit, so the check must not depend on adding
    // the two sizes.
    EXPECT_FALSE(link::FitsOutput(SIZE_MAX, 1, 100));
}

TEST(Endpoints, DefaultToLoopbackAndTakeNumericAddresses)
{
    // A lone number is the port, on loopback. Port 0 is valid, as it asks the system for a free
    // port when binding. Host names are refused, so "host:1" fails like the malformed ones.
    auto e = link::ParseEndpoint("29536");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->host, "127.0.0.1");
    EXPECT_EQ(e->port, 29536);
    e = link::ParseEndpoint("0.0.0.0:0");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->host, "0.0.0.0");
    EXPECT_EQ(e->port, 0);
    for (const char* bad : {"", ":1", "host:1", "1:2:3", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:"}) {
        EXPECT_FALSE(link::ParseEndpoint(bad)) << bad;
    }
}

// A pair of connected stream sockets, the writing end non-blocking with a
// small kernel buffer, so that a reader that stops is met quickly.
class SocketPair {
public:
    // On failure both descriptors are -1, which Ok reports and the destructor skips.
    SocketPair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~SocketPair()
    {
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool Ok() const { return fds_[0] >= 0; }
    int Writer() const { return fds_[0]; }
    // Reads what is there now and returns. The reading end is non-blocking too, so recv fails once
    // the socket is drained and ends the loop instead of waiting.
    std::string ReadAll()
    {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = recv(fds_[1], buf, sizeof buf, 0)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    void CloseReader()
    {
        close(fds_[1]);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another descriptor.
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

TEST(OutputBuffer, RefusesBytesPastItsBoundAndKeepsWhatItHolds)
{
    link::OutputBuffer out(10);
    EXPECT_TRUE(out.Append("12345"));
    EXPECT_FALSE(out.Append("678901"));  // 11 bytes: refused whole
    EXPECT_EQ(out.Size(), 5u);
    EXPECT_TRUE(out.Append("67890"));  // exactly the bound
    EXPECT_EQ(out.Size(), 10u);
    EXPECT_FALSE(out.Append("x"));
    out.Clear();
    EXPECT_TRUE(out.Empty());
    EXPECT_TRUE(out.Append("x"));
}

TEST(OutputBuffer, KeepsTheMessageBeingWrittenAndDropsTheRest)
{
    struct Case {
        const char* queued;
        const char* kept;
    };
    // "NE 2" stands for the tail of a message whose start is already sent. It must go out up to
    // its newline, or the ERROR line would be glued to it and lost to the reader. A lone newline
    // is such a tail too.
    for (const Case& c : {Case{"NE 2\nBUS 0 1\nFRAME 3\n", "NE 2\n"}, Case{"\nBUS 0 1\n", "\n"}, Case{"", ""}}) {
        link::OutputBuffer out(1024);
        ASSERT_TRUE(out.Append(c.queued));
        out.KeepFirstMessage('\n');
        ASSERT_TRUE(out.Append("ERROR why\n"));
        SocketPair pair;
        ASSERT_TRUE(pair.Ok());
        EXPECT_EQ(out.WriteTo(pair.Writer()), link::OutputBuffer::Written::All);
        EXPECT_EQ(pair.ReadAll(), std::string(c.kept) + "ERROR why\n") << c.queued;
    }
}

TEST(OutputBuffer, WritesInOrderWhatTheSocketTakesAndKeepsTheRest)
{
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    // More than the socket takes at once: the rest waits, nothing is lost or reordered.
    link::OutputBuffer out(8u << 20);
    std::string sent;
    for (int i = 0; sent.size() < (4u << 20); ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(out.Append(line));
        sent += line;
    }
    EXPECT_EQ(out.WriteTo(pair.Writer()), link::OutputBuffer::Written::Blocked);
    EXPECT_FALSE(out.Empty());
    std::string received = pair.ReadAll();
    EXPECT_LT(received.size(), sent.size());
    // Writing and reading take turns, since each read makes room for the next write. The pass
    // limit ends the test if no progress is made.
    for (int pass = 0; pass < 100000 && !out.Empty(); ++pass) {
        out.WriteTo(pair.Writer());
        received += pair.ReadAll();
    }
    EXPECT_TRUE(out.Empty());
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(received == sent) << "the bytes came out changed or reordered";
    EXPECT_EQ(out.WriteTo(pair.Writer()), link::OutputBuffer::Written::All);
}

TEST(OutputBuffer, ReportsABrokenSocket)
{
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.CloseReader();
    link::OutputBuffer out(1024);
    ASSERT_TRUE(out.Append("HELLO\n"));
    // Writing to a closed stream raises SIGPIPE by default, so getting this result also shows that
    // the signal did not end the process.
    EXPECT_EQ(out.WriteTo(pair.Writer()), link::OutputBuffer::Written::Failed);
    EXPECT_FALSE(out.Error().empty());
}

}  // namespace
