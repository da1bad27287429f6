# The demo's play: after the first 120 vblanks the main thread loads the I/O module (iop/jvsio.c) and plays. Its
# guest module (guest.cpp) holds the same code translated; keep the two in step (addresses are fixed by demo.ld).
#
# Every frame it draws (draw.s), then asks the I/O module for both players' guns, switches and the board's coin
# counter, which is the credits, sending it the general-purpose output byte (both start lamps lit while a
# credit is there), each player's shot count (the module sounds a shot for every count that moved on) and the
# credits taken (the module takes them off the board's counter). A player's start press takes a credit and puts
# the player in play; a trigger press of a player in play is a shot: inside the target it counts a hit, and
# every shot prints the player's hits and shots. Then it draws the target, which slides left and right across
# the middle of the picture with the vblank count, and each player's sight where the gun points (nowhere while
# the gun is off the picture). A coin that brings a credit prints the credits.
#
# Three routines sit at the addresses the host watches in a dispatched call: the shot is called from 0x1B0588
# to 0x197CB0 with the player in a0, which the host counts for the player's recoil output, and the play screen
# is entered from 0x797618 to 0x1ADD60 with 1 in a1. The screen routine also keeps the halfword at 0x3CC264
# (game_mode, demo.ld) as the host's automated play reads a game's mode: 10 while waiting for players, 6 in play.

    .set    noreorder
    .section .text.play, "ax"

    .globl  play_loop
play_loop:
    jal     SifInitRpc
    addiu   $a0, $zero, 0
    lui     $a0, %hi(io_module)
    addiu   $a0, $a0, %lo(io_module)
    addiu   $a1, $zero, 0
    jal     SifLoadModule       # SifLoadModule(io_module, 0, 0)
    addiu   $a2, $zero, 0
    lui     $a0, %hi(screen)
    addiu   $a0, $a0, %lo(screen)
    jal     set_screen          # set_screen(screen, 0): waiting for players
    addiu   $a1, $zero, 0
play_next:
    jal     next_frame
    nop
    jal     play_frame
    nop
    beq     $zero, $zero, play_next
    nop

    .ent    play_frame
play_frame:
    addiu   $sp, $sp, -32
    sw      $ra, 16($sp)
    sw      $s0, 20($sp)
    lui     $t0, %hi(io_client)
    lw      $t1, %lo(io_client)+36($t0)     # the client's server, set once bound
    bne     $t1, $zero, 1f
    nop
    lui     $a0, %hi(io_client)             # SifBindRpc(io_client, sid, 0)
    addiu   $a0, $a0, %lo(io_client)
    lui     $a1, 0x7A56
    ori     $a1, $a1, 0x0001
    jal     SifBindRpc
    addiu   $a2, $zero, 0
    lui     $t0, %hi(io_client)
    lw      $t1, %lo(io_client)+36($t0)
    beq     $t1, $zero, 9f                  # the module's server is not up yet
    nop
1:  lui     $t0, %hi(io_answer)             # the lamps: both while a credit is there
    lw      $t1, %lo(io_answer)+32($t0)
    sltu    $t1, $zero, $t1
    subu    $t1, $zero, $t1
    andi    $t1, $t1, 0x60
    lui     $t0, %hi(io_send)
    sw      $t1, %lo(io_send)($t0)
    sw      $zero, 0($sp)                   # no end-function argument
    lui     $a0, %hi(io_client)             # SifCallRpc(io_client, 0, 0, io_send, 16, io_answer, 48, 0)
    addiu   $a0, $a0, %lo(io_client)
    addiu   $a1, $zero, 0
    addiu   $a2, $zero, 0
    lui     $a3, %hi(io_send)
    addiu   $a3, $a3, %lo(io_send)
    addiu   $t0, $zero, 16
    lui     $t1, %hi(io_answer)
    addiu   $t1, $t1, %lo(io_answer)
    addiu   $t2, $zero, 48
    jal     poll_board                      # SifCallRpc, and the line of a coin
    addiu   $t3, $zero, 0
    lui     $t0, %hi(vblank_count)          # the target's centre: x = 64 + a triangle wave of 2 px a vblank
    lw      $t1, %lo(vblank_count)($t0)
    sll     $t1, $t1, 1
    andi    $t1, $t1, 1023
    slti    $t2, $t1, 512
    bne     $t2, $zero, 2f
    nop
    addiu   $t2, $zero, 1023
    subu    $t1, $t2, $t1
2:  addiu   $t1, $t1, 64
    lui     $t0, %hi(target_x)
    sw      $t1, %lo(target_x)($t0)
    lui     $a0, %hi(target_regs)           # the target's corners, 24 px each way
    addiu   $a0, $a0, %lo(target_regs)
    or      $a1, $t1, $zero
    addiu   $a2, $zero, 224
    jal     place_square
    addiu   $a3, $zero, 24
    or      $s0, $zero, $zero               # each player
