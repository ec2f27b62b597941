// Fault confinement of a CAN node: its transmit and receive error counters and
// the state they put it in, as pure functions of what the node saw on the bus.
#pragma once

#include <cstdint>

namespace vbus {

namespace fault {

constexpr unsigned kErrorPassiveLimit = 128;  // a counter at or above it: error passive
constexpr unsigned kBusOffAbove = 255;        // a transmit count above it: bus-off
constexpr unsigned kTxErrorStep = 8;          // a transmitter's error counts this much

// What ended a node's part in one frame, as far as its counters care.
enum class Outcome {
    TxSuccess,   // its frame went out
    TxAckError,  // nobody acknowledged its frame
    TxError,     // its frame was destroyed
    RxSuccess,   // it received a frame
    RxError,     // a frame it was receiving ended in an error
};

struct Counters {
    unsigned tx = 0;
    unsigned rx = 0;
    bool busOff = false;

    bool ErrorPassive() const { return busOff || tx >= kErrorPassiveLimit || rx >= kErrorPassiveLimit; }
};

// The counters after `outcome`. A bus-off node counts nothing more.
Counters Count(Counters counters, Outcome outcome);

}  // namespace fault

}  // namespace vbus
