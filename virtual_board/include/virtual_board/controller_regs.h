// Register map of the board's CAN controller: register numbers in both modes,
// their bits, and their fields as masks with the helpers that put values into
// them and take them out, the way the driver reads the same registers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

// The controller's register map: register numbers equal port numbers.
namespace canreg {

// A field is the mask of its bits in place, GenMask(high, low); a single bit
// is Bit(n). FieldPrep puts a value into a field, FieldGet takes it out; the
// field's shift is the position of its mask's lowest bit.
constexpr std::uint8_t Bit(unsigned n)
{
    return static_cast<std::uint8_t>(1u << n);
}

constexpr std::uint8_t GenMask(unsigned high, unsigned low)
{
    return static_cast<std::uint8_t>(((2u << high) - 1u) & ~((1u << low) - 1u));
}

constexpr unsigned kRegisterBits = 8;

// The lowest set bit's position (8 for no bit): one instruction where a
// caller's mask is not folded at compile time.
constexpr unsigned FieldShift(std::uint8_t mask)
{
    return mask == 0 ? kRegisterBits : static_cast<unsigned>(__builtin_ctz(mask));
}

constexpr std::uint8_t FieldPrep(std::uint8_t mask, std::uint32_t value)
{
    return static_cast<std::uint8_t>((value << FieldShift(mask)) & mask);
}

constexpr unsigned FieldGet(std::uint8_t mask, std::uint8_t reg)
{
    return static_cast<unsigned>(reg & mask) >> FieldShift(mask);
}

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
constexpr std::uint8_t kModRm = Bit(0);   // reset mode
constexpr std::uint8_t kModLom = Bit(1);  // listen-only mode
constexpr std::uint8_t kModStm = Bit(2);  // self-test mode
constexpr std::uint8_t kModAfm = Bit(3);  // single acceptance filter
constexpr std::uint8_t kModSm = Bit(4);   // sleep mode

// Control register (BasicCAN).
constexpr std::uint8_t kCrRr = Bit(0);              // reset request
constexpr std::uint8_t kCrRie = Bit(1);             // receive interrupt enable
constexpr std::uint8_t kCrTie = Bit(2);             // transmit interrupt enable
constexpr std::uint8_t kCrEie = Bit(3);             // error interrupt enable
constexpr std::uint8_t kCrOie = Bit(4);             // overrun interrupt enable
constexpr std::uint8_t kCrReserved = Bit(5);        // plain storage bit, 1 after a hardware reset
constexpr std::uint8_t kCrEnables = GenMask(4, 1);  // the enables, IER bits 0..3 in CR bits 1..4

// Command register (write-only).
constexpr std::uint8_t kCmdTr = Bit(0);       // transmission request
constexpr std::uint8_t kCmdAt = Bit(1);       // abort transmission
constexpr std::uint8_t kCmdRrb = Bit(2);      // release receive buffer
constexpr std::uint8_t kCmdCdo = Bit(3);      // clear data overrun
constexpr std::uint8_t kCmdSrr = Bit(4);      // self reception request (PeliCAN)
constexpr std::uint8_t kCmdGts = Bit(4);      // go to sleep (BasicCAN)
constexpr std::uint8_t kCmdReadPeli = 0x00;   // what a read of the command register gives in PeliCAN mode
constexpr std::uint8_t kCmdReadBasic = 0xFF;  // and in BasicCAN mode

// Status register (read-only).
constexpr std::uint8_t kSrRbs = Bit(0);  // receive buffer holds a message
constexpr std::uint8_t kSrDos = Bit(1);  // data overrun
constexpr std::uint8_t kSrTbs = Bit(2);  // transmit buffer released
constexpr std::uint8_t kSrTcs = Bit(3);  // last requested transmission complete
constexpr std::uint8_t kSrRs = Bit(4);   // receiving (or not yet synchronised)
constexpr std::uint8_t kSrTs = Bit(5);   // transmitting (or not yet synchronised)
constexpr std::uint8_t kSrEs = Bit(6);   // an error counter at or above the warning limit
constexpr std::uint8_t kSrBs = Bit(7);   // bus-off

// Interrupt register and interrupt enable register share the bit positions.
constexpr std::uint8_t kIrRi = Bit(0);
constexpr std::uint8_t kIrTi = Bit(1);
constexpr std::uint8_t kIrEi = Bit(2);
constexpr std::uint8_t kIrDoi = Bit(3);
constexpr std::uint8_t kIrWui = Bit(4);
constexpr std::uint8_t kIrEpi = Bit(5);
constexpr std::uint8_t kIrAli = Bit(6);
constexpr std::uint8_t kIrBei = Bit(7);
constexpr std::uint8_t kIrBasicUnused = GenMask(7, 5);  // BasicCAN: bits 5..7 read 1
constexpr std::uint8_t kIrBasicBits = GenMask(4, 0);
constexpr std::uint8_t kBasicReadsOnes = 0xFF;  // BasicCAN: what a register not readable now gives
// The interrupt sources of BasicCAN mode; wake-up has no enable bit there.
constexpr std::uint8_t kBasicEnableBits = kIrRi | kIrTi | kIrEi | kIrDoi;
// Entering reset mode by software (or bus-off) clears these interrupt bits and keeps the rest.
constexpr std::uint8_t kIrClearedBySoftReset = kIrTi | kIrDoi | kIrWui;

// Bus timing 0 and 1.
constexpr std::uint8_t kBtr0Sjw = GenMask(7, 6);    // synchronisation jump width - 1
constexpr std::uint8_t kBtr0Brp = GenMask(5, 0);    // baud rate prescaler - 1
constexpr std::uint8_t kBtr1Sam = Bit(7);           // triple sampling
constexpr std::uint8_t kBtr1Tseg2 = GenMask(6, 4);  // time segment 2 - 1, in quanta
constexpr std::uint8_t kBtr1Tseg1 = GenMask(3, 0);  // time segment 1 - 1, in quanta

// The prescaler unit: with the board's 16 MHz oscillator one time quantum is
// 2 x (BRP + 1) oscillator periods, so (BRP + 1) x 125 ns.
constexpr std::uint64_t kQuantumUnitNanos = 125;

// Arbitration lost capture.
constexpr std::uint8_t kAlcBit = GenMask(4, 0);  // the bit at which arbitration was lost

// Error code capture: error code bits 7..6 (bit, form, stuff, other), direction
// bit 5 (1 = receiving), segment bits 4..0 (the codes of vbus::segment).
constexpr std::uint8_t kEccCode = GenMask(7, 6);
constexpr std::uint8_t kEccDirRx = Bit(5);
constexpr std::uint8_t kEccSegment = GenMask(4, 0);

constexpr std::uint8_t EccValue(std::uint8_t code, bool receiving, std::uint8_t segment)
{
    return static_cast<std::uint8_t>(FieldPrep(kEccCode, code) | (receiving ? kEccDirRx : 0) |
                                     FieldPrep(kEccSegment, segment));
}

// Frame information byte (first byte of a frame in either buffer, PeliCAN).
constexpr std::uint8_t kFiFf = Bit(7);   // extended frame format
constexpr std::uint8_t kFiRtr = Bit(6);  // remote frame
constexpr std::uint8_t kFiDlc = GenMask(3, 0);

// Identifier bytes after the frame information byte. Standard: ID10..3, then
// ID2..0 in bits 7..5 and RTR in bit 4. Extended: ID28..21, ID20..13, ID12..5,
// then ID4..0 in bits 7..3 and RTR in bit 2. BasicCAN descriptor: ID10..3, then
// ID2..0 in bits 7..5, RTR in bit 4 and the DLC in bits 3..0.
constexpr std::uint8_t kStdIdLow = GenMask(7, 5);  // ID2..0
constexpr std::uint8_t kStdRtrBit = Bit(4);
constexpr std::uint8_t kExtIdLow = GenMask(7, 3);  // ID4..0
constexpr std::uint8_t kExtRtrBit = Bit(2);
constexpr std::uint8_t kBasicDlc = GenMask(3, 0);
constexpr std::uint8_t kStdHeaderBytes = 3;    // frame information + 2 identifier bytes
constexpr std::uint8_t kExtHeaderBytes = 5;    // frame information + 4 identifier bytes
constexpr std::uint8_t kBasicHeaderBytes = 2;  // 2 descriptor bytes

// Receive message counter and buffer start address.
constexpr std::uint8_t kRmcCount = GenMask(4, 0);
constexpr std::uint8_t kRbsaAddress = GenMask(5, 0);

// Clock divider.
constexpr std::uint8_t kCdrPeliCan = Bit(7);  // CAN mode: 1 = PeliCAN
constexpr std::uint8_t kCdrCbp = Bit(6);      // comparator bypass
constexpr std::uint8_t kCdrRxIntEn = Bit(5);  // TX1 as receive interrupt output
constexpr std::uint8_t kCdrClockOff = Bit(3);
constexpr std::uint8_t kCdrDivider = GenMask(2, 0);
constexpr std::uint8_t kCdrResetOnlyBits = kCdrPeliCan | kCdrCbp | kCdrRxIntEn;
constexpr std::uint8_t kCdrAnyModeBits = kCdrClockOff | kCdrDivider;

// Values after a hardware reset.
constexpr std::uint8_t kEwlrAtReset = 96;
constexpr std::uint8_t kTxErrForcesBusOff = 255;    // writing it to TXERR forces bus-off
constexpr std::uint8_t kBusOffRecoveryStart = 127;  // TXERR counts the recovery down from here

// Receive FIFO RAM.
constexpr std::size_t kFifoSize = 64;

}  // namespace canreg

}  // namespace vboard
