// The demo's guest module: demo.elf's code (entry.s) in the form the recompiler emits, one host
// function per guest function or call return point, calling the host only through the host-service
// table.

#include <array>
#include <cstring>
#include <iterator>

#include "runtime/abi/GuestModuleAbi.h"

namespace {

const HostServiceTable* g_host = nullptr;

// Host-service slots of the C library functions and EE kernel calls the program makes.
constexpr uint32_t kSlotPuts = 79;
constexpr uint32_t kSlotSprintf = 85;
constexpr uint32_t kSlotCreateThread = kernelCallSlot(5);
constexpr uint32_t kSlotStartThread = kernelCallSlot(7);
constexpr uint32_t kSlotCreateSema = kernelCallSlot(27);
constexpr uint32_t kSlotSignalSema = kernelCallSlot(29);
constexpr uint32_t kSlotISignalSema = kernelCallSlot(30);
constexpr uint32_t kSlotWaitSema = kernelCallSlot(31);
constexpr uint32_t kSlotAddIntcHandler = kernelCallSlot(54);
constexpr uint32_t kSlotEnableIntc = kernelCallSlot(60);

constexpr int kZero = 0, kV0 = 2, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kS0 = 16, kS1 = 17, kSp = 29,
              kRa = 31;

// addiu rt, rs, imm: the 32-bit sum, sign-extended into the low doubleword.
void addiu(R5900Context* ctx, int rt, int rs, int16_t imm) {
    ctx->gpr[rt].s64[0] = static_cast<int32_t>(ctx->gpr[rs].u32[0] + static_cast<uint32_t>(int32_t{imm}));
}
// lui rt, imm: imm << 16, sign-extended.
void lui(R5900Context* ctx, int rt, uint16_t imm) {
    ctx->gpr[rt].s64[0] = static_cast<int32_t>(uint32_t{imm} << 16);
}
// or rd, rs, rt on the low doubleword.
void orr(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].u64[0] = ctx->gpr[rs].u64[0] | ctx->gpr[rt].u64[0];
}
// lw and sw on RDRAM (the program's data and stacks lie there), with the segment bits masked.
void lw(uint8_t* rdram, R5900Context* ctx, int rt, int base, int16_t offset) {
    int32_t word;
    std::memcpy(&word, rdram + ((ctx->gpr[base].u32[0] + offset) & 0x1FF'FFFF), 4);
    ctx->gpr[rt].s64[0] = word;
}
void sw(uint8_t* rdram, R5900Context* ctx, int rt, int base, int16_t offset) {
    std::memcpy(rdram + ((ctx->gpr[base].u32[0] + offset) & 0x1FF'FFFF), &ctx->gpr[rt].u32[0], 4);
}
// jal: the return address; the delay slot runs before the call.
void link(R5900Context* ctx, uint32_t returnAddress) {
    ctx->gpr[kRa].s64[0] = static_cast<int32_t>(returnAddress);
}

// A library function the host replaces: the host service, then back to the caller.
void callLibrary(uint32_t slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    g_host->service<RecompiledFunction>(slot)(rdram, ctx, runtime);
    ctx->pc = ctx->gpr[kRa].u32[0];
}
// An EE kernel call the host answers. The pc is the return address before the call, so a call that
// switches threads resumes this thread there.
void callKernel(uint32_t slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ctx->pc = ctx->gpr[kRa].u32[0];
    g_host->service<RecompiledFunction>(slot)(rdram, ctx, runtime);
}

// 0x00200140 sprintf and 0x00200148 puts.
void func_00200140(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSprintf, rdram, ctx, runtime);
}
void func_00200148(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotPuts, rdram, ctx, runtime);
}

// 0x00200150 AddIntcHandler to 0x002001C0 WaitSema.
void func_00200150(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotAddIntcHandler, rdram, ctx, runtime);
}
void func_00200160(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotEnableIntc, rdram, ctx, runtime);
}
void func_00200170(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotCreateThread, rdram, ctx, runtime);
}
void func_00200180(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotStartThread, rdram, ctx, runtime);
}
void func_00200190(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotCreateSema, rdram, ctx, runtime);
}
void func_002001A0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSignalSema, rdram, ctx, runtime);
}
void func_002001B0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotISignalSema, rdram, ctx, runtime);
}
void func_002001C0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotWaitSema, rdram, ctx, runtime);
}

