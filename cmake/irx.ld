/* IRX modules for tests: linked at address 0 with text, read-only data, data and bss in one loadable
   segment, and the IOP module information (0x70000080) in a segment of its own: word 4 the entry, word 8
   the gp value. */
ENTRY(_start)
PHDRS {
    image PT_LOAD;
    iopmod 0x70000080;
}
SECTIONS {
    . = 0;
    .text 0 : { *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    _gp = ALIGN(16) + 0x7FF0;
    .iopmod 0 (INFO) : {
        LONG(0) LONG(_start) LONG(_gp) LONG(SIZEOF(.text)) LONG(SIZEOF(.data)) LONG(SIZEOF(.bss)) SHORT(0x0101)
    } :iopmod
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note.*) *(.mdebug.*) }
}
