# The demo's drawing: the display set-up and one frame's drawing, called from the main thread (entry.s). Its guest
# module (guest.cpp) holds the same code translated; keep the two in step (addresses are fixed by demo.ld).
#
# The set-up resets the GS for a 640 x 448 interlaced NTSC display in field mode (each field the GS reads every
# other line of the frame buffer, so the raster shows all 448 rows), keeps two frame buffers and a 32-bit Z
# buffer, computes a 64 x 64 8-bit texture and its 256-colour palette and uploads both on PATH3, and loads the VU1
# micro program (solid_vu1.s) through VIF1. Every frame then waits for the vblank, swaps the buffers (the clear
# paints the background), sends the solid's chain to VIF1 (the vertices, their colours, the angle of this vblank
# and MSCAL: PATH1) and builds with the packet library a VIF1 DIRECT packet (PATH2) with a flat band across the
# top and the texture as a bilinear, alpha-blended sprite. What a frame shows depends only on the vblank count.
#
# GS local memory: frame buffers at pages 0 and 140, the Z buffer at page 280, the texture at block 13440 (page
# 420), the palette at block 13472.

    .set    noreorder
    .section .text.draw, "ax"

# a0: the worker thread, a1: its argument. Starts the worker, then sets up the display.
    .globl  start_worker_and_display
    .ent    start_worker_and_display
start_worker_and_display:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    jal     StartThread
    nop
    addiu   $a0, $zero, 0       # sceGsResetGraph(0, interlaced, NTSC, field mode)
    addiu   $a1, $zero, 1
    addiu   $a2, $zero, 2
    jal     sceGsResetGraph
    addiu   $a3, $zero, 0
    lui     $a0, %hi(dbuf)      # set_dbuf(dbuf, PSMCT32, 640, 448, Z GEQUAL, PSMZ32, clear)
    addiu   $a0, $a0, %lo(dbuf)
    addiu   $a1, $zero, 0
    addiu   $a2, $zero, 640
    addiu   $a3, $zero, 448
    addiu   $t0, $zero, 2
    addiu   $t1, $zero, 0
    jal     set_dbuf
    addiu   $t2, $zero, 1
    lui     $t0, %hi(dbuf)      # the clears paint the background colour (RGBAQ of both clear records)
    lui     $t1, %hi(background)
    lw      $t1, %lo(background)($t1)
    sw      $t1, %lo(dbuf)+256($t0)
    sw      $t1, %lo(dbuf)+496($t0)
    jal     sceDmaGetChan
    addiu   $a0, $zero, 1       # VIF1
    lui     $t0, %hi(vif1_chan)
    sw      $v0, %lo(vif1_chan)($t0)
    addiu   $t1, $zero, 0x40    # CHCR.TTE: tags carry VIF codes in their upper half
    sw      $t1, 0($v0)
    jal     make_texture
    nop
    lui     $a0, %hi(image_rec) # the texture: 64 x 64 PSMT8 at block 13440
    addiu   $a0, $a0, %lo(image_rec)
    addiu   $a1, $zero, 13440
    addiu   $a2, $zero, 1
    addiu   $a3, $zero, 0x13
    addiu   $t0, $zero, 0
    addiu   $t1, $zero, 0
    addiu   $t2, $zero, 64
    jal     sceGsSetDefLoadImage
    addiu   $t3, $zero, 64
    lui     $a0, %hi(image_rec)
    addiu   $a0, $a0, %lo(image_rec)
    lui     $a1, %hi(texture)
    jal     sceGsExecLoadImage
    addiu   $a1, $a1, %lo(texture)
    lui     $a0, %hi(image_rec) # the palette: 16 x 16 PSMCT32 at block 13472
    addiu   $a0, $a0, %lo(image_rec)
    addiu   $a1, $zero, 13472
    addiu   $a2, $zero, 1
    addiu   $a3, $zero, 0
    addiu   $t0, $zero, 0
    addiu   $t1, $zero, 0
    addiu   $t2, $zero, 16
    jal     sceGsSetDefLoadImage
    addiu   $t3, $zero, 16
    lui     $a0, %hi(image_rec)
    addiu   $a0, $a0, %lo(image_rec)
    lui     $a1, %hi(palette)
    jal     sceGsExecLoadImage
    addiu   $a1, $a1, %lo(palette)
    addiu   $a0, $zero, 0
    jal     sceGsSyncPath
    addiu   $a1, $zero, 0
    lui     $t0, %hi(vif1_chan) # the micro program, by MPG
    lw      $a0, %lo(vif1_chan)($t0)
    lui     $a1, %hi(program_chain)
    jal     sceDmaSend
    addiu   $a1, $a1, %lo(program_chain)
    lui     $t0, %hi(vif1_chan)
    lw      $a0, %lo(vif1_chan)($t0)
    addiu   $a1, $zero, 0
    jal     sceDmaSync
    addiu   $a2, $zero, 0
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    start_worker_and_display
    .org    0x13C               # make_texture and the functions after it keep their addresses

