# The demo program's EE code. Its guest module (guest.cpp) holds the same code translated
# function by function; keep the two in step (addresses are fixed by demo.ld).
#
# The start-up code takes the main thread's stack from the kernel (SetupThread), which keeps the stacks interrupt
# handlers run on clear of it, and runs main. After its greeting the main thread registers a vblank handler, which
# counts vblanks and signals a semaphore, starts a worker thread and sets up the display (draw.s); it then draws a
# frame at each vblank and hands the worker one work item through a second semaphore. After 120 vblanks (two
# seconds) it stops handing out work and only draws; the worker waits on. Both threads' lines of every vblank are
# trace lines, printed only when the demo's trace is on (trace_puts, play.s).

    .set    noreorder
    .text

    .ent    main
main:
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
    addiu   $a0, $zero, 2       # INTC cause 2: vblank start
    lui     $a1, %hi(vblank_handler)
    addiu   $a1, $a1, %lo(vblank_handler)
    addiu   $a2, $zero, 0       # at the head of the handler list
    jal     AddIntcHandler
    addiu   $a3, $zero, 0       # its argument
    jal     EnableIntc
    addiu   $a0, $zero, 2
    lui     $a0, %hi(sema_param)
    jal     CreateSema          # the vblank ticks
    addiu   $a0, $a0, %lo(sema_param)
    or      $s0, $v0, $zero
    lui     $t0, %hi(tick_sema)
    sw      $s0, %lo(tick_sema)($t0)
    lui     $a0, %hi(sema_param)
    jal     CreateSema          # the work items
    addiu   $a0, $a0, %lo(sema_param)
    or      $s1, $v0, $zero
    lui     $a0, %hi(thread_param)
    jal     CreateThread
    addiu   $a0, $a0, %lo(thread_param)
    or      $a0, $v0, $zero
    jal     start_worker_and_display
    or      $a1, $s1, $zero     # the worker's argument: the work semaphore
main_loop:
    jal     next_frame          # waits for the vblank and draws
    addiu   $a0, $zero, 1
    lui     $a0, %hi(greeting)
    addiu   $a0, $a0, %lo(greeting)
    lui     $a1, %hi(main_text)
    addiu   $a1, $a1, %lo(main_text)
    lui     $t0, %hi(vblank_count)
    jal     sprintf             # sprintf(greeting, main_text, vblank_count)
    lw      $a2, %lo(vblank_count)($t0)
    lui     $a0, %hi(greeting)
    jal     trace_puts          # printed with the demo's trace lines on (play.s)
    addiu   $a0, $a0, %lo(greeting)
    jal     SignalSema          # one work item
    or      $a0, $s1, $zero
    beq     $zero, $zero, main_next
    nop
    .end    main

    .ent    worker
worker:                         # a0: the work semaphore
    or      $s0, $a0, $zero
worker_loop:
    jal     WaitSema
    or      $a0, $s0, $zero
    lui     $t0, %hi(items)
    lw      $a2, %lo(items)($t0)
    addiu   $a2, $a2, 1
    sw      $a2, %lo(items)($t0)
    lui     $a0, %hi(worker_line)
    addiu   $a0, $a0, %lo(worker_line)
    lui     $a1, %hi(worker_text)
    jal     sprintf             # sprintf(worker_line, worker_text, items)
    addiu   $a1, $a1, %lo(worker_text)
    lui     $a0, %hi(worker_line)
    jal     trace_puts
    addiu   $a0, $a0, %lo(worker_line)
    beq     $zero, $zero, worker_loop
    nop
    .end    worker

    .ent    vblank_handler
vblank_handler:                 # a0: the cause
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    lui     $t0, %hi(vblank_count)
    lw      $t1, %lo(vblank_count)($t0)
    addiu   $t1, $t1, 1
    sw      $t1, %lo(vblank_count)($t0)
    lui     $t0, %hi(tick_sema)
    jal     iSignalSema
    lw      $a0, %lo(tick_sema)($t0)
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end    vblank_handler

# The C library functions the program links; the host answers them through its service table.
    .globl  sprintf
sprintf:
    jr      $ra
    nop
    .globl  puts
puts:
    jr      $ra
    nop

# The EE kernel calls the program makes; the host answers them through its service table too.
AddIntcHandler:
    addiu   $v1, $zero, 16
    syscall
    jr      $ra
    nop
EnableIntc:
    addiu   $v1, $zero, 20
    syscall
    jr      $ra
    nop
CreateThread:
    addiu   $v1, $zero, 32
    syscall
    jr      $ra
    nop
    .globl  StartThread
StartThread:
    addiu   $v1, $zero, 34
    syscall
    jr      $ra
    nop
CreateSema:
    addiu   $v1, $zero, 64
    syscall
    jr      $ra
    nop
SignalSema:
    addiu   $v1, $zero, 66
    syscall
    jr      $ra
    nop
iSignalSema:
    addiu   $v1, $zero, -67
    syscall
    jr      $ra
    nop
WaitSema:
    addiu   $v1, $zero, 68
    syscall
    jr      $ra
    nop

# The rest of the main loop: another round until the handler has counted 120 vblanks, then the play (play.s).
main_next:
    lui     $t0, %hi(vblank_count)
    lw      $t1, %lo(vblank_count)($t0)
    slti    $t1, $t1, 120
    bne     $t1, $zero, main_loop
    nop
    j       play_loop
    nop

# The program's start, as every program's start-up code does it: the main stack at the top of RDRAM, 64 KiB, with
# the stack pointer SetupThread gives; then main.
    .align  4
    .globl  _start
    .ent    _start
_start:
    addiu   $a0, $zero, 0       # no gp of its own
    addiu   $a1, $zero, -1      # at the top of RDRAM
    jal     SetupThread
    lui     $a2, 1              # 64 KiB
    j       main
    or      $sp, $v0, $zero
    .end    _start
SetupThread:
    addiu   $v1, $zero, 60
    syscall
    jr      $ra
    nop

    .data
format:
    .asciz  "%s: the guest's printf greets %d players"
name:
    .asciz  "Corvane demo"
main_text:
    .asciz  "[demo] main thread: vblank %d, work item handed to the worker"
worker_text:
    .asciz  "[demo] worker thread: took work item %d"
    .align  4
greeting:                       # also the main thread's line
    .space  96
worker_line:
    .space  64
sema_param:                     # count, maxCount, initCount, waiting threads, attr, option
    .word   0, 1000, 0, 0, 0, 0
thread_param:                   # status, entry, stack, stackSize, gp, priority, current, attr, option
    .word   0, worker, worker_stack, 0x1000, 0, 10, 0, 0, 0
    .globl  vblank_count
vblank_count:
    .word   0
items:
    .word   0
tick_sema:
    .word   0

    .bss
    .align  4
worker_stack:
    .space  0x1000
