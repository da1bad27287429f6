# The benchmark loop: ALU work, word, halfword and byte loads and stores in IOP RAM, and taken branches.
# It never ends by itself; the benchmark stops it after a number of instructions.
        .set noreorder
        .set noat
        .text
        .globl  _start
_start:
        la      $a0, buffer
        move    $t9, $zero
        move    $t1, $zero
loop:
        lw      $t0, 0($a0)
        addiu   $t1, $t1, 3
        xor     $t2, $t0, $t1
        sll     $t3, $t2, 2
        lw      $t4, 4($a0)
        addu    $t5, $t3, $t4
        sw      $t5, 8($a0)
        andi    $t6, $t9, 0x3F
        sll     $t6, $t6, 2
        addu    $t7, $a0, $t6
        beq     $zero, $zero, 1f
        sb      $t5, 16($t7)
        nop
1:      lhu     $t8, 16($t7)
        subu    $t0, $t8, $t1
        sltu    $t2, $t0, $t1
        sra     $t3, $t0, 5
        or      $t4, $t3, $t2
        sh      $t4, 4($a0)
        addiu   $t9, $t9, 1
        bgez    $t9, loop
        sw      $t0, 12($a0)
        b       loop
        move    $t9, $zero

        .data
        .align  4
buffer:
        .space  512
