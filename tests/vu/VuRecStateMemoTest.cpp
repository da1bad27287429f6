// The VU1 program state memo: slot references saved per micro-memory image and restored when the image
// returns with nothing compiled in between; the content hash in both forms against outside oracles.

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;

namespace {

// Drives the memo through micro-memory writes and program starts, then checks the two hash forms
// that key it. A write looks up the new image's entry and refills the slot table from it if the
// code write pointer has not moved since the save; a start uses the slot, searches the program
// list or compiles. The tests share the global memo and VU1's program cache, and call addRange
// between a start and the next write so that a program has bytes to be matched against. The hash
// tests compare whole-memory images with a Python script and with an AES round built here from
// field arithmetic.
void writeMicro(uint32_t offset, std::vector<uint8_t> bytes) {
    mqvuWriteVu1Micro(offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Records [start, end) as code of the program and copies the live bytes into its snapshot. Call it
// while the program's own image is still in micro memory, or the snapshot describes the wrong
// image.
void addRange(VuCompiledProgram& program, int32_t start, int32_t end) {
    program.codeRanges->push_front({start, end});
    std::memcpy(program.snapshot + start, mqvuVu1MicroMem() + start, static_cast<size_t>(end - start));
}

// Eight bytes make one instruction pair. The rest of micro memory stays zero from SetUp, so the
// two images differ in pair 0 only.
const std::vector<uint8_t> kImageA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
const std::vector<uint8_t> kImageB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

VuMemoEntry* memoEntryOfLiveImage() {
    return recVuStateMemo().entries.find(recVuHashMicro(mqvuVu1MicroMem()));
}

TEST_F(VuRecTest, ImageSeenBeforeGetsItsProgramsBackWithoutASearch) {
    writeMicro(0, kImageA);
    startAt(0);
    ASSERT_EQ(vu1().programCount, 1);
    VuCompiledProgram* programA = vu1().lists[0]->front();
    addRange(*programA, 0, 8);

    writeMicro(0, kImageB);  // nothing runs under B
    EXPECT_EQ(vu1().slotTable[0].program, nullptr);
    writeMicro(0, kImageA);
    EXPECT_EQ(vu1().slotTable[0].program, programA);
    EXPECT_EQ(vu1().slotTable[0].blocks, programA->blockSets[0]);
    // Zero here means the restored slot counts as current; with the memo off the same kind of
    // write sets it to 1.
    EXPECT_EQ(vu1().invalidated, 0);

    uint8_t* const writePtr = vu1().writePtr;
    startAt(0);
    EXPECT_EQ(vu1().programCount, 1);
    // An unmoved write pointer proves that the start emitted no code.
    EXPECT_EQ(vu1().writePtr, writePtr);
    EXPECT_EQ(vu1().currentProgram, programA);
}

TEST_F(VuRecTest, CompileInBetweenMakesTheSavedReferencesStale) {
    writeMicro(0, kImageA);
    startAt(0);
    VuCompiledProgram* programA = vu1().lists[0]->front();
    addRange(*programA, 0, 8);

    writeMicro(0, kImageB);
    startAt(0);  // A's program does not match B: B's is compiled
    ASSERT_EQ(vu1().programCount, 2);
    VuCompiledProgram* programB = vu1().lists[0]->front();
    addRange(*programB, 0, 8);

    writeMicro(0, kImageA);
    // Compiling B moved the write pointer past the value saved with A's entry, so the entry is
    // emptied and stamped with the current pointer instead of being restored.
    EXPECT_EQ(vu1().slotTable[0].program, nullptr);
    VuMemoEntry* entryA = memoEntryOfLiveImage();
    ASSERT_NE(entryA, nullptr);
    EXPECT_TRUE(entryA->pairs.empty());
    EXPECT_EQ(entryA->savedWritePtr, vu1().writePtr);

    startAt(0);  // the list search finds A's program again
    EXPECT_EQ(vu1().programCount, 2);
    EXPECT_EQ(vu1().currentProgram, programA);
    // A program found by the search moves to the front: B led the list after its compile, and now
    // A does.
    EXPECT_EQ(*vu1().lists[0], (VuSlotPrograms{programA, programB}));
}

TEST_F(VuRecTest, VerifySkipsASavedProgramThatNoLongerMatches) {
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify);
        unit1().ResetUnit();
        recVuClearStateMemo();
        recVuStateMemo().verify = verify;
        // Byte 1 is 0 in the first pass and 1 in the second, so the second pass does not rewrite
        // the image the first one left in memory.
        const std::vector<uint8_t> image = {0x10, static_cast<uint8_t>(verify), 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
        writeMicro(0, image);
        startAt(0);
        VuCompiledProgram* program = vu1().lists[0]->front();
        addRange(*program, 0, 8);
        writeMicro(0, kImageB);
        // The live image and its hash stay the same, so the entry is still found; only comparing
        // the snapshot with memory can notice byte 7.
        program->snapshot[7] ^= 0xFF;  // as a hash collision would leave it
        writeMicro(0, image);
        EXPECT_EQ(vu1().slotTable[0].program != nullptr, !verify);
    }
}

TEST_F(VuRecTest, MemoOffIsThePlainInvalidation) {
    recVuStateMemo().enabled = false;
    startAt(0);
    writeMicro(0, kImageA);
    EXPECT_EQ(vu1().invalidated, 1);
    EXPECT_EQ(vu1().slotTable[0].program, nullptr);
    // A second write before any search changes nothing.
    VuCompiledProgram* program = vu1().lists[0]->front();
    // Planted by hand, like qWait below, as markers: a second invalidation would wipe them, so
    // their survival shows that the write returned early.
    vu1().slotTable[0] = {nullptr, program};
    vu1().lastState.qWait = 3;
    writeMicro(0, kImageB);
    EXPECT_EQ(vu1().slotTable[0].program, program);
    EXPECT_EQ(vu1().lastState.qWait, 3);
    EXPECT_EQ(recVuStateMemo().entries.size(), 0u);
    vu1().slotTable[0] = {};
}

TEST_F(VuRecTest, CacheResetSinceTheLastCallEmptiesTheMemoFirst) {
    writeMicro(0, kImageA);
    startAt(0);
    writeMicro(0, kImageB);
    ASSERT_EQ(recVuStateMemo().entries.size(), 2u);
    unit1().ResetUnit();  // as the after-run check does when the cache overflowed
    // Only byte 0 changes, so the live image is C0 followed by B1 to B7. Its entry is the single
    // one left, since those of A and B went with the reset.
    writeMicro(0, {0xC0});
    EXPECT_EQ(recVuStateMemo().entries.size(), 1u);
    EXPECT_EQ(memoEntryOfLiveImage(), recVuStateMemo().last);
    writeMicro(0, kImageA);
    // A's saved references would point at a program the reset discarded, so the slot has to stay
    // empty.
    EXPECT_EQ(vu1().slotTable[0].program, nullptr);
}

TEST(VuRecMemoMap, BucketsAreTheMaskedMixOfBothHalves) {
    const VuMemoKey key{0x1234, 0x5};
    // Worked through: 0x1234 ends in binary 100 and the product in 001, so the bucket is 5. The
    // mask works because the bucket count is a power of two.
    EXPECT_EQ(VuMemoMap::bucketOf(key, 8), (0x1234 ^ (5 * 0x9E3779B97F4A7C15)) & 7);
    VuMemoMap map;
    EXPECT_EQ(map.bucketCount(), 8u);
    // The ninth entry exceeds eight buckets and doubles the table. The pointers are mere tags, i +
    // 1, to show that each entry keeps its value through the rehash.
    for (uint64_t i = 0; i < 9; ++i) map.insert({i, i * 3}).savedWritePtr = reinterpret_cast<uint8_t*>(i + 1);
    EXPECT_EQ(map.bucketCount(), 16u);  // load factor at most 1
    for (uint64_t i = 0; i < 9; ++i) {
        ASSERT_NE(map.find({i, i * 3}), nullptr);
        EXPECT_EQ(map.find({i, i * 3})->savedWritePtr, reinterpret_cast<uint8_t*>(i + 1));
    }
    // Shares its low half with the stored {1, 3}, so a lookup must compare both halves.
    EXPECT_EQ(map.find({1, 4}), nullptr);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.bucketCount(), 8u);
}

TEST(VuRecHash, ScalarSwitchForcesTheScalarForm) {
    // The first argument permits the AES form and the second overrules it.
    EXPECT_EQ(recVuChooseHashForm(true, false), VuHashForm::Aes);
    EXPECT_EQ(recVuChooseHashForm(true, true), VuHashForm::Scalar);
    EXPECT_EQ(recVuChooseHashForm(false, false), VuHashForm::Scalar);
}

// Any kind other than "counting" yields zeros; "counting" repeats 0 to 255 through the whole
// memory.
std::vector<uint8_t> imageOf(const std::string& kind) {
    std::vector<uint8_t> image(kMqvuVu1MemorySize, 0);
    if (kind == "counting")
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
    return image;
}

TEST(VuRecHash, ScalarFormEqualsThePythonReimplementation) {
    for (const std::string kind : {"zero", "counting"}) {
        SCOPED_TRACE(kind);
        const auto run = testing_support::runProcess({CORVANE_PYTHON3, CORVANE_VU_HASH_SCRIPT, kind});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const VuMemoKey key = recVuHashMicroScalar(imageOf(kind).data());
        char text[40];
        // The script must print the same line: low half first, 16 hex digits each, newline
        // included.
        std::snprintf(text, sizeof text, "%016" PRIx64 " %016" PRIx64 "\n", key.low, key.high);
        EXPECT_EQ(run.out, text);
    }
}

// One AES encryption round (ShiftRows, SubBytes, MixColumns, then the round key), from FIPS-197: the state's
// byte 4c + r is row r of column c.
using Block = std::array<uint8_t, 16>;

// Multiplies in GF(2^8) by shift and XOR. For 2 times 0x80, a doubles from 2 up to 0x80, then
// overflows to 0x1B, which bit 7 of b selects as the product.
uint8_t gfMultiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) product ^= a;
        // Read before the shift, because the cast back to a byte drops bit 7.
        const bool carry = a & 0x80;
        a = static_cast<uint8_t>(a << 1);
        if (carry) a ^= 0x1B;  // x^8 + x^4 + x^3 + x + 1
        b >>= 1;
    }
    return product;
}

