#include "runtime/iop/Sio2.h"

#include <cstddef>

namespace orun::iop::detail {

namespace {

size_t wordIndex(uint32_t address) {
    return (address - Sio2::kFirstRegister) / 4;
}

}  // namespace

uint32_t Sio2::readRegister(uint32_t address) const {
    return isRegister(address) ? m_words[wordIndex(address)] : 0;
}

void Sio2::writeRegister(uint32_t address, uint32_t value) {
    if (isRegister(address)) m_words[wordIndex(address)] = value;
}

void Sio2::pushCommandByte(uint8_t) {}

uint8_t Sio2::popAnswerByte() {
    return 0xFF;
}

void Sio2::reset() {
    m_words.fill(0);
    m_words[wordIndex(kCtrl)] = 0x3BC;
    m_words[wordIndex(kRecv2)] = 0xF;
}

}  // namespace orun::iop::detail
