! Interrupt entry of a 16-bit image: one three-byte stub per interrupt type
! (a near call into the common entry, which finds the type from the return
! address) and the table of C handlers, by type, that the common entry calls
! (hw_services_8086.s installs them). The common entry saves what the C code
! may change (AX, BX, CX, DX, ES; the compiler's functions keep SI, DI and BP)
! with DS, loads the image's segment into DS and ES, switches to an own stack
! when SS is not the image's, calls the handler and returns with iret.
! 8086 instructions only.

STUB_BYTES = 3
ISR_STACK_BYTES = 1024

        .text
        export  _CrtVectorStubs
_CrtVectorStubs:
        MACRO   stubs16
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        call    CrtIsrCommon
        MEND
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16
        stubs16

! On entry the stack holds the interrupted FLAGS, CS and IP and, on top, the
! stub's return address.
CrtIsrCommon:
        push    ax
        push    bx
        push    cx
        push    dx
        push    si
        push    ds
        push    es
        mov     bx,sp
        seg     ss
        mov     ax,14[bx]               ! the stub's return address
        sub     ax,#_CrtVectorStubs+STUB_BYTES
        mov     cl,#STUB_BYTES
        div     cl                      ! al = interrupt type
        xor     ah,ah
        mov     si,ax
        shl     si,#1                   ! si = offset into CrtIsrHandlers
        mov     ax,cs                   ! C code runs with DS = ES = SS = CS
        mov     ds,ax
        mov     es,ax
        cld
        mov     bx,_CrtIsrHandlers[si]
        ! The interrupted SS:SP stays in DX:SI (the handler keeps SI); another
        ! stack segment gets the image's own interrupt stack.
        mov     si,sp
        mov     dx,ss
        cmp     dx,ax
        je      CrtIsrCall
        mov     ss,ax
        mov     sp,#CrtIsrStackTop
CrtIsrCall:
        push    dx
        call    bx
        pop     dx
        mov     ss,dx
        mov     sp,si
        pop     es
        pop     ds
        pop     si
        pop     dx
        pop     cx
        pop     bx
        pop     ax
        add     sp,#2                   ! drop the stub's return address
        iret

        .bss
        export  _CrtIsrHandlers
_CrtIsrHandlers:
        .blkw   256
        .even
        .blkb   ISR_STACK_BYTES
CrtIsrStackTop:
