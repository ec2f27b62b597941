/* Variable arguments of the 16-bit images: every argument is on the stack,
 * after the last named one, each taking the size of its promoted type (2
 * bytes for int and pointers, 4 for long). */
#ifndef CRT16_STDARG_H
#define CRT16_STDARG_H

typedef char* va_list;

#define va_start(ap, last) ((ap) = (char*)(&(last) + 1))
#define va_arg(ap, type)   (((type*)(void*)((ap) += sizeof(type)))[-1])
#define va_end(ap)         ((void)0)

#endif /* CRT16_STDARG_H */
