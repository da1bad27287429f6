// Random IPU bit streams and random scratchpad and IPU channel registers. The sanitizer build turns any read or
// write outside a buffer into a failure; the tests themselves check only that the state stays sane.
#include <gtest/gtest.h>

#include <random>

#include "tests/runtime/ee/DmaTestSupport.h"
#include "tests/runtime/ee/IpuTestSupport.h"

namespace {

using namespace ipu_test;

class IpuFuzz : public IpuFixture {};

// A stream that is mostly well-formed intra macroblocks, with some bits flipped.
std::vector<uint8_t> nearlyValidStream(std::mt19937& random) {
    BitWriter w;
    const int macroblocks = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < macroblocks; ++m) {
        w.code(random() % 2 ? "1" : "01 00101");
        for (int b = 0; b < 6; ++b) {
            w.code(b < 4 ? "100" : "00");
            for (unsigned c = random() % 12; c > 0; --c) w.code(random() % 3 ? "110" : "000001 000011 000000000111");
            w.code("10");
        }
        if (m + 1 < macroblocks) w.code("1");
    }
    w.byte(0).byte(0).byte(1);
    std::vector<uint8_t> bytes = w.quadwords();
    for (unsigned flips = random() % 4; flips > 0; --flips) bytes[random() % bytes.size()] ^= 1 << (random() % 8);
    return bytes;
}

TEST_F(IpuFuzz, RandomStreamsStayInsideTheBuffers) {
    std::mt19937 random(2024);
    for (int round = 0; round < 1500; ++round) {
        ipu().reset();
        writeControl(static_cast<uint32_t>(random()) & Ps2Ipu::kControlBits);
        ipu().threshold0 = random() & 0x1FF;
        ipu().threshold1 = random() & 0x1FF;
        std::vector<uint8_t> stream;
        if (random() % 2) {
            stream = nearlyValidStream(random);
        } else {
            stream.resize(16 * (1 + random() % 48));
            for (auto& b : stream) b = static_cast<uint8_t>(random() % 3 ? random() : 0);
        }
        uint32_t code = 1 + random() % 9;
        uint32_t operand = static_cast<uint32_t>(random()) & 0x0FFF'FFFF;
        if (code == 7) operand = (operand & ~0x7FFu) | (random() % 4);  // a few raw macroblocks at most
        if (code == 8) code = 2;
        writeCommand(command(code, operand));
        feed(stream);
        ASSERT_LE(ipu().bitPosition, 8 * ipu().input.size() + 127) << round;
        ASSERT_LE(ipu().output.size(), 1024u * 64) << round;
        memory.advanceTimers(64);
        for (int i = 0; i < 8; ++i) memory.read128(kIpuOutFifo);
        memory.read32(kIpuCtrl);
        memory.read32(kIpuTop);
    }
}

class ChannelFuzz : public dma_test::DmaFixture {};

TEST_F(ChannelFuzz, RandomChannelRegistersMoveOnlyInsideTheMemories) {
    using namespace dma_test;
    constexpr uint32_t kWindow = 0x10'0000, kWindowSize = 0x1'0000;
    std::mt19937 random(7);
    const auto randomAddress = [&]() -> uint32_t {
        switch (random() % 8) {
            case 0:
                return 0x1FF'0000 + (random() & 0xFFF0);  // near the end of RDRAM
            case 1:
                return 0x8000'0000 | (random() & 0x3FFF);  // a scratchpad offset (SPR)
            case 2:
                return static_cast<uint32_t>(random());
            case 3:
                return 0x7000'0000 | (random() & 0x3FFF);
            default:
                return kWindow + (random() % kWindowSize & ~15u);
        }
    };
    const auto randomQwc = [&]() -> uint32_t {
        return random() % 32 == 0 ? static_cast<uint32_t>(random()) : random() % 40;
    };
    for (int round = 0; round < 400; ++round) {
        for (uint32_t at = kWindow; at < kWindow + kWindowSize; at += 16)
            putTag(at, tag(static_cast<Id>(random() % 8), randomQwc(), randomAddress(), random() % 8 == 0),
                   (uint64_t{random()} << 32) | random());
        store(kDCtrl, 1 | (random() % 4) << 2 | (random() % 4) << 4 | (random() % 4) << 6);
        store(0x1000'E050, random() % 2 ? kWindow : randomAddress());
        store(0x1000'E040, random() % 2 ? (0x100u << (random() % 8)) - 16 : static_cast<uint32_t>(random()));
        memory.mfifoDamaged = random() % 8 == 0;
        if (random() % 4 == 0) store(kVif1Chcr, kStart | kChain);
        for (uint32_t chcr : {0x1000'D000u, 0x1000'D400u, 0x1000'B400u, 0x1000'B000u}) {
            store(chcr + 0x10, randomAddress());
            store(chcr + 0x20, randomQwc());
            store(chcr + 0x30, random() % 4 == 0 ? randomAddress() : kWindow + (random() % kWindowSize & ~15u));
            store(chcr + 0x40, randomAddress());
            store(chcr + 0x50, randomAddress());
            store(chcr + 0x80, static_cast<uint32_t>(random()));
            store(chcr, kStart | (random() % 4) << 2 | (random() % 4) << 4 | (random() % 2 ? kTie : 0));
        }
        // The IPU pulls from the to-IPU channel and its output drains through the from-IPU channel.
        memory.ipu.reset();
        memory.write32(0x1000'2000, (1 + random() % 7) << 28 | (random() & 0x0FFF'F000));
        memory.ipu.output.resize(16 * (random() % 8));
        memory.advanceTimers(64);
        memory.drainIpuOutput();
        memory.read32(kDStat);
        ASSERT_LE(memory.ipu.output.size(), 1024u * 64);
    }
}

}  // namespace
