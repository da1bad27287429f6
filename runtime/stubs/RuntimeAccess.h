#pragma once
// What the SDK services use of the runtime object they receive: its memory (for accesses the guest-pointer
// rule cannot make), the guest heap and the stop request. PS2Runtime implements SdkRuntime; the services reach
// it through the calls below, each of which accepts a null runtime and then does nothing (heap calls give 0).

#include <cstdint>

class PS2Memory;
class PS2Runtime;

namespace ps2_stubs {

class SdkRuntime {
public:
    virtual ~SdkRuntime() = default;

    virtual PS2Memory& memory() = 0;
    // The guest heap (see GuestHeap.h): each call takes the heap mutex; 0 when out of memory.
    virtual uint32_t guestMalloc(uint32_t size, uint32_t alignment) = 0;
    virtual uint32_t guestCalloc(uint32_t count, uint32_t size) = 0;
    virtual uint32_t guestRealloc(uint32_t address, uint32_t size) = 0;
    virtual void guestFree(uint32_t address) = 0;
    // Ends the run: the stop flag, and the EE scheduler asked to stop.
    virtual void requestStop() = 0;
};

// The SDK view of the runtime a host service was called with; null for a null runtime. Defined next to
// PS2Runtime.
SdkRuntime* sdkRuntime(PS2Runtime* runtime);

PS2Memory* runtimeMemory(PS2Runtime* runtime);

uint32_t runtimeGuestMalloc(PS2Runtime* runtime, uint32_t size, uint32_t alignment);
uint32_t runtimeGuestCalloc(PS2Runtime* runtime, uint32_t count, uint32_t size);
uint32_t runtimeGuestRealloc(PS2Runtime* runtime, uint32_t block, uint32_t size);
void runtimeGuestFree(PS2Runtime* runtime, uint32_t block);

// Sets the runtime's stop flag and asks its EE scheduler to stop.
void runtimeRequestStop(PS2Runtime* runtime);

}  // namespace ps2_stubs
