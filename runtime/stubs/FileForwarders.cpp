// The C library's and the SDK's file calls: each passes the whole call to the kernel's fio call, which
// reads the arguments and writes v0 itself.

#include "runtime/kernel/SifCalls.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {

void sceOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioOpen(rdram, ctx, runtime);
}

void sceClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioClose(rdram, ctx, runtime);
}

void sceRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioRead(rdram, ctx, runtime);
}

void sceWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioWrite(rdram, ctx, runtime);
}

void sceLseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::fioLseek(rdram, ctx, runtime);
}

}  // namespace ps2_stubs
