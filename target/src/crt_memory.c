/* Byte-wise memory functions: small rather than fast, as the image is. */
#include "crt_memory.h"

#include <stdint.h>

/* Copies from the first byte up, an order CrtMemMove relies on when the destination starts below
   an overlapping source. */
void* CrtMemCopy(void* dest, const void* src, size_t n)
{
    unsigned char* d = (unsigned char*)dest;
    const unsigned char* s = (const unsigned char*)src;
    while (n-- != 0) {
        *d++ = *s++;
    }
    return dest;
}

void* CrtMemMove(void* dest, const void* src, size_t n)
{
    unsigned char* d = (unsigned char*)dest;
    const unsigned char* s = (const unsigned char*)src;
    /* A forward copy overwrites unread source bytes only if d lies inside the source past its
       start: with s = 100 and n = 4, that is d from 101 to 103. */
    if ((uintptr_t)d <= (uintptr_t)s || (uintptr_t)d >= (uintptr_t)s + n) {
        return CrtMemCopy(dest, src, n);
    }
    /* The destination overlaps the source's tail: copy from the end. */
    d += n;
    s += n;
    while (n-- != 0) {
        *--d = *--s;
    }
    return dest;
}

void* CrtMemSet(void* dest, int c, size_t n)
{
    unsigned char* d = (unsigned char*)dest;
    while (n-- != 0) {
        *d++ = (unsigned char)c;
    }
    return dest;
}

/* Bytes compare as unsigned, so 0x80 ranks above 0x7F; n = 0 gives 0. */
int CrtMemCompare(const void* a, const void* b, size_t n)
{
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (; n != 0; --n, ++p, ++q) {
        if (*p != *q) {
            return *p < *q ? -1 : 1;
        }
    }
    return 0;
}

size_t CrtStrLen(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}
