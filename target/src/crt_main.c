/*
 * The C entry of a 16-bit image and the standard names of its small C
 * library: the heap lies between the end of the image and the stack, less
 * the room kept for the stack.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crt_heap.h"
#include "crt_memory.h"

/* The stack of the main program and of the interrupt handlers on it. */
#define CRT_STACK_RESERVE 2048u

int main(void);
int CrtMain(unsigned char* heapStart, uint16_t stackTop);

static CrtHeap crtHeap;

int CrtMain(unsigned char* heapStart, uint16_t stackTop)
{
    uint16_t start = (uint16_t)(uintptr_t)heapStart;
    uint16_t end = stackTop > CRT_STACK_RESERVE ? (uint16_t)(stackTop - CRT_STACK_RESERVE) : 0;
    CrtHeapInit(&crtHeap, heapStart, end > start ? (size_t)(end - start) : 0);
    return main();
}

void* malloc(size_t size)
{
    return CrtHeapAlloc(&crtHeap, size);
}

void free(void* block)
{
    CrtHeapFree(&crtHeap, block);
}

void* memcpy(void* dest, const void* src, size_t n)
{
    return CrtMemCopy(dest, src, n);
}

void* memmove(void* dest, const void* src, size_t n)
{
    return CrtMemMove(dest, src, n);
}

void* memset(void* dest, int c, size_t n)
{
    return CrtMemSet(dest, c, n);
}

int memcmp(const void* a, const void* b, size_t n)
{
    return CrtMemCompare(a, b, n);
}

size_t strlen(const char* s)
{
    return CrtStrLen(s);
}
