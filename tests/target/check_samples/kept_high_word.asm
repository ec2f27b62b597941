! The same with the result kept in a variable first.
_SwElapsed:
push	bp
mov	bp,sp
call	_TickReadIrqSafe
mov	bx,dx
mov	-8[bp],ax
mov	-6[bp],bx
ret