3:  jal     play_player
    or      $a0, $s0, $zero
    addiu   $s0, $s0, 1
    slti    $t0, $s0, 2
    bne     $t0, $zero, 3b
    nop
    lui     $t0, %hi(vif1_chan)             # the target and the sights: a DIRECT chain, PATH2
    lw      $a0, %lo(vif1_chan)($t0)
    lui     $a1, %hi(play_chain)
    jal     sceDmaSend
    addiu   $a1, $a1, %lo(play_chain)
    lui     $t0, %hi(vif1_chan)
    lw      $a0, %lo(vif1_chan)($t0)
    addiu   $a1, $zero, 0
    jal     sceDmaSync
    addiu   $a2, $zero, 0
9:  lw      $s0, 20($sp)
    lw      $ra, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 32
    .end    play_frame

# a0: the player (0 or 1). Places the sight; a start press with a credit there puts the player in play, a
# trigger press in play is a shot.
    .ent    play_player
play_player:
    addiu   $sp, $sp, -48
    sw      $ra, 16($sp)
    sw      $s0, 20($sp)
    sw      $s1, 24($sp)
    sw      $s2, 28($sp)
    or      $s2, $a0, $zero
    sll     $t0, $a0, 4
    lui     $s0, %hi(io_answer)             # s0: the module's record of the player
    addiu   $s0, $s0, %lo(io_answer)
    addu    $s0, $s0, $t0
    lui     $s1, %hi(player_state)          # s1: the player's state: switches last frame, hits, shots, in play
    addiu   $s1, $s1, %lo(player_state)
    addu    $s1, $s1, $t0
    lw      $a1, 0($s0)                     # the sight's centre, far off the picture when the gun is
    bgez    $a1, 1f
    lw      $a2, 4($s0)
    addiu   $a1, $zero, -64
    addiu   $a2, $zero, -64
1:  sll     $t1, $a0, 1                     # the player's square in the chain: 3 registers after the target's
    addu    $t1, $t1, $a0
    addiu   $t1, $t1, 3
    sll     $t1, $t1, 4
    lui     $a0, %hi(target_regs)
    addiu   $a0, $a0, %lo(target_regs)
    addu    $a0, $a0, $t1
    jal     place_square
    addiu   $a3, $zero, 4
    lw      $t0, 8($s0)                     # s0 from here: the switches pressed since the last frame
    lw      $t1, 0($s1)
    sw      $t0, 0($s1)
    nor     $t1, $t1, $zero
    and     $s0, $t0, $t1
    andi    $t0, $s0, 0x8000                # start (second switch byte, bit 7), not yet in play, a credit there
    beq     $t0, $zero, 2f
    nop
    lw      $t0, 12($s1)
    bne     $t0, $zero, 2f
    nop
    lui     $t0, %hi(io_answer)
    lw      $t1, %lo(io_answer)+32($t0)
    beq     $t1, $zero, 2f
    nop
    addiu   $t1, $t1, -1                    # one credit fewer, one more taken
    sw      $t1, %lo(io_answer)+32($t0)
    lui     $t0, %hi(io_send)
    lw      $t2, %lo(io_send)+12($t0)
    addiu   $t2, $t2, 1
    sw      $t2, %lo(io_send)+12($t0)
    addiu   $t0, $zero, 1                   # in play
    sw      $t0, 12($s1)
    lui     $a0, %hi(shot_line)             # sprintf(shot_line, start_text, player + 1, credits, plural)
    addiu   $a0, $a0, %lo(shot_line)
    lui     $a1, %hi(start_text)
    addiu   $a1, $a1, %lo(start_text)
    or      $a3, $t1, $zero
    jal     credit_sprintf
    addiu   $a2, $s2, 1
    lui     $a0, %hi(shot_line)
    jal     puts
    addiu   $a0, $a0, %lo(shot_line)
    jal     begin_play
    nop
2:  andi    $t0, $s0, 1                     # the trigger (first switch byte, bit 0), in play
    beq     $t0, $zero, 9f
    nop
    lw      $t0, 12($s1)
    beq     $t0, $zero, 9f
    nop
    jal     fire
    or      $a0, $s2, $zero
9:  lw      $s2, 28($sp)
    lw      $s1, 24($sp)
    lw      $s0, 20($sp)
    lw      $ra, 16($sp)
    jr      $ra
    addiu   $sp, $sp, 48
    .end    play_player

