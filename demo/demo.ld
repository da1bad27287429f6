/* The demo program: one PT_LOAD segment of code at 0x200000, inside the guest module's range. */
ENTRY(_start)
SECTIONS
{
    . = 0x200000;
    .text : { *(.text) }
    .data : { *(.data) *(.rodata*) }
    .bss : { *(.bss) *(COMMON) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }
}
