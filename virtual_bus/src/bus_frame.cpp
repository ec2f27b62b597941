// A frame on the bus: arbitration, then its three checkpoints (the first bit
// after the control field, the ACK slot, the end of the frame).
#include "bus_impl.h"

namespace vbus {

void Bus::Impl::Arbitrate()
{
    bus_.arbitrationScheduled_ = false;
    arbitrationEvent_ = 0;
    if (bus_.busy_) {
        return;  // the idle that ends this frame arbitrates again
    }
    const Nanos now = Now();
    if (!suspended_.empty()) {
        suspended_.erase(std::remove_if(suspended_.begin(), suspended_.end(),
                                        [now](const std::pair<Node*, Nanos>& s) { return s.second <= now; }),
                         suspended_.end());
    }

    struct Candidate {
        Node* node;
        const TxRequest* request;
        std::uint32_t arbitration;
    };
    InlineList<Candidate, kInlineNodes> candidates;
    NodeList active;  // the nodes that take part in traffic: the receivers, but for the winner
    std::optional<Nanos> nextUnsuspend;
    for (Node* n : bus_.nodes_) {
        if (!n->Active()) {
            continue;
        }
        active.push_back(n);
        if (n->ListenOnly()) {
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
        if (nextUnsuspend && !Defer(*nextUnsuspend)) {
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
    air.detachmentsBefore = detachments_;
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
        air.selfReception.push_back(c.request->selfReception ? 1 : 0);
    }
    for (const Candidate& c : candidates) {
        if (c.arbitration != lowest) {
            losers.push_back(Loser{c.node, FirstArbitrationDifference(c.request->frame, air.frame)});
        }
    }
    // The transmitters are some of the active nodes, in the same order (both
    // in the order of the bus's nodes, each once): the rest receive.
    std::size_t nextTransmitter = 0;
    for (Node* n : active) {
        if (nextTransmitter < air.transmitters.size() && air.transmitters[nextTransmitter] == n) {
            ++nextTransmitter;
        } else {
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
    bus_.NotifyActivity(now);
    if (!bus_.frameStartWatchers_.empty()) {
        FrameStart start;
        start.frame = air_.frame;
        start.transmitters.assign(air_.transmitters.begin(), air_.transmitters.end());
        for (const Loser& l : losers) {
            const Candidate* c = std::find_if(candidates.begin(), candidates.end(),
                                              [&l](const Candidate& k) { return k.node == l.node; });
            start.losers.push_back({l.node, c->request->frame, static_cast<unsigned>(l.bit)});
        }
        start.receivers.assign(air_.receivers.begin(), air_.receivers.end());
        const InlineList<FrameObserver*, kInlineNodes> watchers(bus_.frameStartWatchers_);
        for (FrameObserver* o : watchers) {
            if (Contains(bus_.frameStartWatchers_, o)) {
                o->OnBusFrameStart(now, start);
            }
        }
    }
    // A loser hears of it at the end of the bit it lost (SOF is wire bit 0).
    lossEvents_.clear();
    for (const Loser& l : losers) {
        Nanos when = At(air_.bits.WireBitsThrough(kSofBits + static_cast<unsigned>(l.bit)));
        Node* loser = l.node;
        TxReport report{TxResult::ArbitrationLost, static_cast<std::uint8_t>(l.bit)};
        lossEvents_.push_back(Post(when, [this, loser, report] {
            if (!onAir_ || !Contains(air_.receivers, loser) || !Attached(loser)) {
                return;
            }
            loser->OnTxEnd(Now(), report);
            if (Present(loser)) {
                loser->OnRxStart(Now());
            }
        }));
    }
    phaseEvent_ = Post(At(air_.bits.wireBitsThroughControl), [this] { AfterControlField(); });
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
    auto flags = [](const Node* n) { return !n->ErrorPassive() && !n->ListenOnly(); };
    // The nodes are only asked here; the receivers are copied only when some
    // drop out, as that calls them back.
    bool misfitFlags = false;
    bool misfits = false;
    for (const Node* r : air_.receivers) {
        if (Present(r) && !r->TimingFits(rate)) {
            misfits = true;
            if (flags(r)) {
                misfitFlags = true;
                break;
            }
        }
    }
    if (air_.collision || misfitFlags) {
        Destroy(rxError);
        return;
    }
    const bool txFits = air_.transmitters.front()->TimingFits(rate);
    if (!txFits) {
        // The transmitter is off the bus rate: a fitting error-active receiver
        // flags the garbled frame, which the transmitter sees as a bit error.
        bool fittingFlags = false;
        for (const Node* r : air_.receivers) {
            if (Present(r) && r->TimingFits(rate) && flags(r)) {
                fittingFlags = true;
                break;
            }
        }
        if (fittingFlags) {
            Destroy(rxError);
            return;
        }
    }
    if (txFits && !misfits) {
        phaseEvent_ = Post(At(air_.bits.WireBitsThroughAckSlot()), [this] { AtAckSlot(); });
        return;
    }
    // Receivers that cannot follow the frame see their error and drop out of
    // it without disturbing the others; with a misfit transmitter that is all
    // of them, so nobody acknowledges.
    const NodeList receivers = PresentReceivers();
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
    phaseEvent_ = Post(At(air_.bits.WireBitsThroughAckSlot()), [this] { AtAckSlot(); });
}

void Bus::Impl::AtAckSlot()
{
    phaseEvent_ = 0;
    if (!TransmitterPresent()) {
        TransmitterLeft(segment::kAckSlot);
        return;
    }
    const std::uint32_t rate = bus_.bitRate_;
    bool acked = air_.transmitters.front()->SelfTest();
    for (const Node* r : air_.receivers) {
        if (acked) {
            break;
        }
        acked = Present(r) && !r->ListenOnly() && r->TimingFits(rate);
    }
    if (acked) {
        phaseEvent_ = Post(At(air_.bits.totalBits), [this] { AtFrameEnd(); });
        return;
    }
    // ACK error. The transmitter's error flag starts at the ACK delimiter.
    const Nanos now = Now();
    const bool hearsErrors = bus_.errorListeners_ > 0;
    const NodeList passive = PassiveTransmitters();
    const bool txPassive = Contains(passive, air_.transmitters.front());
    // The receivers, as they are before any callback, matter only to an
    // active transmitter's flag and to the reports.
    NodeList receivers;
    if (!txPassive || hearsErrors) {
        receivers = PresentReceivers();
    }
    const Nanos flagEnd = At(air_.bits.WireBitsThroughAckSlot() + kErrorFrameBits);
    const NodeList transmitters(air_.transmitters);
    const NodeStates before = StatesOf(transmitters, receivers);
    if (txPassive) {
        // A passive error flag is recessive: the receivers see a correct frame.
        air_.unacknowledged = true;
        NoteSuspension(passive, flagEnd);
        phaseEvent_ = Post(At(air_.bits.totalBits), [this] { AtFrameEnd(); });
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
    if (bus_.errorListeners_ > 0) {  // may have changed in the callbacks
        BusErrorEvent noAck;
        noAck.kind = BusErrorEvent::Kind::NoAck;
        ReportError(now, noAck, before);
    }
}

void Bus::Impl::AtFrameEnd()
{
    phaseEvent_ = 0;
    const Nanos now = Now();
    // No other frame can go on the air before this event ends: the callbacks
    // below can only schedule an arbitration.
    const Frame& frame = air_.frame;
    const std::uint32_t rate = bus_.bitRate_;
    if (air_.unacknowledged) {
        // The transmitter has had its ACK error; listen-only receivers take the frame.
        const NodeList receivers = PresentReceivers();
        const bool idleHere = EndNow();
        for (Node* r : receivers) {
            if (Present(r) && r->TimingFits(rate)) {
                r->OnRxFrame(now, frame);
            }
        }
        if (idleHere) {
            GoIdle();
        }
        return;
    }
    if (!TransmitterPresent()) {
        TransmitterLeft(segment::kEndOfFrame);
        return;
    }
    const NodeList transmitters(air_.transmitters);
    const InlineList<std::uint8_t, kInlineNodes> selfReception(air_.selfReception);
    const NodeList receivers = PresentReceivers();
    if (AnyPassiveTransmitter()) {
        NoteSuspension(PassiveTransmitters(), now);
    }
    const bool idleHere = EndNow();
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
    const std::uint64_t removals = bus_.observerRemovals_;
    for (FrameObserver* o : observers) {
        if (bus_.observerRemovals_ == removals || Contains(bus_.observers_, o)) {
            o->OnBusFrame(now, frame);
        }
    }
    if (idleHere) {
        GoIdle();
    }
}

}  // namespace vbus
