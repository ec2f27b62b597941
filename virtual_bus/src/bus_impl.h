// The bus model's state and its steps, shared by the files that implement
// them: bus.cpp (the nodes, the cache of frame bits, the end of a frame and the
// public side), bus_frame.cpp (arbitration and the three checkpoints of a
// frame), bus_errors.cpp (error flags, error-passive suspension and the
// reports of errors to the observers) and bus_deferral.cpp (the attempts of a
// lone retrying node, kept off the scheduler and replayed when looked at).
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "inline_list.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame_bits.h"

namespace vbus {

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

class Bus::Impl final : public Scheduler::Deferred {
public:
    explicit Impl(Bus& bus) : bus_(bus) {}
    ~Impl()
    {
        Scheduler& s = bus_.scheduler_;
        if (bus_.deferred_) {
            s.SetDeferred(nullptr);
        }
        s.Cancel(arbitrationEvent_);
        s.Cancel(phaseEvent_);
        for (Scheduler::EventId id : lossEvents_) {
            s.Cancel(id);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void ScheduleArbitration(Nanos when);
    // A node left the bus.
    void Detached(Node* node)
    {
        ++detachments_;
        Forget(node);
    }
    void Forget(Node* node);  // drops the node from the frame on the air
    // Drops a planned arbitration (the bus goes remote).
    void CancelArbitration();

    // The bus's time: the scheduler's, or the time of the event a replay of
    // deferred attempts is running.
    Nanos Now() const { return replaying_ ? replayNow_ : bus_.scheduler_.Now(); }
    // Runs the deferred attempts up to `through` (Scheduler::Deferred).
    void CatchUp(Nanos through) override;

private:
    struct OnAir {
        Frame frame;
        FrameBits bits;
        Nanos start = 0;
        std::vector<Node*> transmitters;          // the winner first; more only for identical arbitration fields
        std::vector<std::uint8_t> selfReception;  // per transmitter, a flag
        bool collision = false;                   // transmitters with equal arbitration but different frames
        std::vector<Node*> receivers;
        bool unacknowledged = false;          // error-passive transmitter without acknowledge
        std::uint64_t detachmentsBefore = 0;  // nodes that had left the bus before the frame began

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

    // The bus's own events go through these: to the scheduler, or while a
    // replay runs, to the replay's queue.
    Scheduler::EventId Post(Nanos when, Scheduler::Action action)
    {
        return replaying_ ? PostReplayed(when, action) : bus_.scheduler_.At(when, action);
    }
    void Drop(Scheduler::EventId id)
    {
        if (replaying_) {
            DropReplayed(id);
        } else {
            bus_.scheduler_.Cancel(id);
        }
    }
    std::optional<Nanos> NextDue() { return replaying_ ? NextDueReplayed() : bus_.scheduler_.NextTime(); }
    Scheduler::EventId PostReplayed(Nanos when, Scheduler::Action action);
    void DropReplayed(Scheduler::EventId id);
    std::optional<Nanos> NextDueReplayed();
    // At the idle after an attempt: whether the next attempts, from
    // `nextStart` on, repeat it and are kept off the scheduler.
    bool Defer(Nanos nextStart);
    // Whether a node of the frame on the air (or just ended) is still on the
    // bus: all of them are while no node has left since the frame began.
    bool Attached(const Node* node) const
    {
        return detachments_ == air_.detachmentsBefore ||
               std::find(bus_.nodes_.begin(), bus_.nodes_.end(), node) != bus_.nodes_.end();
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
    using NodeStates = InlineList<NodeState, kInlineNodes>;
    NodeStates StatesOf(const NodeList& transmitters, const NodeList& receivers) const;
    void ReportError(Nanos when, const BusErrorEvent& event, const NodeStates& before);
    void TransmitterLeft(std::uint8_t seg);
    void NoteSuspension(const NodeList& passiveTransmitters, Nanos idleAt);
    NodeList PassiveTransmitters() const;
    bool AnyPassiveTransmitter() const
    {
        return std::any_of(air_.transmitters.begin(), air_.transmitters.end(),
                           [this](const Node* t) { return Attached(t) && t->ErrorPassive(); });
    }
    void TakeOffAir();  // the frame's events cancelled, nothing on the air
    void EndAt(Nanos idleAt);
    // Ends the frame at this instant. The bus goes idle in an event of its
    // own, which runs after everything due now. With nothing else due now,
    // nothing could run between the caller's event and that one: the caller
    // then goes idle itself at the end of its event (true), after the nodes'
    // callbacks, which see a busy bus either way.
    bool EndNow();
    void GoIdle();
    Nanos SuspendedUntil(const Node* node) const;

    Bus& bus_;
    OnAir air_;  // the frame on the bus, while onAir_
    bool onAir_ = false;
    std::uint64_t detachments_ = 0;  // nodes that left the bus
    std::vector<std::pair<Node*, Nanos>> suspended_;
    Scheduler::EventId arbitrationEvent_ = 0;
    Nanos arbitrationAt_ = 0;
    Scheduler::EventId phaseEvent_ = 0;
    std::vector<Scheduler::EventId> lossEvents_;

    // Deferred attempts: the first one not run starts at deferredStart_, one
    // every deferredPeriod_.
    Nanos deferredStart_ = 0;
    Nanos deferredPeriod_ = 0;
    // A replay: its clock and its queue, in the scheduler's order (time, then
    // order of posting).
    struct Replayed {
        Nanos when;
        std::uint64_t order;
        Scheduler::EventId id;
        Scheduler::Action action;
    };
    bool replaying_ = false;
    Nanos replayNow_ = 0;
    std::vector<Replayed> replay_;
    std::uint64_t replayOrder_ = 0;

    struct CachedBits {
        Frame frame;
        FrameBits bits;
        bool valid = false;
    };
    static constexpr std::size_t kBitsCacheSize = 4;
    std::array<CachedBits, kBitsCacheSize> bitsCache_{};
    std::size_t bitsCacheNext_ = 0;  // the entry replaced next
};

}  // namespace vbus
