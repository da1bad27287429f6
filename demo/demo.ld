/* The demo program: code at 0x200000 and 0x201800, inside the guest module's range; the main thread's data at
   0x200400, the drawing's data from 0x202800;
   the play's code at 0x206000 and its data from 0x206800. */
ENTRY(_start)
SECTIONS
{
    . = 0x200000;
    .text : { *(.text) }
    . = 0x200400;
    .data : { *(.data) *(.rodata*) }
    .bss : { *(.bss) *(COMMON) }
    . = 0x201800;
    .text.draw : { *(.text.draw) }
    . = 0x202800;
    .data.draw : { *(.data.draw) }
    .bss.draw : { *(.bss.draw) }
    . = 0x206000;
    .text.play : { *(.text.play) }
    . = 0x206800;
    .data.play : { *(.data.play) }
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }
}