# The texture: 8 x 8 cells of 8 x 8 texels, cell c = x/8 + 8 (y/8) holding palette index 4c. The palette: entry p
# (by its place in the 16 x 16 image) = r p, g 255 - p, b 3p & 255, alpha 0x40 where p & 4, else 0x80.
    .ent    make_texture
make_texture:
    lui     $t0, %hi(texture)
    addiu   $t0, $t0, %lo(texture)
    or      $t1, $zero, $zero
1:  andi    $t2, $t1, 63
    srl     $t3, $t1, 6
    srl     $t2, $t2, 3
    srl     $t3, $t3, 3
    sll     $t3, $t3, 3
    addu    $t2, $t2, $t3
    sll     $t2, $t2, 2
    addu    $t4, $t0, $t1
    sb      $t2, 0($t4)
    addiu   $t1, $t1, 1
    slti    $t5, $t1, 4096
    bne     $t5, $zero, 1b
    nop
    lui     $t0, %hi(palette)
    addiu   $t0, $t0, %lo(palette)
    or      $t1, $zero, $zero
2:  sll     $t2, $t1, 2
    addu    $t3, $t0, $t2
    xori    $t4, $t1, 255
    sll     $t4, $t4, 8
    or      $t5, $t1, $t4
    sll     $t6, $t1, 1
    addu    $t6, $t6, $t1
    andi    $t6, $t6, 255
    sll     $t6, $t6, 16
    or      $t5, $t5, $t6
    andi    $t6, $t1, 4
    sll     $t6, $t6, 4
    addiu   $t7, $zero, 0x80
    subu    $t7, $t7, $t6
    sll     $t7, $t7, 24
    or      $t5, $t5, $t7
    sw      $t5, 0($t3)
    addiu   $t1, $t1, 1
    slti    $t2, $t1, 256
    bne     $t2, $zero, 2b
    nop
    jr      $ra
    nop
    .end    make_texture

# One frame: waits for the vblank, swaps the buffers and draws the next frame.
    .globl  next_frame
    .ent    next_frame
next_frame:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    sw      $s2, 4($sp)
    jal     sceGsSyncV
    addiu   $a0, $zero, 0
    lui     $t0, %hi(frame_id)
    lw      $a1, %lo(frame_id)($t0)
    xori    $t1, $a1, 1
    sw      $t1, %lo(frame_id)($t0)
    lui     $a0, %hi(dbuf)
    jal     sceGsSwapDBuff      # shows the buffer drawn last; the clear starts the other
    addiu   $a0, $a0, %lo(dbuf)
    lui     $t0, %hi(vblank_count)  # this vblank's row of the angle table, for the chain's REF tag
    lw      $t1, %lo(vblank_count)($t0)
    andi    $t1, $t1, 63
    sll     $t1, $t1, 4
    lui     $t2, %hi(angle_table)
    addiu   $t2, $t2, %lo(angle_table)
    addu    $t1, $t1, $t2
    lui     $t0, %hi(solid_angle_tag)
    sw      $t1, %lo(solid_angle_tag)+4($t0)
    lui     $t0, %hi(vif1_chan) # the solid: VIF1, VU1, PATH1
    lw      $a0, %lo(vif1_chan)($t0)
    lui     $a1, %hi(solid_chain)
    jal     sceDmaSend
    addiu   $a1, $a1, %lo(solid_chain)
    lui     $t0, %hi(vif1_chan)
    lw      $a0, %lo(vif1_chan)($t0)
    addiu   $a1, $zero, 0
    jal     sceDmaSync
    addiu   $a2, $zero, 0
    lui     $a0, %hi(packet)    # the sprites: a DIRECT packet, PATH2
    addiu   $a0, $a0, %lo(packet)
    lui     $a1, %hi(packet_buffer)
    jal     sceVif1PkInit
    addiu   $a1, $a1, %lo(packet_buffer)
    lui     $a0, %hi(packet)
    jal     sceVif1PkReset
    addiu   $a0, $a0, %lo(packet)
    lui     $a0, %hi(packet)
    addiu   $a0, $a0, %lo(packet)
    jal     sceVif1PkCnt
    addiu   $a1, $zero, 0
    lui     $a0, %hi(packet)
    addiu   $a0, $a0, %lo(packet)
    jal     sceVif1PkOpenDirectCode
    addiu   $a1, $zero, 0
    lui     $t0, %hi(ad_tag)
    lq      $a1, %lo(ad_tag)($t0)
    lui     $a0, %hi(packet)
    jal     sceVif1PkOpenGifTag
    addiu   $a0, $a0, %lo(packet)
    lui     $s2, %hi(sprite_regs)
    addiu   $s2, $s2, %lo(sprite_regs)
