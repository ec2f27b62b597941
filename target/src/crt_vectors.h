/*
 * The interrupt entry of the image: one three-byte stub per interrupt type
 * (a near call into the common entry, which finds the type from the return
 * address), and the table of C handlers the common entry calls. The common
 * entry saves what C code may clobber, loads the image's segments, calls the
 * handler and returns with iret.
 */
#ifndef CRT_VECTORS_H
#define CRT_VECTORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRT_VECTOR_TYPES 256u
#define CRT_STUB_BYTES 3u

extern const unsigned char CrtVectorStubs[CRT_VECTOR_TYPES * CRT_STUB_BYTES];
/* Near offsets of the C handlers, by interrupt type. */
extern uint16_t CrtIsrHandlers[CRT_VECTOR_TYPES];

#ifdef __cplusplus
}
#endif

#endif /* CRT_VECTORS_H */
