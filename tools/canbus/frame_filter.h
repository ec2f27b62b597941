// candump's filters: which frames and error frames a dump shows.
//
// A filter list is the text after the interface in candump's command line,
// terms separated by commas:
//   ID:MASK   passes a frame whose identifier word ANDed with MASK equals ID ANDed with MASK
//   ID~MASK   passes a frame for which the two differ
//   #MASK     passes error frames whose class bits meet MASK
//   j         a frame must pass every filter, not just one
// Identifier words are SocketCAN's: the identifier, bit 31 for an extended
// frame, bit 30 for a remote frame; an ID of 8 hex digits sets bit 31. A
// mask without those bits therefore passes both kinds (123:7FF passes the
// extended frame 00000123 too); 123:C00007FF passes only the standard data
// frame 123. Without ID filters every frame passes; without #MASK no error
// frame does.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim_core/parsed.h"
#include "virtual_bus/frame.h"

namespace canbus {

namespace socketcan_id {
constexpr std::uint32_t kExtendedFlag = 0x80000000;  // CAN_EFF_FLAG
constexpr std::uint32_t kRemoteFlag = 0x40000000;    // CAN_RTR_FLAG
constexpr std::uint32_t kErrorFlag = 0x20000000;     // CAN_ERR_FLAG
}  // namespace socketcan_id

// The frame's identifier word as SocketCAN gives it.
std::uint32_t SocketcanId(const vbus::Frame& frame);

class FrameFilter {
public:
    struct Term {
        std::uint32_t id = 0;
        std::uint32_t mask = 0;
        bool inverse = false;
    };

    // Every frame, no error frame.
    FrameFilter() = default;
    static simcore::Parsed<FrameFilter> Parse(std::string_view text);

    bool Passes(const vbus::Frame& frame) const;
    // An error frame, by its class bits (the identifier without CAN_ERR_FLAG).
    bool PassesError(std::uint32_t errorClass) const { return (errorClass & errorMask_) != 0; }
    void PassAllErrors()
    {
        errorMask_ = ~socketcan_id::kErrorFlag & ~socketcan_id::kExtendedFlag & ~socketcan_id::kRemoteFlag;
    }

private:
    std::vector<Term> terms_;
    std::uint32_t errorMask_ = 0;
    bool join_ = false;
};

}  // namespace canbus
