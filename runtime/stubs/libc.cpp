// libc: the heap (forwarded to the runtime's guest heap, one owner for the whole process), file status,
// ioctl, the interrupt-mask builtin and exit.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/LogHistory.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kDefaultAlignment = 16;
constexpr size_t kGuestStatSize = 128;
constexpr uint32_t kIoctlClearWord = 1;
constexpr uint32_t kImaskMessageLimit = 8;
constexpr char kImaskMessage[] = "ps2_stub builtin_set_imask";

uint32_t g_imaskMessages = 0;  // game thread only

// The reentrant forms carry the C library's reentrancy record in a0; their arguments start at a1.
void mallocFrom(R5900Context& ctx, PS2Runtime* runtime, int first) {
    // first is the index of the first real argument: 0 reads the size from a0, 1 reads it from a1.
    setReturn(ctx, runtimeGuestMalloc(runtime, argU32(ctx, first), kDefaultAlignment));
}
void memalignFrom(R5900Context& ctx, PS2Runtime* runtime, int first) {
    // The guest passes alignment before size, while the runtime heap takes size before alignment,
    // so the two are swapped here.
    setReturn(ctx, runtimeGuestMalloc(runtime, argU32(ctx, first + 1), argU32(ctx, first)));
}
void callocFrom(R5900Context& ctx, PS2Runtime* runtime, int first) {
    // Count and size are forwarded unmultiplied. A product formed here in 32 bits could wrap:
    // 0x10000 times 0x10000 gives 0.
    setReturn(ctx, runtimeGuestCalloc(runtime, argU32(ctx, first), argU32(ctx, first + 1)));
}
void reallocFrom(R5900Context& ctx, PS2Runtime* runtime, int first) {
    setReturn(ctx, runtimeGuestRealloc(runtime, argU32(ctx, first), argU32(ctx, first + 1)));
}
void freeFrom(R5900Context& ctx, PS2Runtime* runtime, int first) {
    // Freeing address 0 does nothing, and v0 keeps its old value in either case.
    if (const uint32_t block = argU32(ctx, first)) runtimeGuestFree(runtime, block);
}

// Every file reports an all-zero stat record. A record that does not fit in the memory it starts in is refused.
void zeroStatRecord(uint8_t* rdram, R5900Context& ctx) {
    // The record address is in a1 for both callers; a0, which names the file, is not read. The
    // full 128 bytes are checked before the memset, so a refused record is left untouched.
    uint8_t* p = guestRangePointer(rdram, argU32(ctx, 1), kGuestStatSize);
    if (p == nullptr) return setReturn(ctx, -1);
    std::memset(p, 0, kGuestStatSize);
    setReturn64(ctx, 0);
}

}  // namespace

// Inside this namespace an unqualified malloc, free or exit names the guest service, so host
// library calls need their std:: prefix.
void malloc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    mallocFrom(*ctx, runtime, 0);
}
void memalign(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    memalignFrom(*ctx, runtime, 0);
}
void calloc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    callocFrom(*ctx, runtime, 0);
}
void realloc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    reallocFrom(*ctx, runtime, 0);
}
void free(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    freeFrom(*ctx, runtime, 0);
}
void malloc_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    mallocFrom(*ctx, runtime, 1);
}
void memalign_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    memalignFrom(*ctx, runtime, 1);
}
void calloc_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    callocFrom(*ctx, runtime, 1);
}
void realloc_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    reallocFrom(*ctx, runtime, 1);
}
void free_r(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    freeFrom(*ctx, runtime, 1);
}

void fstat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    zeroStatRecord(rdram, *ctx);
}
void stat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    zeroStatRecord(rdram, *ctx);
}

// Request 1 with a nonzero data address clears the 32-bit word there. Other requests, or a data
// address of 0, report success and touch no memory.
void sceIoctl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t request = argU32(*ctx, 1);
    const uint32_t data = argU32(*ctx, 2);
    if (request == kIoctlClearWord && data != 0) {
        // An address with no host memory behind it is refused before the write, with -1 as the
        // result.
        if (guestToHostPointer(rdram, data) == nullptr) return setReturn(*ctx, -1);
        const uint32_t zero = 0;
        writeGuestBytes(rdram, runtimeMemory(runtime), data, &zero, sizeof zero);
    }
    setReturn64(*ctx, 0);
}

// The first eight calls write the message to standard output and the log history; later calls only
// return 0. The mask argument is not read.
void builtin_set_imask(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    if (g_imaskMessages < kImaskMessageLimit) {
        std::fputs(kImaskMessage, stdout);
        appendLogHistory(kImaskMessage);
        ++g_imaskMessages;
    }
    setReturn64(*ctx, 0);
}

void exit(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // This only asks the runtime to stop. The service then returns normally with v0 = 0, and the
    // exit status in a0 is not read.
    runtimeRequestStop(runtime);
    setReturn64(*ctx, 0);
}

}  // namespace ps2_stubs
