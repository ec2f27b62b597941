// The simulated CAN bus: nodes, arbitration, acknowledge, errors, frame times.
//
// The bus runs on the board's scheduler. A node offers a frame through
// Pending() and calls Bus::Wake(); when the bus is idle the waiting nodes
// arbitrate, the winner's frame occupies the bus for its exact bit time, and at
// its end every node hears the outcome through its callbacks. Nodes keep their
// own error counters and acceptance filters; the bus only says what happened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "sim_core/scheduler.h"
#include "virtual_bus/fault_confinement.h"
#include "virtual_bus/frame.h"

namespace vbus {

// The bus runs on the board's clock.
using simcore::kNanosPerMicro;
using simcore::kNanosPerMilli;
using simcore::kNanosPerSecond;
using simcore::Nanos;
using simcore::Scheduler;

// A frame as a node offers it for transmission.
struct TxRequest {
    Frame frame;
    bool selfReception = false;  // the sender receives its own frame too
    bool singleShot = false;     // no retransmission after an error or a lost arbitration
};

enum class TxResult {
    Success,          // acknowledged (or self-test), received by the others
    ArbitrationLost,  // another node won; the node may try again at the next idle
    AckError,         // nobody acknowledged
    Destroyed,        // an error flag of another node, or a bit error, destroyed the frame
};

struct TxReport {
    TxResult result = TxResult::Success;
    // With ArbitrationLost: the bit of the arbitration field at which the node
    // lost, 0 being the first identifier bit (the controller's ALC numbering).
    std::uint8_t arbitrationBit = 0;
};

// What a node saw go wrong on the bus, for its error code capture.
enum class ErrorType : std::uint8_t { Bit = 0, Form = 1, Stuff = 2, Other = 3 };
// Frame segment codes of the error code capture register (its bits 4..0).
namespace segment {
constexpr std::uint8_t kStartOfFrame = 0x03;
constexpr std::uint8_t kId28To21 = 0x02;
constexpr std::uint8_t kId20To18 = 0x06;
constexpr std::uint8_t kSrr = 0x04;
constexpr std::uint8_t kIde = 0x05;
constexpr std::uint8_t kId17To13 = 0x07;
constexpr std::uint8_t kId12To5 = 0x0F;
constexpr std::uint8_t kId4To0 = 0x0E;
constexpr std::uint8_t kRtr = 0x0C;
constexpr std::uint8_t kReserved1 = 0x0D;
constexpr std::uint8_t kReserved0 = 0x09;
constexpr std::uint8_t kDataLengthCode = 0x0B;
constexpr std::uint8_t kDataField = 0x0A;
constexpr std::uint8_t kCrcSequence = 0x08;
constexpr std::uint8_t kCrcDelimiter = 0x18;
constexpr std::uint8_t kAckSlot = 0x19;
constexpr std::uint8_t kAckDelimiter = 0x1B;
constexpr std::uint8_t kEndOfFrame = 0x1A;
constexpr std::uint8_t kIntermission = 0x12;
constexpr std::uint8_t kActiveErrorFlag = 0x11;
constexpr std::uint8_t kPassiveErrorFlag = 0x16;
constexpr std::uint8_t kToleratedDominantBits = 0x13;
constexpr std::uint8_t kErrorDelimiter = 0x17;
constexpr std::uint8_t kOverloadFlag = 0x1C;
}  // namespace segment

struct BusError {
    ErrorType type = ErrorType::Stuff;
    bool duringTransmission = false;
    std::uint8_t segment = 0;  // frame segment code of the error code capture register
};

class Node {
public:
    virtual ~Node() = default;
    virtual std::string NodeName() const = 0;

    // Takes part in traffic: in operating mode, joined the bus, not bus-off.
    virtual bool Active() const = 0;
    virtual bool ListenOnly() const = 0;
    // Self-test: transmits without needing an acknowledge.
    virtual bool SelfTest() const { return false; }
    virtual bool ErrorPassive() const = 0;
    // Whether the node's bit timing fits a bus at this nominal rate.
    virtual bool TimingFits(std::uint32_t busBitRate) const = 0;
    // The frame the node wants to send now, or nullptr.
    virtual const TxRequest* Pending() const = 0;
    // Whether another attempt of its pending frame that nobody acknowledges
    // (while error passive) would leave the node exactly as it is: it keeps
    // its counts and status, raises nothing and retries. The bus then need
    // not run such attempts one by one while nobody could tell; a node
    // whose state changes outside its callbacks says so through Wake().
    virtual bool QuietRetry() const { return false; }
    // The node's error counters as it keeps them, for reports on the bus
    // (bus statistics); a node that keeps none has none to show.
    virtual std::optional<fault::Counters> FaultCounters() const { return std::nullopt; }

