/*
 * The image's heap: one region between the end of the image and the stack,
 * handed out first-fit in blocks that each start with a header word (the
 * block's size with the in-use mark in bit 0). Free neighbours are merged when
 * an allocation walks over them.
 */
#ifndef CRT_HEAP_H
#define CRT_HEAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CrtHeap {
    unsigned char* start; /* first block, aligned to CRT_HEAP_ALIGN */
    size_t size;          /* bytes of all blocks, a multiple of CRT_HEAP_ALIGN */
} CrtHeap;

#define CRT_HEAP_ALIGN sizeof(size_t)

/* Makes [region, region + size) one free block (nothing if it is too small). */
void CrtHeapInit(CrtHeap* heap, void* region, size_t size);
/* A block of at least `size` bytes aligned to CRT_HEAP_ALIGN, or NULL when
 * size is 0 or no free run is large enough. */
void* CrtHeapAlloc(CrtHeap* heap, size_t size);
/* Returns a block from CrtHeapAlloc; NULL is ignored. */
void CrtHeapFree(CrtHeap* heap, void* block);
/* The largest block an allocation could get now (after merging free runs). */
size_t CrtHeapLargestFree(CrtHeap* heap);

#ifdef __cplusplus
}
#endif

#endif /* CRT_HEAP_H */
