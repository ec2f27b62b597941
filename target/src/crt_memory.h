/*
 * Byte copies, fills and comparisons of the image's C runtime. They carry
 * their own names so that a host test can run them beside the host's library;
 * the standard names are bound to them in crt_names.c.
 */
#ifndef CRT_MEMORY_H
#define CRT_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* CrtMemCopy(void* dest, const void* src, size_t n);
void* CrtMemMove(void* dest, const void* src, size_t n);
void* CrtMemSet(void* dest, int c, size_t n);
int CrtMemCompare(const void* a, const void* b, size_t n);
size_t CrtStrLen(const char* s);

#ifdef __cplusplus
}
#endif

#endif /* CRT_MEMORY_H */
