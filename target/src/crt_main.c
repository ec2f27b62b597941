/*
 * The image's C entry and the standard names of its small C library: the
 * heap lies between the end of the image and the stack, less the room kept
 * for the stack.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crt_heap.h"
#include "crt_memory.h"

#define CRT_STACK_RESERVE 4096u

typedef void (*CrtInitFunc)(void);

extern unsigned char __heap_start[];
extern CrtInitFunc __init_array_start[];
extern CrtInitFunc __init_array_end[];

int main(void);
int CrtMain(uint32_t stackTop);

static CrtHeap crtHeap;

int CrtMain(uint32_t stackTop)
{
    const uintptr_t heapStart = (uintptr_t)__heap_start;
    const uintptr_t heapEnd = stackTop > CRT_STACK_RESERVE ? stackTop - CRT_STACK_RESERVE : 0;
    CrtHeapInit(&crtHeap, __heap_start, heapEnd > heapStart ? heapEnd - heapStart : 0);
    for (CrtInitFunc *init = __init_array_start; init != __init_array_end; ++init) {
        (*init)();
    }
    return main();
}

void *malloc(size_t size)
{
    return CrtHeapAlloc(&crtHeap, size);
}

void free(void *block)
{
    CrtHeapFree(&crtHeap, block);
}

void *memcpy(void *dest, const void *src, size_t n)
{
    return CrtMemCopy(dest, src, n);
}

void *memmove(void *dest, const void *src, size_t n)
{
    return CrtMemMove(dest, src, n);
}

void *memset(void *dest, int c, size_t n)
{
    return CrtMemSet(dest, c, n);
}

int memcmp(const void *a, const void *b, size_t n)
{
    return CrtMemCompare(a, b, n);
}

size_t strlen(const char *s)
{
    return CrtStrLen(s);
}
