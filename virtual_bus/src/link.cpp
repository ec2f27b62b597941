/*
 * Carries one node's view of a shared CAN bus over TCP as lines of text. LinkClient connects,
 * exchanges hellos and, after Attach, works through calls to Poll: received bytes pass through
 * LineReader, Decode and LinkPeer::Receive, which applies each message to the local node and bus
 * at its time on the local clock. In the other direction LinkPeer samples the node's state and,
 * when it has changed, sends it through Encode and the client's output buffer. A request number
 * ties the server's transmit reports to the request they answer. After the handshake, a failure of
 * the link goes through Lost, which detaches the peer.
 */
#include "virtual_bus/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim_core/host_clock.h"
#include "sim_core/number.h"
#include "virtual_bus/candump.h"

namespace vbus {

namespace link {

namespace {

constexpr const char* kHello = "HELLO";
constexpr const char* kError = "ERROR";
constexpr const char* kState = "STATE";
constexpr const char* kBus = "BUS";
constexpr const char* kTxStart = "TXSTART";
constexpr const char* kTxEnd = "TXEND";
constexpr const char* kRxStart = "RXSTART";
constexpr const char* kRxFrame = "RXFRAME";
constexpr const char* kRxError = "RXERROR";
constexpr const char* kFrame = "FRAME";
constexpr const char* kNoRequest = "-";

// TXEND results, in the order of TxResult.
constexpr const char* kResultNames[] = {"ok", "arb", "ack", "destroyed"};
constexpr std::size_t kStateFlags = 5;  // active, listen-only, self-test, error passive, timing fits
constexpr std::size_t kRequestFlags = 2;  // self reception, single shot
constexpr unsigned kMaxErrorType = 3;
constexpr unsigned kMaxSegment = 0x1F;
constexpr unsigned kMaxArbitrationBit = 31;

// Cuts the line at single spaces, so two spaces in a row leave an empty field between them. The
// fields are views into the line, which must outlive them.
std::vector<std::string_view> Split(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) {
            space = line.size();
        }
        out.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    if (!line.empty() && line.back() == ' ') {
        out.emplace_back();  // a space at the end leaves an empty field, which no field takes
    }
    return out;
}

// Every number on the link is decimal digits within the range the field can mean.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t high)
{
    auto n = simcore::ParseNumber(text, simcore::NumberForm::Decimal, 0, high);
    if (!n) {
        return std::nullopt;
    }
    return *n;
}

std::optional<Nanos> Time(std::string_view text)
{
    return Number(text, kMaxBusTime);
}

constexpr std::uint64_t kMaxSeq = UINT64_MAX;
constexpr std::uint64_t kMaxVersion = UINT32_MAX;

bool Printable(std::string_view text)
{
    for (char c : text) {
        if (c < ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

std::optional<bool> Flag(char c)
{
    if (c == '0' || c == '1') {
        return c == '1';
    }
    return std::nullopt;
}

std::optional<Frame> ParseFrame(std::string_view text)
{
    auto frame = ParseCandumpFrame(text);
    if (!frame) {
        return std::nullopt;
    }
    return *frame;
}

std::string Num(std::uint64_t v)
{
    return std::to_string(v);
}

std::string Bits(std::initializer_list<bool> bits)
{
    std::string out;
    for (bool b : bits) {
        out.push_back(b ? '1' : '0');
    }
    return out;
}

// Gives Decode an empty result to return; the reason is stored only when the caller asked for one.
std::optional<Message> Fail(std::string* why, const char* what)
{
    if (why) {
        *why = what;
    }
    return std::nullopt;
}

}  // namespace

// ReportState uses this to decide whether the server needs to hear a new state. A field added to
// NodeState or TxRequest must be compared here too, or a change in it alone would not be sent.
bool operator==(const NodeState& a, const NodeState& b)
{
    auto sameRequest = [](const std::optional<TxRequest>& x, const std::optional<TxRequest>& y) {
        if (x.has_value() != y.has_value()) {
            return false;
        }
        return !x || (x->frame == y->frame && x->selfReception == y->selfReception && x->singleShot == y->singleShot);
    };
    return a.active == b.active && a.listenOnly == b.listenOnly && a.selfTest == b.selfTest &&
           a.errorPassive == b.errorPassive && a.timingFits == b.timingFits && a.seq == b.seq &&
           sameRequest(a.request, b.request);
}

// Writes one message as a line for Decode, with single spaces between the fields and a newline at
// the end. Nothing is checked here: a newline in a name or text, or a space in a name, would break
// the line apart, which is why HelloFromNode and ErrorMessage replace such characters.
std::string Encode(const Message& m)
{
    std::string out;
    switch (m.kind) {
    case Kind::Hello:
        out = std::string(kHello) + " " + m.protocol + " " + Num(m.version);
        // The name decides the form. A node's hello has four fields and ends in the name; a
        // server's has five and ends in the bit rate and the bus time.
        if (!m.name.empty()) {
            out += " " + m.name;
        } else {
            out += " " + Num(m.bitRate) + " " + Num(m.time);
        }
        break;
    case Kind::Error:
        out = std::string(kError) + " " + m.text;
        break;
    case Kind::State: {
        const NodeState& s = m.state;
        out = std::string(kState) + " " +
              Bits({s.active, s.listenOnly, s.selfTest, s.errorPassive, s.timingFits}) + " " + Num(s.seq) + " ";
        if (s.request) {
            out += FormatCandumpFrame(s.request->frame) + " " +
                   Bits({s.request->selfReception, s.request->singleShot});
        } else {
            out += kNoRequest;
        }
        break;
    }
    case Kind::Bus:
        out = std::string(kBus) + " " + (m.busy ? "1" : "0") + " " + Num(m.idleSince);
        break;
    case Kind::TxStart:
        out = std::string(kTxStart) + " " + Num(m.seq) + " " + Num(m.time);
        break;
    case Kind::TxEnd:
        // The result's value indexes kResultNames: request 7 ending at time 900 with result 1 and
        // bit 5 becomes TXEND 7 900 arb 5.
        out = std::string(kTxEnd) + " " + Num(m.seq) + " " + Num(m.time) + " " +
              kResultNames[static_cast<std::size_t>(m.report.result)] + " " + Num(m.report.arbitrationBit);
        break;
    case Kind::RxStart:
        out = std::string(kRxStart) + " " + Num(m.time);
        break;
    case Kind::RxFrame:
        out = std::string(kRxFrame) + " " + Num(m.time) + " " + FormatCandumpFrame(m.frame) + " " +
              (m.carried ? "1" : "0");
        break;
    case Kind::RxError:
        out = std::string(kRxError) + " " + Num(m.time) + " " + Num(static_cast<unsigned>(m.error.type)) + " " +
              (m.error.duringTransmission ? "1" : "0") + " " + Num(m.error.segment);
        break;
    case Kind::Frame:
        out = std::string(kFrame) + " " + Num(m.time) + " " + FormatCandumpFrame(m.frame);
        break;
    }
    out.push_back('\n');
    return out;
}

// Reads one line, handed over without its newline. The first word picks the kind; the number of
// fields is checked before a field is indexed, and numbers must lie within the range of their
// field. On failure the result is empty and why, when given, holds the reason.
std::optional<Message> Decode(std::string_view line, std::string* why)
{
    // The bound counts the newline that is already gone, so the longest line taken is one byte
    // short of kMaxLineLength, the same limit as in LineReader::Feed.
    if (line.size() >= kMaxLineLength) {
        return Fail(why, "message too long");
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (!Printable(line)) {
        return Fail(why, "characters outside printable ASCII");
    }
    std::vector<std::string_view> t = Split(line);
    if (t.empty()) {
        return Fail(why, "empty message");
    }
    Message m;
    const std::string_view word = t[0];
    auto count = [&](std::size_t n) { return t.size() == n; };

    if (word == kHello) {
        m.kind = Kind::Hello;
        if (t.size() < 3) {
            return Fail(why, "HELLO needs the protocol name and version");
        }
        m.protocol = std::string(t[1]);
        auto version = Number(t[2], kMaxVersion);
        if (!version) {
            return Fail(why, "bad protocol version");
        }
        m.version = static_cast<unsigned>(*version);
        if (m.protocol != kProtocolName || m.version != kProtocolVersion) {
            return m;  // the receiver refuses it; the rest is not ours to read
        }
        if (count(4) && !t[3].empty()) {
            if (t[3].size() > kMaxNameLength) {
                return Fail(why, "node name longer than 64 characters");
            }
            m.name = std::string(t[3]);
            return m;
        }
        // The field count is tested first in both expressions, so t[3] and t[4] are read only when
        // they exist.
        auto rate = count(5) ? Number(t[3], kMaxBitRate) : std::nullopt;
        auto time = count(5) ? Time(t[4]) : std::nullopt;
        if (!rate || !time || *rate < kMinBitRate) {
            return Fail(why, "HELLO needs a node name, or a bit rate and the bus time");
        }
        m.bitRate = static_cast<std::uint32_t>(*rate);
        m.time = *time;
        return m;
    }
    if (word == kError) {
        m.kind = Kind::Error;
        // The text is cut from the line itself because it may contain spaces. Six is the length of
        // the word and its space, so a bare ERROR, with or without a space after it, has no reason
        // to show.
        m.text = line.size() > 6 ? std::string(line.substr(6)) : std::string("(no reason given)");
        return m;
    }
    if (word == kState) {
        m.kind = Kind::State;
        // Without a request there are four fields, as in STATE 10001 3 -, and with one there are
        // five, as in STATE 10001 4 123#11 01.
        if (!(count(4) || count(5)) || t[1].size() != kStateFlags) {
            return Fail(why, "bad STATE");
        }
        std::optional<bool> f[kStateFlags];
        for (std::size_t i = 0; i < kStateFlags; ++i) {
            f[i] = Flag(t[1][i]);
            if (!f[i]) {
                return Fail(why, "bad STATE flags");
            }
        }
        NodeState& s = m.state;
        s.active = *f[0];
        s.listenOnly = *f[1];
        s.selfTest = *f[2];
        s.errorPassive = *f[3];
        s.timingFits = *f[4];
        auto seq = Number(t[2], kMaxSeq);
        if (!seq) {
            return Fail(why, "bad STATE request number");
        }
        s.seq = *seq;
        if (count(4)) {
            if (t[3] != kNoRequest) {
                return Fail(why, "bad STATE request");
            }
            return m;
        }
        auto frame = ParseFrame(t[3]);
        // The size is tested before the characters are picked, so a field of the wrong length
        // gives an empty result and not a read past its end.
        auto selfRx = t[4].size() == kRequestFlags ? Flag(t[4][0]) : std::nullopt;
        auto single = t[4].size() == kRequestFlags ? Flag(t[4][1]) : std::nullopt;
        if (!frame || !selfRx || !single) {
            return Fail(why, "bad STATE request");
        }
        s.request = TxRequest{*frame, *selfRx, *single};
        return m;
    }
    if (word == kBus) {
        m.kind = Kind::Bus;
        auto busy = count(3) && t[1].size() == 1 ? Flag(t[1][0]) : std::nullopt;
        auto since = count(3) ? Time(t[2]) : std::nullopt;
        if (!busy || !since) {
            return Fail(why, "bad BUS");
        }
        m.busy = *busy;
        m.idleSince = *since;
        return m;
    }
    if (word == kTxStart || word == kTxEnd) {
        // Both kinds begin with the request number and the time; TXEND adds the result's name and
        // the arbitration bit, hence three fields against five.
        m.kind = word == kTxStart ? Kind::TxStart : Kind::TxEnd;
        if (!count(m.kind == Kind::TxStart ? 3 : 5)) {
            return Fail(why, "bad TXSTART or TXEND");
        }
        auto seq = Number(t[1], kMaxSeq);
        auto time = Time(t[2]);
        if (!seq || !time) {
            return Fail(why, "bad TXSTART or TXEND");
        }
        m.seq = *seq;
        m.time = *time;
        if (m.kind == Kind::TxEnd) {
            bool known = false;
            for (std::size_t i = 0; i < sizeof kResultNames / sizeof kResultNames[0]; ++i) {
                if (t[3] == kResultNames[i]) {
                    m.report.result = static_cast<TxResult>(i);
                    known = true;
                }
            }
            auto bit = Number(t[4], kMaxArbitrationBit);
            if (!known || !bit) {
                return Fail(why, "bad TXEND");
            }
            m.report.arbitrationBit = static_cast<std::uint8_t>(*bit);
        }
        return m;
    }
    if (word == kRxStart) {
        m.kind = Kind::RxStart;
        auto time = count(2) ? Time(t[1]) : std::nullopt;
        if (!time) {
            return Fail(why, "bad RXSTART");
        }
        m.time = *time;
        return m;
    }
    if (word == kRxFrame || word == kFrame) {
        m.kind = word == kFrame ? Kind::Frame : Kind::RxFrame;
        const bool fields = count(m.kind == Kind::Frame ? 3 : 4);
        auto time = fields ? Time(t[1]) : std::nullopt;
        auto frame = fields ? ParseFrame(t[2]) : std::nullopt;
        // FRAME has no carried field, so a filler value passes the check below; m.carried still
        // ends up false for this kind.
        auto carried = m.kind == Kind::Frame ? std::optional<bool>(true)
                       : fields && t[3].size() == 1 ? Flag(t[3][0])
                                                      : std::nullopt;
        if (!time || !frame || !carried) {
            return Fail(why, "bad RXFRAME or FRAME");
        }
        m.time = *time;
        m.frame = *frame;
        m.carried = m.kind == Kind::RxFrame && *carried;
        return m;
    }
    if (word == kRxError) {
        m.kind = Kind::RxError;
        auto time = count(5) ? Time(t[1]) : std::nullopt;
        auto type = count(5) ? Number(t[2], kMaxErrorType) : std::nullopt;
        auto tx = count(5) && t[3].size() == 1 ? Flag(t[3][0]) : std::nullopt;
        auto seg = count(5) ? Number(t[4], kMaxSegment) : std::nullopt;
        if (!time || !type || !tx || !seg) {
            return Fail(why, "bad RXERROR");
        }
        m.time = *time;
        // The limits checked above let the segment fit one byte and keep the type at 3 or below
        // before it is cast to the enum.
        m.error = BusError{static_cast<ErrorType>(*type), *tx, static_cast<std::uint8_t>(*seg)};
        return m;
    }
    return Fail(why, "unknown message");
}

// Makes the name fit one field of the line. It is cut to kMaxNameLength, and a space, a control
// character or a byte outside ASCII becomes an underscore, so "my board" is sent as "my_board".
Message HelloFromNode(const std::string& name)
{
    Message m;
    m.kind = Kind::Hello;
    m.protocol = kProtocolName;
    m.version = kProtocolVersion;
    // One token of printable characters.
    for (char c : name.substr(0, kMaxNameLength)) {
        m.name.push_back(c > ' ' && c < 0x7F ? c : '_');
    }
    // An empty name would make Encode write the server's form of the hello.
    if (m.name.empty()) {
        m.name = "node";
    }
    return m;
}

// Leaves the name empty, which makes Encode write the server's form and lets the client tell a
// server from another node.
Message HelloFromServer(std::uint32_t bitRate, Nanos busTime)
{
    Message m;
    m.kind = Kind::Hello;
    m.protocol = kProtocolName;
    m.version = kProtocolVersion;
    m.bitRate = bitRate;
    m.time = busTime;
    return m;
}

// Sixteen bytes are kept back from the longest line, enough for the word ERROR, its space and the
// newline, seven in all. Line breaks and other unprintable characters turn into spaces, so the
// text stays on one line.
Message ErrorMessage(const std::string& text)
{
    Message m;
    m.kind = Kind::Error;
    for (char c : text.substr(0, kMaxLineLength - 16)) {
        m.text.push_back(c >= ' ' && c < 0x7F ? c : ' ');
    }
    return m;
}

// Adds received bytes and finds the lines they complete. Complete unread lines lie from head_ to
// lineStart_, the unfinished one follows, and bytes before scanned_ need no second search. After
// feeding AB, a newline and CD, lineStart_ is 3 and scanned_ is 5. Once Next has taken AB, feeding
// E and a newline drops the first 3 bytes, searches from 2 and completes CDE. Returns false once a
// line is too long.
bool LineReader::Feed(std::string_view bytes)
{
    if (overlong_) {
        return false;  // nothing after the overlong line is read
    }
    if (head_ > 0) {
        // Lines already taken are removed here in one go, so Next need not shift the buffer for
        // each line. The other two offsets move along with the bytes.
        buffer_.erase(0, head_);
        lineStart_ -= head_;
        scanned_ -= head_;
        head_ = 0;
    }
    buffer_.append(bytes);
    // Each line is measured from its own start; one that has not ended within
    // the bound will never be a good one.
    for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos;
         end = buffer_.find('\n', lineStart_)) {
        if (end + 1 - lineStart_ > kMaxLineLength) {
            break;
        }
        lineStart_ = end + 1;
    }
    // This holds for a whole overlong line and for an unfinished one with no room left for its
    // newline. The bytes from its start are dropped, but the good lines ahead of it stay for Next.
    if (buffer_.size() - lineStart_ >= kMaxLineLength) {
        overlong_ = true;
        overlongAt_ = lineStart_;
        buffer_.resize(lineStart_);
    }
    scanned_ = buffer_.size();
    return !overlong_;
}

// Hands out the oldest complete line without its newline and moves only head_. As long as head_ is
// below lineStart_ there is a newline to find, so end is a valid position.
std::optional<std::string> LineReader::Next()
{
    if (head_ >= lineStart_) {
        return std::nullopt;  // no complete line (or only the overlong one) left
    }
    const std::size_t end = buffer_.find('\n', head_);
    std::string line = buffer_.substr(head_, end - head_);
    head_ = end + 1;
    return line;
}

}  // namespace link

// ---------------------------------------------------------------------------

LinkPeer::LinkPeer(Bus& local, Node& node, Nanos serverTimeAtStart, Sink sink)
    : bus_(local),
      node_(node),
      offset_(static_cast<std::int64_t>(local.Sched().Now()) - static_cast<std::int64_t>(serverTimeAtStart)),
      sink_(std::move(sink))
{
    bus_.SetRemote(this);
    // With nothing sent so far, the first state goes out at once, so the sink must work before
    // this constructor returns.
    ReportState();
}

LinkPeer::~LinkPeer()
{
    Detach();
}

// Takes the peer off the bus. A second call does nothing, so the destructor can follow an earlier
// call from LinkClient::Lost.
void LinkPeer::Detach()
{
    if (attached_) {
        attached_ = false;
        for (const Waiting& w : waiting_) {  // messages still waiting for their time are dropped
            // The event would call back into this object, so it must not outlive the peer.
            bus_.Sched().Cancel(w.event);
        }
        waiting_.clear();
        bus_.SetRemote(nullptr);
    }
}

// Moves a server time to the local clock. If the local clock stood at 1000 when the server's stood
// at 5000, offset_ is -4000: server time 5200 becomes 1200, and 3000 would be negative and becomes
// 0.
Nanos LinkPeer::Local(Nanos serverTime) const
{
    std::int64_t t = static_cast<std::int64_t>(serverTime) + offset_;
    return t < 0 ? 0 : static_cast<Nanos>(t);
}

// Reads the node's present state and numbers its requests, changing seq_ and hadRequest_, which
// Apply later checks reports against. Starting from number n, samples of none, A, A, none and B
// carry n, n+1, n+1, n+1 and n+2.
link::NodeState LinkPeer::Sample()
{
    link::NodeState s;
    s.active = node_.Active();
    s.listenOnly = node_.ListenOnly();
    s.selfTest = node_.SelfTest();
    s.errorPassive = node_.ErrorPassive();
    s.timingFits = node_.TimingFits(bus_.BitRate());
    const TxRequest* request = node_.Pending();
    // Every request ends with the node showing none (a state sample follows
    // each applied message and each wake), so a request seen after none is new.
    if (request && !hadRequest_) {
        ++seq_;
    }
    hadRequest_ = request != nullptr;
    s.seq = seq_;
    if (request) {
        s.request = *request;
    }
    return s;
}

// Sends the node's state if it differs from the last one sent. The reporting_ flag turns away a
// nested call, should reading the node or running the sink lead back here.
void LinkPeer::ReportState()
{
    if (!attached_ || reporting_) {
        return;
    }
    reporting_ = true;
    link::NodeState s = Sample();
    if (!sent_ || *sent_ != s) {
        sent_ = s;
        link::Message m;
        m.kind = link::Kind::State;
        m.state = s;
        sink_(link::Encode(m));
    }
    reporting_ = false;
}

// Applies a server message now or schedules it for its time. False means the link cannot go on:
// the peer is detached, the server reported an error, or it sent a kind that has no place after
// the handshake.
bool LinkPeer::Receive(const link::Message& m, std::string* why)
{
    if (!attached_) {
        return false;
    }
    switch (m.kind) {
    case link::Kind::Hello:
    case link::Kind::State:
        if (why) {
            *why = "unexpected message from the server";
        }
        return false;
    case link::Kind::Error:
        if (why) {
            *why = m.text;
        }
        return false;
    default:
        break;
    }
    // Each message takes effect at its own time on the local clock, in the
    // order the server sent them: a board that runs behind the host reads
    // them ahead of their time, and a burst of them must not reach the node
    // at once. The bus state carries no time and goes with what came before.
    // Messages that come late (a stalled server) take effect as soon as
    // possible but keep the length of each frame, so they still reach the
    // node frame by frame; the delay is made up in the gaps between frames.
    const Nanos now = bus_.Sched().Now();
    Nanos at = applyAt_;
    if (m.kind != link::Kind::Bus) {
        const bool startsFrame = m.kind == link::Kind::TxStart || m.kind == link::Kind::RxStart;
        // With an offset of 0, a TXSTART of time 100 that arrives at 500 is applied at 500. Its
        // TXEND of time 350 keeps the distance of 250 and is applied at 750. A start of time 600
        // keeps no distance and is applied at 750 as well, so the delay has shrunk from 400 to
        // 150. A time before the last one counts as distance 0, since the unsigned difference
        // would wrap.
        const Nanos kept = startsFrame || !lastTime_ || m.time < *lastTime_ ? 0 : m.time - *lastTime_;
        at = std::max(Local(m.time), applyAt_ + kept);
        lastTime_ = m.time;
    }
    // This time does not move back, because at is no earlier than the previous applyAt_; that
    // keeps the messages in the order they came.
    applyAt_ = std::max(at, now);
    // While others wait, even a message that is already due joins the back of the queue, or it
    // would overtake them.
    if (waiting_.empty() && at <= now) {
        Apply(m);
        ReportState();
        return true;
    }
    waiting_.push_back({m, 0});
    waiting_.back().event = bus_.Sched().At(at, [this] { ApplyNextWaiting(); });
    return true;
}

// Runs once per scheduled event and takes the oldest message. The entry leaves the queue before it
// is applied, so a Detach during Apply does not try to cancel the event that is running.
void LinkPeer::ApplyNextWaiting()
{
    const link::Message m = std::move(waiting_.front().message);
    waiting_.pop_front();
    Apply(m);
    ReportState();
}

// Carries out one message on the local node or bus. The time passed on is the server's time on the
// local clock, which for a late message lies before the moment it is applied.
void LinkPeer::Apply(const link::Message& m)
{
    const Nanos when = Local(m.time);
    switch (m.kind) {
    case link::Kind::Bus:
        bus_.SetRemoteState(m.busy, Local(m.idleSince));
        break;
    case link::Kind::TxStart:
        // A frame's start says the bus is busy; the server sends no BUS for it.
        bus_.SetRemoteState(true, bus_.IdleSince());
        // The bus turns busy in any case, but the node hears of the start only if the number
        // matches its current request and the last sample still showed one.
        if (m.seq == seq_ && hadRequest_) {
            node_.OnTxStart(when);
        }
        break;
    case link::Kind::TxEnd:
        // A report of an earlier request (ended here before the server knew) is stale.
        if (m.seq == seq_ && hadRequest_) {
            node_.OnTxEnd(when, m.report);
        }
        break;
    case link::Kind::RxStart:
        bus_.SetRemoteState(true, bus_.IdleSince());
        node_.OnRxStart(when);
        break;
    case link::Kind::RxFrame:
        // The node gets the frame with or without the carried mark; the observers see it here only
        // with the mark. FRAME is the opposite case, which reaches the observers and not the node.
        node_.OnRxFrame(when, m.frame);
        if (m.carried) {
            bus_.NotifyObservers(when, m.frame);
        }
        break;
    case link::Kind::RxError:
        node_.OnRxError(when, m.error);
        break;
    case link::Kind::Frame:
        bus_.NotifyObservers(when, m.frame);
        break;
    // Receive has already refused these kinds, so they change nothing here.
    case link::Kind::Hello:
    case link::Kind::State:
    case link::Kind::Error:
        break;
    }
}

// ---------------------------------------------------------------------------

namespace {

// Bounds the whole wait for the server's hello, not each single read.
constexpr int kHelloTimeoutMs = 5000;
// Output waiting for a server that does not read; beyond it the link is given up.
constexpr std::size_t kMaxOutput = 64 * 1024;
// The link is read in bulk: one read takes what a busy bus sends in many milliseconds.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads in one poll at most, so that a flood cannot hold the board.
constexpr int kMaxReadsPerPoll = 4;

using simcore::MonotonicNanos;

// Tries the resolved addresses in order until one connects and returns a blocking descriptor.
// Splitting at the last colon keeps a host that itself contains colons, as a numeric IPv6 address
// does, in one piece. If no address works, the error gives the last reason.
int ConnectTo(const std::string& hostPort)
{
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("bad bus server address " + hostPort + " (expected HOST:PORT)");
    }
    std::string host = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw std::runtime_error("cannot find the bus server " + hostPort + ": " + gai_strerror(rc));
    }
    int fd = -1;
    std::string reason = "no address";
    for (struct addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // The link's messages are small and time-critical: no coalescing delay.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        // Saved before close, which may change errno.
        reason = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to the bus server " + hostPort + ": " + reason);
    }
    return fd;
}

}  // namespace

// Connects, sends the node's hello and waits for the server's, all before the object exists for
// its user; a failure at any step throws.
LinkClient::LinkClient(const std::string& hostPort, const std::string& nodeName) : where_(hostPort)
{
    fd_ = ConnectTo(hostPort);
    const std::string hello = link::Encode(link::HelloFromNode(nodeName));
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which
    // would end the process by default. A hello sent only in part counts as a failure too.
    if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        close(fd_);
        throw std::runtime_error("cannot talk to the bus server " + hostPort + ": " + std::strerror(errno));
    }
    // Does not return. The destructor will not run for an object whose constructor throws, so the
    // socket is closed here.
    auto fail = [this](const std::string& why) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("bus server " + where_ + ": " + why);
    };
    const std::uint64_t deadline = MonotonicNanos() + kHelloTimeoutMs * kNanosPerMilli;
    for (;;) {
        // Only the first line is taken here; lines that came along with it stay in reader_ for
        // Poll.
        if (auto line = reader_.Next()) {
            std::string why;
            auto m = link::Decode(*line, &why);
            if (!m) {
                fail("bad first message (" + why + ")");
            }
            if (m->kind == link::Kind::Error) {
                fail(m->text);
            }
            if (m->kind != link::Kind::Hello || m->protocol != link::kProtocolName) {
                fail("not a bus server");
            }
            if (m->version != link::kProtocolVersion) {
                fail("it speaks protocol version " + std::to_string(m->version) + ", this board speaks " +
                     std::to_string(link::kProtocolVersion));
            }
            // A server's hello has a bit rate and no name; one with a name comes from another
            // node.
            if (m->name.size() || m->bitRate == 0) {
                fail("not a bus server");
            }
            bitRate_ = m->bitRate;
            serverTime_ = m->time;
            // Belongs with serverTime_: Attach needs both to work out the server's time at a later
            // moment.
            helloMonotonic_ = MonotonicNanos();
            break;
        }
        const std::uint64_t now = MonotonicNanos();
        if (now >= deadline) {
            fail("no answer to the hello");
        }
        struct pollfd p {fd_, POLLIN, 0};
        // Rounded up, so that 0.4 ms left gives a wait of 1 ms and not 0, which would make the
        // loop spin until the deadline.
        int waitMs = static_cast<int>((deadline - now) / kNanosPerMilli) + 1;
        if (poll(&p, 1, waitMs) < 0 && errno != EINTR) {
            fail(std::strerror(errno));
        }
        char buf[kReadChunk];
        // After a timeout or an interrupted poll, revents is 0; n is then -1 and the loop goes
        // round to check the deadline again.
        ssize_t n = p.revents ? recv(fd_, buf, sizeof buf, 0) : -1;
        if (n == 0) {
            fail("closed the connection");
        }
        if (n < 0 && p.revents && errno != EINTR && errno != EAGAIN) {
            fail(std::strerror(errno));
        }
        if (n > 0) {
            reader_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (reader_.Failed()) {
            fail("not a bus server");
        }
    }
    // From here on Poll and FlushOutput rely on the socket returning EAGAIN where it would block,
    // so that they do not hold the board.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connected_ = true;
}

LinkClient::~LinkClient()
{
    // The peer goes first, because its sink points to this object. It detaches from the bus as it
    // goes, so the Bus given to Attach must still exist.
    peer_.reset();
    if (connected_) {
        FlushOutput();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
    if (quietWriter_ >= 0) {
        close(quietWriter_);
    }
}

// Joins the node and its bus to the link. The server's clock is carried forward by the host time
// since its hello: a hello time of 1000000 with 20000 ns gone since gives 1020000. This must come
// before a Poll that receives a message, because a message without a peer ends the link.
void LinkClient::Attach(Bus& local, Node& node)
{
    // The server's time now, estimated from its hello.
    const Nanos serverNow = serverTime_ + (MonotonicNanos() - helloMonotonic_);
    peer_ = std::make_unique<LinkPeer>(local, node, serverNow, [this](const std::string& line) { Send(line); });
    FlushOutput();
}

// Queues the line behind what is still unsent, so lines leave in order even when the socket takes
// only part of one. The limit is tested before the flush and so covers the backlog together with
// the new line.
void LinkClient::Send(const std::string& line)
{
    if (!connected_) {
        return;
    }
    output_ += line;
    if (output_.size() > kMaxOutput) {
        Lost("it stopped reading");
        return;
    }
    FlushOutput();
}

// Sends until the buffer is empty or the socket takes no more; the rest waits for the next Send or
// Poll. On other errors Lost clears connected_, which ends the loop.
void LinkClient::FlushOutput()
{
    while (connected_ && !output_.empty()) {
        ssize_t n = send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            output_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        Lost(std::strerror(errno));
    }
}

// Does one round of work without blocking: reads, applies or schedules the lines, reports the
// node's state and sends what is left. Four reads of 64 KiB bound the input of one call to 256
// KiB. The owner must keep calling it, as nothing else here reads from the server after the
// handshake.
void LinkClient::Poll()
{
    if (!connected_) {
        return;
    }
    for (int reads = 0; reads < kMaxReadsPerPoll && connected_; ++reads) {
        readBuffer_.resize(kReadChunk);
        ssize_t n = recv(fd_, readBuffer_.data(), readBuffer_.size(), 0);
        if (n == 0) {
            Lost("closed the connection");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            Lost(std::strerror(errno));
            return;
        }
        reader_.Feed(std::string_view(readBuffer_.data(), static_cast<std::size_t>(n)));
        // The connection is tested again for each line, because applying a message can report a
        // state, and a failed send then ends the link.
        while (connected_) {
            auto line = reader_.Next();
            if (!line) {
                break;
            }
            std::string why;
            auto m = link::Decode(*line, &why);
            if (!m || !peer_ || !peer_->Receive(*m, &why)) {
                Lost(why);
                return;
            }
        }
        // Checked after the complete lines are used up, so good messages ahead of the overlong one
        // still take effect.
        if (reader_.Failed()) {
            Lost("sent an overlong message");
            return;
        }
        if (static_cast<std::size_t>(n) < readBuffer_.size()) {
            break;  // the socket is empty for now
        }
    }
    // The node may have changed without a message from the server, for instance by a new request,
    // so its state is sampled at each poll.
    if (peer_ && connected_) {
        peer_->ReportState();
    }
    FlushOutput();
}

// Ends the link. A repeated call returns at once, so the first reason is the one reported.
void LinkClient::Lost(const std::string& why)
{
    if (!connected_) {
        return;
    }
    // The descriptor stays valid but never readable again, so whoever polls it
    // (the board holds it) neither spins on it nor meets a reused number.
    connected_ = false;
    int quiet[2];
    if (pipe2(quiet, O_CLOEXEC) == 0) {
        // dup2 closes the socket and puts the pipe's read end under the same number. The write end
        // stays open until the destructor, because closing it would show as a hang-up to whoever
        // polls fd_.
        dup2(quiet[0], fd_);
        close(quiet[0]);
        quietWriter_ = quiet[1];
    }
    output_.clear();
    if (peer_) {
        peer_->Detach();
    }
    // Called last, with the output dropped and the peer detached, so the handler meets a link that
    // is already down.
    if (onLost_) {
        onLost_("bus server " + where_ + ": " + why);
    }
}

}  // namespace vbus
