/*
 * Serves one socketcand client, between its byte stream and the bus. OnReadable feeds what was
 * read to the Reader, which cuts it into messages and errors, and Pump hands these in order to
 * Handle, which answers them or queues a frame on the QueueNode. When that queue is full, the
 * frame is parked in blocked_ and the later messages stay in the Reader, so Pump has to be called
 * again once the bus has taken a frame. In the other direction, OnBusFrame writes the frames the
 * bus carried to the client, once it has opened an interface and asked for raw mode.
 */
#include "socketcand.h"

#include <cinttypes>
#include <cstdio>

#include "sim_core/host_clock.h"

namespace canbus {

namespace socketcand {

namespace {

constexpr std::uint32_t kStandardIdMax = 0x7FF;
constexpr std::uint32_t kExtendedIdMax = 0x1FFFFFFF;
constexpr std::size_t kExtendedIdChars = 8;
constexpr unsigned kMaxDlc = 8;
constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::size_t kReadLimit = 4096;
// After raw mode is confirmed, frames wait this long (host time), so that the
// confirmation reaches the client in a read of its own.
constexpr std::uint64_t kRawModeGrace = 20 * simcore::kNanosPerMilli;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// maxDigits must not exceed 8, or the shift would push the leading digits out of the 32 bits. "1F"
// gives 1, then 1 << 4 | 15 = 31; empty text, a sign or a 0x prefix is refused.
std::optional<std::uint32_t> Hex(const std::string& text, std::size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

// A run of whitespace counts as one break, so no word is ever empty, and "<>" and "< >" both end
// in an empty list.
std::vector<std::string> Words(std::string_view inner)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < inner.size()) {
        while (i < inner.size() && IsSpace(inner[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < inner.size() && !IsSpace(inner[i])) {
            ++i;
        }
        if (i > start) {
            out.emplace_back(inner.substr(start, i - start));
        }
    }
    return out;
}

Input Error(const std::string& text)
{
    return Input{{}, text};
}

}  // namespace

void Reader::Feed(std::string_view bytes)
{
    for (char c : bytes) {
        Take(c);
    }
}

void Reader::Take(char c)
{
    switch (state_) {
    case State::Outside:
        if (c == '<') {
            state_ = State::Inside;
            message_.assign(1, c);
            junkReported_ = false;
        } else if (!IsSpace(c) && !junkReported_) {
            // Stays set until the next '<', so whitespace within the junk does not bring a second
            // error: "ab cd" is reported once.
            junkReported_ = true;
            Emit(Error("unexpected data outside a message"));
        }
        return;
    case State::Skipping:
        // The rest of an overlong message is dropped, up to its end or the next message.
        if (c == '>') {
            state_ = State::Outside;
        } else if (c == '<') {
            state_ = State::Inside;
            message_.assign(1, c);
        }
        return;
    case State::Inside:
        break;
    }
    // Only the unfinished message is lost: "<open <echo>" gives an error and then the echo
    // command.
    if (c == '<') {
        Emit(Error("message not closed before the next began"));
        message_.assign(1, c);
        return;
    }
    if (c != '>') {
        message_.push_back(c);
        // With 127 characters held, a '>' still completes a message of 128, the longest taken; any
        // other character in that place ends it here.
        if (message_.size() >= kMaxMessageLength) {  // its '>' would pass the bound
            Emit(Error("message too long"));
            message_.clear();
            state_ = State::Skipping;
        }
        return;
    }
    state_ = State::Outside;
    // Inside a message, message_ begins with its '<', which substr(1) drops. The words are copies,
    // so clearing message_ afterwards does not touch them.
    std::vector<std::string> words = Words(std::string_view(message_).substr(1));
    message_.clear();
    if (words.empty()) {
        Emit(Error("empty message"));
    } else {
        Emit(Input{std::move(words), {}});
    }
}

std::optional<Input> Reader::Next()
{
    if (ready_.empty()) {
        return std::nullopt;
    }
    Input in = std::move(ready_.front());
    ready_.pop_front();
    return in;
}

simcore::Parsed<vbus::Frame> ParseSend(const std::vector<std::string>& words)
{
    auto fail = [](const char* what) { return simcore::Parsed<vbus::Frame>::Fail(what); };
    // Without this check, words.size() - 2 further down would wrap round for a shorter list.
    if (words.size() < 2) {
        return fail("send needs an identifier and a length");
    }
    vbus::Frame f;
    const std::string& idText = words[0];
    auto id = Hex(idText, kExtendedIdChars);
    if (!id) {
        return fail("bad identifier");
    }
    // "123" is standard; "00000123" is extended for its 8 characters, and "800" because 0x800 is
    // above 0x7FF.
    f.extended = idText.size() == kExtendedIdChars || *id > kStandardIdMax;
    // Eight hex digits reach FFFFFFFF, beyond the 29 bits of an extended identifier.
    if (*id > kExtendedIdMax) {
        return fail("identifier out of range");
    }
    f.id = *id;
    const std::string& dlcText = words[1];
    if (dlcText.size() != 1 || dlcText[0] < '0' || dlcText[0] > '0' + static_cast<char>(kMaxDlc)) {
        return fail("bad length (0 to 8)");
    }
    f.dlc = static_cast<std::uint8_t>(dlcText[0] - '0');
    // "123 2 11 22" has 4 words, and 4 - 2 = 2 matches its length. The match also keeps words[2 +
    // i] in the loop within the list.
    if (words.size() - 2 != f.dlc) {
        return fail("the number of data bytes differs from the length");
    }
    for (std::size_t i = 0; i < f.dlc; ++i) {
        auto b = Hex(words[2 + i], 2);
        if (!b) {
            return fail("bad data byte");
        }
        f.data[i] = static_cast<std::uint8_t>(*b);
    }
    return simcore::Parsed<vbus::Frame>::Ok(f);
}

// The time is cut to microseconds, not rounded: 1234567890 ns prints as 1.234567. Padding shows
// the kind of identifier by its width: 0x123 goes out as 123 when standard and as 00000123 when
// extended.
std::string FormatFrame(const vbus::Frame& frame, simcore::Nanos wallTime)
{
    char head[64];
    std::snprintf(head, sizeof head,
                  frame.extended ? "< frame %08" PRIX32 " %" PRIu64 ".%06" PRIu64 " "
                                 : "< frame %03" PRIX32 " %" PRIu64 ".%06" PRIu64 " ",
                  frame.id, wallTime / simcore::kNanosPerSecond,
                  (wallTime % simcore::kNanosPerSecond) / simcore::kNanosPerMicro);
    std::string out = head;
    for (std::uint8_t i = 0; i < frame.DataLength(); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        out += byte;
    }
    out += " >";
    return out;
}

std::string FormatError(const std::string& text)
{
    // A bracket in the text would end the message, or seem to begin one, for the client.
    std::string inner = text;
    for (char& c : inner) {
        c = c == '<' ? '(' : c == '>' ? ')' : c;
    }
    return "< error " + inner + " >";
}

}  // namespace socketcand

// The frame on offer stays at the front until Sent removes it, so it takes up one of the 64
// places. On false nothing was queued, and the caller has to keep the frame.
bool QueueNode::Queue(const vbus::Frame& frame)
{
    if (queue_.size() >= socketcand::kMaxQueuedFrames) {
        return false;
    }
    queue_.push_back(frame);
    if (!sending_) {
        sending_ = true;
        Offer(queue_.front());
    }
    return true;
}

// Counts the carried frame for TakeOwnFrame, then offers the next one, so the queue empties
// without further calls to Queue.
void QueueNode::Sent(simcore::Nanos when)
{
    (void)when;
    ++ownFrames_;
    queue_.pop_front();
    sending_ = !queue_.empty();
    if (sending_) {
        Offer(queue_.front());
    }
}

bool QueueNode::TakeOwnFrame()
{
    if (ownFrames_ == 0) {
        return false;
    }
    --ownFrames_;
    return true;
}

// node_ takes its name from the member connection_, since the parameter has been moved from by
// then. This works because connection_ is declared before node_.
SocketcandSession::SocketcandSession(vbus::Bus& bus, std::unique_ptr<Connection> connection, simcore::Nanos wallEpoch,
                                     Admission admission, std::function<std::uint64_t()> clock)
    : bus_(bus),
      connection_(std::move(connection)),
      wallEpoch_(wallEpoch),
      admission_(std::move(admission)),
      clock_(clock ? std::move(clock) : [] { return simcore::MonotonicNanos(); }),
      node_(bus, "socketcand " + connection_->Peer())
{
    bus_.AddObserver(*this);
    // A client given up is told why.
    connection_->SetFarewell(
        {[](const std::string& why) { return socketcand::kSeparator + socketcand::FormatError(why); }, '>'});
    connection_->Send("< hi >");
}

// Does not touch connection_, which is null if TakeConnection was called before.
SocketcandSession::~SocketcandSession()
{
    bus_.RemoveObserver(*this);
}

// One read can bring more frames than the queue holds: "<send 1 0>" is 10 characters, so 4096
// bytes have room for 409 of them against 64 places. The rest waits in the Reader for later calls
// of Pump.
void SocketcandSession::OnReadable()
{
    reader_.Feed(connection_->Read(socketcand::kReadLimit));
    Pump();
}

void SocketcandSession::Pump()
{
    // The parked frame goes before any newer command, so the client's frames keep their order on
    // the bus.
    if (blocked_) {
        if (!node_.Queue(*blocked_)) {
            return;
        }
        blocked_.reset();
    }
    // Bounded by what was read: every Next() consumes input. The commands of
    // a client that has closed are still carried out.
    while (!blocked_) {
        auto input = reader_.Next();
        if (!input) {
            break;
        }
        Handle(*input);
    }
}

void SocketcandSession::Handle(const socketcand::Input& input)
{
    if (!input.error.empty()) {
        connection_->Send(socketcand::kSeparator + socketcand::FormatError(input.error));
        return;
    }
    // There is at least one word here: the Reader turns a message without words into an error.
    const std::string& command = input.words[0];
    const std::size_t args = input.words.size() - 1;
    if (command == "open") {
        if (args != 1 || input.words[1].size() > socketcand::kMaxInterfaceName) {
            connection_->Send(socketcand::kSeparator + socketcand::FormatError("open needs one interface name"));
            return;
        }
        // Admission is asked until the client is let in; a repeated open after that is just
        // confirmed. A refusal ends the connection and leaves open_ false. The interface name is
        // checked for its length only and selects nothing.
        if (!open_ && admission_) {
            if (const std::string refusal = admission_(); !refusal.empty()) {
                connection_->Fail(refusal);
                return;
            }
        }
        open_ = true;
        connection_->Send("< ok >");
    } else if (command == "rawmode") {
        if (!open_) {
            connection_->Send(socketcand::kSeparator + socketcand::FormatError("no interface open"));
            return;
        }
        raw_ = true;
        connection_->Send("< ok >");
        // The confirmation goes alone: a client may take it only as a read of its own.
        const std::uint64_t now = clock_();
        // The flush has to come before the hold, so that the confirmation is not kept back
        // together with the frames that follow it.
        connection_->Flush(now);
        connection_->HoldOutput(now + socketcand::kRawModeGrace);
    } else if (command == "echo") {
        connection_->Send("< echo >");
    } else if (command == "send") {
        // Sending needs an open interface but not raw mode. A frame that is accepted gets no
        // reply.
        if (!open_) {
            connection_->Send(socketcand::kSeparator + socketcand::FormatError("no interface open"));
            return;
        }
        auto frame = socketcand::ParseSend(std::vector<std::string>(input.words.begin() + 1, input.words.end()));
        if (!frame) {
            connection_->Send(socketcand::kSeparator + socketcand::FormatError(frame.why()));
        } else if (!node_.Queue(*frame)) {
            blocked_ = *frame;  // it waits, and no more is read, until the queue has room
        }
    } else {
        connection_->Send(socketcand::kSeparator + socketcand::FormatError("unknown command"));
    }
}

// TakeOwnFrame has to be asked first, even when raw mode is off, because it uses up the count that
// Sent added. If raw_ were tested first, a frame sent before raw mode would leave its count
// behind, and a later frame from another node would be dropped in its place.
void SocketcandSession::OnBusFrame(simcore::Nanos when, const vbus::Frame& frame)
{
    // Like a raw CAN socket, a client does not get its own frames back.
    if (node_.TakeOwnFrame() || !raw_) {
        return;
    }
    // The bus's time starts from its own zero; adding wallEpoch_ turns it into the wall time the
    // client is shown.
    connection_->Send(socketcand::kSeparator + socketcand::FormatFrame(frame, wallEpoch_ + when));
}

}  // namespace canbus
