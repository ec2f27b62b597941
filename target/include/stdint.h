/* Fixed-width integers of the 16-bit images: int 16 bits, long 32 bits,
 * near pointers of 16 bits. */
#ifndef CRT16_STDINT_H
#define CRT16_STDINT_H

typedef signed char int8_t;
typedef unsigned char uint8_t;
typedef int int16_t;
typedef unsigned int uint16_t;
typedef long int32_t;
typedef unsigned long uint32_t;
typedef int intptr_t;
typedef unsigned int uintptr_t;

#endif /* CRT16_STDINT_H */
