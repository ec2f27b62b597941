/* A flat .COM image: one segment, loaded at offset 0x100, start-up first. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*) .init_array))
        __init_array_end = .;
    }
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    }
    . = ALIGN(4);
    __heap_start = .;
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.got*) *(.rel*) }
}

/* The heap and a stack of its own must fit below 64 KiB. */
ASSERT(__heap_start <= 0xE000, "the image leaves too little room for heap and stack")
