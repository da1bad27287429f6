#pragma once
// What the SDK services use of the runtime object they receive: its memory (for accesses the
// guest-pointer rule cannot make), the guest heap and the stop request. Each call accepts a null
// runtime and then does nothing (heap calls give 0).

#include <cstdint>

class PS2Memory;
class PS2Runtime;

namespace ps2_stubs {

PS2Memory* runtimeMemory(PS2Runtime* runtime);

uint32_t runtimeGuestMalloc(PS2Runtime* runtime, uint32_t size, uint32_t alignment);
uint32_t runtimeGuestCalloc(PS2Runtime* runtime, uint32_t count, uint32_t size);
uint32_t runtimeGuestRealloc(PS2Runtime* runtime, uint32_t block, uint32_t size);
void runtimeGuestFree(PS2Runtime* runtime, uint32_t block);

// Sets the runtime's stop flag and asks its EE scheduler, when it has one, to stop.
void runtimeRequestStop(PS2Runtime* runtime);

}  // namespace ps2_stubs
