#include "runtime/ee/Ps2Ipu.h"

#include <algorithm>

void Ps2Ipu::reset() {
    input.clear();
    output.clear();
    visibleOutput = 0;
    outputPacing = 0;
    control = 0;
    pending = false;
}

void Ps2Ipu::releaseBuffers() {
    reset();
    input.shrink_to_fit();
    output.shrink_to_fit();
    m_inputSource = nullptr;
}

// The IPU registers are not modelled (IPU_CMD, IPU_CTRL, IPU_BP and IPU_TOP read 0), and there is no command set
// or bit-stream reader.
uint32_t Ps2Ipu::readRegister(uint32_t) {
    return 0;
}

void Ps2Ipu::writeCommand(uint32_t) {
    pending = true;
    execute();
}

void Ps2Ipu::writeControl(uint32_t value) {
    constexpr uint32_t kReset = 1u << 30;
    constexpr uint32_t kControlBits = 0x07F3'0000;
    if (value & kReset) reset();
    control = value & kControlBits;
}

void Ps2Ipu::writeInput(const uint8_t* quadword) {
    input.insert(input.end(), quadword, quadword + 16);
    if (pending) execute();
}

uint64_t Ps2Ipu::readableOutput() const {
    return std::min<uint64_t>(visibleOutput, output.size());
}

uint32_t Ps2Ipu::popOutput(uint8_t* destination) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(16, readableOutput()));
    std::copy_n(output.begin(), n, destination);
    output.erase(output.begin(), output.begin() + n);
    visibleOutput -= n;
    return n;
}

void Ps2Ipu::execute() {
    pending = false;
}
