// The demo's guest module: demo.elf's code (entry.s) in the form the recompiler emits, one host
// function per guest function, calling the host only through the host-service table.

#include <iterator>

#include "runtime/core/GuestModuleAbi.h"

namespace {

using SyscallService = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t code);

const HostServiceTable* g_host = nullptr;

// addiu rt, rs, imm: the 32-bit sum, sign-extended into the low doubleword.
void addiu(R5900Context* ctx, int rt, int rs, int16_t imm) {
    ctx->gpr[rt].s64[0] = static_cast<int32_t>(ctx->gpr[rs].u32[0] + static_cast<uint32_t>(int32_t{imm}));
}

// 0x00200000 _start
void func_00200000(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    addiu(ctx, 4, 0, 0);   // 0x00200000 addiu $a0, $zero, 0
    addiu(ctx, 3, 0, 4);   // 0x00200004 addiu $v1, $zero, 4
    ctx->pc = 0x00200008;  // 0x00200008 syscall
    g_host->service<SyscallService>(kSlotSyscall)(runtime, rdram, ctx, 0);
    if (ctx->pc != 0x00200008) return;  // the kernel moved this thread elsewhere
    ctx->pc = ctx->gpr[31].u32[0];      // 0x0020000C jr $ra (delay slot: nop)
}

constexpr uint32_t kImageStart = 0x00200000;
constexpr uint32_t kImageEnd = 0x00200014;
constexpr RecompiledFunction kSlots[(kImageEnd - kImageStart) / 4] = {&func_00200000};

}  // namespace

extern "C" bool zor7AttachGuest(const HostServiceTable* host, GuestImage* image) {
    if (host->version != kHostServiceTableVersion || host->contextSize != kGuestContextSize ||
        host->pcOffset != kGuestContextPcOffset || host->fprOffset != kGuestContextFprOffset)
        return false;
    g_host = host;
    *image = {kImageStart, kImageEnd, static_cast<uint32_t>(std::size(kSlots)), 0, kSlots};
    return true;
}
