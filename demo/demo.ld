/* The demo program: code at 0x200000, inside the guest module's range, and its data at 0x200400. */
ENTRY(_start)
SECTIONS
{
    . = 0x200000;
    .text : { *(.text) }
    . = 0x200400;
    .data : { *(.data) *(.rodata*) }
    .bss : { *(.bss) *(COMMON) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }
}
