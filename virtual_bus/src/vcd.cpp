/*
 * Draws bus traffic as a VCD waveform with one wire for the bus and one per node name seen on it.
 * OnBusFrameStart stores the frame and the nodes' roles, OnBusFrame and OnBusError note how it
 * went, and OnBusIdle calls Draw, which works out the levels afterwards and passes them to Emit.
 * Changes go to a temporary spool, because VCD wants its declarations first and names_ can grow
 * during the run. Close writes the header and copies the spool behind it; the bus must live until
 * then.
 */
#include "virtual_bus/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include "virtual_bus/frame_bits.h"

namespace vbus {

namespace {

constexpr unsigned kErrorFlagBits = 6;
constexpr unsigned kErrorFrameBits = 6 + 8 + 3;  // flag, delimiter, intermission
constexpr char kFirstCode = '!';
constexpr unsigned kCodeChars = '~' - '!' + 1;
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

// VCD identifier codes: printable characters, a few per signal.
std::string Code(std::size_t index)
{
    std::string code;
    // The index is written in base 94, lowest digit first: 0 gives !, 93 gives ~ and 94 gives !
    // followed by a double quote. The do loop makes index 0 yield one character rather than none.
    do {
        code.push_back(static_cast<char>(kFirstCode + index % kCodeChars));
        index /= kCodeChars;
    } while (index > 0);
    return code;
}

// A signal name of letters, digits and '_' (node names carry '@', ':', '.').
std::string SignalName(const std::string& node)
{
    std::string out = "tx_";
    for (char c : node) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out.push_back(plain ? c : '_');
    }
    return out;
}

// A frame's levels on the wire, stuff bits in, from SOF through the
// intermission, the ACK slot recessive; `ackSlot` receives its index.
std::vector<bool> WireLevels(const Frame& frame, std::size_t& ackSlot)
{
    const FrameBits bits = BuildFrameBits(frame);
    std::vector<bool> wire;
    wire.reserve(bits.totalBits);
    for (std::size_t j = 0; j < bits.unstuffed.size(); ++j) {
        const bool level = bits.unstuffed[j];
        wire.push_back(level);
        // stuffAfter holds one flag per unstuffed bit, the highest bit of a word first; a set flag
        // means a stuff bit of the opposite level follows bit j.
        const std::uint64_t word = bits.stuffAfter[j / PackedBits::kWordBits];
        if (((word >> (PackedBits::kWordBits - 1 - j % PackedBits::kWordBits)) & 1u) != 0) {
            wire.push_back(!level);
        }
    }
    wire.push_back(true);  // CRC delimiter
    ackSlot = wire.size();
    const std::size_t tail = kAckSlotBits + kAckDelimiterBits + kEndOfFrameBits + kIntermissionBits;
    wire.insert(wire.end(), tail, true);
    return wire;
}

}  // namespace

VcdWriter::VcdWriter(Bus& bus, const std::string& path) : bus_(bus), path_(path)
{
    // The file is made now, so that a path that cannot be written is refused before the run.
    std::FILE* probe = std::fopen(path_.c_str(), "w");
    if (probe == nullptr) {
        throw std::runtime_error("cannot write the waveform " + path_ + ": " + std::strerror(errno));
    }
    std::fclose(probe);
    spool_ = std::tmpfile();
    if (spool_ == nullptr) {
        throw std::runtime_error("cannot make a spool for the waveform " + path_ + ": " + std::strerror(errno));
    }
    names_.push_back("bus");
    levels_.push_back(true);
    // Registration comes after the throws above: a constructor that throws never runs the
    // destructor, so nothing would take the object off the bus again.
    bus_.AddObserver(*this);
    bus_.WatchIdle(*this, true);
    bus_.WatchFrameStarts(*this, true);
}

VcdWriter::~VcdWriter()
{
    if (!Close()) {
        std::fprintf(stderr, "%s\n", error_.c_str());
    }
    if (spool_ != nullptr) {
        std::fclose(spool_);
    }
}

std::size_t VcdWriter::SignalOf(const Node* node)
{
    std::string name = SignalName(node->NodeName());
    // The lookup goes by cleaned name, so a node seen again keeps its signal. The bus wire at
    // index 0 is not in byName_ and cannot clash, as node signals start with tx_.
    auto it = byName_.find(name);
    if (it != byName_.end()) {
        return it->second;
    }
    const std::size_t index = names_.size();
    names_.push_back(name);
    levels_.push_back(true);
    byName_.emplace(name, index);
    return index;
}

