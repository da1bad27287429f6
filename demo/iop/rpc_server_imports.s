# The import tables of a module that runs one RPC server thread (the demo's I/O module; the RPC test module).
        .set noreorder
        .set noat
        .text
        .align  2
        .word   0x41E00000
        .word   0
        .half   0x0101
        .half   0
        .ascii  "thbase\0\0"
        .globl  CreateThread
CreateThread:
        jr      $ra
        addiu   $zero, $zero, 4
        .globl  StartThread
StartThread:
        jr      $ra
        addiu   $zero, $zero, 6
        .word   0, 0

        .word   0x41E00000
        .word   0
        .half   0x0101
        .half   0
        .ascii  "sifcmd\0\0"
        .globl  sceSifRegisterRpc
sceSifRegisterRpc:
        jr      $ra
        addiu   $zero, $zero, 17
        .globl  sceSifRpcLoop
sceSifRpcLoop:
        jr      $ra
        addiu   $zero, $zero, 22
        .word   0, 0