# a0: a square's XYZ2 pair in the chain, a1, a2: its centre in pixels, a3: half its side. The corners are
# (x - h, y - h) and (x + h + 1, y + h + 1), the sprite's far edge being outside it; in the frame's 1/16
# pixel units with the drawing offset (1728, 1824).
    .ent    place_square
place_square:
    subu    $t0, $a1, $a3
    addiu   $t0, $t0, 1728
    sll     $t0, $t0, 4
    andi    $t0, $t0, 0xFFFF
    subu    $t1, $a2, $a3
    addiu   $t1, $t1, 1824
    sll     $t1, $t1, 20
    or      $t0, $t0, $t1
    sw      $t0, 16($a0)
    addu    $t0, $a1, $a3
    addiu   $t0, $t0, 1729
    sll     $t0, $t0, 4
    andi    $t0, $t0, 0xFFFF
    addu    $t1, $a2, $a3
    addiu   $t1, $t1, 1825
    sll     $t1, $t1, 20
    or      $t0, $t0, $t1
    jr      $ra
    sw      $t0, 32($a0)
    .end    place_square

# The SIF calls the program links; the host answers them through its service table.
    .irp    name, SifInitRpc, SifLoadModule, SifBindRpc, SifCallRpc
    .globl  \name
\name:
    jr      $ra
    nop
    .endr

# SifCallRpc with its arguments as given (the ninth at 0($sp), which is why ra is kept in a word and not on the
# stack), then, when the module's answer holds more credits than the last one did, the line of the coin.
    .ent    poll_board
poll_board:
    lui     $t8, %hi(poll_return)
    sw      $ra, %lo(poll_return)($t8)
    jal     SifCallRpc
    nop
    lui     $t0, %hi(io_answer)
    lw      $a2, %lo(io_answer)+32($t0)     # the credits now
    lui     $t1, %hi(last_credits)
    lw      $t2, %lo(last_credits)($t1)
    sw      $a2, %lo(last_credits)($t1)
    sltu    $t2, $t2, $a2
    beq     $t2, $zero, 2f                  # no more than last time
    nop
    lui     $a3, %hi(plural_s)              # a3: "s", or the empty string after it for one credit
    addiu   $a3, $a3, %lo(plural_s)
    addiu   $t1, $zero, 1
    bne     $a2, $t1, 1f
    nop
    addiu   $a3, $a3, 1
1:  lui     $a0, %hi(shot_line)             # sprintf(shot_line, credit_text, credits, plural)
    addiu   $a0, $a0, %lo(shot_line)
    lui     $a1, %hi(credit_text)
    jal     sprintf
    addiu   $a1, $a1, %lo(credit_text)
    lui     $a0, %hi(shot_line)
    jal     puts
    addiu   $a0, $a0, %lo(shot_line)
2:  lui     $t8, %hi(poll_return)
    lw      $ra, %lo(poll_return)($t8)
    jr      $ra
    nop
    .end    poll_board

# sprintf with t0 = "s", or the empty string after it when a3 (the credits of the line) is 1.
    .ent    credit_sprintf
credit_sprintf:
    lui     $t0, %hi(plural_s)
    addiu   $t0, $t0, %lo(plural_s)
    addiu   $t1, $zero, 1
    bne     $a3, $t1, 1f
    nop
    addiu   $t0, $t0, 1
1:  j       sprintf
    nop
    .end    credit_sprintf

# puts for a trace line: printed only while trace_lines is set. The word is 0 in the program; the guest module sets
# it from ZOR7_DEMO_TRACE=1 as the program starts.
    .globl  trace_puts
    .ent    trace_puts
trace_puts:
    lui     $t0, %hi(trace_lines)
    lw      $t0, %lo(trace_lines)($t0)
    beq     $t0, $zero, 1f
    nop
    j       puts
    nop
1:  jr      $ra
    nop
    .end    trace_puts

    .section .data.play, "aw"
io_module:
    .asciz  "host:arcade-boot/RQLOCORE.IRX"
shot_text:
    .asciz  "[demo] P%d shot at %d,%d (target at %d,224): %d hits of %d shots"
start_text:
    .asciz  "[demo] P%d starts: %d credit%s left"
credit_text:
    .asciz  "[demo] credit inserted: %d credit%s"
plural_s:
    .asciz  "s"
    .align  4
io_client:                      # the SIF RPC client record
    .space  64
io_send:                        # the general-purpose output byte, each player's shot count, the credits taken
    .word   0, 0, 0, 0
io_answer:                      # per player x, y, switches, 0; the credits (the board's coin counter), the node's status
    .space  48
player_state:                   # per player: switches last frame, hits, shots, in play
    .space  32
target_x:
    .word   0
screen:                         # the screen record: its number in byte 4
    .space  8
shot_line:
    .space  128
poll_return:                    # poll_board's return address
    .word   0