uint8_t sBox(uint8_t value) {
    uint8_t inverse = 0;
    // Tries every candidate for the inverse. Zero has none and keeps 0, so its output is the
    // constant 0x63.
    for (int candidate = 1; candidate < 256 && value != 0; ++candidate)
        if (gfMultiply(value, static_cast<uint8_t>(candidate)) == 1) inverse = static_cast<uint8_t>(candidate);
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        const int bit = ((inverse >> i) ^ (inverse >> ((i + 4) % 8)) ^ (inverse >> ((i + 5) % 8)) ^
                         (inverse >> ((i + 6) % 8)) ^ (inverse >> ((i + 7) % 8)) ^ (0x63 >> i)) &
                        1;
        out = static_cast<uint8_t>(out | bit << i);
    }
    return out;
}

Block aesRound(const Block& state, const Block& key) {
    // Built once, since a single sBox call may take 255 field multiplications.
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = sBox(static_cast<uint8_t>(i));
        return t;
    }();
    Block shifted;
    // Substitution and row shift are done together, as neither depends on the other's order. Row r
    // moves left by r columns: byte 13 (row 1, column 3) comes from byte 1.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) shifted[4 * c + r] = table[state[4 * ((c + r) % 4) + r]];
    Block out;
    for (int c = 0; c < 4; ++c) {
        const uint8_t* s = &shifted[4 * c];
        out[4 * c + 0] = gfMultiply(2, s[0]) ^ gfMultiply(3, s[1]) ^ s[2] ^ s[3];
        out[4 * c + 1] = s[0] ^ gfMultiply(2, s[1]) ^ gfMultiply(3, s[2]) ^ s[3];
        out[4 * c + 2] = s[0] ^ s[1] ^ gfMultiply(2, s[2]) ^ gfMultiply(3, s[3]);
        out[4 * c + 3] = gfMultiply(3, s[0]) ^ s[1] ^ s[2] ^ gfMultiply(2, s[3]);
    }
    for (int i = 0; i < 16; ++i) out[i] ^= key[i];
    return out;
}

