// The hardware services of the controller, served by the current virtual board.
#include "board_impl.h"
#include "hw_services.h"

namespace {

// Looked up again on each call, so a service reaches whichever board is current then. One must be
// current, as the pointer is dereferenced untested.
vboard::Board::Impl& TheBoard()
{
    return *vboard::Board::Impl::Current();
}

}  // namespace

extern "C" {

uint8_t HwInByte(uint16_t port)
{
    return TheBoard().InByte(port);
}

void HwOutByte(uint16_t port, uint8_t value)
{
    TheBoard().OutByte(port, value);
}

uint16_t HwInWord(uint16_t port)
{
    return TheBoard().InWord(port);
}

void HwOutWord(uint16_t port, uint16_t value)
{
    TheBoard().OutWord(port, value);
}

void HwIrqDisable(void)
{
    TheBoard().IrqDisable();
}

void HwIrqEnable(void)
{
    TheBoard().IrqEnable();
}

uint16_t HwIrqSave(void)
{
    return TheBoard().IrqSave();
}

void HwIrqRestore(uint16_t flags)
{
    TheBoard().IrqRestore(flags);
}

// Processor::HandlerVector numbers handlers by first request: the second distinct one gets
// 0x10000001, and asking again returns the same vector.
HwVector HwHandlerVector(HwHandler handler)
{
    return TheBoard().HandlerVector(handler);
}

HwVector HwGetVector(uint8_t type)
{
    return TheBoard().GetVector(type);
}

// For INT0, Processor::DispatchPoint calls a handler only through a vector that HandlerVector has
// issued; any other value runs no program code.
void HwSetVector(uint8_t type, HwVector vector)
{
    TheBoard().SetVector(type, vector);
}

uint8_t HwPeekByte(uint16_t segment, uint16_t offset)
{
    return TheBoard().PeekByte(segment, offset);
}

uint16_t HwPeekWord(uint16_t segment, uint16_t offset)
{
    return TheBoard().PeekWord(segment, offset);
}

void HwDosPutChar(uint8_t c)
{
    TheBoard().DosPutChar(c);
}

// The pointer is passed on as given, with no null test here.
int HwBiosKeyStatus(uint16_t* keyWord)
{
    return TheBoard().BiosKeyStatus(keyWord);
}

}  // extern "C"