3:  lui     $a0, %hi(packet)
    addiu   $a0, $a0, %lo(packet)
    lw      $a1, 8($s2)
    jal     sceVif1PkAddGsAD
    .set    gp=64
    ld      $a2, 0($s2)
    .set    gp=32
    addiu   $s2, $s2, 16
    lui     $t0, %hi(sprite_regs_end)
    addiu   $t0, $t0, %lo(sprite_regs_end)
    bne     $s2, $t0, 3b
    nop
    lui     $a0, %hi(packet)
    jal     sceVif1PkCloseGifTag
    addiu   $a0, $a0, %lo(packet)
    lui     $a0, %hi(packet)
    jal     sceVif1PkCloseDirectCode
    addiu   $a0, $a0, %lo(packet)
    lui     $a0, %hi(packet)
    addiu   $a0, $a0, %lo(packet)
    jal     sceVif1PkEnd
    addiu   $a1, $zero, 0
    lui     $a0, %hi(packet)
    jal     sceVif1PkTerminate
    addiu   $a0, $a0, %lo(packet)
    lui     $t0, %hi(vif1_chan)
    lw      $a0, %lo(vif1_chan)($t0)
    lui     $a1, %hi(packet_buffer)
    jal     sceDmaSend
    addiu   $a1, $a1, %lo(packet_buffer)
    lui     $t0, %hi(vif1_chan)
    lw      $a0, %lo(vif1_chan)($t0)
    addiu   $a1, $zero, 0
    jal     sceDmaSync
    addiu   $a2, $zero, 0
    lui     $t0, 0x1200         # GS CSR: writing VSINT back acknowledges the vblank
    addiu   $t1, $zero, 8
    sw      $t1, 0x1000($t0)
    lw      $s2, 4($sp)
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    next_frame

# After the first 120 vblanks the main thread only draws.
    .globl  frame_loop
frame_loop:
    jal     next_frame
    nop
    beq     $zero, $zero, frame_loop
    nop

# The graphics library functions the program links; the host answers them through its service table.
    .irp    name, sceGsResetGraph, sceGsSetDefDBuff, sceGsSyncV, sceGsSwapDBuff, sceGsSetDefLoadImage, sceGsExecLoadImage, sceGsSyncPath, sceDmaGetChan, sceDmaSend, sceDmaSync, sceVif1PkInit, sceVif1PkReset, sceVif1PkCnt, sceVif1PkOpenDirectCode, sceVif1PkOpenGifTag, sceVif1PkAddGsAD, sceVif1PkCloseGifTag, sceVif1PkCloseDirectCode, sceVif1PkEnd, sceVif1PkTerminate
    .globl  \name
\name:
    jr      $ra
    nop
    .endr

# sceGsSetDefDBuff with the same arguments, then two frame buffers where the library's record for field mode
# shows and draws one: buffer 0 draws into page 140 and buffer 1 shows it, and the Z buffer moves after both, to
# page 280.
    .globl  set_dbuf
    .ent    set_dbuf
set_dbuf:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    jal     sceGsSetDefDBuff
    nop
    lui     $t0, %hi(dbuf)
    lw      $t1, %lo(dbuf)+56($t0)  # display environment 1: DISPFB.FBP
    ori     $t1, $t1, 140
    sw      $t1, %lo(dbuf)+56($t0)
    lw      $t1, %lo(dbuf)+96($t0)  # drawing environment 0: FRAME_1.FBP
    ori     $t1, $t1, 140
    sw      $t1, %lo(dbuf)+96($t0)
    lw      $t1, %lo(dbuf)+112($t0) # drawing environment 0: ZBUF_1.ZBP, 140 in field mode
    addiu   $t1, $t1, 140
    sw      $t1, %lo(dbuf)+112($t0)
    lw      $t1, %lo(dbuf)+352($t0) # drawing environment 1: ZBUF_1.ZBP
    addiu   $t1, $t1, 140
    sw      $t1, %lo(dbuf)+352($t0)
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    set_dbuf

    .section .data.draw, "aw"
    .align  4
