// The bus model.
//
// A frame goes through three checkpoints, each an event on the scheduler, so
// the state every node has at that moment decides:
//   1. the first bit after the control field: errors that do not depend on
//      the acknowledge are detected here. A receiver whose bit timing does not
//      fit sees stuff errors from the first bits on; placing its detection
//      after the arbitration and control fields keeps the arbitration exact
//      and gives destroyed frames a realistic length. An error-active,
//      non-listen-only misfit sends an error flag that destroys the frame for
//      everyone; other misfits just stop receiving it.
//   2. the ACK slot: the frame is acknowledged or the transmitter sees an ACK
//      error and flags it (an error-active transmitter's flag destroys the
//      frame for the receivers; an error-passive one's flag is recessive, so
//      the receivers still get the frame).
//   3. the end of the frame (intermission included): delivery.
// After an error flag the bus stays busy for the flag, the error delimiter and
// the intermission. An error-passive transmitter waits another 8 bits
// (suspend transmission) before it may start again, after any frame it sent.
#include "virtual_bus/bus.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "virtual_bus/frame_bits.h"
#include "inline_list.h"

namespace vbus {

namespace {

constexpr unsigned kErrorFlagBits = 6;
constexpr unsigned kErrorDelimiterBits = 8;
constexpr unsigned kErrorFrameBits = kErrorFlagBits + kErrorDelimiterBits + kIntermissionBits;
constexpr unsigned kSuspendTransmissionBits = 8;

// Lists of the nodes of one frame; a board's own bus has a handful.
constexpr std::size_t kInlineNodes = 8;
using NodeList = InlineList<Node*, kInlineNodes>;

template <typename Range, typename T>
bool Contains(const Range& v, const T& x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

class Bus::Impl {
public:
    explicit Impl(Bus& bus) : bus_(bus) {}
    ~Impl()
    {
        Scheduler& s = bus_.scheduler_;
        s.Cancel(arbitrationEvent_);
        s.Cancel(phaseEvent_);
        for (Scheduler::EventId id : lossEvents_) {
            s.Cancel(id);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void ScheduleArbitration(Nanos when);
    void Forget(Node* node);
    // Drops a planned arbitration (the bus goes remote).
    void CancelArbitration();

private:
    struct OnAir {
        Frame frame;
        FrameBits bits;
        Nanos start = 0;
        std::vector<Node*> transmitters;  // the winner first; more only for identical arbitration fields
        std::vector<bool> selfReception;  // per transmitter
        bool collision = false;           // transmitters with equal arbitration but different frames
        std::vector<Node*> receivers;
        bool unacknowledged = false;      // error-passive transmitter without acknowledge

        // Empties it for the next frame, keeping the lists' room.
        void Clear()
        {
            transmitters.clear();
            selfReception.clear();
            collision = false;
            receivers.clear();
            unacknowledged = false;
        }
    };

    Scheduler& Sched() { return bus_.scheduler_; }
    Nanos Now() const { return bus_.scheduler_.Now(); }
    bool Attached(const Node* node) const
    {
        return std::find(bus_.nodes_.begin(), bus_.nodes_.end(), node) != bus_.nodes_.end();
    }
    bool Present(const Node* node) const { return Attached(node) && node->Active(); }
    bool TransmitterPresent() const { return !air_.transmitters.empty() && Present(air_.transmitters.front()); }
    Nanos At(unsigned wireBits) const { return air_.start + bus_.BitsToNanos(wireBits); }
    std::uint8_t DetectionSegment() const
    {
        return air_.frame.DataLength() > 0 ? segment::kDataField : segment::kCrcSequence;
    }
    NodeList PresentReceivers() const;

    // The frame's bits, from a small cache: a frame retried after an error or
    // a lost arbitration is built once.
    const FrameBits& BitsOf(const Frame& frame);

    void Arbitrate();
    void AfterControlField();
    void AtAckSlot();
    void AtFrameEnd();
    void Destroy(const BusError& rxError);
    // The observers hear of an error, and of the error-passive and bus-off
    // states it brought to the nodes that took part (their states before it).
    struct NodeState {
        Node* node;
        bool transmitter;
        bool passive;
        bool active;
    };
    std::vector<NodeState> StatesOf(const NodeList& transmitters, const NodeList& receivers) const;
    void ReportError(Nanos when, const BusErrorEvent& event, const std::vector<NodeState>& before);
    void TransmitterLeft(std::uint8_t seg);
    void NoteSuspension(const NodeList& passiveTransmitters, Nanos idleAt);
    NodeList PassiveTransmitters() const;
    void EndAt(Nanos idleAt);
    void GoIdle();
    Nanos SuspendedUntil(const Node* node) const;

    Bus& bus_;
    OnAir air_;           // the frame on the bus, while onAir_
    bool onAir_ = false;
    std::vector<std::pair<Node*, Nanos>> suspended_;
    Scheduler::EventId arbitrationEvent_ = 0;
    Nanos arbitrationAt_ = 0;
    Scheduler::EventId phaseEvent_ = 0;
    std::vector<Scheduler::EventId> lossEvents_;

    struct CachedBits {
        Frame frame;
        FrameBits bits;
        bool valid = false;
    };
    static constexpr std::size_t kBitsCacheSize = 4;
    std::array<CachedBits, kBitsCacheSize> bitsCache_{};
    std::size_t bitsCacheNext_ = 0;  // the entry replaced next
};

const FrameBits& Bus::Impl::BitsOf(const Frame& frame)
{
    for (const CachedBits& c : bitsCache_) {
        if (c.valid && c.frame == frame) {
            return c.bits;
        }
    }
    CachedBits& slot = bitsCache_[bitsCacheNext_];
    bitsCacheNext_ = (bitsCacheNext_ + 1) % kBitsCacheSize;
    slot.frame = frame;
    slot.bits = BuildFrameBits(frame);
    slot.valid = true;
    return slot.bits;
}

void Bus::Impl::ScheduleArbitration(Nanos when)
{
    if (bus_.arbitrationScheduled_) {
        if (arbitrationAt_ <= when) {
            return;
        }
        Sched().Cancel(arbitrationEvent_);
    }
    bus_.arbitrationScheduled_ = true;
    arbitrationAt_ = when;
    arbitrationEvent_ = Sched().At(when, [this] { Arbitrate(); });
}

void Bus::Impl::CancelArbitration()
{
    if (bus_.arbitrationScheduled_) {
        Sched().Cancel(arbitrationEvent_);
        bus_.arbitrationScheduled_ = false;
        arbitrationEvent_ = 0;
    }
}

void Bus::Impl::Forget(Node* node)
{
    suspended_.erase(std::remove_if(suspended_.begin(), suspended_.end(),
                                    [node](const std::pair<Node*, Nanos>& s) { return s.first == node; }),
                     suspended_.end());
    if (!onAir_) {
        return;
    }
    auto& tx = air_.transmitters;
    for (std::size_t i = 0; i < tx.size();) {
        if (tx[i] == node) {
            tx.erase(tx.begin() + static_cast<std::ptrdiff_t>(i));
            air_.selfReception.erase(air_.selfReception.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    auto& rx = air_.receivers;
    rx.erase(std::remove(rx.begin(), rx.end(), node), rx.end());
}

Nanos Bus::Impl::SuspendedUntil(const Node* node) const
{
    for (const auto& s : suspended_) {
        if (s.first == node) {
            return s.second;
        }
    }
    return 0;
}

NodeList Bus::Impl::PresentReceivers() const
{
    NodeList out;
    for (Node* r : air_.receivers) {
        if (Present(r)) {
            out.push_back(r);
        }
    }
    return out;
}

void Bus::Impl::Arbitrate()
{
    bus_.arbitrationScheduled_ = false;
    arbitrationEvent_ = 0;
    if (bus_.busy_) {
        return;  // the idle that ends this frame arbitrates again
    }
    const Nanos now = Now();
    suspended_.erase(std::remove_if(suspended_.begin(), suspended_.end(),
                                    [now](const std::pair<Node*, Nanos>& s) { return s.second <= now; }),
                     suspended_.end());

    struct Candidate {
        Node* node;
        const TxRequest* request;
        std::uint32_t arbitration;
    };
    InlineList<Candidate, kInlineNodes> candidates;
    std::optional<Nanos> nextUnsuspend;
    for (Node* n : bus_.nodes_) {
        if (!n->Active() || n->ListenOnly()) {
            continue;
        }
        const TxRequest* request = n->Pending();
        if (request == nullptr) {
            continue;
        }
        Nanos until = SuspendedUntil(n);
        if (until > now) {
            nextUnsuspend = nextUnsuspend ? std::min(*nextUnsuspend, until) : until;
            continue;
        }
        candidates.push_back({n, request, ArbitrationValue(request->frame)});
    }
    if (candidates.empty()) {
        if (nextUnsuspend) {
            ScheduleArbitration(*nextUnsuspend);
        }
        return;
    }

    // The lowest arbitration field wins: a dominant bit overwrites a recessive one.
    std::uint32_t lowest = candidates.front().arbitration;
    for (const Candidate& c : candidates) {
        lowest = std::min(lowest, c.arbitration);
    }
    OnAir& air = air_;
    air.Clear();
    air.start = now;
    struct Loser {
        Node* node;
        int bit;
    };
    InlineList<Loser, kInlineNodes> losers;
    for (const Candidate& c : candidates) {
        if (c.arbitration != lowest) {
            continue;
        }
        if (air.transmitters.empty()) {
            air.frame = c.request->frame;
            air.bits = BitsOf(air.frame);
        } else if (c.request->frame != air.frame && BuildFrameBits(c.request->frame).unstuffed != air.bits.unstuffed) {
            // Equal arbitration fields, different frames: the first differing
            // bit is a bit error for whoever sent it recessive.
            air.collision = true;
        }
        air.transmitters.push_back(c.node);
        air.selfReception.push_back(c.request->selfReception);
    }
    for (const Candidate& c : candidates) {
        if (c.arbitration != lowest) {
            losers.push_back(Loser{c.node, FirstArbitrationDifference(c.request->frame, air.frame)});
        }
    }
    for (Node* n : bus_.nodes_) {
        if (n->Active() && !Contains(air.transmitters, n)) {
            air.receivers.push_back(n);
        }
    }
    bus_.busy_ = true;
    onAir_ = true;

    const NodeList transmitters(air_.transmitters);
    for (Node* t : transmitters) {
        if (Attached(t)) {
            t->OnTxStart(now);
        }
    }
    const NodeList receivers(air_.receivers);
    for (Node* r : receivers) {
        bool loser = std::any_of(losers.begin(), losers.end(), [r](const Loser& l) { return l.node == r; });
        if (!loser && Attached(r)) {
            r->OnRxStart(now);
        }
    }
    // A loser hears of it at the end of the bit it lost (SOF is wire bit 0).
    lossEvents_.clear();
    for (const Loser& l : losers) {
        Nanos when = At(air_.bits.WireBitsThrough(kSofBits + static_cast<unsigned>(l.bit)));
        Node* loser = l.node;
        TxReport report{TxResult::ArbitrationLost, static_cast<std::uint8_t>(l.bit)};
        lossEvents_.push_back(Sched().At(when, [this, loser, report] {
            if (!onAir_ || !Contains(air_.receivers, loser) || !Attached(loser)) {
                return;
            }
            loser->OnTxEnd(Now(), report);
            if (Present(loser)) {
                loser->OnRxStart(Now());
            }
        }));
    }
    const unsigned firstAfterControl = kSofBits + air_.bits.arbitrationBits + air_.bits.controlBits;
    phaseEvent_ = Sched().At(At(air_.bits.WireBitsThrough(firstAfterControl)), [this] { AfterControlField(); });
}

void Bus::Impl::AfterControlField()
{
    phaseEvent_ = 0;
    const std::uint8_t seg = DetectionSegment();
    if (!TransmitterPresent()) {
        TransmitterLeft(seg);
        return;
    }
    const BusError rxError{ErrorType::Stuff, false, seg};
    const std::uint32_t rate = bus_.bitRate_;
    const NodeList receivers = PresentReceivers();
    auto flags = [](const Node* n) { return !n->ErrorPassive() && !n->ListenOnly(); };

    bool misfitFlags = std::any_of(receivers.begin(), receivers.end(),
                                   [&](const Node* n) { return !n->TimingFits(rate) && flags(n); });
    if (air_.collision || misfitFlags) {
        Destroy(rxError);
        return;
    }
    const bool txFits = air_.transmitters.front()->TimingFits(rate);
    if (!txFits) {
        // The transmitter is off the bus rate: a fitting error-active receiver
        // flags the garbled frame, which the transmitter sees as a bit error.
        bool fittingFlags = std::any_of(receivers.begin(), receivers.end(),
                                        [&](const Node* n) { return n->TimingFits(rate) && flags(n); });
        if (fittingFlags) {
            Destroy(rxError);
            return;
        }
    }
    // Receivers that cannot follow the frame see their error and drop out of
    // it without disturbing the others; with a misfit transmitter that is all
    // of them, so nobody acknowledges.
    for (Node* r : receivers) {
        if (!txFits || !r->TimingFits(rate)) {
            Forget(r);
            if (Attached(r)) {
                r->OnRxError(Now(), rxError);
            }
            if (!onAir_) {
                return;
            }
        }
    }
    phaseEvent_ = Sched().At(At(air_.bits.WireBitsThroughAckSlot()), [this] { AtAckSlot(); });
}

void Bus::Impl::AtAckSlot()
{
    phaseEvent_ = 0;
    if (!TransmitterPresent()) {
        TransmitterLeft(segment::kAckSlot);
        return;
    }
    const std::uint32_t rate = bus_.bitRate_;
    const NodeList receivers = PresentReceivers();
    bool acked = air_.transmitters.front()->SelfTest() ||
                 std::any_of(receivers.begin(), receivers.end(),
                             [rate](const Node* n) { return !n->ListenOnly() && n->TimingFits(rate); });
    if (acked) {
        phaseEvent_ = Sched().At(At(air_.bits.totalBits), [this] { AtFrameEnd(); });
        return;
    }

    // ACK error. The transmitter's error flag starts at the ACK delimiter.
    const Nanos now = Now();
    const NodeList passive = PassiveTransmitters();
    const bool txPassive = Contains(passive, air_.transmitters.front());
    const Nanos flagEnd = At(air_.bits.WireBitsThroughAckSlot() + kErrorFrameBits);
    const NodeList transmitters(air_.transmitters);
    const std::vector<NodeState> before = StatesOf(transmitters, receivers);
    if (txPassive) {
        // A passive error flag is recessive: the receivers see a correct frame.
        air_.unacknowledged = true;
        NoteSuspension(passive, flagEnd);
        phaseEvent_ = Sched().At(At(air_.bits.totalBits), [this] { AtFrameEnd(); });
    } else {
        NoteSuspension(passive, flagEnd);
        EndAt(flagEnd);
    }
    for (Node* t : transmitters) {
        if (Attached(t)) {
            t->OnTxEnd(now, TxReport{TxResult::AckError, 0});
        }
    }
    if (!txPassive) {
        const BusError rxError{ErrorType::Form, false, segment::kAckDelimiter};
        for (Node* r : receivers) {
            if (Present(r)) {
                r->OnRxError(now, rxError);
            }
        }
    }
    BusErrorEvent noAck;
    noAck.kind = BusErrorEvent::Kind::NoAck;
    ReportError(now, noAck, before);
}

void Bus::Impl::AtFrameEnd()
{
    phaseEvent_ = 0;
    const Nanos now = Now();
    const Frame frame = air_.frame;
    const std::uint32_t rate = bus_.bitRate_;
    if (air_.unacknowledged) {
        // The transmitter has had its ACK error; listen-only receivers take the frame.
        const NodeList receivers = PresentReceivers();
        EndAt(now);
        for (Node* r : receivers) {
            if (Present(r) && r->TimingFits(rate)) {
                r->OnRxFrame(now, frame);
            }
        }
        return;
    }
    if (!TransmitterPresent()) {
        TransmitterLeft(segment::kEndOfFrame);
        return;
    }
    const NodeList transmitters(air_.transmitters);
    const InlineList<std::uint8_t, kInlineNodes> selfReception(air_.selfReception);  // flags as bytes
    const NodeList receivers = PresentReceivers();
    NoteSuspension(PassiveTransmitters(), now);
    EndAt(now);
    ++bus_.framesCarried_;
    for (Node* t : transmitters) {
        if (Attached(t)) {
            t->OnTxEnd(now, TxReport{TxResult::Success, 0});
        }
    }
    for (Node* r : receivers) {
        if (Present(r) && r->TimingFits(rate)) {
            r->OnRxFrame(now, frame);
        }
    }
    for (std::size_t i = 0; i < transmitters.size(); ++i) {
        if (selfReception[i] && Attached(transmitters[i])) {
            transmitters[i]->OnRxFrame(now, frame);
        }
    }
    const InlineList<FrameObserver*, kInlineNodes> observers(bus_.observers_);
    for (FrameObserver* o : observers) {
        if (Contains(bus_.observers_, o)) {
            o->OnBusFrame(now, frame);
        }
    }
}

NodeList Bus::Impl::PassiveTransmitters() const
{
    NodeList out;
    for (Node* t : air_.transmitters) {
        if (Attached(t) && t->ErrorPassive()) {
            out.push_back(t);
        }
    }
    return out;
}

void Bus::Impl::NoteSuspension(const NodeList& passiveTransmitters, Nanos idleAt)
{
    Nanos until = idleAt + bus_.BitsToNanos(kSuspendTransmissionBits);
    for (Node* t : passiveTransmitters) {
        auto it = std::find_if(suspended_.begin(), suspended_.end(),
                               [t](const std::pair<Node*, Nanos>& s) { return s.first == t; });
        if (it != suspended_.end()) {
            it->second = until;
        } else {
            suspended_.emplace_back(t, until);
        }
    }
}

// The transmitters see the error flag as a bit error of their own; the
// receivers see it (or their own misfit) as a stuff error.
void Bus::Impl::Destroy(const BusError& rxError)
{
    const Nanos now = Now();
    const Nanos idleAt = now + bus_.BitsToNanos(kErrorFrameBits);
    const NodeList transmitters(air_.transmitters);
    const NodeList receivers = PresentReceivers();
    const std::vector<NodeState> before = StatesOf(transmitters, receivers);
    NoteSuspension(PassiveTransmitters(), idleAt);
    EndAt(idleAt);
    for (Node* t : transmitters) {
        if (Attached(t)) {
            t->OnTxEnd(now, TxReport{TxResult::Destroyed, 0});
        }
    }
    for (Node* r : receivers) {
        if (Present(r)) {
            r->OnRxError(now, rxError);
        }
    }
    BusErrorEvent destroyed;
    destroyed.kind = BusErrorEvent::Kind::Protocol;
    destroyed.type = rxError.type;
    destroyed.segment = rxError.segment;
    ReportError(now, destroyed, before);
}

std::vector<Bus::Impl::NodeState> Bus::Impl::StatesOf(const NodeList& transmitters, const NodeList& receivers) const
{
    std::vector<NodeState> states;
    if (bus_.observers_.empty()) {
        return states;
    }
    for (Node* t : transmitters) {
        states.push_back({t, true, t->ErrorPassive(), t->Active()});
    }
    for (Node* r : receivers) {
        states.push_back({r, false, r->ErrorPassive(), r->Active()});
    }
    return states;
}

void Bus::Impl::ReportError(Nanos when, const BusErrorEvent& event, const std::vector<NodeState>& before)
{
    std::vector<BusErrorEvent> events{event};
    for (const NodeState& s : before) {
        if (!Attached(s.node)) {
            continue;
        }
        BusErrorEvent change;
        change.node = s.node->NodeName();
        change.byTransmitter = s.transmitter;
        if (!s.passive && s.node->ErrorPassive()) {
            change.kind = BusErrorEvent::Kind::ErrorPassive;
            events.push_back(change);
        }
        if (s.active && !s.node->Active()) {
            change.kind = BusErrorEvent::Kind::BusOff;
            events.push_back(change);
        }
    }
    const std::vector<FrameObserver*> observers = bus_.observers_;
    for (const BusErrorEvent& e : events) {
        for (FrameObserver* o : observers) {
            if (Contains(bus_.observers_, o)) {
                o->OnBusError(when, e);
            }
        }
    }
}

void Bus::Impl::TransmitterLeft(std::uint8_t seg)
{
    // The frame breaks off; the receivers flag the error.
    const Nanos now = Now();
    const NodeList receivers = PresentReceivers();
    EndAt(now + bus_.BitsToNanos(kErrorFrameBits));
    for (Node* r : receivers) {
        if (Present(r)) {
            r->OnRxError(now, BusError{ErrorType::Form, false, seg});
        }
    }
}

void Bus::Impl::EndAt(Nanos idleAt)
{
    for (Scheduler::EventId id : lossEvents_) {
        Sched().Cancel(id);
    }
    lossEvents_.clear();
    onAir_ = false;
    Sched().Cancel(phaseEvent_);
    phaseEvent_ = Sched().At(idleAt, [this] { GoIdle(); });
}

void Bus::Impl::GoIdle()
{
    phaseEvent_ = 0;
    bus_.busy_ = false;
    bus_.idleSince_ = Now();
    ScheduleArbitration(Now());
}

// ---------------------------------------------------------------------------

Bus::Bus(Scheduler& scheduler, std::uint32_t bitRate) : scheduler_(scheduler), bitRate_(bitRate)
{
    if (bitRate == 0) {
        throw std::invalid_argument("bus bit rate 0");
    }
    impl_ = std::make_unique<Impl>(*this);
}

Bus::~Bus() = default;

Nanos Bus::BitTime() const
{
    return BitsToNanos(1);
}

Nanos Bus::BitsToNanos(std::uint64_t bits) const
{
    return (bits * kNanosPerSecond + bitRate_ / 2) / bitRate_;
}

void Bus::Attach(Node& node)
{
    if (!Contains(nodes_, &node)) {
        nodes_.push_back(&node);
    }
}

void Bus::Detach(Node& node)
{
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), &node), nodes_.end());
    impl_->Forget(&node);
}

void Bus::AddObserver(FrameObserver& observer)
{
    if (!Contains(observers_, &observer)) {
        observers_.push_back(&observer);
    }
}

void Bus::RemoveObserver(FrameObserver& observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
}

void Bus::SetRemote(RemoteArbiter* remote)
{
    impl_->CancelArbitration();
    remote_ = remote;
    if (!remote_) {
        busy_ = false;
        idleSince_ = scheduler_.Now();
        Wake();
    }
}

void Bus::SetRemoteState(bool busy, Nanos idleSince)
{
    if (remote_) {
        busy_ = busy;
        idleSince_ = idleSince;
    }
}

void Bus::NotifyObservers(Nanos when, const Frame& frame)
{
    const InlineList<FrameObserver*, kInlineNodes> observers(observers_);
    for (FrameObserver* o : observers) {
        if (Contains(observers_, o)) {
            o->OnBusFrame(when, frame);
        }
    }
}

void Bus::Wake()
{
    if (remote_) {
        remote_->Wake();
        return;
    }
    if (!busy_) {
        impl_->ScheduleArbitration(scheduler_.Now());
    }
}

}  // namespace vbus
