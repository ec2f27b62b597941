// A board program that never looks at the keyboard: it prints a line and
// then polls a port for ever.
#include <cstdint>

#include "hw_services.h"

int main()
{
    for (const char* text = "running\n"; *text; ++text) {
        HwDosPutChar(static_cast<std::uint8_t>(*text));
    }
    for (;;) {
        (void)HwInByte(0x02);
    }
}
