// The demo's guest module: demo.elf's code (entry.s) in the form the recompiler emits, one host
// function per guest function or call return point, calling the host only through the host-service
// table.

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "demo/DemoSymbols.h"
#include "runtime/abi/GuestModuleAbi.h"

namespace {

const HostServiceTable* g_host = nullptr;
bool g_traceLines = false;  // ZOR7_DEMO_TRACE=1: the program's trace lines are printed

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
constexpr uint32_t kSlotSetupThread = kernelCallSlot(111);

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

// 0x002063A8 trace_puts (play.s): puts while trace_lines is set.
void func_002063A8(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    constexpr uint32_t kTraceLines = demo_symbols::kTraceLines;
    lui(ctx, kT0, static_cast<uint16_t>((kTraceLines + 0x8000) >> 16));    // lui $t0, %hi(trace_lines)
    lw(rdram, ctx, kT0, kT0, static_cast<int16_t>(kTraceLines & 0xFFFF));  // lw $t0, %lo(trace_lines)($t0)
    if (ctx->gpr[kT0].u64[0] == 0) {                                       // beq $t0, $zero, 1f (delay: nop)
        ctx->pc = ctx->gpr[kRa].u32[0];                                    // 1: jr $ra (delay slot: nop)
        return;
    }
    func_00200148(rdram, ctx, runtime);  // j puts (delay slot: nop)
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
// 0x00200208 SetupThread.
void func_00200208(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSetupThread, rdram, ctx, runtime);
}

// ---- draw.s ----

// Host-service slots of the graphics library functions (stub-name entries).
constexpr uint32_t kSlotSceGsResetGraph = stubServiceSlot(233);
constexpr uint32_t kSlotSceGsSetDefDBuff = stubServiceSlot(237);
constexpr uint32_t kSlotSceGsSyncV = stubServiceSlot(246);
constexpr uint32_t kSlotSceGsSwapDBuff = stubServiceSlot(244);
constexpr uint32_t kSlotSceGsSetDefLoadImage = stubServiceSlot(241);
constexpr uint32_t kSlotSceGsExecLoadImage = stubServiceSlot(228);
constexpr uint32_t kSlotSceGsSyncPath = stubServiceSlot(245);
constexpr uint32_t kSlotSceDmaGetChan = stubServiceSlot(196);
constexpr uint32_t kSlotSceDmaSend = stubServiceSlot(207);
constexpr uint32_t kSlotSceDmaSync = stubServiceSlot(211);
constexpr uint32_t kSlotSceVif1PkInit = stubServiceSlot(256);
constexpr uint32_t kSlotSceVif1PkReset = stubServiceSlot(259);
constexpr uint32_t kSlotSceVif1PkCnt = stubServiceSlot(254);
constexpr uint32_t kSlotSceVif1PkOpenDirectCode = stubServiceSlot(257);
constexpr uint32_t kSlotSceVif1PkOpenGifTag = stubServiceSlot(258);
constexpr uint32_t kSlotSceVif1PkAddGsAD = stubServiceSlot(249);
constexpr uint32_t kSlotSceVif1PkCloseGifTag = stubServiceSlot(253);
constexpr uint32_t kSlotSceVif1PkCloseDirectCode = stubServiceSlot(252);
constexpr uint32_t kSlotSceVif1PkEnd = stubServiceSlot(255);
constexpr uint32_t kSlotSceVif1PkTerminate = stubServiceSlot(261);

constexpr int kV1 = 3, kT2 = 10, kT3 = 11, kT4 = 12, kT5 = 13, kT6 = 14, kT7 = 15, kS2 = 18;

// The data draw.s names, by address (demo.ld places them).
constexpr uint32_t kBackground = 0x00202800, kFrameId = 0x00202804, kVif1Chan = 0x00202808, kDbuf = 0x00202810,
                   kImageRec = 0x00202A40, kPacket = 0x00202AA0, kAdTag = 0x00202AC0, kSpriteRegs = 0x00202AD0,
                   kSpriteRegsEnd = 0x00202BC0, kProgramChain = 0x00202BC0, kSolidChain = 0x00202E80,
                   kSolidAngleTag = 0x00203210, kAngleTable = 0x00203230, kTexture = 0x00203630, kPalette = 0x00204630,
                   kPacketBuffer = 0x00204A30, kVblankCount = 0x0020057C;

constexpr uint16_t hi(uint32_t address) {
    return static_cast<uint16_t>((address + 0x8000) >> 16);
}
constexpr int16_t lo(uint32_t address) {
    return static_cast<int16_t>(address & 0xFFFF);
}
// The shifts, logic and byte store the drawing code uses, on the low word as the R5900 does.
void sll(R5900Context* ctx, int rd, int rt, int sa) {
    ctx->gpr[rd].s64[0] = static_cast<int32_t>(ctx->gpr[rt].u32[0] << sa);
}
void srl(R5900Context* ctx, int rd, int rt, int sa) {
    ctx->gpr[rd].s64[0] = static_cast<int32_t>(ctx->gpr[rt].u32[0] >> sa);
}
void andi(R5900Context* ctx, int rt, int rs, uint16_t imm) {
    ctx->gpr[rt].u64[0] = ctx->gpr[rs].u64[0] & imm;
}
void xori(R5900Context* ctx, int rt, int rs, uint16_t imm) {
    ctx->gpr[rt].u64[0] = ctx->gpr[rs].u64[0] ^ imm;
}
void ori(R5900Context* ctx, int rt, int rs, uint16_t imm) {
    ctx->gpr[rt].u64[0] = ctx->gpr[rs].u64[0] | imm;
}
void addu(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].s64[0] = static_cast<int32_t>(ctx->gpr[rs].u32[0] + ctx->gpr[rt].u32[0]);
}
void subu(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].s64[0] = static_cast<int32_t>(ctx->gpr[rs].u32[0] - ctx->gpr[rt].u32[0]);
}
void slti(R5900Context* ctx, int rt, int rs, int16_t imm) {
    ctx->gpr[rt].u64[0] = ctx->gpr[rs].s64[0] < imm ? 1 : 0;
}
void sb(uint8_t* rdram, R5900Context* ctx, int rt, int base, int16_t offset) {
    rdram[(ctx->gpr[base].u32[0] + offset) & 0x1FF'FFFF] = ctx->gpr[rt].u8[0];
}
void ld(uint8_t* rdram, R5900Context* ctx, int rt, int base, int16_t offset) {
    std::memcpy(&ctx->gpr[rt].u64[0], rdram + ((ctx->gpr[base].u32[0] + offset) & 0x1FF'FFFF), 8);
}
void lq(uint8_t* rdram, R5900Context* ctx, int rt, int base, int16_t offset) {
    std::memcpy(ctx->gpr[rt].u8, rdram + ((ctx->gpr[base].u32[0] + offset) & 0x1FF'FFF0), 16);
}
// sw to a hardware register: through the host's store.
void swHardware(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int rt, int base, int16_t offset) {
    g_host->service<core_service::Write<uint32_t>>(kSlotWrite32)(runtime, rdram, ctx, ctx->gpr[base].u32[0] + offset,
                                                                 ctx->gpr[rt].u32[0]);
}
// lui, then addiu of the low half: a data address.
void la(R5900Context* ctx, int rt, uint32_t address) {
    lui(ctx, rt, hi(address));
    addiu(ctx, rt, rt, lo(address));
}

// 0x00201B6C to 0x00201C04: the graphics library functions.
void func_00201B6C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceGsResetGraph, rdram, ctx, runtime);
}
void func_00201B74(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceGsSetDefDBuff, rdram, ctx, runtime);
}
// sceGsSyncV blocks the thread until the vblank, which resumes it at its return address.
void func_00201B7C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSceGsSyncV, rdram, ctx, runtime);
}
void func_00201B84(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceGsSwapDBuff, rdram, ctx, runtime);
}
void func_00201B8C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceGsSetDefLoadImage, rdram, ctx, runtime);
}
void func_00201B94(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceGsExecLoadImage, rdram, ctx, runtime);
}
void func_00201B9C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceGsSyncPath, rdram, ctx, runtime);
}
void func_00201BA4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceDmaGetChan, rdram, ctx, runtime);
}
void func_00201BAC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceDmaSend, rdram, ctx, runtime);
}
void func_00201BB4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceDmaSync, rdram, ctx, runtime);
}
void func_00201BBC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkInit, rdram, ctx, runtime);
}
void func_00201BC4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkReset, rdram, ctx, runtime);
}
void func_00201BCC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkCnt, rdram, ctx, runtime);
}
void func_00201BD4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkOpenDirectCode, rdram, ctx, runtime);
}
void func_00201BDC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkOpenGifTag, rdram, ctx, runtime);
}
void func_00201BE4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkAddGsAD, rdram, ctx, runtime);
}
void func_00201BEC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkCloseGifTag, rdram, ctx, runtime);
}
void func_00201BF4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkCloseDirectCode, rdram, ctx, runtime);
}
void func_00201BFC(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkEnd, rdram, ctx, runtime);
}
void func_00201C04(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callLibrary(kSlotSceVif1PkTerminate, rdram, ctx, runtime);
}

