#include "runtime/stubs/RuntimeAccess.h"

#include "runtime/core/PS2Runtime.h"
#include "runtime/kernel/EeScheduler.h"

namespace ps2_stubs {

PS2Memory* runtimeMemory(PS2Runtime* runtime) {
    return runtime ? &runtime->memory() : nullptr;
}

uint32_t runtimeGuestMalloc(PS2Runtime* runtime, uint32_t size, uint32_t alignment) {
    return runtime ? runtime->guestMalloc(size, alignment) : 0;
}

uint32_t runtimeGuestCalloc(PS2Runtime* runtime, uint32_t count, uint32_t size) {
    return runtime ? runtime->guestCalloc(count, size) : 0;
}

uint32_t runtimeGuestRealloc(PS2Runtime* runtime, uint32_t block, uint32_t size) {
    return runtime ? runtime->guestRealloc(block, size) : 0;
}

void runtimeGuestFree(PS2Runtime* runtime, uint32_t block) {
    if (runtime) runtime->guestFree(block);
}

void runtimeRequestStop(PS2Runtime* runtime) {
    if (runtime == nullptr) return;
    runtime->stopRequested().store(true);
    if (EeScheduler* scheduler = runtime->scheduler()) scheduler->requestStop();
}

}  // namespace ps2_stubs
