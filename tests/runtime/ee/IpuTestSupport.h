#pragma once
// The bit-stream writer for IPU inputs and a PS2Memory whose IPU is reached through the guest's register window
// and FIFOs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/ee/PS2Memory.h"
#include "tests/support/BitWriter.h"

namespace ipu_test {

using BitWriter = testing_support::BitWriter;

inline constexpr uint32_t kIpuCmd = 0x1000'2000, kIpuCtrl = 0x1000'2010, kIpuBp = 0x1000'2020;
inline constexpr uint32_t kIpuTop = 0x1000'2030, kIpuOutFifo = 0x1000'7000, kIpuInFifo = 0x1000'7010;
inline constexpr uint32_t kMpeg1 = 1u << 23;

// Command words.
constexpr uint32_t command(uint32_t code, uint32_t operand = 0) {
    return code << 28 | operand;
}
// Block decode: QSC in bits 16-20, field DCT 25, DC predictor reset 26, intra 27.
constexpr uint32_t blockDecode(uint32_t qsc, bool intra, bool resetPredictors = true, bool field = false) {
    return command(
        2, (qsc & 0x1F) << 16 | (field ? 1u << 25 : 0) | (resetPredictors ? 1u << 26 : 0) | (intra ? 1u << 27 : 0));
}

class IpuFixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory.initialize()); }
    // The memory's initialisation leaves the IPU as it was; cases that start over reset both.
    void fresh() {
        ASSERT_TRUE(memory.initialize());
        memory.ipu.reset();
    }

    Ps2Ipu& ipu() { return memory.ipu; }
    void writeCommand(uint32_t value) { memory.write32(kIpuCmd, value); }
    void writeControl(uint32_t value) { memory.write32(kIpuCtrl, value); }
    uint32_t readControl() { return memory.read32(kIpuCtrl); }
    // Writes the bytes to the input FIFO, one quadword at a time (the size must be a multiple of 16).
    void feed(const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX) {
        to = std::min(to, bytes.size());
        for (size_t at = from; at < to; at += 16) {
            uint128_t q;
            std::memcpy(&q, bytes.data() + at, 16);
            memory.write128(kIpuInFifo, q);
        }
    }
    std::vector<uint8_t> outputBytes() { return {ipu().output.begin(), ipu().output.end()}; }
    // The 16-bit samples of a block decode's output.
    std::vector<int16_t> samples() {
        const auto bytes = outputBytes();
        std::vector<int16_t> out(bytes.size() / 2);
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), 2 * out.size());
        return out;
    }

    PS2Memory memory;
};

}  // namespace ipu_test
