#pragma once

// The one process-wide region that holds the software renderer's generated functions: a bump allocator over
// the host layer's executable region, rewound as a whole. Only the thread that submits draws uses it, and a
// rewind happens only while no generated code runs.

#include <cstddef>
#include <cstdint>

class GSJitCodeArea {
public:
    GSJitCodeArea() = delete;

    // Start and end from the host layer's mapping, write pointer at the start; earlier code is dead.
    static void Reset();
    // Where a generator of at most `reserve` bytes may write; null when fewer remain or there is no region.
    static uint8_t* WritePtr(size_t reserve);
    // Advances the write pointer by the length of the function just generated.
    static void Commit(size_t bytes);
    static uint64_t UsedBytes();

private:
    static uint8_t* s_start;
    static uint8_t* s_end;
    static uint8_t* s_writePtr;
};