background:                     # the clear's colour, r g b a
    .word   0x80502820
frame_id:                       # the buffer the next swap shows
    .word   0
    .globl  vif1_chan
vif1_chan:
    .word   0
    .align  4
dbuf:                           # the double-buffer record sceGsSetDefDBuff fills
    .space  560
image_rec:                      # the image-transfer record of sceGsSetDefLoadImage
    .space  96
packet:                         # the VIF1 packet record
    .space  32
ad_tag:                         # A+D GIF tag, EOP; the packet library counts its loops
    .word   0x00008000, 0x10000000, 0x0E, 0
sprite_regs:                    # data (64 bits), GS register, for each A+D pair of the sprite packet
    .word   0, 0, 0x3F, 0                       # TEXFLUSH
    .word   0x00030000, 0, 0x47, 0              # TEST_1: Z always passes
    .word   6, 0, 0x00, 0                       # PRIM: sprite
    .word   0x8020A0E0, 0x3F800000, 0x01, 0     # RGBAQ: the band's colour
    .word   0x72006C00, 0, 0x05, 0              # XYZ2 (0, 0)
    .word   0x73809400, 0, 0x05, 0              # XYZ2 (640, 24)
    .word   0x99307480, 0x2006940D, 0x06, 0     # TEX0_1: PSMT8 64 x 64 at 13440, DECAL, palette at 13472 loaded
    .word   0x61, 0, 0x14, 0                    # TEX1_1: bilinear, fixed LOD
    .word   0x44, 0, 0x42, 0                    # ALPHA_1: (Cs - Cd) As + Cd
    .word   0x156, 0, 0x00, 0                   # PRIM: sprite, textured, blended, UV
    .word   0x80808080, 0x3F800000, 0x01, 0     # RGBAQ
    .word   0, 0, 0x03, 0                       # UV (0, 0)
    .word   0x78007000, 0, 0x05, 0              # XYZ2 (64, 96)
    .word   0x04000400, 0, 0x03, 0              # UV (64, 64)
    .word   0x80007800, 0, 0x05, 0              # XYZ2 (192, 224): twice the texture's size
sprite_regs_end:

# The micro program by MPG: an END tag whose upper half holds the MPG code.
    .align  4
program_chain:
    .word   0x70000000 | ((solid_program_end - solid_program + 15) / 16), 0
    .word   0, 0x4A000000 | (((solid_program_end - solid_program) / 8) << 16)
    .include "solid_vu1.s"
    .align  4

# Every frame's chain for the solid. The CNT tag's upper half starts the vertex UNPACK; its data then holds the
# colours' and the constants' UNPACKs; the REF tag (its address set every frame) sends the angle; END calls the
# program.
    .align  4
solid_chain:
    .word   0x10000000 | 56, 0
    .word   0x01000101                          # STCYCL 1, 1
    .word   0x6C240000                          # UNPACK V4-32, 36 quadwords to 0
solid_positions:                # 12 triangles, x y z 1, counter-clockwise seen from outside
    .float  1, -1, -1, 1
    .float  1, 1, -1, 1
    .float  1, 1, 1, 1
    .float  1, -1, -1, 1
    .float  1, 1, 1, 1
    .float  1, -1, 1, 1
    .float  -1, -1, -1, 1
    .float  -1, 1, 1, 1
    .float  -1, 1, -1, 1
    .float  -1, -1, -1, 1
    .float  -1, -1, 1, 1
    .float  -1, 1, 1, 1
    .float  -1, 1, -1, 1
    .float  -1, 1, 1, 1
    .float  1, 1, 1, 1
    .float  -1, 1, -1, 1
    .float  1, 1, 1, 1
    .float  1, 1, -1, 1
    .float  -1, -1, -1, 1
    .float  1, -1, 1, 1
    .float  -1, -1, 1, 1
    .float  -1, -1, -1, 1
    .float  1, -1, -1, 1
    .float  1, -1, 1, 1
    .float  -1, -1, 1, 1
    .float  1, -1, 1, 1
    .float  1, 1, 1, 1
    .float  -1, -1, 1, 1
    .float  1, 1, 1, 1
    .float  -1, 1, 1, 1
    .float  -1, -1, -1, 1
    .float  1, 1, -1, 1
    .float  1, -1, -1, 1
    .float  -1, -1, -1, 1
    .float  -1, 1, -1, 1
    .float  1, 1, -1, 1
    .word   0, 0, 0, 0x6E244024                 # UNPACK V4-8 unsigned, 36 quadwords to 36
