/*
 * Interrupt entry of the image (see crt_vectors.h). Real mode, 386 registers:
 * the C code keeps values in the 32-bit registers, so their full width is
 * saved. On entry the stack holds the interrupted FLAGS, CS and IP and, on top,
 * the stub's return address, which tells the type.
 */
    .code16
    .text

    .globl CrtVectorStubs
CrtVectorStubs:
    .rept 256
    call CrtIsrCommon
    .endr
CrtVectorStubsEnd:

    .set STUB_BYTES, 3
    .set SAVED_BYTES, 24            /* eax ecx edx ebx esi (4 each), ds es (2 each) */

CrtIsrCommon:
    pushl %eax
    pushl %ecx
    pushl %edx
    pushl %ebx
    pushl %esi
    pushw %ds
    pushw %es
    movw %sp, %bx
    movw %ss:SAVED_BYTES(%bx), %ax  /* the stub's return address */
    subw $CrtVectorStubs + STUB_BYTES, %ax
    movb $STUB_BYTES, %cl
    divb %cl                        /* al = interrupt type */
    xorb %ah, %ah
    movw %ax, %si
    shlw $1, %si                    /* si = offset into CrtIsrHandlers */

    movw %cs, %ax                   /* C code runs with DS = ES = SS = CS */
    movw %ax, %ds
    movw %ax, %es
    cld
    movzwl CrtIsrHandlers(%si), %eax

    /* Keep the interrupted SS:ESP in callee-saved registers. Another stack
     * segment gets the image's own interrupt stack; on the image's stack the
     * upper half of ESP is cleared and the stack aligned for C. */
    movl %esp, %ebx
    movw %ss, %si
    movw %cs, %dx
    cmpw %si, %dx
    je 1f
    movw %dx, %ss
    movl $CrtIsrStackTop, %esp
    jmp 2f
1:  movzwl %sp, %esp
    andw $0xFFFC, %sp
2:  calll *%eax

    movw %si, %ss
    movl %ebx, %esp
    popw %es
    popw %ds
    popl %esi
    popl %ebx
    popl %edx
    popl %ecx
    popl %eax
    addw $2, %sp                    /* drop the stub's return address */
    iret

    .bss
    .balign 4
    .globl CrtIsrHandlers
CrtIsrHandlers:
    .space 2 * 256
    .balign 4
    .space 1024
CrtIsrStackTop:

    .section .note.GNU-stack, "", @progbits