// 0x00200094, after WaitSema in main_loop.
void func_00200094(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kA0, 0x0020);             // 0x00200094 lui $a0, %hi(greeting)
    addiu(ctx, kA0, kA0, 0x04A0);      // 0x00200098 addiu $a0, $a0, %lo(greeting)
    lui(ctx, kA1, 0x0020);             // 0x0020009C lui $a1, %hi(main_text)
    addiu(ctx, kA1, kA1, 0x0436);      // 0x002000A0 addiu $a1, $a1, %lo(main_text)
    lui(ctx, kT0, 0x0020);             // 0x002000A4 lui $t0, %hi(vblank_count)
    link(ctx, 0x002000B0);             // 0x002000A8 jal sprintf
    lw(rdram, ctx, kA2, kT0, 0x057C);  // 0x002000AC lw $a2, %lo(vblank_count)($t0) (delay slot)
    func_00200140(rdram, ctx, runtime);
    if (ctx->pc != 0x002000B0) return;
    lui(ctx, kA0, 0x0020);         // 0x002000B0 lui $a0, %hi(greeting)
    link(ctx, 0x002000BC);         // 0x002000B4 jal puts
    addiu(ctx, kA0, kA0, 0x04A0);  // 0x002000B8 addiu $a0, $a0, %lo(greeting) (delay slot)
    func_00200148(rdram, ctx, runtime);
    if (ctx->pc != 0x002000BC) return;
    link(ctx, 0x002000C4);      // 0x002000BC jal SignalSema
    orr(ctx, kA0, kS1, kZero);  // 0x002000C0 or $a0, $s1, $zero (delay slot)
    func_002001A0(rdram, ctx, runtime);
    if (ctx->pc != 0x002000C4) return;
    ctx->pc = 0x002001D0;  // 0x002000C4 b main_next (delay slot: nop)
}

// 0x002001F0 wait_vsync: the host's vsync wait for a0 vblanks; the caller resumes at ra.
void func_002001F0(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    g_host->service<core_service::WaitVSyncTicks>(kSlotWaitVSyncTicks)(runtime, ctx->gpr[kA0].u32[0],
                                                                       ctx->gpr[kRa].u32[0]);
}

// 0x0020008C main_loop
void func_0020008C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    link(ctx, 0x00200094);               // 0x0020008C jal wait_vsync
    addiu(ctx, kA0, kZero, 1);           // 0x00200090 addiu $a0, $zero, 1 (delay slot)
    func_002001F0(rdram, ctx, runtime);  // does not return: the thread resumes at 0x00200094
}

// 0x002001D0 main_next
void func_002001D0(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    lui(ctx, kT0, 0x0020);                              // 0x002001D0 lui $t0, %hi(vblank_count)
    lw(rdram, ctx, kT1, kT0, 0x057C);                   // 0x002001D4 lw $t1, %lo(vblank_count)($t0)
    ctx->gpr[kT1].u64[0] = ctx->gpr[kT1].s64[0] < 120;  // 0x002001D8 slti $t1, $t1, 120
    if (ctx->gpr[kT1].u64[0] != 0) {                    // 0x002001DC bne $t1, $zero, main_loop (delay: nop)
        ctx->pc = 0x0020008C;
        return;
    }
    orr(ctx, kRa, kZero, kZero);     // 0x002001E4 or $ra, $zero, $zero
    ctx->pc = ctx->gpr[kRa].u32[0];  // 0x002001E8 jr $ra (delay slot: nop)
}

