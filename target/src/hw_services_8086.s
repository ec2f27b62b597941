! The hardware and firmware services of hw_services.h as 8086 instructions,
! for the compiler's calling convention: arguments on the stack (the first at
! SP+2 on entry), a 16-bit result in AX, a 32-bit one in DX:AX; SI, DI and BP
! are kept, and ES, which these routines change, is restored.

IVT_SEGMENT = 0
STUB_BYTES = 3
DOS_PUTCHAR = $29
BIOS_KEYBOARD = $16
BIOS_KEY_STATUS_EXT = $11

        .text

! uint8_t HwInByte(uint16_t port)
        export  _HwInByte
_HwInByte:
        mov     bx,sp
        mov     dx,2[bx]
        in      al,dx
        xor     ah,ah
        ret

! void HwOutByte(uint16_t port, uint8_t value)
        export  _HwOutByte
_HwOutByte:
        mov     bx,sp
        mov     dx,2[bx]
        mov     al,4[bx]
        out     dx,al
        ret

! uint16_t HwInWord(uint16_t port)
        export  _HwInWord
_HwInWord:
        mov     bx,sp
        mov     dx,2[bx]
        in      ax,dx
        ret

! void HwOutWord(uint16_t port, uint16_t value)
        export  _HwOutWord
_HwOutWord:
        mov     bx,sp
        mov     dx,2[bx]
        mov     ax,4[bx]
        out     dx,ax
        ret

        export  _HwIrqDisable
_HwIrqDisable:
        cli
        ret

        export  _HwIrqEnable
_HwIrqEnable:
        sti
        ret

! uint16_t HwIrqSave(void): the flags, then interrupts off
        export  _HwIrqSave
_HwIrqSave:
        pushf
        cli
        pop     ax
        ret

! void HwIrqRestore(uint16_t flags)
        export  _HwIrqRestore
_HwIrqRestore:
        mov     bx,sp
        push    2[bx]
        popf
        ret

! HwVector HwHandlerVector(HwHandler handler): CS:handler names a handler of
! this image.
        export  _HwHandlerVector
_HwHandlerVector:
        mov     bx,sp
        mov     ax,2[bx]
        mov     dx,cs
        ret

! The offset of the stub of type BX in BX (AX is kept).
StubOffset:
        mov     cx,bx
        shl     bx,*1
        add     bx,cx
        add     bx,#_CrtVectorStubs
        ret

! HwVector HwGetVector(uint8_t type): the table entry; an entry at this
! image's stub for the type gives back the handler installed there.
        export  _HwGetVector
_HwGetVector:
        push    bp
        mov     bp,sp
        push    es
        mov     bl,4[bp]
        xor     bh,bh
        shl     bx,*1
        shl     bx,*1
        xor     ax,ax
        mov     es,ax
        pushf
        cli
        seg     es
        mov     ax,[bx]
        seg     es
        mov     dx,2[bx]
        popf
        mov     cx,cs
        cmp     dx,cx
        jne     GetVectorDone
        mov     bl,4[bp]
        xor     bh,bh
        call    StubOffset
        cmp     ax,bx
        jne     GetVectorDone
        mov     bl,4[bp]
        xor     bh,bh
        shl     bx,*1
        mov     ax,_CrtIsrHandlers[bx]
GetVectorDone:
        pop     es
        pop     bp
        ret

! void HwSetVector(uint8_t type, HwVector vector): a vector CS:handler
! installs the handler behind the stub of the type; any other is stored as
! it is.
        export  _HwSetVector
_HwSetVector:
        push    bp
        mov     bp,sp
        push    es
        mov     ax,6[bp]                ! offset
        mov     dx,8[bp]                ! segment
        pushf
        cli
        mov     cx,cs
        cmp     dx,cx
        jne     SetVectorStore
        mov     bl,4[bp]
        xor     bh,bh
        shl     bx,*1
        mov     _CrtIsrHandlers[bx],ax
        mov     bl,4[bp]
        xor     bh,bh
        call    StubOffset
        mov     ax,bx
SetVectorStore:
        mov     bl,4[bp]
        xor     bh,bh
        shl     bx,*1
        shl     bx,*1
        xor     cx,cx
        mov     es,cx
        seg     es
        mov     [bx],ax
        seg     es
        mov     2[bx],dx
        popf
        pop     es
        pop     bp
        ret

! uint8_t HwPeekByte(uint16_t segment, uint16_t offset)
        export  _HwPeekByte
_HwPeekByte:
        push    bp
        mov     bp,sp
        push    es
        mov     es,4[bp]
        mov     bx,6[bp]
        seg     es
        mov     al,[bx]
        xor     ah,ah
        pop     es
        pop     bp
        ret

! uint16_t HwPeekWord(uint16_t segment, uint16_t offset)
        export  _HwPeekWord
_HwPeekWord:
        push    bp
        mov     bp,sp
        push    es
        mov     es,4[bp]
        mov     bx,6[bp]
        seg     es
        mov     ax,[bx]
        pop     es
        pop     bp
        ret

! void HwDosPutChar(uint8_t c)
        export  _HwDosPutChar
_HwDosPutChar:
        mov     bx,sp
        mov     al,2[bx]
        int     DOS_PUTCHAR
        ret

! int HwBiosKeyStatus(uint16_t *keyWord): ZF clear when a key waits.
        export  _HwBiosKeyStatus
_HwBiosKeyStatus:
        mov     ah,#BIOS_KEY_STATUS_EXT
        int     BIOS_KEYBOARD
        jz      KeyNone
        mov     bx,sp
        mov     bx,2[bx]
        mov     [bx],ax
        mov     ax,#1
        ret
KeyNone:
        xor     ax,ax
        ret