    // The node won arbitration and its frame is now on the bus.
    virtual void OnTxStart(Nanos when) { (void)when; }
    // The node's transmission attempt (or its arbitration) ended.
    virtual void OnTxEnd(Nanos when, const TxReport& report) = 0;
    // Another node started a frame: the node is receiving.
    virtual void OnRxStart(Nanos when) { (void)when; }
    // A frame ended correctly and reached this node (its own frame only with self reception).
    virtual void OnRxFrame(Nanos when, const Frame& frame) = 0;
    // A frame this node was receiving ended in an error.
    virtual void OnRxError(Nanos when, const BusError& error) { (void)when, (void)error; }
};

// A fault the bus saw, for its observers.
struct BusErrorEvent {
    enum class Kind : std::uint8_t {
        NoAck,         // nobody acknowledged a frame
        Protocol,      // an error flag destroyed a frame
        ErrorPassive,  // a node's error counter passed 127
        BusOff,        // a node left the bus after too many errors
    };
    Kind kind = Kind::Protocol;
    ErrorType type = ErrorType::Stuff;  // Protocol: what the receivers saw
    std::uint8_t segment = 0;           // Protocol: where (error code capture segment code)
    // Protocol: found by the transmitter; ErrorPassive: reached by transmitting.
    bool byTransmitter = false;
    std::string node;  // ErrorPassive and BusOff: the node
};

// Who took part in a frame as it started, for an observer that draws the
// bus bit by bit (the waveform).
struct FrameStart {
    Frame frame;                            // the frame that won arbitration
    std::vector<const Node*> transmitters;  // the winner first; more only with equal arbitration fields
    struct Loser {
        const Node* node;
        Frame frame;
        unsigned bit;  // the arbitration bit it lost at (0: the first identifier bit)
    };
    std::vector<Loser> losers;
    std::vector<const Node*> receivers;  // the other nodes that take part in traffic
};

// Sees every frame the bus carries successfully, with its bus time (the end of the frame).
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    virtual void OnBusFrame(Nanos when, const Frame& frame) = 0;
    // A fault on the bus, at its bus time.
    virtual void OnBusError(Nanos when, const BusErrorEvent& event) { (void)when, (void)event; }
    // Whether OnBusError wants the bus's faults; asked once, when the observer
    // is added. With none that does, a fault costs no reports at all.
    virtual bool HearsErrors() const { return true; }
    // The bus went busy: a frame started on it, whatever becomes of the frame
    // (with a remote arbiter: when the shared bus is reported busy). Only
    // while the observer watches for it (Bus::WatchActivity).
    virtual void OnBusActivity(Nanos when) { (void)when; }
    // The bus went idle (with a remote arbiter: the shared bus is reported
    // idle), before anything arbitrates for the frame that may follow at
    // once. Only while the observer watches for it (Bus::WatchIdle).
    virtual void OnBusIdle(Nanos when) { (void)when; }
    // A frame started: who sends and who receives it. Only while the
    // observer watches for it (Bus::WatchFrameStarts).
    virtual void OnBusFrameStart(Nanos when, const FrameStart& start) { (void)when, (void)start; }
    // Pushes out whatever the observer buffers (recorders: to their file).
    virtual void Flush() {}
};

// Arbitration of a bus that runs elsewhere (a bus server in another process).
// While a bus has one, it only relays: Wake() goes to it, Busy() and
// IdleSince() show the shared bus as it reports them, and it calls the
// attached nodes' callbacks and NotifyObservers() itself.
class RemoteArbiter {
public:
    virtual ~RemoteArbiter() = default;
    // A node's pending frame or state changed.
    virtual void Wake() = 0;
};

class Bus {
public:
    Bus(Scheduler& scheduler, std::uint32_t bitRate);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    std::uint32_t BitRate() const { return bitRate_; }
    Nanos BitTime() const;  // nanoseconds per bit, rounded
    // Exact duration of `bits` bit times, rounded once (no drift at rates that
    // do not divide a second).
    Nanos BitsToNanos(std::uint64_t bits) const;
    Scheduler& Sched() { return scheduler_; }

