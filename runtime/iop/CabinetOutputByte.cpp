/*
 * One process-wide atomic byte, zero until first published; relaxed order suffices because no
 * other data travels with it.
 */
#include "runtime/iop/CabinetOutputByte.h"

#include <atomic>

namespace {

std::atomic<uint8_t> g_cabinetOutputByte{0};

}  // namespace

void publishCabinetOutputByte(uint8_t value) {
    g_cabinetOutputByte.store(value, std::memory_order_relaxed);
}

uint8_t cabinetOutputByte() {
    return g_cabinetOutputByte.load(std::memory_order_relaxed);
}