solid_colours:                  # r g b a of each vertex, by its corner
    .byte   230, 60, 80, 128
    .byte   230, 230, 80, 128
    .byte   230, 230, 230, 128
    .byte   230, 60, 80, 128
    .byte   230, 230, 230, 128
    .byte   230, 60, 230, 128
    .byte   40, 60, 80, 128
    .byte   40, 230, 230, 128
    .byte   40, 230, 80, 128
    .byte   40, 60, 80, 128
    .byte   40, 60, 230, 128
    .byte   40, 230, 230, 128
    .byte   40, 230, 80, 128
    .byte   40, 230, 230, 128
    .byte   230, 230, 230, 128
    .byte   40, 230, 80, 128
    .byte   230, 230, 230, 128
    .byte   230, 230, 80, 128
    .byte   40, 60, 80, 128
    .byte   230, 60, 230, 128
    .byte   40, 60, 230, 128
    .byte   40, 60, 80, 128
    .byte   230, 60, 80, 128
    .byte   230, 60, 230, 128
    .byte   40, 60, 230, 128
    .byte   230, 60, 230, 128
    .byte   230, 230, 230, 128
    .byte   40, 60, 230, 128
    .byte   230, 230, 230, 128
    .byte   40, 230, 230, 128
    .byte   40, 60, 80, 128
    .byte   230, 230, 80, 128
    .byte   230, 60, 80, 128
    .byte   40, 60, 80, 128
    .byte   40, 230, 80, 128
    .byte   230, 230, 80, 128
    .word   0, 0, 0, 0x6C090049                 # UNPACK V4-32, 9 quadwords to 73
solid_constants:
    .word   0, 0xBEF57744, 0xBF60A940, 0        # 0, sin t, -cos t, 0 (t = -0.5)
    .word   0, 0x3F60A940, 0xBEF57744, 0        # 0, cos t, sin t, 0
    .float  0, 0, 5, 0                          # the distance from the eye
    .word   0xBDCC80F1, 0x3DFFA12E, 0xBE44D5B5, 0  # (-0.4, 0.5, -0.77) normalised, / 4
    .float  300, -300, 16777216, 0              # F, -F, Z scale
    .float  2048, 2048, 0, 0                    # the screen centre
    .float  0.7, 0.3, 0, 0                      # diffuse and ambient light
    .word   0x00008024, 0x2005C000, 0x51, 0     # GIF tag: 36 loops, EOP, PRIM Gouraud triangles, RGBAQ XYZ2
    .float  1, 0, 0, 0
solid_angle_tag:
    .word   0x30000001, angle_table             # REF 1 quadword: this vblank's angle
    .word   0, 0x6C010048                       # UNPACK V4-32, 1 quadword to 72
    .word   0x70000000, 0                       # END
    .word   0, 0x14000000                       # MSCAL 0
    .align  4