// A jal to `function` returning at `returnAddress`; false when the call left elsewhere (the thread was switched).
bool call(RecompiledFunction function, uint32_t returnAddress, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    link(ctx, returnAddress);
    function(rdram, ctx, runtime);
    return ctx->pc == returnAddress;
}

// 0x00201C0C set_dbuf
void func_00201C0C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);    // 0x00201C0C addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);  // 0x00201C10 sw $ra, 0($sp)
    // 0x00201C14 jal sceGsSetDefDBuff (delay slot: nop)
    if (!call(&func_00201B74, 0x00201C1C, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kDbuf));                   // 0x00201C1C lui $t0, %hi(dbuf)
    lw(rdram, ctx, kT1, kT0, lo(kDbuf + 56));   // 0x00201C20 lw $t1, %lo(dbuf)+56($t0)
    ori(ctx, kT1, kT1, 140);                    // 0x00201C24 ori $t1, $t1, 140
    sw(rdram, ctx, kT1, kT0, lo(kDbuf + 56));   // 0x00201C28 sw $t1, %lo(dbuf)+56($t0)
    lw(rdram, ctx, kT1, kT0, lo(kDbuf + 96));   // 0x00201C2C lw $t1, %lo(dbuf)+96($t0)
    ori(ctx, kT1, kT1, 140);                    // 0x00201C30 ori $t1, $t1, 140
    sw(rdram, ctx, kT1, kT0, lo(kDbuf + 96));   // 0x00201C34 sw $t1, %lo(dbuf)+96($t0)
    lw(rdram, ctx, kT1, kT0, lo(kDbuf + 112));  // 0x00201C38 lw $t1, %lo(dbuf)+112($t0)
    addiu(ctx, kT1, kT1, 140);                  // 0x00201C3C addiu $t1, $t1, 140
    sw(rdram, ctx, kT1, kT0, lo(kDbuf + 112));  // 0x00201C40 sw $t1, %lo(dbuf)+112($t0)
    lw(rdram, ctx, kT1, kT0, lo(kDbuf + 352));  // 0x00201C44 lw $t1, %lo(dbuf)+352($t0)
    addiu(ctx, kT1, kT1, 140);                  // 0x00201C48 addiu $t1, $t1, 140
    sw(rdram, ctx, kT1, kT0, lo(kDbuf + 352));  // 0x00201C4C sw $t1, %lo(dbuf)+352($t0)
    lw(rdram, ctx, kRa, kSp, 0);                // 0x00201C50 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);                   // 0x00201C58 addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];             // 0x00201C54 jr $ra
}

// 0x0020193C make_texture
void func_0020193C(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    la(ctx, kT0, kTexture);               // 0x0020193C lui, addiu $t0, texture
    orr(ctx, kT1, kZero, kZero);          // 0x00201944 or $t1, $zero, $zero
    do {                                  // 0x00201948 1:
        andi(ctx, kT2, kT1, 63);          // andi $t2, $t1, 63
        srl(ctx, kT3, kT1, 6);            // srl $t3, $t1, 6
        srl(ctx, kT2, kT2, 3);            // srl $t2, $t2, 3
        srl(ctx, kT3, kT3, 3);            // srl $t3, $t3, 3
        sll(ctx, kT3, kT3, 3);            // sll $t3, $t3, 3
        addu(ctx, kT2, kT2, kT3);         // addu $t2, $t2, $t3
        sll(ctx, kT2, kT2, 2);            // sll $t2, $t2, 2
        addu(ctx, kT4, kT0, kT1);         // addu $t4, $t0, $t1
        sb(rdram, ctx, kT2, kT4, 0);      // sb $t2, 0($t4)
        addiu(ctx, kT1, kT1, 1);          // addiu $t1, $t1, 1
        slti(ctx, kT5, kT1, 4096);        // slti $t5, $t1, 4096
    } while (ctx->gpr[kT5].u64[0] != 0);  // 0x00201974 bne $t5, $zero, 1b (delay slot: nop)
    la(ctx, kT0, kPalette);               // 0x0020197C lui, addiu $t0, palette
    orr(ctx, kT1, kZero, kZero);          // 0x00201984 or $t1, $zero, $zero
    do {                                  // 0x00201988 2:
        sll(ctx, kT2, kT1, 2);            // sll $t2, $t1, 2
        addu(ctx, kT3, kT0, kT2);         // addu $t3, $t0, $t2
        xori(ctx, kT4, kT1, 255);         // xori $t4, $t1, 255
        sll(ctx, kT4, kT4, 8);            // sll $t4, $t4, 8
        orr(ctx, kT5, kT1, kT4);          // or $t5, $t1, $t4
        sll(ctx, kT6, kT1, 1);            // sll $t6, $t1, 1
        addu(ctx, kT6, kT6, kT1);         // addu $t6, $t6, $t1
        andi(ctx, kT6, kT6, 255);         // andi $t6, $t6, 255
        sll(ctx, kT6, kT6, 16);           // sll $t6, $t6, 16
        orr(ctx, kT5, kT5, kT6);          // or $t5, $t5, $t6
        andi(ctx, kT6, kT1, 4);           // andi $t6, $t1, 4
        sll(ctx, kT6, kT6, 4);            // sll $t6, $t6, 4
        addiu(ctx, kT7, kZero, 0x80);     // addiu $t7, $zero, 0x80
        subu(ctx, kT7, kT7, kT6);         // subu $t7, $t7, $t6
        sll(ctx, kT7, kT7, 24);           // sll $t7, $t7, 24
        orr(ctx, kT5, kT5, kT7);          // or $t5, $t5, $t7
        sw(rdram, ctx, kT5, kT3, 0);      // sw $t5, 0($t3)
        addiu(ctx, kT1, kT1, 1);          // addiu $t1, $t1, 1
        slti(ctx, kT2, kT1, 256);         // slti $t2, $t1, 256
    } while (ctx->gpr[kT2].u64[0] != 0);  // 0x002019D4 bne $t2, $zero, 2b (delay slot: nop)
    ctx->pc = ctx->gpr[kRa].u32[0];       // 0x002019DC jr $ra (delay slot: nop)
}

