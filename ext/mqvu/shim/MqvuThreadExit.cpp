/*
 * Lets VU1 memory outlive the layer on a thread: the exit hook copies both memories into
 * thread-local buffers, repoints the registered pointers at them, then shuts the layer down.
 */
#include <cstring>

#include "ext/mqvu/shim/MqvuInternal.h"

MqvuThreadState& mqvuThreadState() {
    thread_local MqvuThreadState state;
    return state;
}

// noexcept: an exception escaping the hook ends the process.
void vu1MqvuThreadExit() noexcept {
    MqvuThreadState& state = mqvuThreadState();
    if (state.vu1DataPointer && state.vu1MicroPointer) {
        std::memcpy(state.savedVu1Data, mqvuVu1DataMem(), kMqvuVu1MemorySize);
        *state.vu1DataPointer = state.savedVu1Data;
        std::memcpy(state.savedVu1Micro, mqvuVu1MicroMem(), kMqvuVu1MemorySize);
        *state.vu1MicroPointer = state.savedVu1Micro;
        // Nulled so that a second call does not copy again.
        state.vu1DataPointer = state.vu1MicroPointer = nullptr;
    }
    if (state.layerInitialised) {
        state.layerInitialised = false;
        mqvuShutdown();
    }
}
