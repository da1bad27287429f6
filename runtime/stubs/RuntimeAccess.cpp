/*
 * Forwards each call to the SdkRuntime view that sdkRuntime() gives for the runtime pointer. The
 * wrappers keep no state and convert the pointer anew on each call, and they test the converted
 * pointer, not their argument.
 */
#include "runtime/stubs/RuntimeAccess.h"

namespace ps2_stubs {

PS2Memory* runtimeMemory(PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    return sdk ? &sdk->memory() : nullptr;
}

uint32_t runtimeGuestMalloc(PS2Runtime* runtime, uint32_t size, uint32_t alignment) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    // Callers cannot tell a null runtime from an exhausted heap, since both give 0.
    return sdk ? sdk->guestMalloc(size, alignment) : 0;
}

uint32_t runtimeGuestCalloc(PS2Runtime* runtime, uint32_t count, uint32_t size) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    return sdk ? sdk->guestCalloc(count, size) : 0;
}

uint32_t runtimeGuestRealloc(PS2Runtime* runtime, uint32_t block, uint32_t size) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    return sdk ? sdk->guestRealloc(block, size) : 0;
}

void runtimeGuestFree(PS2Runtime* runtime, uint32_t block) {
    if (SdkRuntime* sdk = sdkRuntime(runtime)) sdk->guestFree(block);
}

void runtimeRequestStop(PS2Runtime* runtime) {
    if (SdkRuntime* sdk = sdkRuntime(runtime)) sdk->requestStop();
}

}  // namespace ps2_stubs