// 0x00200000 _start
void func_00200000(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kA0, 0x0020);         // 0x00200000 lui $a0, %hi(greeting)
    addiu(ctx, kA0, kA0, 0x04A0);  // 0x00200004 addiu $a0, $a0, %lo(greeting)
    lui(ctx, kA1, 0x0020);         // 0x00200008 lui $a1, %hi(format)
    addiu(ctx, kA1, kA1, 0x0400);  // 0x0020000C addiu $a1, $a1, %lo(format)
    lui(ctx, kA2, 0x0020);         // 0x00200010 lui $a2, %hi(name)
    addiu(ctx, kA3, kZero, 2);     // 0x00200014 addiu $a3, $zero, 2
    link(ctx, 0x00200020);         // 0x00200018 jal sprintf
    addiu(ctx, kA2, kA2, 0x0429);  // 0x0020001C addiu $a2, $a2, %lo(name) (delay slot)
    func_00200140(rdram, ctx, runtime);
    if (ctx->pc != 0x00200020) return;
    lui(ctx, kA0, 0x0020);         // 0x00200020 lui $a0, %hi(greeting)
    link(ctx, 0x0020002C);         // 0x00200024 jal puts
    addiu(ctx, kA0, kA0, 0x04A0);  // 0x00200028 addiu $a0, $a0, %lo(greeting) (delay slot)
    func_00200148(rdram, ctx, runtime);
    if (ctx->pc != 0x0020002C) return;
    addiu(ctx, kA0, kZero, 2);     // 0x0020002C addiu $a0, $zero, 2
    lui(ctx, kA1, 0x0020);         // 0x00200030 lui $a1, %hi(vblank_handler)
    addiu(ctx, kA1, kA1, 0x0110);  // 0x00200034 addiu $a1, $a1, %lo(vblank_handler)
    addiu(ctx, kA2, kZero, 0);     // 0x00200038 addiu $a2, $zero, 0
    link(ctx, 0x00200044);         // 0x0020003C jal AddIntcHandler
    addiu(ctx, kA3, kZero, 0);     // 0x00200040 addiu $a3, $zero, 0 (delay slot)
    func_00200150(rdram, ctx, runtime);
    if (ctx->pc != 0x00200044) return;
    link(ctx, 0x0020004C);      // 0x00200044 jal EnableIntc
    addiu(ctx, kA0, kZero, 2);  // 0x00200048 addiu $a0, $zero, 2 (delay slot)
    func_00200160(rdram, ctx, runtime);
    if (ctx->pc != 0x0020004C) return;
    lui(ctx, kA0, 0x0020);         // 0x0020004C lui $a0, %hi(sema_param)
    link(ctx, 0x00200058);         // 0x00200050 jal CreateSema
    addiu(ctx, kA0, kA0, 0x0540);  // 0x00200054 addiu $a0, $a0, %lo(sema_param) (delay slot)
    func_00200190(rdram, ctx, runtime);
    if (ctx->pc != 0x00200058) return;
    orr(ctx, kS0, kV0, kZero);         // 0x00200058 or $s0, $v0, $zero
    lui(ctx, kT0, 0x0020);             // 0x0020005C lui $t0, %hi(tick_sema)
    sw(rdram, ctx, kS0, kT0, 0x0584);  // 0x00200060 sw $s0, %lo(tick_sema)($t0)
    lui(ctx, kA0, 0x0020);             // 0x00200064 lui $a0, %hi(sema_param)
    link(ctx, 0x00200070);             // 0x00200068 jal CreateSema
    addiu(ctx, kA0, kA0, 0x0540);      // 0x0020006C addiu $a0, $a0, %lo(sema_param) (delay slot)
    func_00200190(rdram, ctx, runtime);
    if (ctx->pc != 0x00200070) return;
    orr(ctx, kS1, kV0, kZero);     // 0x00200070 or $s1, $v0, $zero
    lui(ctx, kA0, 0x0020);         // 0x00200074 lui $a0, %hi(thread_param)
    link(ctx, 0x00200080);         // 0x00200078 jal CreateThread
    addiu(ctx, kA0, kA0, 0x0558);  // 0x0020007C addiu $a0, $a0, %lo(thread_param) (delay slot)
    func_00200170(rdram, ctx, runtime);
    if (ctx->pc != 0x00200080) return;
    orr(ctx, kA0, kV0, kZero);  // 0x00200080 or $a0, $v0, $zero
    link(ctx, 0x0020008C);      // 0x00200084 jal StartThread
    orr(ctx, kA1, kS1, kZero);  // 0x00200088 or $a1, $s1, $zero (delay slot)
    func_00200180(rdram, ctx, runtime);
    if (ctx->pc != 0x0020008C) return;
    func_0020008C(rdram, ctx, runtime);
}

// 0x002000D8, after WaitSema in worker_loop.
void func_002000D8(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT0, 0x0020);             // 0x002000D8 lui $t0, %hi(items)
    lw(rdram, ctx, kA2, kT0, 0x0580);  // 0x002000DC lw $a2, %lo(items)($t0)
    addiu(ctx, kA2, kA2, 1);           // 0x002000E0 addiu $a2, $a2, 1
    sw(rdram, ctx, kA2, kT0, 0x0580);  // 0x002000E4 sw $a2, %lo(items)($t0)
    lui(ctx, kA0, 0x0020);             // 0x002000E8 lui $a0, %hi(worker_line)
    addiu(ctx, kA0, kA0, 0x0500);      // 0x002000EC addiu $a0, $a0, %lo(worker_line)
    lui(ctx, kA1, 0x0020);             // 0x002000F0 lui $a1, %hi(worker_text)
    link(ctx, 0x002000FC);             // 0x002000F4 jal sprintf
    addiu(ctx, kA1, kA1, 0x0474);      // 0x002000F8 addiu $a1, $a1, %lo(worker_text) (delay slot)
    func_00200140(rdram, ctx, runtime);
    if (ctx->pc != 0x002000FC) return;
    lui(ctx, kA0, 0x0020);         // 0x002000FC lui $a0, %hi(worker_line)
    link(ctx, 0x00200108);         // 0x00200100 jal puts
    addiu(ctx, kA0, kA0, 0x0500);  // 0x00200104 addiu $a0, $a0, %lo(worker_line) (delay slot)
    func_00200148(rdram, ctx, runtime);
    if (ctx->pc != 0x00200108) return;
    ctx->pc = 0x002000D0;  // 0x00200108 b worker_loop (delay slot: nop)
}