// 0x00201810, after StartThread in start_worker_and_display.
void func_00201810(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kA0, kZero, 0);  // 0x00201810 sceGsResetGraph(0, 1, 2, 0)
    addiu(ctx, kA1, kZero, 1);
    addiu(ctx, kA2, kZero, 2);
    addiu(ctx, kA3, kZero, 0);  // (delay slot)
    if (!call(&func_00201B6C, 0x00201824, rdram, ctx, runtime)) return;
    la(ctx, kA0, kDbuf);  // 0x00201824 set_dbuf(dbuf, 0, 640, 448, 2, 0, 1)
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 640);
    addiu(ctx, kA3, kZero, 448);
    addiu(ctx, kT0, kZero, 2);
    addiu(ctx, kT1, kZero, 0);
    addiu(ctx, kT2, kZero, 1);  // (delay slot)
    if (!call(&func_00201C0C, 0x00201848, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kDbuf));                   // 0x00201848 lui $t0, %hi(dbuf)
    lui(ctx, kT1, hi(kBackground));             // 0x0020184C lui $t1, %hi(background)
    lw(rdram, ctx, kT1, kT1, lo(kBackground));  // 0x00201850 lw $t1, %lo(background)($t1)
    sw(rdram, ctx, kT1, kT0, lo(kDbuf + 256));  // 0x00201854 sw $t1, %lo(dbuf)+256($t0)
    sw(rdram, ctx, kT1, kT0, lo(kDbuf + 496));  // 0x00201858 sw $t1, %lo(dbuf)+496($t0)
    addiu(ctx, kA0, kZero, 1);                  // 0x00201860 (delay slot) sceDmaGetChan(1)
    if (!call(&func_00201BA4, 0x00201864, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));                                        // 0x00201864 lui $t0, %hi(vif1_chan)
    sw(rdram, ctx, kV0, kT0, lo(kVif1Chan));                             // 0x00201868 sw $v0, %lo(vif1_chan)($t0)
    addiu(ctx, kT1, kZero, 0x40);                                        // 0x0020186C addiu $t1, $zero, 0x40
    swHardware(rdram, ctx, runtime, kT1, kV0, 0);                        // 0x00201870 sw $t1, 0($v0): CHCR
    if (!call(&func_0020193C, 0x0020187C, rdram, ctx, runtime)) return;  // 0x00201874 jal make_texture
    la(ctx, kA0, kImageRec);  // 0x0020187C sceGsSetDefLoadImage(image_rec, 13440, 1, 0x13, 0, 0, 64, 64)
    addiu(ctx, kA1, kZero, 13440);
    addiu(ctx, kA2, kZero, 1);
    addiu(ctx, kA3, kZero, 0x13);
    addiu(ctx, kT0, kZero, 0);
    addiu(ctx, kT1, kZero, 0);
    addiu(ctx, kT2, kZero, 64);
    addiu(ctx, kT3, kZero, 64);  // (delay slot)
    if (!call(&func_00201B8C, 0x002018A4, rdram, ctx, runtime)) return;
    la(ctx, kA0, kImageRec);  // 0x002018A4 sceGsExecLoadImage(image_rec, texture)
    la(ctx, kA1, kTexture);
    if (!call(&func_00201B94, 0x002018B8, rdram, ctx, runtime)) return;
    la(ctx, kA0, kImageRec);  // 0x002018B8 sceGsSetDefLoadImage(image_rec, 13472, 1, 0, 0, 0, 16, 16)
    addiu(ctx, kA1, kZero, 13472);
    addiu(ctx, kA2, kZero, 1);
    addiu(ctx, kA3, kZero, 0);
    addiu(ctx, kT0, kZero, 0);
    addiu(ctx, kT1, kZero, 0);
    addiu(ctx, kT2, kZero, 16);
    addiu(ctx, kT3, kZero, 16);  // (delay slot)
    if (!call(&func_00201B8C, 0x002018E0, rdram, ctx, runtime)) return;
    la(ctx, kA0, kImageRec);  // 0x002018E0 sceGsExecLoadImage(image_rec, palette)
    la(ctx, kA1, kPalette);
    if (!call(&func_00201B94, 0x002018F4, rdram, ctx, runtime)) return;
    addiu(ctx, kA0, kZero, 0);  // 0x002018F4 sceGsSyncPath(0, 0)
    addiu(ctx, kA1, kZero, 0);
    if (!call(&func_00201B9C, 0x00201900, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));  // 0x00201900 sceDmaSend(vif1_chan, program_chain)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    la(ctx, kA1, kProgramChain);
    if (!call(&func_00201BAC, 0x00201914, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));  // 0x00201914 sceDmaSync(vif1_chan, 0, 0)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 0);
    if (!call(&func_00201BB4, 0x00201928, rdram, ctx, runtime)) return;
    lw(rdram, ctx, kRa, kSp, 0);     // 0x00201928 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);        // 0x00201930 addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];  // 0x0020192C jr $ra
}

// 0x00201800 start_worker_and_display
void func_00201800(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);    // 0x00201800 addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);  // 0x00201804 sw $ra, 0($sp)
    // 0x00201808 jal StartThread (delay slot: nop); a thread switch resumes this thread at 0x00201810.
    if (!call(&func_00200180, 0x00201810, rdram, ctx, runtime)) return;
    func_00201810(rdram, ctx, runtime);
}

