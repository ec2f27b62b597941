// A board program that talks to the services directly: a few port accesses,
// console text, then it waits for a key.
#include <cstdint>

#include "hw_services.h"

namespace {

void Print(const char* text)
{
    while (*text) {
        HwDosPutChar(static_cast<std::uint8_t>(*text++));
    }
}

}  // namespace

int main()
{
    HwOutByte(0x00, 0x01);
    (void)HwInByte(0x00);
    HwOutWord(0xFFF0, 0x0500);
    (void)HwInWord(0xFFF0);
    Print("waiting\n");
    std::uint16_t key = 0;
    while (!HwBiosKeyStatus(&key)) {
    }
    Print("key\n");
    return 0;
}
