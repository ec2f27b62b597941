// Faults on the bus as SocketCAN reports them: an error frame, its identifier
// CAN_ERR_FLAG and the class bits, its 8 data bytes the details
// (linux/can/error.h). Recorders write these with --error-frames.
#pragma once

#include <array>
#include <cstdint>

#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"

namespace vbus {

namespace socketcan_error {
constexpr std::uint32_t kFlag = 0x20000000;             // CAN_ERR_FLAG
constexpr std::uint32_t kClassController = 0x00000004;  // CAN_ERR_CRTL: data[1]
constexpr std::uint32_t kClassProtocol = 0x00000008;    // CAN_ERR_PROT: data[2] type, data[3] location
constexpr std::uint32_t kClassNoAck = 0x00000020;       // CAN_ERR_ACK
constexpr std::uint32_t kClassBusOff = 0x00000040;      // CAN_ERR_BUSOFF
constexpr std::uint32_t kClassBusError = 0x00000080;    // CAN_ERR_BUSERROR
constexpr std::uint8_t kControllerRxPassive = 0x10;     // data[1]
constexpr std::uint8_t kControllerTxPassive = 0x20;
constexpr std::uint8_t kProtocolBit = 0x01;  // data[2]
constexpr std::uint8_t kProtocolForm = 0x02;
constexpr std::uint8_t kProtocolStuff = 0x04;
constexpr std::uint8_t kProtocolTx = 0x80;       // found while transmitting
constexpr std::uint8_t kLocationAckSlot = 0x19;  // data[3]; the frame segment codes of the ECC register
constexpr std::size_t kControllerByte = 1;
constexpr std::size_t kProtocolTypeByte = 2;
constexpr std::size_t kProtocolLocationByte = 3;
constexpr std::uint8_t kDataLength = 8;  // CAN_ERR_DLC
}  // namespace socketcan_error

struct SocketcanErrorFrame {
    std::uint32_t canId = socketcan_error::kFlag;  // with the class bits
    std::array<std::uint8_t, socketcan_error::kDataLength> data{};
};

SocketcanErrorFrame ToSocketcanErrorFrame(const BusErrorEvent& event);

// The error frame as a Frame value for the candump notation: 8 identifier
// digits (CAN_ERR_FLAG and the class) and 8 data bytes, as candump prints it.
Frame CandumpErrorFrame(const SocketcanErrorFrame& error);

}  // namespace vbus
