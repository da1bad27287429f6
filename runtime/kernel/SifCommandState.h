#pragma once
// The SIF command state shared by the command, register and dispatch services. Internal to runtime/kernel.

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ps2_stubs {

struct CommandHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
};

struct SifCommandState {
    SifCommandState() { resetLocked(); }

    void resetLocked() {
        handlers.clear();
        registers.clear();
        softwareRegisters.clear();
        commandBuffer = 0;
        systemCommandBuffer = 0;
        registers[4] = 0x20000;
        registers[0x8000'0000] = 0;
        registers[0x8000'0001] = 0;
        registers[0x8000'0002] = 0;
    }

    std::mutex mutex;
    std::unordered_map<uint32_t, CommandHandler> handlers;
    std::unordered_map<uint32_t, uint32_t> registers;
    std::unordered_map<uint32_t, uint32_t> softwareRegisters;
    uint32_t commandBuffer = 0;
    uint32_t systemCommandBuffer = 0;
};

// The one state of the process, reset when it is first used.
SifCommandState& commandState();

}  // namespace ps2_stubs
