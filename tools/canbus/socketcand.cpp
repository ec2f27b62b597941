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

std::optional<std::uint32_t> Hex(const std::string& text, std::size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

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
    buffer_.append(bytes);
}

std::optional<Input> Reader::Next()
{
    for (;;) {
        if (skipping_) {
            std::size_t close = buffer_.find('>');
            if (close == std::string::npos) {
                buffer_.clear();
                return std::nullopt;
            }
            buffer_.erase(0, close + 1);
            skipping_ = false;
        }
        std::size_t start = 0;
        while (start < buffer_.size() && IsSpace(buffer_[start])) {
            ++start;
        }
        buffer_.erase(0, start);
        if (buffer_.empty()) {
            return std::nullopt;
        }
        if (buffer_[0] != '<') {
            // Bytes outside a message: dropped up to the next one.
            std::size_t next = buffer_.find('<');
            buffer_.erase(0, next == std::string::npos ? buffer_.size() : next);
            return Error("unexpected data outside a message");
        }
        std::size_t end = buffer_.find_first_of("<>", 1);
        if (end != std::string::npos && buffer_[end] == '<') {
            buffer_.erase(0, end);
            return Error("message not closed with '>'");
        }
        if (end == std::string::npos) {
            if (buffer_.size() > kMaxMessageLength) {
                buffer_.clear();
                skipping_ = true;
                return Error("message too long");
            }
            return std::nullopt;
        }
        if (end + 1 > kMaxMessageLength) {
            buffer_.erase(0, end + 1);
            return Error("message too long");
        }
        std::vector<std::string> words = Words(std::string_view(buffer_).substr(1, end - 1));
        buffer_.erase(0, end + 1);
        if (words.empty()) {
            return Error("empty message");
        }
        return Input{std::move(words), {}};
    }
}

std::optional<vbus::Frame> ParseSend(const std::vector<std::string>& words, std::string* why)
{
    auto fail = [why](const char* what) {
        *why = what;
        return std::nullopt;
    };
    if (words.size() < 2) {
        return fail("send needs an identifier and a length");
    }
    vbus::Frame f;
    const std::string& idText = words[0];
    auto id = Hex(idText, kExtendedIdChars);
    if (!id) {
        return fail("bad identifier");
    }
    f.extended = idText.size() == kExtendedIdChars || *id > kStandardIdMax;
    if (*id > kExtendedIdMax) {
        return fail("identifier out of range");
    }
    f.id = *id;
    const std::string& dlcText = words[1];
    if (dlcText.size() != 1 || dlcText[0] < '0' || dlcText[0] > '0' + static_cast<char>(kMaxDlc)) {
        return fail("bad length (0 to 8)");
    }
    f.dlc = static_cast<std::uint8_t>(dlcText[0] - '0');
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
    return f;
}

std::string FormatFrame(const vbus::Frame& frame, simcore::Nanos wallTime)
{
    char head[64];
    std::snprintf(head, sizeof head, frame.extended ? "< frame %08" PRIX32 " %" PRIu64 ".%06" PRIu64 " "
                                                    : "< frame %03" PRIX32 " %" PRIu64 ".%06" PRIu64 " ",
                  frame.id, wallTime / simcore::kNanosPerSecond, (wallTime % simcore::kNanosPerSecond) / simcore::kNanosPerMicro);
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
    return "< error " + text + " >";
}

}  // namespace socketcand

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

SocketcandSession::SocketcandSession(vbus::Bus& bus, std::unique_ptr<Connection> connection, simcore::Nanos wallEpoch)
    : bus_(bus),
      connection_(std::move(connection)),
      wallEpoch_(wallEpoch),
      node_(bus, "socketcand " + connection_->Peer())
{
    bus_.AddObserver(*this);
    connection_->Send("< hi >");
}

SocketcandSession::~SocketcandSession()
{
    bus_.RemoveObserver(*this);
}

void SocketcandSession::OnReadable()
{
    reader_.Feed(connection_->Read(socketcand::kReadLimit));
    Pump();
}

void SocketcandSession::Pump()
{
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
        connection_->Send(socketcand::FormatError(input.error) + socketcand::kSeparator);
        return;
    }
    const std::string& command = input.words[0];
    const std::size_t args = input.words.size() - 1;
    if (command == "open") {
        if (args != 1 || input.words[1].size() > socketcand::kMaxInterfaceName) {
            connection_->Send(socketcand::FormatError("open needs one interface name") + socketcand::kSeparator);
            return;
        }
        open_ = true;
        connection_->Send("< ok >");
    } else if (command == "rawmode") {
        if (!open_) {
            connection_->Send(socketcand::FormatError("no interface open") + socketcand::kSeparator);
            return;
        }
        raw_ = true;
        connection_->Send("< ok >");
        // The confirmation goes alone: a client may take it only as a read of its own.
        connection_->Flush();
        connection_->HoldOutput(simcore::MonotonicNanos() + socketcand::kRawModeGrace);
    } else if (command == "echo") {
        connection_->Send("< echo >");
    } else if (command == "send") {
        if (!open_) {
            connection_->Send(socketcand::FormatError("no interface open") + socketcand::kSeparator);
            return;
        }
        std::string why;
        auto frame = socketcand::ParseSend(std::vector<std::string>(input.words.begin() + 1, input.words.end()), &why);
        if (!frame) {
            connection_->Send(socketcand::FormatError(why) + socketcand::kSeparator);
        } else if (!node_.Queue(*frame)) {
            blocked_ = *frame;  // it waits, and no more is read, until the queue has room
        }
    } else {
        connection_->Send(socketcand::FormatError("unknown command") + socketcand::kSeparator);
    }
}

void SocketcandSession::OnBusFrame(simcore::Nanos when, const vbus::Frame& frame)
{
    // Like a raw CAN socket, a client does not get its own frames back.
    if (node_.TakeOwnFrame() || !raw_) {
        return;
    }
    connection_->Send(socketcand::FormatFrame(frame, wallEpoch_ + when) + socketcand::kSeparator);
}

}  // namespace canbus
