/*
 * recv_irq exactly as shipped, built for a 1 Mbit/s bus: the program's own
 * source with the common bit rate replaced before it is read.
 */
#include "demo_common.h"

#undef DEMO_BIT_RATE
#define DEMO_BIT_RATE 1000000UL

#include "../demos/recv_irq/main.c"
