# The demo program's EE code. Its guest module (guest.cpp) holds the same code translated
# function by function; keep the two in step.

    .set    noreorder
    .text

    .globl  _start
    .ent    _start
_start:
    addiu   $a0, $zero, 0       # exit status
    addiu   $v1, $zero, 4       # EE kernel call 4: Exit
    syscall
    jr      $ra                 # reached only if the kernel returns
    nop
    .end    _start
