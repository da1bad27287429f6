// Random VIF streams and random source chains over a small window of RDRAM. The sanitizer build turns any read
// or write outside the memories into a failure; the tests themselves only check that the state stays sane.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/runtime/ee/DmaTestSupport.h"

namespace {

using namespace dma_test;

// A word that is usually a plausible VIFcode: a defined command with random fields, sometimes anything at all.
uint32_t randomVifWord(std::mt19937& random) {
    static constexpr uint32_t kCommands[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x11, 0x13,
                                             0x14, 0x15, 0x17, 0x20, 0x30, 0x31, 0x4A, 0x50, 0x51, 0x08, 0x7F};
    const uint32_t pick = random() % 32;
    if (pick >= std::size(kCommands) + 4) return static_cast<uint32_t>(random());
    if (pick >= std::size(kCommands)) return vifCode(0x60 + random() % 32, random() % 8, random());  // UNPACK
    const uint32_t cmd = kCommands[pick];
    // DIRECT and MPG with small counts most of the time, so that their data fits the stream.
    const uint32_t immediate = (cmd == 0x50 || cmd == 0x51) ? random() % 6 : random();
    return vifCode(cmd, random() % 4, immediate) | (random() % 16 == 0 ? 1u << 31 : 0);
}

void fuzzVifStreams(PS2Memory& memory, uint32_t seed, int rounds) {
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> stream;
        const size_t words = random() % 160;
        for (size_t i = 0; i < words; ++i) appendWords(stream, {randomVifWord(random)});
        if (random() % 4 == 0) memory.pendingImageQwords = random() % 40;
        memory.vif1.cycle = random() % 2 ? random() : 0x0404;
        memory.vif1.mode = random() % 4;
        memory.vif1.mask = random();
        memory.vif1.tops = random() & 0x3FF;
        memory.vif0.cycle = random();
        // Fed in pieces of any size, as FIFO writes and DMA chunks arrive.
        for (size_t at = 0; at < stream.size();) {
            const size_t piece = std::min<size_t>(stream.size() - at, 1 + random() % 96);
            std::vector<uint8_t> exact(stream.begin() + at, stream.begin() + at + piece);  // no slack to read into
            memory.processVif1Data(exact.data(), static_cast<uint32_t>(exact.size()));
            memory.processVif0Data(exact.data(), static_cast<uint32_t>(exact.size()));
            at += piece;
        }
        ASSERT_LE(memory.vif1.tops, 0x3FFu);
        ASSERT_LE(memory.vif1.top, 0x3FFu);
    }
}

class DmaFuzz : public DmaFixture {
protected:
    void SetUp() override {
        DmaFixture::SetUp();
        memory.vu1MscalHook = [this](uint32_t, uint32_t, uint32_t) { ++programs; };
        memory.vu1MscntHook = [this](uint32_t, uint32_t) { ++programs; };
    }
    int programs = 0;
};

TEST_F(DmaFuzz, RandomVifStreamsStayInsideTheVuMemories) {
    fuzzVifStreams(memory, 1, 1500);
    EXPECT_GT(programs, 0);
    EXPECT_FALSE(packets.empty());
}

TEST_F(DmaFuzz, RandomVifStreamsInPlayMode) {
    // On a thread of its own: the damaged-batch report budget is per thread.
    memory.zor7Play = true;
    testing::internal::CaptureStderr();
    std::thread([this] { fuzzVifStreams(memory, 2, 1500); }).join();
    testing::internal::GetCapturedStderr();
}

// Random tags in a 64 KiB window, pointing into the window, at the ends of RDRAM and the scratchpad, or anywhere.
TEST_F(DmaFuzz, RandomChainsReadOnlyInsideTheMemories) {
    constexpr uint32_t kWindow = 0x10'0000, kWindowSize = 0x1'0000;
    std::mt19937 random(3);
    const auto randomAddress = [&]() -> uint32_t {
        switch (random() % 8) {
            case 0:
                return 0x1FF'0000 + (random() & 0xFFF0);  // near the end of RDRAM
            case 1:
                return 0x8000'0000 | (random() & 0x3FF0);  // a scratchpad offset (SPR)
            case 2:
                return static_cast<uint32_t>(random());
            default:
                return kWindow + (random() % kWindowSize & ~15u);
        }
    };
    const auto randomQwc = [&]() -> uint32_t { return random() % 64 == 0 ? random() & 0xFFFF : random() % 24; };
    memory.zor7Play = true;
    testing::internal::CaptureStderr();
    for (int round = 0; round < 300; ++round) {
        for (uint32_t at = kWindow; at < kWindow + kWindowSize; at += 16) {
            const uint64_t low = tag(static_cast<Id>(random() % 8), randomQwc(), randomAddress(), random() % 8 == 0) |
                                 (random() % 16 == 0 ? uint64_t{random() & 0x3FF} << 16 : 0);
            const uint64_t high = uint64_t{randomVifWord(random)} << 32 | randomVifWord(random);
            putTag(at, low, high);
        }
        for (uint32_t at = 0; at < PS2Memory::kScratchpadSize; at += 4) {
            const uint32_t w = randomVifWord(random);
            std::memcpy(memory.scratchpad + at, &w, 4);
        }
        const uint32_t dCtrl = 1 | (random() % 4) << 2 | (random() % 4) << 4 | (random() % 4) << 6;
        store(kDCtrl, random() % 8 == 0 ? 0 : dCtrl);
        store(0x1000'E050, random() % 2 ? kWindow : randomAddress());
        store(0x1000'E040, random() % 2 ? (0x100u << (random() % 8)) - 16 : static_cast<uint32_t>(random()));
        store(0x1000'D010, kWindow + (random() % kWindowSize & ~15u));
        if (random() % 4 == 0) store(0x1000'E020, randomAddress());
        memory.path3Masked = random() % 8 == 0;
        for (uint32_t chcr : {kVif0Chcr, kVif1Chcr, kGifChcr}) {
            const bool chain = random() % 4 != 0;
            store(chcr + 0x10, randomAddress());
            store(chcr + 0x20, randomQwc());
            store(chcr + 0x30, random() % 4 == 0 ? randomAddress() : kWindow + (random() % kWindowSize & ~15u));
            store(chcr + 0x40, randomAddress());
            store(chcr + 0x50, randomAddress());
            store(chcr, kStart | (chain ? kChain : 0) | (random() % 4) << 4 | (random() % 2 ? kTte : 0) |
                            (random() % 2 ? kTie : 0));
        }
        if (random() % 4 == 0) memory.advanceStallAddress(2, randomAddress());
        ASSERT_TRUE(memory.gifQueue.empty());
        ASSERT_TRUE(memory.vif0Queue.empty());
        ASSERT_TRUE(memory.vif1Queue.empty());
        ASSERT_LE(memory.pooledChainBuffers(), 8u);
        packets.clear();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(memory.dmaStartCount, 0u);
}

}  // namespace
