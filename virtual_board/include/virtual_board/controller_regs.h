// Register map of the board's CAN controller: register numbers in both modes,
// their bits, and their fields as named masks and shifts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

// The controller's register map: register numbers equal port numbers.
namespace canreg {

constexpr std::uint8_t kRegisterCount = 32;

// PeliCAN mode (clock divider bit 7 set).
constexpr std::uint8_t kMod = 0;
constexpr std::uint8_t kCmr = 1;
constexpr std::uint8_t kSr = 2;
constexpr std::uint8_t kIr = 3;
constexpr std::uint8_t kIer = 4;
constexpr std::uint8_t kBtr0 = 6;
constexpr std::uint8_t kBtr1 = 7;
constexpr std::uint8_t kOcr = 8;
constexpr std::uint8_t kTest = 9;
constexpr std::uint8_t kAlc = 11;
constexpr std::uint8_t kEcc = 12;
constexpr std::uint8_t kEwlr = 13;
constexpr std::uint8_t kRxErr = 14;
constexpr std::uint8_t kTxErr = 15;
constexpr std::uint8_t kAcr0 = 16;  // reset mode: ACR0..3 at 16..19, AMR0..3 at 20..23
constexpr std::uint8_t kAmr0 = 20;
constexpr std::uint8_t kFrameBuffer = 16;  // operating mode: 13-byte frame window at 16..28
constexpr std::uint8_t kFrameBufferSize = 13;
constexpr std::uint8_t kRmc = 29;
constexpr std::uint8_t kRbsa = 30;
constexpr std::uint8_t kCdr = 31;

// BasicCAN mode (clock divider bit 7 clear): the registers that differ.
constexpr std::uint8_t kBasicControl = 0;
constexpr std::uint8_t kBasicAcr = 4;
constexpr std::uint8_t kBasicAmr = 5;
constexpr std::uint8_t kBasicTxBuffer = 10;  // 10..19
constexpr std::uint8_t kBasicRxBuffer = 20;  // 20..29
constexpr std::uint8_t kBasicBufferSize = 10;

// Mode register (PeliCAN).
constexpr std::uint8_t kModRm = 0x01;   // reset mode
constexpr std::uint8_t kModLom = 0x02;  // listen-only mode
constexpr std::uint8_t kModStm = 0x04;  // self-test mode
constexpr std::uint8_t kModAfm = 0x08;  // single acceptance filter
constexpr std::uint8_t kModSm = 0x10;   // sleep mode

// Control register (BasicCAN).
constexpr std::uint8_t kCrRr = 0x01;        // reset request
constexpr std::uint8_t kCrRie = 0x02;       // receive interrupt enable
constexpr std::uint8_t kCrTie = 0x04;       // transmit interrupt enable
constexpr std::uint8_t kCrEie = 0x08;       // error interrupt enable
constexpr std::uint8_t kCrOie = 0x10;       // overrun interrupt enable
constexpr std::uint8_t kCrReserved = 0x20;  // plain storage bit, 1 after a hardware reset
constexpr std::uint8_t kCrEnableShift = 1;  // CR bits 1..4 are IER bits 0..3

// Command register (write-only).
constexpr std::uint8_t kCmdTr = 0x01;         // transmission request
constexpr std::uint8_t kCmdAt = 0x02;         // abort transmission
constexpr std::uint8_t kCmdRrb = 0x04;        // release receive buffer
constexpr std::uint8_t kCmdCdo = 0x08;        // clear data overrun
constexpr std::uint8_t kCmdSrr = 0x10;        // self reception request (PeliCAN)
constexpr std::uint8_t kCmdGts = 0x10;        // go to sleep (BasicCAN)
constexpr std::uint8_t kCmdReadPeli = 0x00;   // what a read of the command register gives in PeliCAN mode
constexpr std::uint8_t kCmdReadBasic = 0xFF;  // and in BasicCAN mode

// Status register (read-only).
constexpr std::uint8_t kSrRbs = 0x01;  // receive buffer holds a message
constexpr std::uint8_t kSrDos = 0x02;  // data overrun
constexpr std::uint8_t kSrTbs = 0x04;  // transmit buffer released
constexpr std::uint8_t kSrTcs = 0x08;  // last requested transmission complete
constexpr std::uint8_t kSrRs = 0x10;   // receiving (or not yet synchronised)
constexpr std::uint8_t kSrTs = 0x20;   // transmitting (or not yet synchronised)
constexpr std::uint8_t kSrEs = 0x40;   // an error counter at or above the warning limit
constexpr std::uint8_t kSrBs = 0x80;   // bus-off

// Interrupt register and interrupt enable register share the bit positions.
constexpr std::uint8_t kIrRi = 0x01;
constexpr std::uint8_t kIrTi = 0x02;
constexpr std::uint8_t kIrEi = 0x04;
constexpr std::uint8_t kIrDoi = 0x08;
constexpr std::uint8_t kIrWui = 0x10;
constexpr std::uint8_t kIrEpi = 0x20;
constexpr std::uint8_t kIrAli = 0x40;
constexpr std::uint8_t kIrBei = 0x80;
constexpr std::uint8_t kIrBasicUnused = 0xE0;  // BasicCAN: bits 5..7 read 1
constexpr std::uint8_t kIrBasicBits = 0x1F;
constexpr std::uint8_t kBasicReadsOnes = 0xFF;  // BasicCAN: what a register not readable now gives
// The interrupt sources of BasicCAN mode; wake-up has no enable bit there.
constexpr std::uint8_t kBasicEnableBits = kIrRi | kIrTi | kIrEi | kIrDoi;
// Entering reset mode by software (or bus-off) clears these interrupt bits and keeps the rest.
constexpr std::uint8_t kIrClearedBySoftReset = kIrTi | kIrDoi | kIrWui;

// Bus timing 0 and 1.
constexpr std::uint8_t kBtr0BrpMask = 0x3F;    // baud rate prescaler - 1
constexpr std::uint8_t kBtr0SjwShift = 6;      // synchronisation jump width - 1
constexpr std::uint8_t kBtr1Tseg1Mask = 0x0F;  // time segment 1 - 1, in quanta
constexpr std::uint8_t kBtr1Tseg2Shift = 4;
constexpr std::uint8_t kBtr1Tseg2Mask = 0x07;  // time segment 2 - 1, in quanta
constexpr std::uint8_t kBtr1Sam = 0x80;        // triple sampling

// The prescaler unit: with the board's 16 MHz oscillator one time quantum is
// 2 x (BRP + 1) oscillator periods, so (BRP + 1) x 125 ns.
constexpr std::uint64_t kQuantumUnitNanos = 125;

// Arbitration lost capture.
constexpr std::uint8_t kAlcBitMask = 0x1F;

// Error code capture: error code bits 7..6 (bit, form, stuff, other), direction
// bit 5 (1 = receiving), segment bits 4..0 (the codes of vbus::segment).
constexpr std::uint8_t kEccCodeShift = 6;
constexpr std::uint8_t kEccCodeMask = 0x03;
constexpr std::uint8_t kEccDirRx = 0x20;
constexpr std::uint8_t kEccSegmentMask = 0x1F;

constexpr std::uint8_t EccValue(std::uint8_t code, bool receiving, std::uint8_t segment)
{
    return static_cast<std::uint8_t>(((code & kEccCodeMask) << kEccCodeShift) | (receiving ? kEccDirRx : 0) |
                                     (segment & kEccSegmentMask));
}

// Frame information byte (first byte of a frame in either buffer, PeliCAN).
constexpr std::uint8_t kFiFf = 0x80;   // extended frame format
constexpr std::uint8_t kFiRtr = 0x40;  // remote frame
constexpr std::uint8_t kFiDlcMask = 0x0F;

// Identifier bytes after the frame information byte. Standard: ID10..3, then
// ID2..0 in bits 7..5 and RTR in bit 4. Extended: ID28..21, ID20..13, ID12..5,
// then ID4..0 in bits 7..3 and RTR in bit 2. BasicCAN descriptor: ID10..3, then
// ID2..0 in bits 7..5, RTR in bit 4 and the DLC in bits 3..0.
constexpr unsigned kStdIdLowShift = 5;
constexpr std::uint8_t kStdRtrBit = 0x10;
constexpr unsigned kExtIdLowShift = 3;
constexpr std::uint8_t kExtRtrBit = 0x04;
constexpr std::uint8_t kBasicDlcMask = 0x0F;
constexpr std::uint8_t kStdHeaderBytes = 3;    // frame information + 2 identifier bytes
constexpr std::uint8_t kExtHeaderBytes = 5;    // frame information + 4 identifier bytes
constexpr std::uint8_t kBasicHeaderBytes = 2;  // 2 descriptor bytes

// Receive message counter and buffer start address.
constexpr std::uint8_t kRmcMask = 0x1F;
constexpr std::uint8_t kRbsaMask = 0x3F;

// Clock divider.
constexpr std::uint8_t kCdrPeliCan = 0x80;  // CAN mode: 1 = PeliCAN
constexpr std::uint8_t kCdrCbp = 0x40;      // comparator bypass
constexpr std::uint8_t kCdrRxIntEn = 0x20;  // TX1 as receive interrupt output
constexpr std::uint8_t kCdrClockOff = 0x08;
constexpr std::uint8_t kCdrDividerMask = 0x07;
constexpr std::uint8_t kCdrResetOnlyBits = kCdrPeliCan | kCdrCbp | kCdrRxIntEn;
constexpr std::uint8_t kCdrAnyModeBits = kCdrClockOff | kCdrDividerMask;

// Values after a hardware reset.
constexpr std::uint8_t kEwlrAtReset = 96;
constexpr std::uint8_t kTxErrForcesBusOff = 255;    // writing it to TXERR forces bus-off
constexpr std::uint8_t kBusOffRecoveryStart = 127;  // TXERR counts the recovery down from here

// Receive FIFO RAM.
constexpr std::size_t kFifoSize = 64;

}  // namespace canreg

}  // namespace vboard
