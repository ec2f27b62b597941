/* Sizes and the null pointer of the 16-bit images. */
#ifndef CRT16_STDDEF_H
#define CRT16_STDDEF_H

typedef unsigned int size_t;
typedef int ptrdiff_t;

#define NULL ((void*)0)

#endif /* CRT16_STDDEF_H */
