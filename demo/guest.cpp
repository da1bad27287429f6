// The demo's guest module: demo.elf's code (entry.s) in the form the recompiler emits, one host
// function per guest function, calling the host only through the host-service table.

#include <iterator>

#include "runtime/core/GuestModuleAbi.h"

namespace {

using SyscallService = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t code);

const HostServiceTable* g_host = nullptr;

// Host-service slots of the two C library functions the program calls.
constexpr uint32_t kSlotSprintf = 85;
constexpr uint32_t kSlotPuts = 79;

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

// 0x00200048 sprintf and 0x00200050 puts: library functions the host replaces.
void func_00200048(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    g_host->service<RecompiledFunction>(kSlotSprintf)(rdram, ctx, runtime);
    ctx->pc = ctx->gpr[31].u32[0];
}
void func_00200050(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    g_host->service<RecompiledFunction>(kSlotPuts)(rdram, ctx, runtime);
    ctx->pc = ctx->gpr[31].u32[0];
}

// 0x00200000 _start
void func_00200000(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    orr(ctx, 16, 31, 0);               // 0x00200000 or $s0, $ra, $zero
    lui(ctx, 4, 0x0020);               // 0x00200004 lui $a0, %hi(greeting)
    addiu(ctx, 4, 4, 0x0140);          // 0x00200008 addiu $a0, $a0, %lo(greeting)
    lui(ctx, 5, 0x0020);               // 0x0020000C lui $a1, %hi(format)
    addiu(ctx, 5, 5, 0x0100);          // 0x00200010 addiu $a1, $a1, %lo(format)
    lui(ctx, 6, 0x0020);               // 0x00200014 lui $a2, %hi(name)
    addiu(ctx, 7, 0, 2);               // 0x00200018 addiu $a3, $zero, 2
    ctx->gpr[31].s64[0] = 0x00200024;  // 0x0020001C jal sprintf
    addiu(ctx, 6, 6, 0x0129);          // 0x00200020 addiu $a2, $a2, %lo(name) (delay slot)
    func_00200048(rdram, ctx, runtime);
    if (ctx->pc != 0x00200024) return;
    lui(ctx, 4, 0x0020);               // 0x00200024 lui $a0, %hi(greeting)
    ctx->gpr[31].s64[0] = 0x00200030;  // 0x00200028 jal puts
    addiu(ctx, 4, 4, 0x0140);          // 0x0020002C addiu $a0, $a0, %lo(greeting) (delay slot)
    func_00200050(rdram, ctx, runtime);
    if (ctx->pc != 0x00200030) return;
    orr(ctx, 31, 16, 0);   // 0x00200030 or $ra, $s0, $zero
    addiu(ctx, 4, 0, 0);   // 0x00200034 addiu $a0, $zero, 0
    addiu(ctx, 3, 0, 4);   // 0x00200038 addiu $v1, $zero, 4
    ctx->pc = 0x0020003C;  // 0x0020003C syscall
    g_host->service<SyscallService>(kSlotSyscall)(runtime, rdram, ctx, 0);
    if (ctx->pc != 0x0020003C) return;  // the kernel moved this thread elsewhere
    ctx->pc = ctx->gpr[31].u32[0];      // 0x00200040 jr $ra (delay slot: nop)
}

constexpr uint32_t kImageStart = 0x00200000;
constexpr uint32_t kImageEnd = 0x00200058;
constexpr RecompiledFunction kSlots[(kImageEnd - kImageStart) / 4] = {
    &func_00200000, nullptr, nullptr,        nullptr, nullptr,        nullptr, nullptr, nullptr,
    nullptr,        nullptr, nullptr,        nullptr, nullptr,        nullptr, nullptr, nullptr,
    nullptr,        nullptr, &func_00200048, nullptr, &func_00200050, nullptr};

}  // namespace

extern "C" bool zor7AttachGuest(const HostServiceTable* host, GuestImage* image) {
    if (host->version != kHostServiceTableVersion || host->contextSize != kGuestContextSize ||
        host->pcOffset != kGuestContextPcOffset || host->fprOffset != kGuestContextFprOffset)
        return false;
    g_host = host;
    *image = {kImageStart, kImageEnd, static_cast<uint32_t>(std::size(kSlots)), 0, kSlots};
    return true;
}
