! The compiler's code for `return TickReadIrqSafe() - sw->startTick;`
_SwElapsed:
push	bp
mov	bp,sp
mov	bx,4[bp]
push	bx
call	_TickReadIrqSafe
mov	bx,dx
pop	bx
push	bx
push	ax
ret