// 0x002019F8, after sceGsSyncV in next_frame.
void func_002019F8(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT0, hi(kFrameId));             // 0x002019F8 lui $t0, %hi(frame_id)
    lw(rdram, ctx, kA1, kT0, lo(kFrameId));  // 0x002019FC lw $a1, %lo(frame_id)($t0)
    xori(ctx, kT1, kA1, 1);                  // 0x00201A00 xori $t1, $a1, 1
    sw(rdram, ctx, kT1, kT0, lo(kFrameId));  // 0x00201A04 sw $t1, %lo(frame_id)($t0)
    la(ctx, kA0, kDbuf);                     // 0x00201A08 sceGsSwapDBuff(dbuf, frame_id)
    if (!call(&func_00201B84, 0x00201A14, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVblankCount));                   // 0x00201A14 lui $t0, %hi(vblank_count)
    lw(rdram, ctx, kT1, kT0, lo(kVblankCount));        // 0x00201A18 lw $t1, %lo(vblank_count)($t0)
    andi(ctx, kT1, kT1, 63);                           // 0x00201A1C andi $t1, $t1, 63
    sll(ctx, kT1, kT1, 4);                             // 0x00201A20 sll $t1, $t1, 4
    la(ctx, kT2, kAngleTable);                         // 0x00201A24 lui, addiu $t2, angle_table
    addu(ctx, kT1, kT1, kT2);                          // 0x00201A2C addu $t1, $t1, $t2
    lui(ctx, kT0, hi(kSolidAngleTag));                 // 0x00201A30 lui $t0, %hi(solid_angle_tag)
    sw(rdram, ctx, kT1, kT0, lo(kSolidAngleTag + 4));  // 0x00201A34 sw $t1, %lo(solid_angle_tag)+4($t0)
    lui(ctx, kT0, hi(kVif1Chan));                      // 0x00201A38 sceDmaSend(vif1_chan, solid_chain)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    la(ctx, kA1, kSolidChain);
    if (!call(&func_00201BAC, 0x00201A4C, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));  // 0x00201A4C sceDmaSync(vif1_chan, 0, 0)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 0);
    if (!call(&func_00201BB4, 0x00201A60, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201A60 sceVif1PkInit(packet, packet_buffer)
    la(ctx, kA1, kPacketBuffer);
    if (!call(&func_00201BBC, 0x00201A74, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201A74 sceVif1PkReset(packet)
    if (!call(&func_00201BC4, 0x00201A80, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201A80 sceVif1PkCnt(packet, 0)
    addiu(ctx, kA1, kZero, 0);
    if (!call(&func_00201BCC, 0x00201A90, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201A90 sceVif1PkOpenDirectCode(packet, 0)
    addiu(ctx, kA1, kZero, 0);
    if (!call(&func_00201BD4, 0x00201AA0, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kAdTag));             // 0x00201AA0 lui $t0, %hi(ad_tag)
    lq(rdram, ctx, kA1, kT0, lo(kAdTag));  // 0x00201AA4 lq $a1, %lo(ad_tag)($t0)
    la(ctx, kA0, kPacket);                 // 0x00201AA8 sceVif1PkOpenGifTag(packet, ad_tag)
    if (!call(&func_00201BDC, 0x00201AB4, rdram, ctx, runtime)) return;
    la(ctx, kS2, kSpriteRegs);  // 0x00201AB4 lui, addiu $s2, sprite_regs
    do {                        // 0x00201ABC 3: sceVif1PkAddGsAD(packet, its register, its data)
        la(ctx, kA0, kPacket);
        lw(rdram, ctx, kA1, kS2, 8);
        ld(rdram, ctx, kA2, kS2, 0);  // (delay slot)
        if (!call(&func_00201BE4, 0x00201AD0, rdram, ctx, runtime)) return;
        addiu(ctx, kS2, kS2, 16);                            // 0x00201AD0 addiu $s2, $s2, 16
        la(ctx, kT0, kSpriteRegsEnd);                        // 0x00201AD4 lui, addiu $t0, sprite_regs_end
    } while (ctx->gpr[kS2].u64[0] != ctx->gpr[kT0].u64[0]);  // 0x00201ADC bne $s2, $t0, 3b (delay slot: nop)
    la(ctx, kA0, kPacket);                                   // 0x00201AE4 sceVif1PkCloseGifTag(packet)
    if (!call(&func_00201BEC, 0x00201AF0, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201AF0 sceVif1PkCloseDirectCode(packet)
    if (!call(&func_00201BF4, 0x00201AFC, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201AFC sceVif1PkEnd(packet, 0)
    addiu(ctx, kA1, kZero, 0);
    if (!call(&func_00201BFC, 0x00201B0C, rdram, ctx, runtime)) return;
    la(ctx, kA0, kPacket);  // 0x00201B0C sceVif1PkTerminate(packet)
    if (!call(&func_00201C04, 0x00201B18, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));  // 0x00201B18 sceDmaSend(vif1_chan, packet_buffer)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    la(ctx, kA1, kPacketBuffer);
    if (!call(&func_00201BAC, 0x00201B2C, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));  // 0x00201B2C sceDmaSync(vif1_chan, 0, 0)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 0);
    if (!call(&func_00201BB4, 0x00201B40, rdram, ctx, runtime)) return;
    lui(ctx, kT0, 0x1200);                              // 0x00201B40 lui $t0, 0x1200
    addiu(ctx, kT1, kZero, 8);                          // 0x00201B44 addiu $t1, $zero, 8
    swHardware(rdram, ctx, runtime, kT1, kT0, 0x1000);  // 0x00201B48 sw $t1, 0x1000($t0): CSR
    lw(rdram, ctx, kS2, kSp, 4);                        // 0x00201B4C lw $s2, 4($sp)
    lw(rdram, ctx, kRa, kSp, 0);                        // 0x00201B50 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);                           // 0x00201B58 addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];                     // 0x00201B54 jr $ra
}

// 0x002019E4 next_frame
void func_002019E4(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);    // 0x002019E4 addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);  // 0x002019E8 sw $ra, 0($sp)
    sw(rdram, ctx, kS2, kSp, 4);  // 0x002019EC sw $s2, 4($sp)
    addiu(ctx, kA0, kZero, 0);    // 0x002019F4 (delay slot) sceGsSyncV(0): the thread resumes at 0x002019F8
    if (!call(&func_00201B7C, 0x002019F8, rdram, ctx, runtime)) return;
    func_002019F8(rdram, ctx, runtime);
}

// 0x00201B64, after next_frame in frame_loop: b frame_loop (delay slot: nop).
void func_00201B64(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = 0x00201B5C;
}

// 0x00201B5C frame_loop
void func_00201B5C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (!call(&func_002019E4, 0x00201B64, rdram, ctx, runtime)) return;
    func_00201B64(rdram, ctx, runtime);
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
    link(ctx, 0x002000BC);         // 0x002000B4 jal trace_puts
    addiu(ctx, kA0, kA0, 0x04A0);  // 0x002000B8 addiu $a0, $a0, %lo(greeting) (delay slot)
    func_002063A8(rdram, ctx, runtime);
    if (ctx->pc != 0x002000BC) return;
    link(ctx, 0x002000C4);      // 0x002000BC jal SignalSema
    orr(ctx, kA0, kS1, kZero);  // 0x002000C0 or $a0, $s1, $zero (delay slot)
    func_002001A0(rdram, ctx, runtime);
    if (ctx->pc != 0x002000C4) return;
    ctx->pc = 0x002001D0;  // 0x002000C4 b main_next (delay slot: nop)
}

// 0x0020008C main_loop
void func_0020008C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    link(ctx, 0x00200094);               // 0x0020008C jal next_frame
    addiu(ctx, kA0, kZero, 1);           // 0x00200090 addiu $a0, $zero, 1 (delay slot)
    func_002019E4(rdram, ctx, runtime);  // its vblank wait resumes the thread inside it
    if (ctx->pc != 0x00200094) return;
    func_00200094(rdram, ctx, runtime);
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
    ctx->pc = 0x00206000;  // 0x002001E4 j play_loop (delay slot: nop)
}

// 0x00200200, after SetupThread in _start: j main (delay slot: or $sp, $v0, $zero).
void func_00200200(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    orr(ctx, kSp, kV0, kZero);
    ctx->pc = 0x00200000;
}

// 0x002001F0 _start. The module's one addition to the program comes first: trace_lines, 0 in demo.elf, from the
// module's switch.
void func_002001F0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t traceLines = g_traceLines ? 1 : 0;
    std::memcpy(rdram + (demo_symbols::kTraceLines & 0x1FF'FFFF), &traceLines, 4);
    addiu(ctx, kA0, kZero, 0);  // 0x002001F0 SetupThread(0, -1, 0x10000)
    addiu(ctx, kA1, kZero, -1);
    lui(ctx, kA2, 1);  // (delay slot)
    if (!call(&func_00200208, 0x00200200, rdram, ctx, runtime)) return;
    func_00200200(rdram, ctx, runtime);
}

// 0x00200000 main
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
    link(ctx, 0x0020008C);      // 0x00200084 jal start_worker_and_display
    orr(ctx, kA1, kS1, kZero);  // 0x00200088 or $a1, $s1, $zero (delay slot)
    func_00201800(rdram, ctx, runtime);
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
    link(ctx, 0x00200108);         // 0x00200100 jal trace_puts
    addiu(ctx, kA0, kA0, 0x0500);  // 0x00200104 addiu $a0, $a0, %lo(worker_line) (delay slot)
    func_002063A8(rdram, ctx, runtime);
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

// ---- play.s ----

namespace sym = demo_symbols;

constexpr uint32_t kSlotSifLoadModule = kernelCallSlot(69);
constexpr uint32_t kSlotSifInitRpc = kernelCallSlot(70);
constexpr uint32_t kSlotSifBindRpc = kernelCallSlot(71);
constexpr uint32_t kSlotSifCallRpc = kernelCallSlot(72);

constexpr int kT8 = 24, kT9 = 25;
constexpr uint32_t kDirectCall = 1;  // the branch kind of a jal

void andr(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].u64[0] = ctx->gpr[rs].u64[0] & ctx->gpr[rt].u64[0];
}
void nor(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].u64[0] = ~(ctx->gpr[rs].u64[0] | ctx->gpr[rt].u64[0]);
}
void sltu(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].u64[0] = ctx->gpr[rs].u64[0] < ctx->gpr[rt].u64[0] ? 1 : 0;
}
void slt(R5900Context* ctx, int rd, int rs, int rt) {
    ctx->gpr[rd].u64[0] = ctx->gpr[rs].s64[0] < ctx->gpr[rt].s64[0] ? 1 : 0;
}
void sltiu(R5900Context* ctx, int rt, int rs, int16_t imm) {
    ctx->gpr[rt].u64[0] = ctx->gpr[rs].u64[0] < static_cast<uint64_t>(int64_t{imm}) ? 1 : 0;
}
void sh(uint8_t* rdram, R5900Context* ctx, int rt, int base, int16_t offset) {
    std::memcpy(rdram + ((ctx->gpr[base].u32[0] + offset) & 0x1FF'FFFF), &ctx->gpr[rt].u16[0], 2);
}

// A jal the host dispatches, so that its game patches see the call from `source`; false when the callee left
// elsewhere (the thread was switched, or the host had it yield: it resumes at the callee).
bool dispatchCall(uint32_t target, uint32_t source, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    link(ctx, source + 8);
    return g_host->service<core_service::DispatchBranch>(kSlotDispatchBranch)(runtime, rdram, ctx, target, source,
                                                                              source + 8, kDirectCall, nullptr);
}

// 0x002062F0 SifInitRpc to 0x00206308 SifCallRpc.
void func_002062F0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSifInitRpc, rdram, ctx, runtime);
}
void func_002062F8(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSifLoadModule, rdram, ctx, runtime);
}
void func_00206300(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSifBindRpc, rdram, ctx, runtime);
}
void func_00206308(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    callKernel(kSlotSifCallRpc, rdram, ctx, runtime);
}

// 0x00206378, the end of poll_board (its 2:).
void func_00206378(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    lui(ctx, kT8, hi(sym::kPollReturn));             // 0x00206378 lui $t8, %hi(poll_return)
    lw(rdram, ctx, kRa, kT8, lo(sym::kPollReturn));  // 0x0020637C lw $ra, %lo(poll_return)($t8)
    ctx->pc = ctx->gpr[kRa].u32[0];                  // 0x00206380 jr $ra (delay slot: nop)
}

// 0x0020636C, after sprintf in poll_board.
void func_0020636C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    la(ctx, kA0, sym::kShotLine);  // 0x0020636C puts(shot_line)
    if (!call(&func_00200148, 0x00206378, rdram, ctx, runtime)) return;
    func_00206378(rdram, ctx, runtime);
}

// 0x00206320, after SifCallRpc in poll_board: the line of a coin that brought a credit.
void func_00206320(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT0, hi(sym::kIoAnswer));                  // 0x00206320 lui $t0, %hi(io_answer)
    lw(rdram, ctx, kA2, kT0, lo(sym::kIoAnswer + 32));  // 0x00206324 lw $a2, %lo(io_answer)+32($t0)
    lui(ctx, kT1, hi(sym::kLastCredits));               // 0x00206328 lui $t1, %hi(last_credits)
    lw(rdram, ctx, kT2, kT1, lo(sym::kLastCredits));    // 0x0020632C lw $t2, %lo(last_credits)($t1)
    sw(rdram, ctx, kA2, kT1, lo(sym::kLastCredits));    // 0x00206330 sw $a2, %lo(last_credits)($t1)
    sltu(ctx, kT2, kT2, kA2);                           // 0x00206334 sltu $t2, $t2, $a2
    if (ctx->gpr[kT2].u64[0] == 0) return func_00206378(rdram, ctx, runtime);  // 0x00206338 beq, 2f (delay: nop)
    la(ctx, kA3, sym::kPluralS);                        // 0x00206340 lui, addiu $a3, plural_s
    addiu(ctx, kT1, kZero, 1);                          // 0x00206348 addiu $t1, $zero, 1
    if (ctx->gpr[kA2].u64[0] == ctx->gpr[kT1].u64[0])  // 0x0020634C bne $a2, $t1, 1f (delay slot: nop)
        addiu(ctx, kA3, kA3, 1);                       // 0x00206354 addiu $a3, $a3, 1
    la(ctx, kA0, sym::kShotLine);  // 0x00206358 1: sprintf(shot_line, credit_text, credits, plural)
    la(ctx, kA1, sym::kCreditText);
    if (!call(&func_00200140, 0x0020636C, rdram, ctx, runtime)) return;
    func_0020636C(rdram, ctx, runtime);
}

// 0x00206310 poll_board
void func_00206310(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT8, hi(sym::kPollReturn));             // 0x00206310 lui $t8, %hi(poll_return)
    sw(rdram, ctx, kRa, kT8, lo(sym::kPollReturn));  // 0x00206314 sw $ra, %lo(poll_return)($t8)
    // 0x00206318 jal SifCallRpc (delay slot: nop)
    if (!call(&func_00206308, 0x00206320, rdram, ctx, runtime)) return;
    func_00206320(rdram, ctx, runtime);
}

// 0x00206388 credit_sprintf
void func_00206388(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    la(ctx, kT0, sym::kPluralS);                       // 0x00206388 lui, addiu $t0, plural_s
    addiu(ctx, kT1, kZero, 1);                         // 0x00206390 addiu $t1, $zero, 1
    if (ctx->gpr[kA3].u64[0] == ctx->gpr[kT1].u64[0])  // 0x00206394 bne $a3, $t1, 1f (delay slot: nop)
        addiu(ctx, kT0, kT0, 1);                       // 0x0020639C addiu $t0, $t0, 1
    func_00200140(rdram, ctx, runtime);                // 0x002063A0 1: j sprintf (delay slot: nop)
}

// 0x002062A4 place_square
void func_002062A4(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    subu(ctx, kT0, kA1, kA3);         // 0x002062A4 subu $t0, $a1, $a3
    addiu(ctx, kT0, kT0, 1728);       // 0x002062A8 addiu $t0, $t0, 1728
    sll(ctx, kT0, kT0, 4);            // 0x002062AC sll $t0, $t0, 4
    andi(ctx, kT0, kT0, 0xFFFF);      // 0x002062B0 andi $t0, $t0, 0xFFFF
    subu(ctx, kT1, kA2, kA3);         // 0x002062B4 subu $t1, $a2, $a3
    addiu(ctx, kT1, kT1, 1824);       // 0x002062B8 addiu $t1, $t1, 1824
    sll(ctx, kT1, kT1, 20);           // 0x002062BC sll $t1, $t1, 20
    orr(ctx, kT0, kT0, kT1);          // 0x002062C0 or $t0, $t0, $t1
    sw(rdram, ctx, kT0, kA0, 16);     // 0x002062C4 sw $t0, 16($a0)
    addu(ctx, kT0, kA1, kA3);         // 0x002062C8 addu $t0, $a1, $a3
    addiu(ctx, kT0, kT0, 1729);       // 0x002062CC addiu $t0, $t0, 1729
    sll(ctx, kT0, kT0, 4);            // 0x002062D0 sll $t0, $t0, 4
    andi(ctx, kT0, kT0, 0xFFFF);      // 0x002062D4 andi $t0, $t0, 0xFFFF
    addu(ctx, kT1, kA2, kA3);         // 0x002062D8 addu $t1, $a2, $a3
    addiu(ctx, kT1, kT1, 1825);       // 0x002062DC addiu $t1, $t1, 1825
    sll(ctx, kT1, kT1, 20);           // 0x002062E0 sll $t1, $t1, 20
    orr(ctx, kT0, kT0, kT1);          // 0x002062E4 or $t0, $t0, $t1
    sw(rdram, ctx, kT0, kA0, 32);     // 0x002062EC sw $t0, 32($a0) (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];   // 0x002062E8 jr $ra
}

// 0x00197CB0 shoot
void func_00197CB0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);               // 0x00197CB0 addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);             // 0x00197CB4 sw $ra, 0($sp)
    sll(ctx, kT0, kA0, 4);                   // 0x00197CB8 sll $t0, $a0, 4
    la(ctx, kT8, sym::kIoAnswer);            // 0x00197CBC lui, addiu $t8, io_answer
    addu(ctx, kT8, kT8, kT0);                // 0x00197CC4 addu $t8, $t8, $t0
    la(ctx, kT9, sym::kPlayerState);         // 0x00197CC8 lui, addiu $t9, player_state
    addu(ctx, kT9, kT9, kT0);                // 0x00197CD0 addu $t9, $t9, $t0
    lw(rdram, ctx, kT2, kT9, 8);             // 0x00197CD4 lw $t2, 8($t9)
    addiu(ctx, kT2, kT2, 1);                 // 0x00197CD8 addiu $t2, $t2, 1
    sw(rdram, ctx, kT2, kT9, 8);             // 0x00197CDC sw $t2, 8($t9)
    sll(ctx, kT3, kA0, 2);                   // 0x00197CE0 sll $t3, $a0, 2
    la(ctx, kT4, sym::kIoSend);              // 0x00197CE4 lui, addiu $t4, io_send
    addu(ctx, kT4, kT4, kT3);                // 0x00197CEC addu $t4, $t4, $t3
    sw(rdram, ctx, kT2, kT4, 4);             // 0x00197CF0 sw $t2, 4($t4)
    lw(rdram, ctx, kT3, kT8, 0);             // 0x00197CF4 lw $t3, 0($t8)
    lui(ctx, kT0, hi(sym::kTargetX));        // 0x00197CF8 lui $t0, %hi(target_x)
    lw(rdram, ctx, kT4, kT0, lo(sym::kTargetX));  // 0x00197CFC lw $t4, %lo(target_x)($t0)
    subu(ctx, kT3, kT3, kT4);                // 0x00197D00 subu $t3, $t3, $t4
    addiu(ctx, kT3, kT3, 24);                // 0x00197D04 addiu $t3, $t3, 24
    sltiu(ctx, kT3, kT3, 49);                // 0x00197D08 sltiu $t3, $t3, 49
    lw(rdram, ctx, kT5, kT8, 4);             // 0x00197D0C lw $t5, 4($t8)
    addiu(ctx, kT5, kT5, -200);              // 0x00197D10 addiu $t5, $t5, -200
    sltiu(ctx, kT5, kT5, 49);                // 0x00197D14 sltiu $t5, $t5, 49
    andr(ctx, kT3, kT3, kT5);                // 0x00197D18 and $t3, $t3, $t5
    lw(rdram, ctx, kT5, kT8, 0);             // 0x00197D1C lw $t5, 0($t8)
    slt(ctx, kT5, kT5, kZero);               // 0x00197D20 slt $t5, $t5, $zero
    xori(ctx, kT5, kT5, 1);                  // 0x00197D24 xori $t5, $t5, 1
    andr(ctx, kT3, kT3, kT5);                // 0x00197D28 and $t3, $t3, $t5
    lw(rdram, ctx, kT5, kT9, 4);             // 0x00197D2C lw $t5, 4($t9)
    addu(ctx, kT5, kT5, kT3);                // 0x00197D30 addu $t5, $t5, $t3
    sw(rdram, ctx, kT5, kT9, 4);             // 0x00197D34 sw $t5, 4($t9)
    addiu(ctx, kA2, kA0, 1);  // 0x00197D38 sprintf(shot_line, shot_text, player + 1, x, y, target_x, hits, shots)
    la(ctx, kA0, sym::kShotLine);
    la(ctx, kA1, sym::kShotText);
    lw(rdram, ctx, kA3, kT8, 0);
    lw(rdram, ctx, kT0, kT8, 4);
    orr(ctx, kT1, kT4, kZero);
    orr(ctx, kT3, kT2, kZero);
    orr(ctx, kT2, kT5, kZero);  // (delay slot)
    if (!call(&func_00200140, 0x00197D64, rdram, ctx, runtime)) return;
    la(ctx, kA0, sym::kShotLine);  // 0x00197D64 puts(shot_line)
    if (!call(&func_00200148, 0x00197D70, rdram, ctx, runtime)) return;
    lw(rdram, ctx, kRa, kSp, 0);     // 0x00197D70 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);        // 0x00197D78 addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];  // 0x00197D74 jr $ra
}

