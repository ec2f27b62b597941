! Linked last: the end of the code of an image (its data follows), for the
! check that disassembles the code.
        .text
        export  _CrtTextEnd
_CrtTextEnd:
