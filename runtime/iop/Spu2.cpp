/*
 * Keeps the register window as plain read-back storage and answers the mixer with silence. DMA
 * requests report completion at once without moving data, and mixing only appends zero frames and
 * advances the block position.
 */
#include "runtime/iop/Spu2.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kSamplesPerBlock = 256;

size_t registerIndex(uint32_t address) {
    // The mask drops the top three address bits, so 0xBF900002 and 0x1F900002 both give index 1.
    return ((address & 0x1FFF'FFFF) - Spu2::kWindowBase) / 2 % (Spu2::kWindowBytes / 2);
}

}  // namespace

Spu2::Spu2(uint8_t* iopRam, size_t iopRamSize) : m_iopRam(iopRam), m_iopRamSize(iopRamSize) {
    reset();
}

uint16_t Spu2::read16(uint32_t address) {
    return m_registers[registerIndex(address)];
}

void Spu2::write16(uint32_t address, uint16_t value) {
    m_registers[registerIndex(address)] = value;
}

bool Spu2::dmaTransfer(uint32_t, uint32_t, uint64_t, bool) {
    return true;
}

void Spu2::stopAutoDma(uint32_t core) {
    cores[core & 1].autoDmaActive = false;
}

void Spu2::mix(uint32_t count, std::vector<int16_t>& out) {
    out.insert(out.end(), size_t{count} * 2, int16_t{0});
    sampleCounter = (sampleCounter + count) % kSamplesPerBlock;
}

void Spu2::reset() {
    cores[0] = {};
    cores[1] = {};
    sampleCounter = 0;
    pendingFlags = 0;
    m_registers.fill(0);
}

}  // namespace orun::iop::detail
