! Start-up of a 16-bit .COM image (linked first, at offset 0x100). DOS and
! the controller's firmware load it into one segment with CS = DS = ES = SS
! and the stack at the top of the segment. Clears the uninitialized data,
! runs CrtMain(heap start, stack top), which runs main, and ends the program
! through DOS interrupt 0x21 function 0x4C with main's result.
! 8086 instructions only.

        .text
        entry   _CrtStart
        export  _CrtStart
_CrtStart:
        cld
        mov     di,#__edata
        mov     cx,#__end
        sub     cx,di
        xor     al,al
        rep
        stosb
        mov     ax,sp
        push    ax                      ! stack top
        mov     ax,#__end
        push    ax                      ! heap start: the end of the image
        call    _CrtMain
        mov     ah,#$4C                 ! al = exit code
        int     $21
CrtHalt:
        hlt
        jmp     CrtHalt

! The linker takes only the objects something refers to: this keeps the
! end-of-code mark (crt_end.s, linked last) in every image.
        .data
CrtCodeEnd:
        .word   _CrtTextEnd
