#pragma once

// The layer's one instance of state, shared by its source files (and reached by its tests).

#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "common/CodeRegion.h"
#include "ext/mqvu/shim/Mqvu.h"

struct MqvuKickState {
    std::vector<uint8_t> buffer;    // bytes of at most one incomplete packet; emptying keeps the capacity
    uint64_t parsePos = 0;          // bytes at the front already walked as whole tags that did not end a packet
    uint32_t bufferStartQword = 0;  // VU1 data-memory quadword of the buffer's first byte
    MqvuGsPacketSink sink = nullptr;
    void* user = nullptr;
    uint64_t checkTransfers = 0;
    uint64_t checkMismatches = 0;
    bool inPlace = true;
    bool check = false;
};

struct alignas(64) MqvuLayer {
    VuUnitState vu0;
    VuUnitState vu1;
    alignas(16) uint8_t vu0Micro[kMqvuVu0MemorySize];
    alignas(16) uint8_t vu0Data[kMqvuVu0MemorySize];
    alignas(16) uint8_t vu1Micro[kMqvuVu1MemorySize];
    alignas(16) uint8_t vu1Data[kMqvuVu1MemorySize];
    MqvuVifRegisters vif0;
    MqvuVifRegisters vif1;
    MqvuEeRegisters ee;
    MqvuUnitSettings settings;
    MqvuUnits units;

    bool initialised = false;
    uint32_t vu1CacheBytes = kDefaultVu1CacheBytes;
    uint64_t cacheResets[2] = {};
    CodeRegion code;       // the block and one guard page past it
    size_t codeBytes = 0;  // the block as asked for
    // VU1's code-cache usage before the current run, for the check after it.
    uint64_t usedBytesBeforeRun = 0;
    uint32_t programsBeforeRun = 0;
    MqvuKickState kick;
    MqvuStateMemoOptions memoOptions;

    static constexpr uint32_t kDefaultVu1CacheBytes = 0x400'0000;
};

MqvuLayer& mqvuLayer();