// 0x002000D0 worker_loop
void func_002000D0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    link(ctx, 0x002000D8);      // 0x002000D0 jal WaitSema
    orr(ctx, kA0, kS0, kZero);  // 0x002000D4 or $a0, $s0, $zero (delay slot)
    func_002001C0(rdram, ctx, runtime);
    if (ctx->pc != 0x002000D8) return;
    func_002000D8(rdram, ctx, runtime);
}

// 0x002000CC worker
void func_002000CC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    orr(ctx, kS0, kA0, kZero);  // 0x002000CC or $s0, $a0, $zero
    func_002000D0(rdram, ctx, runtime);
}

// 0x00200110 vblank_handler
void func_00200110(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);         // 0x00200110 addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);       // 0x00200114 sw $ra, 0($sp)
    lui(ctx, kT0, 0x0020);             // 0x00200118 lui $t0, %hi(vblank_count)
    lw(rdram, ctx, kT1, kT0, 0x057C);  // 0x0020011C lw $t1, %lo(vblank_count)($t0)
    addiu(ctx, kT1, kT1, 1);           // 0x00200120 addiu $t1, $t1, 1
    sw(rdram, ctx, kT1, kT0, 0x057C);  // 0x00200124 sw $t1, %lo(vblank_count)($t0)
    lui(ctx, kT0, 0x0020);             // 0x00200128 lui $t0, %hi(tick_sema)
    link(ctx, 0x00200134);             // 0x0020012C jal iSignalSema
    lw(rdram, ctx, kA0, kT0, 0x0584);  // 0x00200130 lw $a0, %lo(tick_sema)($t0) (delay slot)
    func_002001B0(rdram, ctx, runtime);
    if (ctx->pc != 0x00200134) return;
    lw(rdram, ctx, kRa, kSp, 0);     // 0x00200134 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);        // 0x0020013C addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];  // 0x00200138 jr $ra
}

constexpr uint32_t kImageStart = 0x00200000;
constexpr uint32_t kImageEnd = 0x00200220;

struct Function {
    uint32_t pc;
    RecompiledFunction function;
};
constexpr Function kFunctions[] = {
    {0x00200000, &func_00200000}, {0x0020008C, &func_0020008C}, {0x00200094, &func_00200094},
    {0x002000CC, &func_002000CC}, {0x002000D0, &func_002000D0}, {0x002000D8, &func_002000D8},
    {0x00200110, &func_00200110}, {0x00200140, &func_00200140}, {0x00200148, &func_00200148},
    {0x00200150, &func_00200150}, {0x00200160, &func_00200160}, {0x00200170, &func_00200170},
    {0x00200180, &func_00200180}, {0x00200190, &func_00200190}, {0x002001A0, &func_002001A0},
    {0x002001B0, &func_002001B0}, {0x002001C0, &func_002001C0}, {0x002001D0, &func_002001D0},
    {0x002001F0, &func_002001F0},
};
constexpr auto kSlots = [] {
    std::array<RecompiledFunction, (kImageEnd - kImageStart) / 4> slots{};
    for (const Function& f : kFunctions) slots[(f.pc - kImageStart) / 4] = f.function;
    return slots;
}();

}  // namespace

extern "C" bool zor7AttachGuest(const HostServiceTable* host, GuestImage* image) {
    if (host->version != kHostServiceTableVersion || host->contextSize != kGuestContextSize ||
        host->pcOffset != kGuestContextPcOffset || host->fprOffset != kGuestContextFprOffset)
        return false;
    g_host = host;
    *image = {kImageStart, kImageEnd, static_cast<uint32_t>(kSlots.size()), 0, kSlots.data()};
    return true;
}
