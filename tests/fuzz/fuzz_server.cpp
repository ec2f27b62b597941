// Fuzz target: the bus server as a whole, on a clock of its own. Several
// joined nodes and socketcand clients on one bus with an acknowledging peer
// and both recorders writing error frames, driven by a byte-coded script:
// connections made and dropped (nodes leaving in the middle of a frame and
// coming back), link lines and socketcand messages, made up or raw, time
// steps of up to a minute, half-closes, clients that stop reading. Whatever
// the script, the server keeps its bounds and sends only well-formed lines.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bus_link/line_reader.h"
#include "bus_link/message.h"
#include "server_log.h"
#include "sessions.h"
#include "sim_core/scheduler.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/bus_setup.h"
#include "virtual_bus/candump_reader.h"

namespace {

namespace link = vbus::link;
using canbus::Sessions;
constexpr simcore::Nanos kUs = simcore::kNanosPerMicro;
constexpr simcore::Nanos kMs = simcore::kNanosPerMilli;
constexpr std::size_t kLinkSlots = 4;
constexpr std::size_t kClientSlots = 3;
constexpr unsigned kMaxEventsPerStep = 4000;
constexpr std::size_t kMaxRaw = 80;
// Host time at the bus's start: a connection's age is never below zero.
constexpr std::uint64_t kHostStart = 1000 * kMs;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_server: %s\n", what);
        std::abort();
    }
}