void VcdWriter::OnBusFrameStart(Nanos when, const FrameStart& start)
{
    onAir_ = true;
    start_ = when;
    frame_ = start.frame;
    carried_ = false;
    errorAt_.reset();
    roles_.clear();
    frames_.clear();
    // Roles keep pointers into frames_, so room for the losers is reserved up front; a
    // reallocation in push_back would leave those pointers dangling.
    frames_.reserve(start.losers.size());
    const std::uint32_t rate = bus_.BitRate();
    // Decides whether a node's own wire shows a dominant error flag. It is evaluated at frame
    // start, so a state change during the frame does not alter the drawing.
    auto flags = [](const Node* n) { return n->Active() && !n->ListenOnly() && !n->ErrorPassive(); };
    for (const Node* t : start.transmitters) {
        roles_.push_back({SignalOf(t), flags(t), false, &frame_, std::nullopt});
    }
    for (const Node* r : start.receivers) {
        NodeRole role{SignalOf(r), flags(r), !r->ListenOnly() && r->TimingFits(rate), nullptr, std::nullopt};
        for (const FrameStart::Loser& l : start.losers) {
            if (l.node == r) {
                frames_.push_back(l.frame);
                role.frame = &frames_.back();
                role.lostAt = l.bit;
            }
        }
        roles_.push_back(role);
    }
}

void VcdWriter::OnBusFrame(Nanos, const Frame&)
{
    carried_ = true;
}

void VcdWriter::OnBusError(Nanos when, const BusErrorEvent& event)
{
    // Only the first such error within a frame is kept, since that is where the drawing is cut.
    if (onAir_ && !errorAt_ &&
        (event.kind == BusErrorEvent::Kind::NoAck || event.kind == BusErrorEvent::Kind::Protocol)) {
        errorAt_ = when;
    }
}

void VcdWriter::OnBusIdle(Nanos when)
{
    if (onAir_) {
        onAir_ = false;
        Draw(when);
    }
}

void VcdWriter::Draw(Nanos idleAt)
{
    std::size_t ackSlot = 0;
    const std::vector<bool> wire = WireLevels(frame_, ackSlot);
    auto at = [this](std::size_t bit) { return start_ + bus_.BitsToNanos(bit); };
    // Idle exactly at the computed end means no error flag cut the frame, even if carried_ is
    // unset.
    const bool ranToEnd = idleAt == at(wire.size());
    // Where an error flag starts (in bits from SOF), if one cut the frame.
    std::optional<std::size_t> flagBit;
    if (!carried_ && !ranToEnd) {
        // Without a reported error the flag's start is counted back from idle. With 2000 ns bits
        // and idle 120000 ns after SOF, 17 bits earlier is 86000 ns, and the loop below stops at
        // bit 43.
        const Nanos flagAt = errorAt_ ? *errorAt_ : idleAt - bus_.BitsToNanos(kErrorFrameBits);
        std::size_t k = 0;
        while (k < wire.size() && at(k) < flagAt) {
            ++k;
        }
        flagBit = k;
    }
    const std::size_t drawn = flagBit ? *flagBit : wire.size();
    bool anyAck = false;
    for (const NodeRole& r : roles_) {
        anyAck = anyAck || r.acknowledges;
    }
    // Unacknowledged frames run to their end only with an error-passive sender.
    const bool acked = carried_ || (flagBit && *flagBit > ackSlot && anyAck);

    std::vector<Change> changes;
    auto level = [&](std::size_t signal, std::size_t bit, bool value) { changes.push_back({at(bit), signal, value}); };
    auto flag = [&](std::size_t signal) {
        level(signal, *flagBit, false);
        level(signal, *flagBit + kErrorFlagBits, true);
    };
    for (std::size_t b = 0; b < drawn; ++b) {
        level(0, b, b == ackSlot ? !acked : wire[b]);
    }
    if (flagBit) {
        flag(0);
    } else {
        level(0, drawn, true);
    }
    for (const NodeRole& r : roles_) {
        std::size_t ownBits = 0;
        if (r.frame != nullptr) {
            std::size_t ownAck = 0;
            const std::vector<bool> own = r.frame == &frame_ ? wire : WireLevels(*r.frame, ownAck);
            ownBits = drawn;
            if (r.lostAt) {
                // It sends through the arbitration bit it lost at (SOF is bit 0).
                const FrameBits bits = BuildFrameBits(*r.frame);
                ownBits = std::min<std::size_t>(drawn, bits.WireBitsThrough(kSofBits + *r.lostAt));
            }
            for (std::size_t b = 0; b < ownBits; ++b) {
                level(r.signal, b, b == ackSlot ? true : own[b]);
            }
            // This release can fall on the same instant as a flag or ACK added below, which then
            // wins in Emit. A sender cut at bit 20 gets 1 and then 0 there; only the 0 counts, and
            // 1 follows at bit 26.
            level(r.signal, ownBits, true);
        }
        // The slot must lie before the cut, and the node must have stopped sending its own frame
        // by then.
        if (r.acknowledges && acked && ackSlot < drawn && ownBits <= ackSlot) {
            level(r.signal, ackSlot, false);
            level(r.signal, ackSlot + 1, true);
        }
        if (flagBit && r.flags) {
            flag(r.signal);
        }
    }
    Emit(changes);
}