// 0x001ADD60 set_screen
void func_001ADD60(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    sb(rdram, ctx, kA1, kA0, 4);                      // 0x001ADD60 sb $a1, 4($a0)
    const bool waiting = ctx->gpr[kA1].u64[0] == 0;   // 0x001ADD64 beq $a1, $zero, 1f
    addiu(ctx, kT0, kZero, 10);                       // 0x001ADD68 addiu $t0, $zero, 10 (delay slot)
    if (!waiting) addiu(ctx, kT0, kZero, 6);          // 0x001ADD6C addiu $t0, $zero, 6
    lui(ctx, kT1, hi(sym::kGameMode));                // 0x001ADD70 1: lui $t1, %hi(game_mode)
    sh(rdram, ctx, kT0, kT1, lo(sym::kGameMode));     // 0x001ADD78 sh $t0, %lo(game_mode)($t1) (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];                   // 0x001ADD74 jr $ra
}

// 0x001B0590, after the shot in fire.
void func_001B0590(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    lw(rdram, ctx, kRa, kSp, 0);     // 0x001B0590 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);        // 0x001B0598 addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];  // 0x001B0594 jr $ra
}

// 0x001B0580 fire
void func_001B0580(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);    // 0x001B0580 addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);  // 0x001B0584 sw $ra, 0($sp)
    // 0x001B0588 jal shoot (delay slot: nop)
    if (!dispatchCall(sym::kShoot, sym::kFireCall, rdram, ctx, runtime)) return;
    func_001B0590(rdram, ctx, runtime);
}