    // Attaching a node twice or detaching one that is not attached is harmless.
    // A node detached while its frame is on the bus hears nothing more of it;
    // the others see the frame end in an error.
    void Attach(Node& node);
    void Detach(Node& node);
    // The attached nodes, in the order they joined (for reports on the bus).
    const std::vector<Node*>& Nodes() const
    {
        CatchUp();
        return nodes_;
    }
    void AddObserver(FrameObserver& observer);
    void RemoveObserver(FrameObserver& observer);
    // From now on (or no longer) `observer` hears the bus go busy, which a
    // sleeping controller wakes on; nothing is asked of a bus none watches.
    void WatchActivity(FrameObserver& observer, bool on);
    // The same for the bus going idle, which a controller waiting to join
    // the bus watches for.
    void WatchIdle(FrameObserver& observer, bool on);
    // The same for the start of each frame with the nodes in it (a bus none
    // watches builds no such report).
    void WatchFrameStarts(FrameObserver& observer, bool on);

    // A node's pending frame or its state changed; when idle, the bus arbitrates.
    void Wake();
    // A lone error-passive node retrying a frame that nobody acknowledges,
    // with nothing else on the bus, repeats the same attempt over and over.
    // The bus then schedules none of them; before anything looks at the bus
    // or the node (the bus's interface, the node's registers), anything is
    // scheduled or another event runs, it runs what would have run until
    // then, at the times it would have, and goes on as ever. Meant to be on;
    // off, every attempt runs as an event of its own (for comparison).
    void SetRetryDeferral(bool on);
    // Brings deferred attempts up to now (see SetRetryDeferral); nodes call
    // it before their state is read or changed from outside the bus.
    void CatchUp() const
    {
        if (deferred_) {
            CatchUpDeferred();
        }
    }
    // Whether CatchUp has anything to do.
    bool Deferring() const { return deferred_; }

    // Hands the arbitration to `remote` (nullptr: back to this bus, which then
    // starts from an idle bus). Meant for a bus with nothing on it yet.
    void SetRemote(RemoteArbiter* remote);
    RemoteArbiter* Remote() const { return remote_; }
    // With a remote arbiter: the shared bus's state, in this bus's time.
    void SetRemoteState(bool busy, Nanos idleSince);
    // With a remote arbiter: a frame the shared bus carried, for the observers.
    void NotifyObservers(Nanos when, const Frame& frame);

    bool Busy() const
    {
        CatchUp();
        return busy_;
    }
    // Time since which the bus has been idle (meaningful while not busy).
    Nanos IdleSince() const
    {
        CatchUp();
        return idleSince_;
    }
    std::uint64_t FramesCarried() const
    {
        CatchUp();
        return framesCarried_;
    }

private:
    class Impl;
    friend class Impl;
    Scheduler& scheduler_;
    std::uint32_t bitRate_;
    std::vector<Node*> nodes_;
    std::vector<FrameObserver*> observers_;
    std::size_t errorListeners_ = 0;  // observers that hear errors
    std::vector<FrameObserver*> activityWatchers_;
    std::vector<FrameObserver*> idleWatchers_;
    std::vector<FrameObserver*> frameStartWatchers_;
    std::uint64_t observerRemovals_ = 0;  // so that a list of them taken earlier needs no search while none left
    bool busy_ = false;
    bool arbitrationScheduled_ = false;
    bool deferral_ = true;
    bool deferred_ = false;  // attempts are deferred
    void CatchUpDeferred() const;
    Nanos idleSince_ = 0;
    std::uint64_t framesCarried_ = 0;
    RemoteArbiter* remote_ = nullptr;
    std::unique_ptr<Impl> impl_;

    void NotifyActivity(Nanos when)
    {
        if (!activityWatchers_.empty()) {
            NotifyWatchers(activityWatchers_, &FrameObserver::OnBusActivity, when);
        }
    }
    void NotifyIdle(Nanos when)
    {
        if (!idleWatchers_.empty()) {
            NotifyWatchers(idleWatchers_, &FrameObserver::OnBusIdle, when);
        }
    }
    static void Watch(std::vector<FrameObserver*>& watchers, FrameObserver& observer, bool on);
    static void NotifyWatchers(const std::vector<FrameObserver*>& watchers, void (FrameObserver::*notice)(Nanos),
                               Nanos when);
};

}  // namespace vbus