void VcdWriter::Emit(std::vector<Change>& changes)
{
    // The sort must be stable: changes at one instant keep the order in which Draw added them, and
    // that order decides which level holds.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.when < b.when; });
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        // Of two levels given a signal for one instant the later one holds.
        bool overruled = false;
        for (std::size_t j = i + 1; j < changes.size() && changes[j].when == c.when && !overruled; ++j) {
            overruled = changes[j].signal == c.signal;
        }
        if (overruled || levels_[c.signal] == c.level) {
            continue;
        }
        levels_[c.signal] = c.level;
        if (!wroteTime_ || c.when != lastTime_) {
            std::fprintf(spool_, "#%" PRIu64 "\n", c.when);
            lastTime_ = c.when;
            wroteTime_ = true;
        }
        std::fprintf(spool_, "%c%s\n", c.level ? '1' : '0', Code(c.signal).c_str());
    }
}

bool VcdWriter::Close()
{
    // A repeated call, such as the destructor's after an explicit Close, only reports the first
    // result again.
    if (closed_) {
        return error_.empty();
    }
    closed_ = true;
    bus_.WatchFrameStarts(*this, false);
    bus_.WatchIdle(*this, false);
    bus_.RemoveObserver(*this);
    std::FILE* out = std::fopen(path_.c_str(), "w");
    if (out == nullptr) {
        error_ = "cannot write the waveform " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(out, "$version canbus virtual bus $end\n$timescale 1 ns $end\n$scope module can $end\n");
    for (std::size_t i = 0; i < names_.size(); ++i) {
        std::fprintf(out, "$var wire 1 %s %s $end\n", Code(i).c_str(), names_[i].c_str());
    }
    std::fprintf(out, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    // All signals start recessive, matching the initial true in levels_. A node first seen late
    // therefore needs no earlier entry in the spool.
    for (std::size_t i = 0; i < names_.size(); ++i) {
        std::fprintf(out, "1%s\n", Code(i).c_str());
    }
    std::fprintf(out, "$end\n");
    std::fflush(spool_);
    std::rewind(spool_);
    std::vector<char> chunk(kCopyChunk);
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), spool_)) > 0;) {
        std::fwrite(chunk.data(), 1, n, out);
    }
    // The end of the recording, so that a viewer shows the last bits whole.
    const Nanos end = std::max(bus_.Sched().Now(), wroteTime_ ? lastTime_ : 0);
    // An end equal to lastTime_ is already in the spool as its last time line, so it is not
    // repeated.
    if (!wroteTime_ || end > lastTime_) {
        std::fprintf(out, "#%" PRIu64 "\n", end);
    }
    // The error flags are read before fclose, after which out may not be used. fclose also flushes
    // buffered data, so its own result counts as well.
    const bool failed = std::ferror(out) != 0 || std::ferror(spool_) != 0;
    if (std::fclose(out) != 0 || failed) {
        error_ = "cannot write the waveform " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace vbus