// 0x00797620, after set_screen in begin_play.
void func_00797620(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    lw(rdram, ctx, kRa, kSp, 0);     // 0x00797620 lw $ra, 0($sp)
    addiu(ctx, kSp, kSp, 16);        // 0x00797628 addiu $sp, $sp, 16 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];  // 0x00797624 jr $ra
}

// 0x00797608 begin_play
void func_00797608(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -16);     // 0x00797608 addiu $sp, $sp, -16
    sw(rdram, ctx, kRa, kSp, 0);   // 0x0079760C sw $ra, 0($sp)
    la(ctx, kA0, sym::kScreen);    // 0x00797610 lui, addiu $a0, screen
    addiu(ctx, kA1, kZero, 1);     // 0x0079761C addiu $a1, $zero, 1 (delay slot of 0x00797618 jal set_screen)
    if (!dispatchCall(sym::kSetScreen, sym::kBeginCall, rdram, ctx, runtime)) return;
    func_00797620(rdram, ctx, runtime);
}

// 0x0020628C, the end of play_player.
void func_0020628C(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    lw(rdram, ctx, kS2, kSp, 28);          // 0x0020628C lw $s2, 28($sp)
    lw(rdram, ctx, kS1, kSp, 24);          // 0x00206290 lw $s1, 24($sp)
    lw(rdram, ctx, kS0, kSp, 20);          // 0x00206294 lw $s0, 20($sp)
    lw(rdram, ctx, kRa, kSp, 16);          // 0x00206298 lw $ra, 16($sp)
    addiu(ctx, kSp, kSp, 48);              // 0x002062A0 addiu $sp, $sp, 48 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];        // 0x0020629C jr $ra
}

// 0x0020626C, the trigger in play_player (after begin_play when the player started).
void func_0020626C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    andi(ctx, kT0, kS0, 1);                // 0x0020626C 2: andi $t0, $s0, 1
    if (ctx->gpr[kT0].u64[0] != 0) {       // 0x00206270 beq $t0, $zero, 9f (delay slot: nop)
        lw(rdram, ctx, kT0, kS1, 12);      // 0x00206278 lw $t0, 12($s1)
        if (ctx->gpr[kT0].u64[0] != 0) {   // 0x0020627C beq $t0, $zero, 9f (delay slot: nop)
            orr(ctx, kA0, kS2, kZero);     // 0x00206288 or $a0, $s2, $zero (delay slot of 0x00206284 jal fire)
            if (!call(&func_001B0580, 0x0020628C, rdram, ctx, runtime)) return;
        }
    }
    func_0020628C(rdram, ctx, runtime);
}

// 0x00206174 play_player
void func_00206174(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -48);             // 0x00206174 addiu $sp, $sp, -48
    sw(rdram, ctx, kRa, kSp, 16);          // 0x00206178 sw $ra, 16($sp)
    sw(rdram, ctx, kS0, kSp, 20);          // 0x0020617C sw $s0, 20($sp)
    sw(rdram, ctx, kS1, kSp, 24);          // 0x00206180 sw $s1, 24($sp)
    sw(rdram, ctx, kS2, kSp, 28);          // 0x00206184 sw $s2, 28($sp)
    orr(ctx, kS2, kA0, kZero);             // 0x00206188 or $s2, $a0, $zero
    sll(ctx, kT0, kA0, 4);                 // 0x0020618C sll $t0, $a0, 4
    la(ctx, kS0, sym::kIoAnswer);          // 0x00206190 lui, addiu $s0, io_answer
    addu(ctx, kS0, kS0, kT0);              // 0x00206198 addu $s0, $s0, $t0
    la(ctx, kS1, sym::kPlayerState);       // 0x0020619C lui, addiu $s1, player_state
    addu(ctx, kS1, kS1, kT0);              // 0x002061A4 addu $s1, $s1, $t0
    lw(rdram, ctx, kA1, kS0, 0);           // 0x002061A8 lw $a1, 0($s0)
    const bool onPicture = ctx->gpr[kA1].s64[0] >= 0;  // 0x002061AC bgez $a1, 1f
    lw(rdram, ctx, kA2, kS0, 4);           // 0x002061B0 lw $a2, 4($s0) (delay slot)
    if (!onPicture) {
        addiu(ctx, kA1, kZero, -64);       // 0x002061B4 addiu $a1, $zero, -64
        addiu(ctx, kA2, kZero, -64);       // 0x002061B8 addiu $a2, $zero, -64
    }
    sll(ctx, kT1, kA0, 1);                 // 0x002061BC 1: sll $t1, $a0, 1
    addu(ctx, kT1, kT1, kA0);              // 0x002061C0 addu $t1, $t1, $a0
    addiu(ctx, kT1, kT1, 3);               // 0x002061C4 addiu $t1, $t1, 3
    sll(ctx, kT1, kT1, 4);                 // 0x002061C8 sll $t1, $t1, 4
    la(ctx, kA0, sym::kTargetRegs);        // 0x002061CC lui, addiu $a0, target_regs
    addu(ctx, kA0, kA0, kT1);              // 0x002061D4 addu $a0, $a0, $t1
    addiu(ctx, kA3, kZero, 4);             // 0x002061DC (delay slot) jal place_square
    if (!call(&func_002062A4, 0x002061E0, rdram, ctx, runtime)) return;
    lw(rdram, ctx, kT0, kS0, 8);           // 0x002061E0 lw $t0, 8($s0)
    lw(rdram, ctx, kT1, kS1, 0);           // 0x002061E4 lw $t1, 0($s1)
    sw(rdram, ctx, kT0, kS1, 0);           // 0x002061E8 sw $t0, 0($s1)
    nor(ctx, kT1, kT1, kZero);             // 0x002061EC nor $t1, $t1, $zero
    andr(ctx, kS0, kT0, kT1);              // 0x002061F0 and $s0, $t0, $t1
    andi(ctx, kT0, kS0, 0x8000);           // 0x002061F4 andi $t0, $s0, 0x8000
    // 0x002061F8 beq $t0, $zero, 2f; 0x00206204 bne $t0, $zero, 2f; 0x00206214 beq $t1, $zero, 2f (delay: nop)
    if (ctx->gpr[kT0].u64[0] == 0) return func_0020626C(rdram, ctx, runtime);
    lw(rdram, ctx, kT0, kS1, 12);                        // 0x00206200 lw $t0, 12($s1)
    if (ctx->gpr[kT0].u64[0] != 0) return func_0020626C(rdram, ctx, runtime);
    lui(ctx, kT0, hi(sym::kIoAnswer));                 // 0x0020620C lui $t0, %hi(io_answer)
    lw(rdram, ctx, kT1, kT0, lo(sym::kIoAnswer + 32));   // 0x00206210 lw $t1, %lo(io_answer)+32($t0)
    if (ctx->gpr[kT1].u64[0] == 0) return func_0020626C(rdram, ctx, runtime);
    addiu(ctx, kT1, kT1, -1);                            // 0x0020621C addiu $t1, $t1, -1
    sw(rdram, ctx, kT1, kT0, lo(sym::kIoAnswer + 32));   // 0x00206220 sw $t1, %lo(io_answer)+32($t0)
    lui(ctx, kT0, hi(sym::kIoSend));                   // 0x00206224 lui $t0, %hi(io_send)
    lw(rdram, ctx, kT2, kT0, lo(sym::kIoSend + 12));     // 0x00206228 lw $t2, %lo(io_send)+12($t0)
    addiu(ctx, kT2, kT2, 1);                             // 0x0020622C addiu $t2, $t2, 1
    sw(rdram, ctx, kT2, kT0, lo(sym::kIoSend + 12));     // 0x00206230 sw $t2, %lo(io_send)+12($t0)
    addiu(ctx, kT0, kZero, 1);                           // 0x00206234 addiu $t0, $zero, 1
    sw(rdram, ctx, kT0, kS1, 12);                        // 0x00206238 sw $t0, 12($s1)
    la(ctx, kA0, sym::kShotLine);  // 0x0020623C credit_sprintf(shot_line, start_text, player + 1, credits)
    la(ctx, kA1, sym::kStartText);
    orr(ctx, kA3, kT1, kZero);
    addiu(ctx, kA2, kS2, 1);  // (delay slot)
    if (!call(&func_00206388, 0x00206258, rdram, ctx, runtime)) return;
    la(ctx, kA0, sym::kShotLine);  // 0x00206258 puts(shot_line)
    if (!call(&func_00200148, 0x00206264, rdram, ctx, runtime)) return;
    // 0x00206264 jal begin_play (delay slot: nop)
    if (!call(&func_00797608, 0x0020626C, rdram, ctx, runtime)) return;
    func_0020626C(rdram, ctx, runtime);
}

