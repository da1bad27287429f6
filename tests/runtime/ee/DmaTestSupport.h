#pragma once
// Builders for DMA source-chain tags and VIFcodes, and a PS2Memory whose GIF output goes to a recording sink.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/ee/PS2Memory.h"

namespace dma_test {

enum Id : uint32_t { kRefe, kCnt, kNext, kRef, kRefs, kCall, kRet, kEnd };

// The low 64 bits of a source-chain tag.
constexpr uint64_t tag(Id id, uint32_t qwc, uint32_t address = 0, bool irq = false) {
    return uint64_t{qwc & 0xFFFF} | uint64_t{id} << 28 | (irq ? uint64_t{1} << 31 : 0) | uint64_t{address} << 32;
}

// A VIFcode: CMD, NUM, IMMEDIATE.
constexpr uint32_t vifCode(uint32_t cmd, uint32_t num = 0, uint32_t immediate = 0) {
    return cmd << 24 | (num & 0xFF) << 16 | (immediate & 0xFFFF);
}

// A GIFtag's low 64 bits: NLOOP, EOP, FLG (0 PACKED, 1 REGLIST, 2 IMAGE), NREG.
constexpr uint64_t gifTag(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg = 1) {
    return uint64_t{nloop & 0x7FFF} | (eop ? uint64_t{1} << 15 : 0) | uint64_t{flg} << 58 | uint64_t{nreg & 0xF} << 60;
}

inline constexpr uint32_t kVif0Chcr = 0x1000'8000, kVif1Chcr = 0x1000'9000, kGifChcr = 0x1000'A000;
inline constexpr uint32_t kDCtrl = 0x1000'E000, kDStat = 0x1000'E010;
inline constexpr uint32_t kStart = 0x100, kChain = 0x4, kTte = 0x40, kTie = 0x80;

// Appends 32-bit words to a byte stream.
inline void appendWords(std::vector<uint8_t>& out, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        const size_t at = out.size();
        out.resize(at + 4);
        std::memcpy(out.data() + at, &w, 4);
    }
}
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> out;
    appendWords(out, list);
    return out;
}
inline void appendQword(std::vector<uint8_t>& out, uint64_t low, uint64_t high = 0) {
    const size_t at = out.size();
    out.resize(at + 16);
    std::memcpy(out.data() + at, &low, 8);
    std::memcpy(out.data() + at + 8, &high, 8);
}

class DmaFixture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize());
        memory.gifSink = [this](const uint8_t* data, uint32_t size) { packets.emplace_back(data, data + size); };
    }

    void putQword(uint32_t physical, uint64_t low, uint64_t high = 0) {
        std::memcpy(memory.rdram + physical, &low, 8);
        std::memcpy(memory.rdram + physical + 8, &high, 8);
    }
    void putTag(uint32_t physical, uint64_t low, uint64_t high = 0) { putQword(physical, low, high); }
    // Quadwords whose every byte names the quadword: seed, seed + 1, ...
    void fillQwords(uint32_t physical, uint32_t qwords, uint8_t seed) {
        for (uint32_t q = 0; q < qwords; ++q) std::memset(memory.rdram + physical + 16 * q, seed + q, 16);
    }
    std::vector<uint8_t> rdramBytes(uint32_t physical, uint32_t size) const {
        return {memory.rdram + physical, memory.rdram + physical + size};
    }
    uint32_t reg(uint32_t address) { return memory.registerFile[address]; }
    // A guest store through the register window, as recompiled code makes it.
    void store(uint32_t address, uint32_t value) { memory.write32(address, value); }
    uint32_t vuWord(uint32_t qword, unsigned lane) const {
        uint32_t w;
        std::memcpy(&w, memory.vu1Data + 16 * qword + 4 * lane, 4);
        return w;
    }

    PS2Memory memory;
    std::vector<std::vector<uint8_t>> packets;
};

}  // namespace dma_test
