// The bus server's connections on a clock of the test's: the pool of those
// without their hello, the places of joined nodes, the one pending
// transmission of a node, and the log that counts what repeats.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server_log.h"
#include "sessions.h"
#include "sim_core/scheduler.h"
#include "virtual_bus/bus.h"

namespace {

using canbus::LogEvent;
using canbus::ServerLog;
using canbus::Sessions;
constexpr simcore::Nanos kMs = simcore::kNanosPerMilli;
constexpr simcore::Nanos kHelloTimeout = 1000 * kMs;

std::string Contents(std::FILE* f)
{
    std::string text;
    std::fflush(f);
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

std::size_t Lines(const std::string& text)
{
    std::size_t n = 0;
    for (char c : text) {
        n += c == '\n';
    }
    return n;
}

// The client's end of one connection.
class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(fd_); }
    void Say(const std::string& bytes)
    {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // What the server sent so far; `closed` once it closed.
    std::string Heard()
    {
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) != 0;) {
            if (n < 0) {
                return heard_;
            }
            heard_.append(buf, static_cast<std::size_t>(n));
        }
        closed_ = true;
        return heard_;
    }
    bool Closed()
    {
        Heard();
        return closed_;
    }

private:
    int fd_;
    std::string heard_;
    bool closed_ = false;
};

class SessionsTest : public ::testing::Test {
protected:
    SessionsTest() : logFile_(std::tmpfile()), log_(logFile_), sessions_(bus_, 0, kHelloTimeout, log_) {}
    ~SessionsTest() override { std::fclose(logFile_); }

    std::unique_ptr<Client> Connect(bool link = true, const std::string& first = "")
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto client = std::make_unique<Client>(fds[1]);
        if (!first.empty()) {
            client->Say(first);
        }
        const unsigned n = next_++;
        const std::string peer = "127.0.0." + std::to_string(1 + n % 2) + ":" + std::to_string(1000 + n);
        if (link) {
            sessions_.AddLink(fds[0], peer, now_);
        } else {
            sessions_.AddSocketcand(fds[0], peer, now_);
        }
        return client;
    }
    // One pass of the server's loop at the time `now_`.
    void Pass()
    {
        sessions_.Service(now_);
        std::vector<struct pollfd> fds;
        sessions_.AddPollDescriptors(fds);
        ASSERT_GE(poll(fds.data(), fds.size(), 0), 0);
        sessions_.ServeReady(fds, 0, now_);
        sessions_.Service(now_);
    }
    std::string Log() { return Contents(logFile_); }

    simcore::Scheduler scheduler_;
    vbus::Bus bus_{scheduler_, 125000};
    std::FILE* logFile_;
    ServerLog log_;
    Sessions sessions_;
    std::uint64_t now_ = 1000 * kMs;
    unsigned next_ = 0;
};

std::string Hello(const std::string& name)
{
    return "HELLO canbus-link 2 " + name + "\n";
}

TEST_F(SessionsTest, ConnectionsWithoutTheirHelloTakeNoPlaceOfANode)
{
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < Sessions::kMaxPending; ++i) {
        idle.push_back(Connect(true));
    }
    auto idleClient = Connect(false);
    Pass();
    EXPECT_EQ(sessions_.Pending(), Sessions::kMaxPending + 1);
    // A board's hello comes with its connection: it joins at once, the pool full or not.
    auto board = Connect(true, Hello("board"));
    EXPECT_EQ(sessions_.Joined(), 1u);
    Pass();
    EXPECT_NE(board->Heard().find("HELLO canbus-link 2 125000 "), std::string::npos) << board->Heard();
    // A newcomer to the full pool took the place of the one that waited
    // longest, which is told why; the board, joined, left the pool a place.
    EXPECT_EQ(idle[0]->Heard(), "ERROR no hello yet, and its place was wanted\n");
    EXPECT_TRUE(idle[0]->Closed());
    auto late = Connect(true);
    Pass();
    EXPECT_FALSE(idle[1]->Closed());
    auto later = Connect(true);
    Pass();
    EXPECT_EQ(sessions_.Pending(), Sessions::kMaxPending + 1);
    EXPECT_EQ(idle[1]->Heard(), "ERROR no hello yet, and its place was wanted\n");
    EXPECT_TRUE(idle[1]->Closed());
    EXPECT_FALSE(idle[2]->Closed());
    // One that says its hello later joins too.
    idle[2]->Say(Hello("slow"));
    Pass();
    EXPECT_EQ(sessions_.Joined(), 2u);
    // After the time-out the silent ones are closed, each told why, in both pools.
    now_ += kHelloTimeout;
    Pass();
    EXPECT_EQ(sessions_.Pending(), 0u);
    EXPECT_EQ(idle[4]->Heard(), "ERROR no hello within 1000 ms\n");
    EXPECT_TRUE(idle[4]->Closed());
    EXPECT_EQ(idleClient->Heard(), "< hi > < error no hello within 1000 ms >");
    EXPECT_TRUE(idleClient->Closed());
    EXPECT_TRUE(late->Closed());
    EXPECT_FALSE(board->Closed());
    EXPECT_EQ(sessions_.Joined(), 2u);
}