// 0x00206164, the end of play_frame.
void func_00206164(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    lw(rdram, ctx, kS0, kSp, 20);          // 0x00206164 lw $s0, 20($sp)
    lw(rdram, ctx, kRa, kSp, 16);          // 0x00206168 lw $ra, 16($sp)
    addiu(ctx, kSp, kSp, 32);              // 0x00206170 addiu $sp, $sp, 32 (delay slot)
    ctx->pc = ctx->gpr[kRa].u32[0];        // 0x0020616C jr $ra
}

// 0x0020612C, after play_player in play_frame: the next player, then the target and the sights.
void func_0020612C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    for (;;) {
        addiu(ctx, kS0, kS0, 1);                 // 0x0020612C addiu $s0, $s0, 1
        slti(ctx, kT0, kS0, 2);                  // 0x00206130 slti $t0, $s0, 2
        if (ctx->gpr[kT0].u64[0] == 0) break;    // 0x00206134 bne $t0, $zero, 3b (delay slot: nop)
        orr(ctx, kA0, kS0, kZero);               // 0x00206128 or $a0, $s0, $zero (delay slot of 0x00206124)
        if (!call(&func_00206174, 0x0020612C, rdram, ctx, runtime)) return;
    }
    lui(ctx, kT0, hi(kVif1Chan));                // 0x0020613C sceDmaSend(vif1_chan, play_chain)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    la(ctx, kA1, sym::kPlayChain);
    if (!call(&func_00201BAC, 0x00206150, rdram, ctx, runtime)) return;
    lui(ctx, kT0, hi(kVif1Chan));                // 0x00206150 sceDmaSync(vif1_chan, 0, 0)
    lw(rdram, ctx, kA0, kT0, lo(kVif1Chan));
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 0);
    if (!call(&func_00201BB4, 0x00206164, rdram, ctx, runtime)) return;
    func_00206164(rdram, ctx, runtime);
}

// 0x002060D8, after SifCallRpc in play_frame.
void func_002060D8(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT0, hi(kVblankCount));             // 0x002060D8 lui $t0, %hi(vblank_count)
    lw(rdram, ctx, kT1, kT0, lo(kVblankCount));  // 0x002060DC lw $t1, %lo(vblank_count)($t0)
    sll(ctx, kT1, kT1, 1);                       // 0x002060E0 sll $t1, $t1, 1
    andi(ctx, kT1, kT1, 1023);                   // 0x002060E4 andi $t1, $t1, 1023
    slti(ctx, kT2, kT1, 512);                    // 0x002060E8 slti $t2, $t1, 512
    if (ctx->gpr[kT2].u64[0] == 0) {             // 0x002060EC bne $t2, $zero, 2f (delay slot: nop)
        addiu(ctx, kT2, kZero, 1023);            // 0x002060F4 addiu $t2, $zero, 1023
        subu(ctx, kT1, kT2, kT1);                // 0x002060F8 subu $t1, $t2, $t1
    }
    addiu(ctx, kT1, kT1, 64);                    // 0x002060FC 2: addiu $t1, $t1, 64
    lui(ctx, kT0, hi(sym::kTargetX));            // 0x00206100 lui $t0, %hi(target_x)
    sw(rdram, ctx, kT1, kT0, lo(sym::kTargetX)); // 0x00206104 sw $t1, %lo(target_x)($t0)
    la(ctx, kA0, sym::kTargetRegs);              // 0x00206108 place_square(target_regs, target_x, 224, 24)
    orr(ctx, kA1, kT1, kZero);
    addiu(ctx, kA2, kZero, 224);
    addiu(ctx, kA3, kZero, 24);                  // (delay slot)
    if (!call(&func_002062A4, 0x00206120, rdram, ctx, runtime)) return;
    orr(ctx, kS0, kZero, kZero);                 // 0x00206120 or $s0, $zero, $zero
    orr(ctx, kA0, kS0, kZero);                   // 0x00206128 or $a0, $s0, $zero (delay slot of 0x00206124 3:)
    if (!call(&func_00206174, 0x0020612C, rdram, ctx, runtime)) return;
    func_0020612C(rdram, ctx, runtime);
}

// 0x00206088, play_frame once the client is bound.
void func_00206088(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT0, hi(sym::kIoAnswer));                   // 0x00206088 lui $t0, %hi(io_answer)
    lw(rdram, ctx, kT1, kT0, lo(sym::kIoAnswer + 32));   // 0x0020608C lw $t1, %lo(io_answer)+32($t0)
    sltu(ctx, kT1, kZero, kT1);                          // 0x00206090 sltu $t1, $zero, $t1
    subu(ctx, kT1, kZero, kT1);                          // 0x00206094 subu $t1, $zero, $t1
    andi(ctx, kT1, kT1, 0x60);                           // 0x00206098 andi $t1, $t1, 0x60
    lui(ctx, kT0, hi(sym::kIoSend));                     // 0x0020609C lui $t0, %hi(io_send)
    sw(rdram, ctx, kT1, kT0, lo(sym::kIoSend));          // 0x002060A0 sw $t1, %lo(io_send)($t0)
    sw(rdram, ctx, kZero, kSp, 0);                       // 0x002060A4 sw $zero, 0($sp)
    la(ctx, kA0, sym::kIoClient);  // 0x002060A8 SifCallRpc(io_client, 0, 0, io_send, 16, io_answer, 48, 0)
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 0);
    la(ctx, kA3, sym::kIoSend);
    addiu(ctx, kT0, kZero, 16);
    la(ctx, kT1, sym::kIoAnswer);
    addiu(ctx, kT2, kZero, 48);
    addiu(ctx, kT3, kZero, 0);  // (delay slot of 0x002060D0 jal poll_board)
    if (!call(&func_00206310, 0x002060D8, rdram, ctx, runtime)) return;
    func_002060D8(rdram, ctx, runtime);
}

// 0x00206078, after SifBindRpc in play_frame.
void func_00206078(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    lui(ctx, kT0, hi(sym::kIoClient));                  // 0x00206078 lui $t0, %hi(io_client)
    lw(rdram, ctx, kT1, kT0, lo(sym::kIoClient + 36));  // 0x0020607C lw $t1, %lo(io_client)+36($t0)
    if (ctx->gpr[kT1].u64[0] == 0) {                    // 0x00206080 beq $t1, $zero, 9f (delay slot: nop)
        func_00206164(rdram, ctx, runtime);
        return;
    }
    func_00206088(rdram, ctx, runtime);
}

