# The demo program's EE code. Its guest module (guest.cpp) holds the same code translated
# function by function; keep the two in step (addresses are fixed by demo.ld).

    .set    noreorder
    .text

    .globl  _start
    .ent    _start
_start:
    or      $s0, $ra, $zero     # keep the return address across the calls
    lui     $a0, %hi(greeting)
    addiu   $a0, $a0, %lo(greeting)
    lui     $a1, %hi(format)
    addiu   $a1, $a1, %lo(format)
    lui     $a2, %hi(name)
    addiu   $a3, $zero, 2
    jal     sprintf             # sprintf(greeting, format, name, 2)
    addiu   $a2, $a2, %lo(name)
    lui     $a0, %hi(greeting)
    jal     puts                # puts(greeting)
    addiu   $a0, $a0, %lo(greeting)
    or      $ra, $s0, $zero
    addiu   $a0, $zero, 0       # exit status
    addiu   $v1, $zero, 4       # EE kernel call 4: Exit
    syscall
    jr      $ra                 # reached only if the kernel returns
    nop
    .end    _start

# The C library functions the program links; the host answers both through its service table.
    .globl  sprintf
sprintf:
    jr      $ra
    nop
    .globl  puts
puts:
    jr      $ra
    nop

    .data
format:
    .asciz  "%s: the guest's printf greets %d players"
name:
    .asciz  "Corvane demo"
    .align  4
greeting:
    .space  64
