/*
 * Translates a bus error event into the class bits and data bytes of a SocketCAN error frame, and
 * wraps such a frame as a plain Frame for a candump line.
 */
#include "virtual_bus/error_frame.h"

namespace vbus {

using namespace socketcan_error;

namespace {

std::uint8_t ProtocolType(ErrorType type)
{
    switch (type) {
    case ErrorType::Bit:
        return kProtocolBit;
    case ErrorType::Form:
        return kProtocolForm;
    case ErrorType::Stuff:
        return kProtocolStuff;
    case ErrorType::Other:
        break;
    }
    return 0;  // CAN_ERR_PROT_UNSPEC
}

}  // namespace

SocketcanErrorFrame ToSocketcanErrorFrame(const BusErrorEvent& event)
{
    SocketcanErrorFrame out;
    switch (event.kind) {
    case BusErrorEvent::Kind::NoAck:
        // A missing acknowledge has a fixed place, the ACK slot, so the event's type, segment and
        // transmitter flag are not read.
        out.canId |= kClassNoAck | kClassProtocol | kClassBusError;
        out.data[kProtocolTypeByte] = kProtocolTx;
        out.data[kProtocolLocationByte] = kLocationAckSlot;
        break;
    case BusErrorEvent::Kind::Protocol:
        out.canId |= kClassProtocol | kClassBusError;
        // ErrorType::Other adds no type bit, which leaves just the transmit flag or 0.
        out.data[kProtocolTypeByte] =
            static_cast<std::uint8_t>(ProtocolType(event.type) | (event.byTransmitter ? kProtocolTx : 0));
        // The error code capture's segment codes are SocketCAN's locations.
        out.data[kProtocolLocationByte] = event.segment;
        break;
    case BusErrorEvent::Kind::ErrorPassive:
        out.canId |= kClassController;
        out.data[kControllerByte] = event.byTransmitter ? kControllerTxPassive : kControllerRxPassive;
        break;
    case BusErrorEvent::Kind::BusOff:
        out.canId |= kClassBusOff;
        break;
    }
    return out;
}

Frame CandumpErrorFrame(const SocketcanErrorFrame& error)
{
    Frame f;
    f.id = error.canId;
    // An error frame's identifier takes the eight-digit form in a candump line.
    f.extended = true;
    f.dlc = kDataLength;
    f.data = error.data;
    return f;
}

}  // namespace vbus