last_credits:                   # the credits of the module's last answer
    .word   0
    .globl  trace_lines
trace_lines:                    # the demo's trace lines: 1 on
    .word   0

# The target and both sights as flat sprites: an END tag with DIRECT in its upper half, an A+D GIF tag, then
# PRIM and a colour and two corners for each.
    .align  4
play_chain:
    .word   0x70000000 | 11, 0, 0, 0x50000000 | 11
    .word   0x00008000 | 10, 0x10000000, 0x0E, 0
    .word   6, 0, 0x00, 0                       # PRIM: sprite
target_regs:
    .word   0x804040E0, 0x3F800000, 0x01, 0     # RGBAQ: the target
    .word   0, 0, 0x05, 0                       # XYZ2
    .word   0, 0, 0x05, 0                       # XYZ2
    .word   0x8030FF30, 0x3F800000, 0x01, 0     # RGBAQ: player 1's sight
    .word   0, 0, 0x05, 0
    .word   0, 0, 0x05, 0
    .word   0x8000FFFF, 0x3F800000, 0x01, 0     # RGBAQ: player 2's sight
    .word   0, 0, 0x05, 0
    .word   0, 0, 0x05, 0

# a0: the player. The shot: one more shot, a hit when the gun is on the picture within 24 px of the target's
# centre both ways, and the line with the player's hits and shots.
    .section .text.shot, "ax"
    .globl  shoot
    .ent    shoot
shoot:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    sll     $t0, $a0, 4
    lui     $t8, %hi(io_answer)             # t8: the module's record of the player
    addiu   $t8, $t8, %lo(io_answer)
    addu    $t8, $t8, $t0
    lui     $t9, %hi(player_state)          # t9: the player's state
    addiu   $t9, $t9, %lo(player_state)
    addu    $t9, $t9, $t0
    lw      $t2, 8($t9)                     # shots + 1
    addiu   $t2, $t2, 1
    sw      $t2, 8($t9)
    sll     $t3, $a0, 2                     # the shot count for the module, which sounds the shot
    lui     $t4, %hi(io_send)
    addiu   $t4, $t4, %lo(io_send)
    addu    $t4, $t4, $t3
    sw      $t2, 4($t4)
    lw      $t3, 0($t8)                     # a hit: within 24 px of the target's centre both ways
    lui     $t0, %hi(target_x)
    lw      $t4, %lo(target_x)($t0)
    subu    $t3, $t3, $t4
    addiu   $t3, $t3, 24
    sltiu   $t3, $t3, 49
    lw      $t5, 4($t8)
    addiu   $t5, $t5, -200
    sltiu   $t5, $t5, 49
    and     $t3, $t3, $t5
    lw      $t5, 0($t8)                     # and the gun on the picture
    slt     $t5, $t5, $zero
    xori    $t5, $t5, 1
    and     $t3, $t3, $t5
    lw      $t5, 4($t9)
    addu    $t5, $t5, $t3
    sw      $t5, 4($t9)
    addiu   $a2, $a0, 1                     # sprintf(shot_line, shot_text, player + 1, x, y, target_x, hits, shots)
    lui     $a0, %hi(shot_line)
    addiu   $a0, $a0, %lo(shot_line)
    lui     $a1, %hi(shot_text)
    addiu   $a1, $a1, %lo(shot_text)
    lw      $a3, 0($t8)
    lw      $t0, 4($t8)
    or      $t1, $t4, $zero
    or      $t3, $t2, $zero
    jal     sprintf
    or      $t2, $t5, $zero
    lui     $a0, %hi(shot_line)
    jal     puts
    addiu   $a0, $a0, %lo(shot_line)
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    shoot

# a0: the screen record, a1: the screen (0 waiting for players, 1 in play). Keeps the game's mode with it.
    .section .text.screen, "ax"
    .globl  set_screen
    .ent    set_screen
set_screen:
    sb      $a1, 4($a0)
    beq     $a1, $zero, 1f
    addiu   $t0, $zero, 10
    addiu   $t0, $zero, 6
1:  lui     $t1, %hi(game_mode)
    jr      $ra
    sh      $t0, %lo(game_mode)($t1)
    .end    set_screen

# a0: the player. The gun's shot, through the call the host counts.
    .section .text.fire, "ax"
    .ent    fire
fire:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    .globl  fire_call
fire_call:
    jal     shoot
    nop
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    fire

# The play screen, entered through the call the host watches for the start of play.
    .section .text.begin, "ax"
    .ent    begin_play
begin_play:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    lui     $a0, %hi(screen)
    addiu   $a0, $a0, %lo(screen)
    .globl  begin_call
begin_call:
    jal     set_screen
    addiu   $a1, $zero, 1
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    begin_play
