// The IPU's input bit stream: the bytes the guest or the to-IPU channel delivered, read most significant bit
// first. The input is refilled from the channel as the reader needs it; consumed quadwords are dropped only when
// a command completes, so a suspended command can start again from where it began.
#include "runtime/ee/Ps2Ipu.h"

#include <algorithm>

namespace {

constexpr size_t kInputBuffer = 128;  // bytes the unit keeps buffered ahead when data is available

}  // namespace

void Ps2Ipu::refillInput() {
    const uint64_t consumed = std::min<uint64_t>(bitPosition / 8, input.size());
    const uint64_t unconsumed = input.size() - consumed;
    if (unconsumed >= kInputBuffer || !m_inputSource) return;
    const auto wanted = static_cast<uint32_t>((kInputBuffer - unconsumed) / 16);
    if (wanted == 0) return;
    const size_t at = input.size();
    input.resize(at + 16 * size_t{wanted});
    const uint32_t delivered = std::min(m_inputSource(input.data() + at, wanted), wanted);
    input.resize(at + 16 * size_t{delivered});
}

void Ps2Ipu::ensureBits(unsigned n) {
    refillInput();
    if (uint64_t{bitPosition} + n > uint64_t{input.size()} * 8) throw NeedInput{};
}

void Ps2Ipu::readBytes(uint8_t* destination, size_t count) {
    while (count != 0) {
        if ((bitPosition & 7) == 0 && bitPosition / 8 < input.size()) {
            const size_t n = std::min<size_t>(count, input.size() - bitPosition / 8);
            std::memcpy(destination, input.data() + bitPosition / 8, n);
            bitPosition += static_cast<uint32_t>(8 * n);
            destination += n;
            count -= n;
        } else {
            *destination++ = static_cast<uint8_t>(getBits(8));
            --count;
        }
    }
}

void Ps2Ipu::dropConsumedInput() {
    const size_t whole = input.size() / 16 * 16;
    const size_t n = std::min<size_t>(whole, size_t{bitPosition / 128} * 16);
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
    bitPosition -= static_cast<uint32_t>(8 * n);
}