// The script, read byte by byte; past its end every byte is 0.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string Raw()
    {
        const std::size_t n = std::min<std::size_t>(Byte() % kMaxRaw, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The far end of one connection: what it hears is checked as it reads.
struct Client {
    int fd = -1;
    bool link = true;
    bool reading = true;
    link::LineReader lines;
    std::string socketcand;

    void Open(Sessions& sessions, std::size_t slot, std::uint64_t now)
    {
        Close();
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
            return;
        }
        fd = fds[1];
        lines = link::LineReader();
        socketcand.clear();
        const std::string peer = "127.0.0." + std::to_string(1 + slot % 2) + ":" + std::to_string(40000 + slot);
        if (link) {
            sessions.AddLink(fds[0], peer, now);
        } else {
            sessions.AddSocketcand(fds[0], peer, now);
        }
    }
    void Close()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    void Say(const std::string& bytes)
    {
        if (fd >= 0 && !bytes.empty()) {
            (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    void Read()
    {
        char buf[16384];
        for (int reads = 0; fd >= 0 && reading && reads < 64; ++reads) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            Hear(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    // The server's lines decode, and its socketcand messages are whole.
    void Hear(std::string_view bytes)
    {
        if (link) {
            Check(lines.Feed(bytes), "the server sent an overlong line");
            while (auto line = lines.Next()) {
                Check(static_cast<bool>(link::Decode(*line)), "the server sent a line that does not decode");
            }
            return;
        }
        socketcand.append(bytes);
        for (std::size_t end; (end = socketcand.find('>')) != std::string::npos; socketcand.erase(0, end + 1)) {
            const std::size_t start = socketcand.find('<');
            Check(start != std::string::npos && start < end, "the server sent a socketcand message without its '<'");
            Check(socketcand.find_first_not_of(' ') == start, "the server sent bytes between its messages");
        }
        Check(socketcand.size() <= 128, "the server sent an overlong socketcand message");
    }
};

std::string Hex(unsigned value, unsigned digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < digits; ++i) {
        out.insert(out.begin(), kDigits[(value >> (4 * i)) & 0xF]);
    }
    return out;
}

// A frame in candump notation from the script.
std::string Frame(Script& s)
{
    const std::uint8_t kind = s.Byte();
    const bool extended = kind & 1;
    const std::uint32_t high = s.Byte();
    const std::uint32_t id = (high << 8 | s.Byte()) & (extended ? 0x1FFFFFFF : 0x7FF);
    std::string out = Hex(id, extended ? 8 : 3) + "#";
    const unsigned dlc = (kind >> 1) % 9;
    if (kind & 0x80) {
        return out + "R" + std::to_string(dlc);
    }
    for (unsigned i = 0; i < dlc; ++i) {
        out += Hex(s.Byte(), 2);
    }
    return out;
}

std::string Bits(std::uint8_t b, unsigned count)
{
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        out.push_back((b >> i) & 1 ? '1' : '0');
    }
    return out;
}

std::string LinkLine(Script& s)
{
    switch (s.Byte() % 6) {
    case 0:
        return "HELLO canbus-link 2 node" + std::to_string(s.Byte()) + "\n";
    case 1: {
        const std::string flags = Bits(s.Byte(), 5);
        return "STATE " + flags + " " + std::to_string(s.Byte() % 8) + " -\n";
    }
    case 2:
    case 3: {
        const std::string flags = Bits(s.Byte(), 5);
        const std::string seq = std::to_string(s.Byte() % 8);
        const std::string frame = Frame(s);
        return "STATE " + flags + " " + seq + " " + frame + " " + Bits(s.Byte(), 2) + "\n";
    }
    case 4:
        return s.Raw() + "\n";
    default:
        return s.Raw();
    }
}

std::string SocketcandMessage(Script& s)
{
    switch (s.Byte() % 6) {
    case 0:
        return "< open can0 >";
    case 1:
        return "< rawmode >";
    case 2:
        return "< echo >";
    case 3: {
        const std::uint8_t kind = s.Byte();
        const unsigned dlc = kind % 9;
        const unsigned high = s.Byte();
        const unsigned id = (kind & 0x80) ? (high << 8 | s.Byte()) : high << 3;
        std::string out = "< send " + Hex(id, (kind & 0x80) ? 8 : 3) + " " + std::to_string(dlc);
        for (unsigned i = 0; i < dlc; ++i) {
            out += " " + Hex(s.Byte(), 2);
        }
        return out + " >";
    }
    default:
        return s.Raw();
    }
}

class Server {
public:
    // FUZZ_SERVER_LOG=1 shows the server's log, to see what an input does.
    Server() : log_(std::getenv("FUZZ_SERVER_LOG") ? stderr : std::fopen("/dev/null", "w")), serverLog_(log_)
    {
        vbus::BusSettings settings;
        settings.bitRate = 500000;
        settings.peer = vbus::PeerKind::Ack;
        // The candump recording in memory, read back at the end.
        recording_ = memfd_create("fuzz_server.log", 0);
        settings.recording.recordPath = recording_ >= 0 ? "/proc/self/fd/" + std::to_string(recording_) : "/dev/null";
        settings.recording.pcapPath = "/dev/null";
        settings.recording.errorFrames = true;
        setup_ = std::make_unique<vbus::BusSetup>(bus_, settings);
        sessions_ = std::make_unique<Sessions>(bus_, 0, kMs * 1000, serverLog_);
    }
    ~Server()
    {
        for (Client& c : clients_) {
            c.Close();
        }
        sessions_.reset();
        setup_.reset();
        if (recording_ >= 0) {
            close(recording_);
        }
        if (log_ != stderr) {
            std::fclose(log_);
        }
    }

    void Run(Script& s)
    {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            clients_[i].link = i < kLinkSlots;
        }
        for (unsigned step = 0; s.More() && step < 2000; ++step) {
            const std::uint8_t op = s.Byte();
            Client& c = clients_[(op >> 3) % clients_.size()];
            switch (op % 8) {
            case 0:  // (re)connect: a node that leaves, in the middle of a frame maybe, and comes back
                c.Open(*sessions_, static_cast<std::size_t>(&c - clients_.data()), Now());
                break;
            case 1:
            case 2:
                c.Say(c.link ? LinkLine(s) : SocketcandMessage(s));
                break;
            case 3:
                Advance(s);
                break;
            case 4:
                c.Close();
                break;
            case 5:
                if (c.fd >= 0) {
                    shutdown(c.fd, SHUT_WR);
                }
                break;
            case 6:
                c.reading = !c.reading;
                break;
            default:  // a connect with its hello at once, as a board makes it
                c.Open(*sessions_, static_cast<std::size_t>(&c - clients_.data()), Now());
                c.Say(c.link ? "HELLO canbus-link 2 board\n" : "< open can0 >< rawmode >");
                break;
            }
            Pass();
        }
        // A long quiet end: every time-out and every summary comes.
        for (int i = 0; i < 3; ++i) {
            Step(40 * simcore::kNanosPerSecond);
        }
        // What the recorder wrote, error frames among the frames, reads back as a candump log.
        setup_->Flush();
        if (recording_ >= 0) {
            try {
                const auto frames = vbus::ReadCandumpFile("/proc/self/fd/" + std::to_string(recording_));
                if (log_ == stderr) {
                    std::fprintf(stderr, "fuzz_server: %zu frames recorded\n", frames.size());
                }
            } catch (const vbus::CandumpError& e) {
                std::fprintf(stderr, "fuzz_server: %s\n", e.what());
                Check(false, "the server's recording does not read back");
            }
        }
    }

private:
    std::uint64_t Now() const { return kHostStart + scheduler_.Now(); }

    void Advance(Script& s)
    {
        const simcore::Nanos units[] = {kUs, 100 * kUs, kMs, 100 * kMs};
        const std::uint8_t scale = s.Byte();
        Step(static_cast<simcore::Nanos>(s.Byte() | (scale & 0x3C) << 6) * units[scale % 4]);
    }

    // The bus runs to `by` later the way the server's loop runs it: event by
    // event, every change of its state told to the joined nodes. A busy bus
    // runs a bounded number of events per step (time then stops short).
    void Step(simcore::Nanos by)
    {
        const simcore::Nanos until = scheduler_.Now() + by;
        for (unsigned n = 0;; ++n) {
            auto next = scheduler_.NextTime();
            if (!next || *next > until) {
                scheduler_.AdvanceTo(until);
                break;
            }
            if (n == kMaxEventsPerStep) {
                break;
            }
            const simcore::Nanos before = scheduler_.Now();
            scheduler_.AdvanceTo(*next);
            Check(scheduler_.Now() >= before, "the bus's time went back");
            sessions_->NoteBusState();
            if (n % 64 == 63) {
                Pass();  // the clients read meanwhile, as a real one does
            }
        }
        Pass();
    }

    // One pass of the server's loop; then the clients read.
    void Pass()
    {
        sessions_->Service(Now());
        std::vector<struct pollfd> fds;
        sessions_->AddPollDescriptors(fds);
        if (poll(fds.data(), fds.size(), 0) < 0) {
            Check(errno == EINTR, "poll failed");  // libFuzzer's time-out alarm may come in it
            return;
        }
        sessions_->ServeReady(fds, 0, Now());
        sessions_->NoteBusState();
        sessions_->Service(Now());
        Check(sessions_->Joined() <= Sessions::kMaxLinkClients, "more joined nodes than places");
        Check(sessions_->Clients() <= Sessions::kMaxSocketcandClients, "more clients than places");
        Check(sessions_->Pending() <= 2 * Sessions::kMaxPending, "the pool passed its bound");
        Check(sessions_->Closing() <= Sessions::kMaxClosing, "more closing connections than places");
        for (Client& c : clients_) {
            c.Read();
        }
    }

    simcore::Scheduler scheduler_;
    vbus::Bus bus_{scheduler_, 500000};
    int recording_ = -1;
    std::FILE* log_;
    canbus::ServerLog serverLog_;
    std::unique_ptr<vbus::BusSetup> setup_;
    std::unique_ptr<Sessions> sessions_;
    std::array<Client, kLinkSlots + kClientSlots> clients_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Script script(data, size);
    Server server;
    server.Run(script);
    return 0;
}
