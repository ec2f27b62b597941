/* First-fit heap over one region; see crt_heap.h. */
#include "crt_heap.h"

#include <stdint.h>

#define HEADER_BYTES sizeof(size_t)
/* Block sizes are multiples of CRT_HEAP_ALIGN, an even number, which leaves bit 0 free for the
   mark. */
#define IN_USE       ((size_t)1)
#define MIN_BLOCK    (HEADER_BYTES + CRT_HEAP_ALIGN)

static size_t* HeaderAt(unsigned char* p)
{
    return (size_t*)(void*)p;
}

static size_t BlockBytes(size_t header)
{
    return header & ~IN_USE;
}

/* Joins the free blocks that follow a free block at p; returns its new size. */
static size_t MergeFreeRun(CrtHeap* heap, unsigned char* p)
{
    unsigned char* end = heap->start + heap->size;
    size_t bytes = BlockBytes(*HeaderAt(p));
    /* The bound is tested first, so no header is read past the last block. */
    while (p + bytes < end && (*HeaderAt(p + bytes) & IN_USE) == 0) {
        bytes += BlockBytes(*HeaderAt(p + bytes));
    }
    *HeaderAt(p) = bytes;
    return bytes;
}

void CrtHeapInit(CrtHeap* heap, void* region, size_t size)
{
    /* Rounds up to the alignment: with 2-byte words, a region at 0x1001 of 101 bytes starts at
       0x1002 and keeps 100. */
    uintptr_t first = ((uintptr_t)region + CRT_HEAP_ALIGN - 1) & ~(uintptr_t)(CRT_HEAP_ALIGN - 1);
    uintptr_t skipped = first - (uintptr_t)region;
    size_t usable = size > skipped ? size - skipped : 0;
    usable &= ~(size_t)(CRT_HEAP_ALIGN - 1);
    heap->start = (unsigned char*)first;
    heap->size = usable >= MIN_BLOCK ? usable : 0;
    if (heap->size != 0) {
        *HeaderAt(heap->start) = heap->size;
    }
}

void* CrtHeapAlloc(CrtHeap* heap, size_t size)
{
    size_t need;
    unsigned char* end;
    unsigned char* p;
    size_t bytes;
    /* A block takes its size rounded up and its header; a request whose
     * block would not fit the heap (or whose size wraps) gets nothing. */
    if (size == 0 || size > heap->size - HEADER_BYTES) {
        return NULL;
    }
    need = ((size + CRT_HEAP_ALIGN - 1) & ~(size_t)(CRT_HEAP_ALIGN - 1)) + HEADER_BYTES;
    /* An empty heap can pass the first test, as 0 - HEADER_BYTES wraps; it is refused here or by
       the walk, which has no block to visit. */
    if (need > heap->size) {
        return NULL;
    }
    end = heap->start + heap->size;
    p = heap->start;
    while (p < end) {
        bytes = BlockBytes(*HeaderAt(p));
        if ((*HeaderAt(p) & IN_USE) == 0) {
            bytes = MergeFreeRun(heap, p);
            if (bytes >= need) {
                /* With 2-byte words a request for 5 bytes needs 8: a free run of 12 leaves a block
                   of 4, while one of 10 is handed out whole, as 2 bytes hold only a header. */
                if (bytes - need >= MIN_BLOCK) {
                    *HeaderAt(p + need) = bytes - need;
                    bytes = need;
                }
                *HeaderAt(p) = bytes | IN_USE;
                return p + HEADER_BYTES;
            }
        }
        p += bytes;
    }
    return NULL;
}

/* Only clears the mark in the header just before the block, so that word must be intact; joining
   neighbours waits for the next walk. */
void CrtHeapFree(CrtHeap* heap, void* block)
{
    unsigned char* p;
    (void)heap;
    if (block == NULL) {
        return;
    }
    p = (unsigned char*)block - HEADER_BYTES;
    *HeaderAt(p) &= ~IN_USE;
}

/* Not a pure query: it rewrites headers as it merges. The result excludes the header, so a request
   of exactly that size fits. */
size_t CrtHeapLargestFree(CrtHeap* heap)
{
    size_t largest = 0;
    unsigned char* end = heap->start + heap->size;
    unsigned char* p = heap->start;
    size_t bytes;
    while (p < end) {
        bytes = BlockBytes(*HeaderAt(p));
        if ((*HeaderAt(p) & IN_USE) == 0) {
            bytes = MergeFreeRun(heap, p);
            if (bytes - HEADER_BYTES > largest) {
                largest = bytes - HEADER_BYTES;
            }
        }
        p += bytes;
    }
    return largest;
}
