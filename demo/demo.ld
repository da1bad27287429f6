/* The demo program: code at 0x200000 and 0x201800, inside the guest module's range; the main thread's data at
   0x200400, the drawing's data from 0x202800; the play's code at 0x206000 and its data from 0x206800.
   The shot, the screen routine, the gun's call of the shot and the play screen's entry sit where the host
   watches a game's calls (see play.s); the game's mode halfword is at 0x3CC264. */
ENTRY(_start)
PHDRS
{
    shot PT_LOAD;
    screen PT_LOAD;
    fire PT_LOAD;
    main PT_LOAD;
    begin PT_LOAD;
}
SECTIONS
{
    . = 0x197CB0;
    .text.shot : { *(.text.shot) } :shot
    . = 0x1ADD60;
    .text.screen : { *(.text.screen) } :screen
    . = 0x1B0580;
    .text.fire : { *(.text.fire) } :fire
    . = 0x200000;
    .text : { *(.text) } :main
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
    . = 0x797608;
    .text.begin : { *(.text.begin) } :begin
    demo_code_end = .;
    game_mode = 0x3CC264;
    /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }
}
ASSERT(fire_call == 0x1B0588, "the gun's call of the shot must sit at 0x1B0588")
ASSERT(shoot == 0x197CB0, "the shot must start at 0x197CB0")
ASSERT(set_screen == 0x1ADD60, "the screen routine must start at 0x1ADD60")
ASSERT(begin_call == 0x797618, "the play screen's call must sit at 0x797618")