Block blockOf(uint64_t low, uint64_t high) {
    Block b;
    std::memcpy(b.data(), &low, 8);
    std::memcpy(b.data() + 8, &high, 8);
    return b;
}

Block xorOf(const Block& a, const Block& b) {
    Block out;
    for (int i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
    return out;
}

VuMemoKey portableAesHash(const std::vector<uint8_t>& image) {
    static constexpr uint64_t kPi[16] = {
        0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0, 0x082EFA98EC4E6C89,
        0x452821E638D01377, 0xBE5466CF34E90C6C, 0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917,
        0x9216D5D98979FB1B, 0xD1310BA698DFB5AC, 0x2FFD72DBD01ADFB7, 0xB8E1AFED6A267E96,
        0xBA7C9045F12C7F99, 0x24A19947B3916CF7, 0x0801F2E2858EFC16, 0x636920D871574E69};
    Block lane[8];
    // The odd-numbered word goes into the low half: lane 0 is kPi[1] below kPi[0].
    for (int k = 0; k < 8; ++k) lane[k] = blockOf(kPi[2 * k + 1], kPi[2 * k]);
    // Each 128-byte chunk feeds 16 bytes to each of the eight lanes as the round key. The image
    // size must be a multiple of 128, or the copy would read past its end.
    for (size_t chunk = 0; chunk < image.size(); chunk += 128)
        for (int j = 0; j < 8; ++j) {
            Block data;
            std::memcpy(data.data(), &image[chunk + 16 * j], 16);
            lane[j] = aesRound(lane[j], data);
        }
    const auto e = aesRound;
    // Folds eight lanes into one block. The order of arguments matters, because state and round
    // key play different parts in a round.
    const Block a = e(lane[6], lane[7]);
    const Block b = e(lane[2], lane[3]);
    Block c = e(e(lane[4], lane[5]), a);
    Block d = e(e(e(lane[0], lane[1]), b), c);
    d = e(d, lane[0]);
    // Uses the d just updated with lane 0; swapping these two steps would change the key.
    c = e(e(c, d), lane[4]);
    const Block result = e(e(xorOf(c, d), c), d);
    VuMemoKey key;
    std::memcpy(&key.low, result.data(), 8);
    std::memcpy(&key.high, result.data() + 8, 8);
    return key;
}

TEST(VuRecHash, AesFormEqualsAPortableAesRound) {
    if (!recVuCpuHasAes()) GTEST_SKIP() << "the processor has no AES-NI";
    // Checks the oracle's own table first, so that a hash mismatch below is not blamed on a wrong
    // S-box.
    EXPECT_EQ(sBox(0x00), 0x63);  // FIPS-197 figure 7
    EXPECT_EQ(sBox(0x53), 0xED);
    for (const std::string kind : {"zero", "counting"}) {
        SCOPED_TRACE(kind);
        const std::vector<uint8_t> image = imageOf(kind);
        VuMemoKey key{};
        recVuHashMicro128(&key, image.data());
        const VuMemoKey expected = portableAesHash(image);
        EXPECT_EQ(key.low, expected.low);
        EXPECT_EQ(key.high, expected.high);
        // The two forms give different keys for one image, so keys can be compared only within the
        // same form.
        EXPECT_NE(key, recVuHashMicroScalar(image.data()));
    }
}

}  // namespace
