/*
 * Start-up of a .COM image: DOS loads it at offset 0x100 of one segment with
 * CS = DS = ES = SS and the stack at the top of the segment. Clears the
 * uninitialized data, gives the C code the 32-bit register state it assumes
 * (upper half of ESP zero, direction flag clear), runs CrtMain and ends the
 * program through DOS interrupt 0x21 function 0x4C with main's result.
 */
    .code16
    .section .start, "ax"
    .globl _start
_start:
    cld
    movzwl %sp, %esp
    andw $0xFFFC, %sp
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movzwl %sp, %eax
    pushl %eax                      /* CrtMain(stackTop) */
    calll CrtMain
    movb $0x4C, %ah                 /* al = exit code */
    int $0x21
1:  hlt
    jmp 1b

    .section .note.GNU-stack, "", @progbits
