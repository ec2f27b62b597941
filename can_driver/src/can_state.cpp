/* The driver's global state, shared by its operations and CanIsr: one
 * record, members in the order of CanDriverState. */
#include <stddef.h>

#include "can_internal.h"

CanDriverState CanState = {
    0,    /* isrInstalled */
    1,    /* txIdle */
    0,    /* rxOverrun */
    0,    /* txQueueFull */
    NULL, /* rxQueue */
    0,    /* rxCapacity */
    0,    /* rxHead */
    0,    /* rxTail */
    0,    /* rxCount */
    NULL, /* txQueue */
    0,    /* txCapacity */
    0,    /* txHead */
    0,    /* txTail */
    1,    /* usDivisor */
    0,    /* ledMask1 */
    0,    /* ledMask2 */
    0,    /* ledMask3 */
    0,    /* prevInt0Vector */
    0,    /* prevInt0Control */
    0,    /* searchGotFrame */
    0,    /* searchBusError */
    0,    /* ierConfigured */
    0,    /* rxIrqHeld */
    0,    /* txFlushedBusy */
    0     /* txStaleTiPossible */
};