TEST_F(SessionsTest, PlacesOfNodesAndClientsAreBoundedAndRefusalsSayWhy)
{
    std::vector<std::unique_ptr<Client>> nodes;
    for (std::size_t i = 0; i < Sessions::kMaxLinkClients; ++i) {
        nodes.push_back(Connect(true, Hello("n" + std::to_string(i))));
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < Sessions::kMaxSocketcandClients; ++i) {
        clients.push_back(Connect(false, "< open can0 >"));
    }
    Pass();
    EXPECT_EQ(sessions_.Joined(), Sessions::kMaxLinkClients);
    EXPECT_EQ(sessions_.Clients(), Sessions::kMaxSocketcandClients);
    auto node = Connect(true, Hello("one-more"));
    auto client = Connect(false, "< open can0 >");
    Pass();
    EXPECT_EQ(node->Heard(), "ERROR too many nodes on this server\n");
    EXPECT_TRUE(node->Closed());
    EXPECT_EQ(client->Heard(), "< hi > < error too many clients >");
    EXPECT_TRUE(client->Closed());
    // A place set free is taken again.
    nodes.pop_back();
    Pass();
    auto again = Connect(true, Hello("again"));
    EXPECT_EQ(sessions_.Joined(), Sessions::kMaxLinkClients);
    Pass();
    EXPECT_FALSE(again->Closed());
}

// One pending transmission at a time, as a controller holds: the lines a
// joined node sends, and whether it is still on the bus after them.
struct PendingCase {
    const char* what;
    std::vector<std::string> states;
    bool refused;
};

TEST_F(SessionsTest, ANodeHoldsOnePendingTransmission)
{
    const PendingCase cases[] = {
        {"a second request while the first waits", {"STATE 10001 1 123#11 00", "STATE 10001 2 124#22 00"}, true},
        {"the first withdrawn, then a second",
         {"STATE 10001 1 123#11 00", "STATE 10001 1 -", "STATE 10001 2 124#22 00"},
         false},
        {"the same request reported again", {"STATE 10001 1 123#11 00", "STATE 10011 1 123#11 00"}, false},
        {"requests one after another, each withdrawn",
         {"STATE 10001 1 001# 00", "STATE 10001 1 -", "STATE 10001 2 002# 00", "STATE 10001 2 -",
          "STATE 10001 3 003# 01"},
         false},
    };
    for (const PendingCase& c : cases) {
        auto node = Connect(true, Hello("sender"));
        for (const std::string& state : c.states) {
            node->Say(state + "\n");
        }
        Pass();
        EXPECT_EQ(node->Closed(), c.refused) << c.what << ": " << node->Heard();
        if (c.refused) {
            EXPECT_NE(node->Heard().find("\nERROR transmit request 2 while request 1 is pending (one at a time)\n"),
                      std::string::npos)
                << c.what << ": " << node->Heard();
        }
        node.reset();
        Pass();
    }
    EXPECT_NE(Log().find("refused sender@127.0.0."), std::string::npos) << Log();
}

TEST_F(SessionsTest, RepliesToWhatCameBeforeAHalfCloseGoOut)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Client client(fds[1]);
    client.Say("< open can0 >< echo >");
    shutdown(fds[1], SHUT_WR);
    sessions_.AddSocketcand(fds[0], "127.0.0.1:9", now_);
    Pass();
    Pass();
    EXPECT_EQ(client.Heard(), "< hi >< ok >< echo >");
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(sessions_.Clients() + sessions_.Pending() + sessions_.Closing(), 0u);
}

TEST_F(SessionsTest, ConnectCloseCyclesAreCountedNotWrittenOneByOne)
{
    constexpr unsigned kCycles = 1000;
    for (unsigned i = 0; i < kCycles; ++i) {
        Connect(i % 2 == 0).reset();
        Pass();
        now_ += kMs;  // a second's worth of them
    }
    now_ += ServerLog::kPeriod;
    Pass();
    const std::string log = Log();
    // The first one as it is, then a line a second for the rest of them, with their number and their sources.
    EXPECT_LE(Lines(log), 3u) << log;
    EXPECT_NE(log.find("ended before its hello (closed by the client)"), std::string::npos) << log;
    EXPECT_NE(log.find("999 more like this within a second (from 127.0.0.2 500, 127.0.0.1 499)"), std::string::npos)
        << log;
}

TEST(ServerLog, WritesALineASecondOfEachKindAndSummarisesTheRest)
{
    std::FILE* f = std::tmpfile();
    ServerLog log(f);
    constexpr simcore::Nanos kSecond = ServerLog::kPeriod;
    log.Note(LogEvent::NodeJoined, "a joined", "h1", 0);
    log.Note(LogEvent::NodeLeft, "a left", "h1", 1);
    for (int i = 0; i < 5; ++i) {
        log.Note(LogEvent::NodeJoined, "b" + std::to_string(i) + " joined", "h" + std::to_string(i), 2 + i);
    }
    EXPECT_EQ(Contents(f), "canbus: a joined\ncanbus: a left\n");
    ASSERT_TRUE(log.NextDue());
    EXPECT_EQ(*log.NextDue(), kSecond);
    log.Tick(kSecond - 1);
    EXPECT_EQ(Lines(Contents(f)), 2u);
    log.Tick(kSecond);
    EXPECT_EQ(Contents(f),
              "canbus: a joined\ncanbus: a left\n"
              "canbus: 5 more like this within a second (from h0 1, h1 1, h2 1, elsewhere 2), the last: b4 joined\n");
    EXPECT_FALSE(log.NextDue());
    // One held alone is written as it is, a second after the line before it.
    log.Note(LogEvent::NodeLeft, "c left", "h1", kSecond / 2);
    log.Tick(kSecond);
    EXPECT_EQ(Lines(Contents(f)), 3u);
    log.Tick(kSecond + 1);
    EXPECT_EQ(Lines(Contents(f)), 4u);
    EXPECT_NE(Contents(f).find("canbus: c left\n"), std::string::npos);
    // A quiet second later the next is written at once.
    log.Note(LogEvent::NodeJoined, "d joined", "h1", 3 * kSecond);
    EXPECT_NE(Contents(f).find("canbus: d joined\n"), std::string::npos);
    std::fclose(f);
}

}  // namespace
