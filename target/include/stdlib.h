/* The image's heap (a small freestanding subset). */
#ifndef CRT_STDLIB_H
#define CRT_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* malloc(size_t size);
void free(void* block);

#ifdef __cplusplus
}
#endif

#endif /* CRT_STDLIB_H */