angle_table:                    # cos, sin of k/64 of a turn, k = 0..63
    .word   0x3F800000, 0x00000000, 0, 0   # 0
    .word   0x3F7EC46D, 0x3DC8BD36, 0, 0   # 1
    .word   0x3F7B14BE, 0x3E47C5C2, 0, 0   # 2
    .word   0x3F74FA0B, 0x3E94A031, 0, 0   # 3
    .word   0x3F6C835E, 0x3EC3EF15, 0, 0   # 4
    .word   0x3F61C598, 0x3EF15AEA, 0, 0   # 5
    .word   0x3F54DB31, 0x3F0E39DA, 0, 0   # 6
    .word   0x3F45E403, 0x3F226799, 0, 0   # 7
    .word   0x3F3504F3, 0x3F3504F3, 0, 0   # 8
    .word   0x3F226799, 0x3F45E403, 0, 0   # 9
    .word   0x3F0E39DA, 0x3F54DB31, 0, 0   # 10
    .word   0x3EF15AEA, 0x3F61C598, 0, 0   # 11
    .word   0x3EC3EF15, 0x3F6C835E, 0, 0   # 12
    .word   0x3E94A031, 0x3F74FA0B, 0, 0   # 13
    .word   0x3E47C5C2, 0x3F7B14BE, 0, 0   # 14
    .word   0x3DC8BD36, 0x3F7EC46D, 0, 0   # 15
    .word   0x248D3132, 0x3F800000, 0, 0   # 16
    .word   0xBDC8BD36, 0x3F7EC46D, 0, 0   # 17
    .word   0xBE47C5C2, 0x3F7B14BE, 0, 0   # 18
    .word   0xBE94A031, 0x3F74FA0B, 0, 0   # 19
    .word   0xBEC3EF15, 0x3F6C835E, 0, 0   # 20
    .word   0xBEF15AEA, 0x3F61C598, 0, 0   # 21
    .word   0xBF0E39DA, 0x3F54DB31, 0, 0   # 22
    .word   0xBF226799, 0x3F45E403, 0, 0   # 23
    .word   0xBF3504F3, 0x3F3504F3, 0, 0   # 24
    .word   0xBF45E403, 0x3F226799, 0, 0   # 25
    .word   0xBF54DB31, 0x3F0E39DA, 0, 0   # 26
    .word   0xBF61C598, 0x3EF15AEA, 0, 0   # 27
    .word   0xBF6C835E, 0x3EC3EF15, 0, 0   # 28
    .word   0xBF74FA0B, 0x3E94A031, 0, 0   # 29
    .word   0xBF7B14BE, 0x3E47C5C2, 0, 0   # 30
    .word   0xBF7EC46D, 0x3DC8BD36, 0, 0   # 31
    .word   0xBF800000, 0x250D3132, 0, 0   # 32
    .word   0xBF7EC46D, 0xBDC8BD36, 0, 0   # 33
    .word   0xBF7B14BE, 0xBE47C5C2, 0, 0   # 34
    .word   0xBF74FA0B, 0xBE94A031, 0, 0   # 35
    .word   0xBF6C835E, 0xBEC3EF15, 0, 0   # 36
    .word   0xBF61C598, 0xBEF15AEA, 0, 0   # 37
    .word   0xBF54DB31, 0xBF0E39DA, 0, 0   # 38
    .word   0xBF45E403, 0xBF226799, 0, 0   # 39
    .word   0xBF3504F3, 0xBF3504F3, 0, 0   # 40
    .word   0xBF226799, 0xBF45E403, 0, 0   # 41
    .word   0xBF0E39DA, 0xBF54DB31, 0, 0   # 42
    .word   0xBEF15AEA, 0xBF61C598, 0, 0   # 43
    .word   0xBEC3EF15, 0xBF6C835E, 0, 0   # 44
    .word   0xBE94A031, 0xBF74FA0B, 0, 0   # 45
    .word   0xBE47C5C2, 0xBF7B14BE, 0, 0   # 46
    .word   0xBDC8BD36, 0xBF7EC46D, 0, 0   # 47
    .word   0xA553C9CA, 0xBF800000, 0, 0   # 48
    .word   0x3DC8BD36, 0xBF7EC46D, 0, 0   # 49
    .word   0x3E47C5C2, 0xBF7B14BE, 0, 0   # 50
    .word   0x3E94A031, 0xBF74FA0B, 0, 0   # 51
    .word   0x3EC3EF15, 0xBF6C835E, 0, 0   # 52
    .word   0x3EF15AEA, 0xBF61C598, 0, 0   # 53
    .word   0x3F0E39DA, 0xBF54DB31, 0, 0   # 54
    .word   0x3F226799, 0xBF45E403, 0, 0   # 55
    .word   0x3F3504F3, 0xBF3504F3, 0, 0   # 56
    .word   0x3F45E403, 0xBF226799, 0, 0   # 57
    .word   0x3F54DB31, 0xBF0E39DA, 0, 0   # 58
    .word   0x3F61C598, 0xBEF15AEA, 0, 0   # 59
    .word   0x3F6C835E, 0xBEC3EF15, 0, 0   # 60
    .word   0x3F74FA0B, 0xBE94A031, 0, 0   # 61
    .word   0x3F7B14BE, 0xBE47C5C2, 0, 0   # 62
    .word   0x3F7EC46D, 0xBDC8BD36, 0, 0   # 63

    .section .bss.draw, "aw", @nobits
    .align  4
texture:
    .space  4096
palette:
    .space  1024
packet_buffer:
    .space  1024