// 0x00206044 play_frame
void func_00206044(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kSp, kSp, -32);                          // 0x00206044 addiu $sp, $sp, -32
    sw(rdram, ctx, kRa, kSp, 16);                       // 0x00206048 sw $ra, 16($sp)
    sw(rdram, ctx, kS0, kSp, 20);                       // 0x0020604C sw $s0, 20($sp)
    lui(ctx, kT0, hi(sym::kIoClient));                  // 0x00206050 lui $t0, %hi(io_client)
    lw(rdram, ctx, kT1, kT0, lo(sym::kIoClient + 36));  // 0x00206054 lw $t1, %lo(io_client)+36($t0)
    if (ctx->gpr[kT1].u64[0] != 0) {                    // 0x00206058 bne $t1, $zero, 1f (delay slot: nop)
        func_00206088(rdram, ctx, runtime);
        return;
    }
    la(ctx, kA0, sym::kIoClient);  // 0x00206060 SifBindRpc(io_client, 0x7A560001, 0)
    lui(ctx, kA1, 0x7A56);
    ori(ctx, kA1, kA1, 0x0001);
    addiu(ctx, kA2, kZero, 0);  // (delay slot)
    if (!call(&func_00206300, 0x00206078, rdram, ctx, runtime)) return;
    func_00206078(rdram, ctx, runtime);
}

// 0x0020603C, after play_frame in play_next: b play_next (delay slot: nop).
void func_0020603C(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = sym::kPlayNext;
}

// 0x00206034, after next_frame in play_next.
void func_00206034(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (!call(&func_00206044, 0x0020603C, rdram, ctx, runtime)) return;  // 0x00206034 jal play_frame
    func_0020603C(rdram, ctx, runtime);
}

// 0x0020602C play_next
void func_0020602C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (!call(&func_002019E4, 0x00206034, rdram, ctx, runtime)) return;  // 0x0020602C jal next_frame
    func_00206034(rdram, ctx, runtime);
}

// 0x0020601C, after SifLoadModule in play_loop.
void func_0020601C(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    la(ctx, kA0, sym::kScreen);  // 0x0020601C set_screen(screen, 0)
    addiu(ctx, kA1, kZero, 0);   // (delay slot)
    if (!call(&func_001ADD60, 0x0020602C, rdram, ctx, runtime)) return;
    func_0020602C(rdram, ctx, runtime);
}

// 0x00206008, after SifInitRpc in play_loop.
void func_00206008(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    la(ctx, kA0, sym::kIoModule);  // 0x00206008 SifLoadModule(io_module, 0, 0)
    addiu(ctx, kA1, kZero, 0);
    addiu(ctx, kA2, kZero, 0);  // (delay slot)
    if (!call(&func_002062F8, 0x0020601C, rdram, ctx, runtime)) return;
    func_0020601C(rdram, ctx, runtime);
}

// 0x00206000 play_loop
void func_00206000(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, kA0, kZero, 0);  // 0x00206004 (delay slot) SifInitRpc(0)
    if (!call(&func_002062F0, 0x00206008, rdram, ctx, runtime)) return;
    func_00206008(rdram, ctx, runtime);
}

// The guest addresses the module covers: from the shot, the lowest code, to the end of the play screen's entry.
constexpr uint32_t kImageStart = sym::kShoot;
constexpr uint32_t kImageEnd = sym::kDemoCodeEnd;

// The functions play.s gained after its SIF calls, where the table below names them.
static_assert(sym::kPollBoard == 0x00206310 && sym::kCreditSprintf == 0x00206388 && sym::kTracePuts == 0x002063A8);
// And the one draw.s gained after its library functions.
static_assert(sym::kSetDbuf == 0x00201C0C);

struct Function {
    uint32_t pc;
    RecompiledFunction function;
};
constexpr Function kFunctions[] = {
    {0x00197CB0, &func_00197CB0}, {0x001ADD60, &func_001ADD60}, {0x001B0580, &func_001B0580},
    {0x001B0590, &func_001B0590},
    {0x00200000, &func_00200000}, {0x0020008C, &func_0020008C}, {0x00200094, &func_00200094},
    {0x002000CC, &func_002000CC}, {0x002000D0, &func_002000D0}, {0x002000D8, &func_002000D8},
    {0x00200110, &func_00200110}, {0x00200140, &func_00200140}, {0x00200148, &func_00200148},
    {0x00200150, &func_00200150}, {0x00200160, &func_00200160}, {0x00200170, &func_00200170},
    {0x00200180, &func_00200180}, {0x00200190, &func_00200190}, {0x002001A0, &func_002001A0},
    {0x002001B0, &func_002001B0}, {0x002001C0, &func_002001C0}, {0x002001D0, &func_002001D0},
    {0x002001F0, &func_002001F0}, {0x00200200, &func_00200200}, {0x00200208, &func_00200208},
    {0x00201800, &func_00201800}, {0x00201810, &func_00201810}, {0x0020193C, &func_0020193C},
    {0x002019E4, &func_002019E4}, {0x002019F8, &func_002019F8}, {0x00201B5C, &func_00201B5C},
    {0x00201B64, &func_00201B64}, {0x00201B6C, &func_00201B6C}, {0x00201B74, &func_00201B74},
    {0x00201B7C, &func_00201B7C}, {0x00201B84, &func_00201B84}, {0x00201B8C, &func_00201B8C},
    {0x00201B94, &func_00201B94}, {0x00201B9C, &func_00201B9C}, {0x00201BA4, &func_00201BA4},
    {0x00201BAC, &func_00201BAC}, {0x00201BB4, &func_00201BB4}, {0x00201BBC, &func_00201BBC},
    {0x00201BC4, &func_00201BC4}, {0x00201BCC, &func_00201BCC}, {0x00201BD4, &func_00201BD4},
    {0x00201BDC, &func_00201BDC}, {0x00201BE4, &func_00201BE4}, {0x00201BEC, &func_00201BEC},
    {0x00201BF4, &func_00201BF4}, {0x00201BFC, &func_00201BFC}, {0x00201C04, &func_00201C04},
    {0x00201C0C, &func_00201C0C},
    {0x00206000, &func_00206000}, {0x00206008, &func_00206008}, {0x0020601C, &func_0020601C},
    {0x0020602C, &func_0020602C}, {0x00206034, &func_00206034}, {0x0020603C, &func_0020603C},
    {0x00206044, &func_00206044}, {0x00206078, &func_00206078}, {0x00206088, &func_00206088},
    {0x002060D8, &func_002060D8}, {0x0020612C, &func_0020612C}, {0x00206164, &func_00206164},
    {0x00206174, &func_00206174}, {0x0020626C, &func_0020626C}, {0x0020628C, &func_0020628C},
    {0x002062A4, &func_002062A4}, {0x002062F0, &func_002062F0}, {0x002062F8, &func_002062F8},
    {0x00206300, &func_00206300}, {0x00206308, &func_00206308}, {0x00206310, &func_00206310},
    {0x00206320, &func_00206320}, {0x0020636C, &func_0020636C}, {0x00206378, &func_00206378},
    {0x00206388, &func_00206388}, {0x002063A8, &func_002063A8},
    {0x00797608, &func_00797608}, {0x00797620, &func_00797620},
};
// One slot per 4-byte address of the covered range, most of it empty; built when the host attaches the module.
const std::vector<RecompiledFunction>& addressSlots() {
    static const std::vector<RecompiledFunction> slots = [] {
        std::vector<RecompiledFunction> table((kImageEnd - kImageStart) / 4);
        for (const Function& f : kFunctions) table[(f.pc - kImageStart) / 4] = f.function;
        return table;
    }();
    return slots;
}

}  // namespace

extern "C" bool zor7AttachGuest(const HostServiceTable* host, GuestImage* image) {
    if (host->version != kHostServiceTableVersion || host->contextSize != kGuestContextSize ||
        host->pcOffset != kGuestContextPcOffset || host->fprOffset != kGuestContextFprOffset)
        return false;
    g_host = host;
    const char* trace = std::getenv("ZOR7_DEMO_TRACE");
    g_traceLines = trace != nullptr && std::string_view(trace) == "1";
    const std::vector<RecompiledFunction>& slots = addressSlots();
    *image = {kImageStart, kImageEnd, static_cast<uint32_t>(slots.size()), 0, slots.data()};
    return true;
}
