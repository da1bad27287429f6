// UNPACK: the rule set on VIF1 streams, VIF0's reduced form, and the fast paths against the general rule.
#include <fmt/core.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "runtime/ee/VifUnpack.h"
#include "tests/runtime/ee/DmaTestSupport.h"

namespace {

using namespace dma_test;
using Quad = std::array<uint32_t, 4>;

// The immediate packs the quadword address with the kUsn and kFlg bits, so kFlg | 0x3F0 means
// address 0x3F0 with TOPS added.
constexpr uint32_t unpackCode(uint32_t cmd, uint32_t num, uint32_t immediate) {
    return vifCode(cmd, num, immediate);
}
// CMD of an UNPACK: 0x60 | m << 4 | vn << 2 | vl.
constexpr uint32_t kS32 = 0x60, kS16 = 0x61, kV2_32 = 0x64, kV3_32 = 0x68, kV4_32 = 0x6C, kV4_16 = 0x6D;
// kMasked is the m bit of CMD and is ORed onto a format: kV4_32 | kMasked gives 0x7C. kV2_5 has vn
// 1 and vl 3, a combination the cases treat as having no definition.
constexpr uint32_t kV4_8 = 0x6E, kV4_5 = 0x6F, kV2_5 = 0x67, kMasked = 0x10;
constexpr uint32_t kUsn = 0x4000, kFlg = 0x8000;

// One UNPACK with the register state it runs under. The cycle holds WL in its high byte and CL in
// its low byte, so 0x0204 is CL 4, WL 2. The mask has one byte per run position and two bits per
// lane, x lowest: 0 data, 1 ROW, 2 COL, 3 protected.
struct UnpackCase {
    const char* what;
    uint32_t cycle, mode, mask;
    Quad row, col;
    uint32_t code;
    std::vector<uint32_t> data;
    std::vector<std::pair<uint32_t, Quad>> expected;  // quadword, lanes; the memory starts as {9, 9, 9, 9}
    Quad rowAfter;
};

class Unpack : public DmaFixture {};

// Runs each case as a complete VIF1 stream, so the register commands, the UNPACK and the command
// after it are tested together.
TEST_F(Unpack, Vif1RuleSet) {
    // The values differ by lane on purpose: a result shows which ROW lane or COL entry it came
    // from, and a 9 shows a lane that was not written.
    constexpr Quad k9 = {9, 9, 9, 9}, kRow = {10, 20, 30, 40}, kCol = {100, 101, 102, 103};
    // With CL above WL the address skips: CL 4, WL 2, NUM 4 writes quadwords 0, 1, 4 and 5. With
    // CL below WL the extra positions are filled without using data: CL 1, WL 2, NUM 4 takes two
    // elements. ROW is picked by lane but COL by run position, so mask byte 0xAA at position 2
    // puts 102 in all four lanes. In the filling case byte 0xC8 gives ROW x, COL[1], ROW z and a
    // protected w: 10, 101, 30, 9.
    const UnpackCase cases[] = {
        {"S-16 sign-extends into every lane",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kS16, 1, 0),
         {0x8000},
         {{0, {0xFFFF'8000, 0xFFFF'8000, 0xFFFF'8000, 0xFFFF'8000}}},
         kRow},
        {"S-16 with USN zero-extends",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kS16, 1, kUsn),
         {0x8000},
         {{0, {0x8000, 0x8000, 0x8000, 0x8000}}},
         kRow},
        {"V2-32 repeats x and y", 0, 0, 0, kRow, kCol, unpackCode(kV2_32, 1, 0), {1, 2}, {{0, {1, 2, 1, 2}}}, kRow},
        {"V3-32 keeps w", 0, 0, 0, kRow, kCol, unpackCode(kV3_32, 1, 0), {1, 2, 3}, {{0, {1, 2, 3, 9}}}, kRow},
        {"V4-5", 0, 0, 0, kRow, kCol, unpackCode(kV4_5, 1, 0), {0xFFFF}, {{0, {0xF8, 0xF8, 0xF8, 0x80}}}, kRow},
        {"V4-8 sign-extends",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kV4_8, 1, 0),
         {0x7F80'01FF},
         {{0, {0xFFFF'FFFF, 1, 0xFFFF'FF80, 0x7F}}},
         kRow},
        {"V4-16 with USN",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kV4_16, 1, kUsn),
         {0x8001'FFFF, 0x0002'7FFF},
         {{0, {0xFFFF, 0x8001, 0x7FFF, 2}}},
         kRow},
        {"CL 4 WL 2 skips",
         0x0204,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kV4_32, 4, 0),
         {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4},
         {{0, {1, 1, 1, 1}}, {1, {2, 2, 2, 2}}, {2, k9}, {3, k9}, {4, {3, 3, 3, 3}}, {5, {4, 4, 4, 4}}},
         kRow},
        {"CL 1 WL 2 fills with ROW",
         0x0201,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kV4_32, 4, 0),
         {1, 1, 1, 1, 2, 2, 2, 2},
         {{0, {1, 1, 1, 1}}, {1, kRow}, {2, {2, 2, 2, 2}}, {3, kRow}, {4, k9}},
         kRow},
        {"MODE 1 adds ROW", 0, 1, 0, kRow, kCol, unpackCode(kV4_32, 1, 0), {1, 2, 3, 4}, {{0, {11, 22, 33, 44}}}, kRow},
        {"MODE 2 adds ROW and keeps the sum",
         0,
         2,
         0,
         {10, 10, 10, 10},
         kCol,
         unpackCode(kV4_32, 2, 0),
         {1, 1, 1, 1, 1, 1, 1, 1},
         {{0, {11, 11, 11, 11}}, {1, {12, 12, 12, 12}}},
         {12, 12, 12, 12}},
        {"V4-5 ignores MODE", 0, 1, 0, kRow, kCol, unpackCode(kV4_5, 1, 0), {0x1F}, {{0, {0xF8, 0, 0, 0}}}, kRow},
        {"V3 leaves w alone in MODE 1",
         0,
         1,
         0,
         kRow,
         kCol,
         unpackCode(kV3_32, 1, 0),
         {1, 2, 3},
         {{0, {11, 22, 33, 9}}},
         kRow},
        {"MASK 0xE4: data, ROW, COL, protected",
         0,
         0,
         0xE4,
         kRow,
         kCol,
         unpackCode(kV4_32 | kMasked, 1, 0),
         {1, 2, 3, 4},
         {{0, {1, 20, 100, 9}}},
         kRow},
        {"the mask goes by run position",
         0x0404,
         0,
         0x55AA'FF00,
         kRow,
         kCol,
         unpackCode(kS32 | kMasked, 5, 0),
         {1, 2, 3, 4, 5},
         {{0, {1, 1, 1, 1}}, {1, k9}, {2, {102, 102, 102, 102}}, {3, kRow}, {4, {5, 5, 5, 5}}},
         kRow},
        {"a filling position under a mask",
         0x0201,
         0,
         0x0000'C800,
         kRow,
         kCol,
         unpackCode(kV4_32 | kMasked, 2, 0),
         {1, 2, 3, 4},
         {{0, {1, 2, 3, 4}}, {1, {10, 101, 30, 9}}},
         kRow},
        {"the address wraps at 1024",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kV4_32, 2, 0x3FF),
         {1, 1, 1, 1, 2, 2, 2, 2},
         {{0x3FF, {1, 1, 1, 1}}, {0, {2, 2, 2, 2}}},
         kRow},
        {"FLG adds TOPS",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kS32, 1, kFlg | 0x3F0),
         {7},
         {{0x3F0 + 0x20 - 0x400, {7, 7, 7, 7}}},
         kRow},
        {"a format without definition copies its bytes",
         0,
         0,
         0,
         kRow,
         kCol,
         unpackCode(kV2_5, 1, 0),
         {0x1234'5678},
         {{0, {0x1234'5678, 9, 9, 9}}},
         kRow},
        {"... and takes nothing under a mode",
         0,
         1,
         0,
         kRow,
         kCol,
         unpackCode(kV2_5, 1, 0),
         {0x1234'5678},
         {{0, k9}},
         kRow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(memory.initialize());
        // The whole memory is filled after initialize(), so the expected 9s do not depend on what
        // initialize() leaves there.
        for (uint32_t q = 0; q < 1024; ++q)
            for (unsigned k = 0; k < 4; ++k) std::memcpy(memory.vu1Data + 16 * q + 4 * k, &k9[k], 4);
        // Set directly, as the stream has no BASE or OFFSET. Only the FLG case may use it: 0x3F0 +
        // 0x20 = 0x410, which wraps at 0x400 to quadword 0x10. The cases without FLG would land
        // 0x20 too high if TOPS were added to them.
        memory.vif1.tops = 0x20;
        // STCYCL, STMOD, STMASK, STROW and STCOL come first because the UNPACK works with the
        // registers as they stand when it is reached. Its code is the last word here, so that the
        // case's data follows directly.
        std::vector<uint8_t> stream =
            words({vifCode(0x01, 0, c.cycle), vifCode(0x05, 0, c.mode), vifCode(0x20), c.mask, vifCode(0x30), c.row[0],
                   c.row[1], c.row[2], c.row[3], vifCode(0x31), c.col[0], c.col[1], c.col[2], c.col[3], c.code});
        for (uint32_t w : c.data) appendWords(stream, {w});
        // Data is padded to whole words, so an S-16 element of two bytes still takes four. An
        // UNPACK that took a word too many would swallow this MARK.
        appendWords(stream, {vifCode(0x07, 0, 0x5A)});  // the stream goes on right after the data
        memory.processVif1Data(stream.data(), static_cast<uint32_t>(stream.size()));
        // Only the listed quadwords are compared; a skipped one has to be listed with k9 to be
        // checked.
        for (const auto& [q, lanes] : c.expected) {
            SCOPED_TRACE(q);
            EXPECT_THAT((Quad{vuWord(q, 0), vuWord(q, 1), vuWord(q, 2), vuWord(q, 3)}),
                        testing::ElementsAreArray(lanes));
        }
        // ROW changes only in the MODE 2 case, where each sum is written back: 10 + 1 = 11, then
        // 11 + 1 = 12, which is also what remains in ROW.
        EXPECT_THAT(memory.vif1.row, testing::ElementsAreArray(c.rowAfter));
        EXPECT_EQ(memory.vif1.mark, 0x5Au);
    }
}

// VIF0 follows a smaller rule set than VIF1: S-32 writes just x instead of repeating it, filling
// positions write nothing, and 16-bit data is used up without a write.
TEST_F(Unpack, Vif0WritesOnlyThirtyTwoBitFormatsInsideItsMemory) {
    auto vu0 = [this](uint32_t q, unsigned lane) {
        uint32_t w;
        std::memcpy(&w, memory.vu0Data + 16 * q + 4 * lane, 4);
        return w;
    };
    // Filled once and not again between cases, so each case below must use quadwords of its own.
    // The out-of-range check has to run before them, because it expects the entire memory to be
    // 0xEE still.
    std::fill_n(memory.vu0Data, PS2Memory::kVu0MemorySize, 0xEE);
    const uint32_t fill = 0xEEEE'EEEE;
    struct Case {
        const char* what;
        uint32_t cycle, code;
        std::vector<uint32_t> data;
        std::vector<std::pair<uint32_t, Quad>> expected;
    };
    // Quadword 300 is past VU0's data memory: the element is used up and nothing is written.
    const std::vector<uint8_t> outside = words({unpackCode(kS32, 1, 300), 5, vifCode(0x07, 0, 0x33)});
    // An address that wrapped instead would hit quadword 300 - 256 = 44, and the scan of the whole
    // memory would find it.
    memory.processVif0Data(outside.data(), static_cast<uint32_t>(outside.size()));
    EXPECT_EQ(memory.vif0.mark, 0x33u);
    EXPECT_TRUE(
        std::all_of(memory.vu0Data, memory.vu0Data + PS2Memory::kVu0MemorySize, [](uint8_t b) { return b == 0xEE; }));

    // Cycle 0x0103 is CL 3, WL 1, so two elements go to quadwords 10 and 13. Cycle 0x0201 with NUM
    // 4 has two data positions, 20 and 22, and therefore carries only two words.
    const Case cases[] = {
        {"S-32 writes x only", 0, unpackCode(kS32, 1, 3), {5}, {{3, {5, fill, fill, fill}}}},
        {"V3-32 writes three lanes", 0, unpackCode(kV3_32, 1, 4), {1, 2, 3}, {{4, {1, 2, 3, fill}}}},
        {"V4-32 with a skipping cycle",
         0x0103,
         unpackCode(kV4_32, 2, 10),
         {1, 1, 1, 1, 2, 2, 2, 2},
         {{10, {1, 1, 1, 1}}, {11, {fill, fill, fill, fill}}, {13, {2, 2, 2, 2}}}},
        {"filling positions are left alone",
         0x0201,
         unpackCode(kS32, 4, 20),
         {7, 8},
         {{20, {7, fill, fill, fill}}, {21, {fill, fill, fill, fill}}, {22, {8, fill, fill, fill}}}},
        {"16-bit data is skipped", 0, unpackCode(kV4_16, 1, 30), {1, 2}, {{30, {fill, fill, fill, fill}}}},
        {"masks and modes do not apply", 0, unpackCode(kV4_32 | kMasked, 1, 40), {1, 2, 3, 4}, {{40, {1, 2, 3, 4}}}},
    };
    // These stay in force for all the cases. Under VIF1's rule mask 0xFF would protect all four
    // lanes of the first position, so the masked V4-32 arriving intact shows that VIF0 ignores it.
    memory.vif0.mode = 1;
    memory.vif0.mask = 0xFF;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memory.vif0.cycle = c.cycle;
        std::vector<uint8_t> stream = words({c.code});
        for (uint32_t w : c.data) appendWords(stream, {w});
        appendWords(stream, {vifCode(0x07, 0, 0x77)});
        // Cleared so that the 0x77 left by the previous case cannot satisfy the check below.
        memory.vif0.mark = 0;
        memory.processVif0Data(stream.data(), static_cast<uint32_t>(stream.size()));
        EXPECT_EQ(memory.vif0.mark, 0x77u);  // the data was consumed
        for (const auto& [q, lanes] : c.expected)
            EXPECT_THAT((Quad{vu0(q, 0), vu0(q, 1), vu0(q, 2), vu0(q, 3)}), testing::ElementsAreArray(lanes));
    }
}

// The block copy and every format routine against the general rule, on random data, memory, mask, ROW and COL.
TEST(UnpackPaths, FastPathsEqualTheGeneralRuleByteForByte) {
    using namespace vif_unpack;
    // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
    std::mt19937 random(2106);
    const auto randomWord = [&random] { return static_cast<uint32_t>(random()); };
    // Pairs of CL and WL. CL is never below WL, so no filling positions occur here. The WL 7 pair
    // runs past the four positions a mask describes.
    constexpr std::pair<uint32_t, uint32_t> kCycles[] = {{1, 1}, {4, 4}, {2, 1}, {4, 2}, {255, 3}, {7, 7}, {3, 2}};
    // Start 1023 wraps on the second quadword written. Start 1000 with 256 consecutive quadwords
    // wraps after 24.
    constexpr uint32_t kStarts[] = {0, 517, 1000, 1023};
    constexpr uint32_t kNums[] = {1, 7, 256};
    std::vector<uint8_t> initial(16 * kVu1Qwords), viaGeneral(16 * kVu1Qwords), viaFast(16 * kVu1Qwords);
    // The AVX2 routines are added only when the processor has them, since calling them elsewhere
    // would execute unsupported instructions.
    std::vector<UnpackIsa> isas = {UnpackIsa::Sse2};
    if (hostUnpackIsa() == UnpackIsa::Avx2)
        isas.push_back(UnpackIsa::Avx2);
    else
        fmt::print("(no AVX2 on this processor: only the baseline routines are compared)\n");
    for (uint32_t vn = 0; vn < 4; ++vn) {
        // vl 3 is left out, so the loops cover twelve formats, matching the vn * 3 + vl index used
        // for the routine table.
        for (uint32_t vl = 0; vl < 3; ++vl) {
            for (int variant = 0; variant < 8; ++variant) {
                const bool masked = variant & 1, usn = variant & 2;
                // The routines take no mode argument, so they can match the general rule only
                // under modes that leave the data unchanged. Modes 1 and 2, which add ROW, are
                // covered by the rule set cases.
                const uint32_t mode = (variant & 4) ? 3 : 0;
                for (const auto& [cl, wl] : kCycles) {
                    for (uint32_t start : kStarts) {
                        for (uint32_t num : kNums) {
                            SCOPED_TRACE(testing::Message() << "vn " << vn << " vl " << vl << " masked " << masked
                                                            << " usn " << usn << " mode " << mode << " cl " << cl
                                                            << " wl " << wl << " start " << start << " num " << num);
                            // NUM has eight bits, so 256 is encoded as 0, while the routines below
                            // receive the real count.
                            const uint32_t code =
                                vifCode(0x60 | masked << 4 | vn << 2 | vl, num & 0xFF, start | (usn ? 0x4000 : 0));
                            const uint32_t cycle = wl << 8 | cl;
                            // The buffer is exactly as long as the code's data, so a routine that
                            // reads further leaves it.
                            std::vector<uint8_t> data(dataBytes(code, cycle));
                            for (auto& b : data) b = static_cast<uint8_t>(random());
                            // Random old contents make a stray write to a skipped quadword or a
                            // protected lane show up in the comparison.
                            for (auto& b : initial) b = static_cast<uint8_t>(random());
                            // The general rule and the fast paths get separate copies of ROW, so a
                            // change made by one cannot reach the other.
                            uint32_t rowGeneral[4], rowFast[4], col[4];
                            for (unsigned k = 0; k < 4; ++k) rowGeneral[k] = rowFast[k] = randomWord();
                            for (auto& w : col) w = randomWord();
                            const uint32_t mask = randomWord();

                            viaGeneral = initial;
                            unpackGeneral(viaGeneral.data(), code, start, data.data(),
                                          {cycle, mode, mask, rowGeneral, col});
                            for (const UnpackIsa isa : isas) {
                                SCOPED_TRACE(isa == UnpackIsa::Avx2 ? "AVX2" : "SSE2");
                                viaFast = initial;
                                // Unmasked V4-32 needs no conversion and goes through the block
                                // copy. Its table entry, index 3 * 3 + 0 = 9, is therefore
                                // compared only with a mask.
                                if (!masked && vn == 3 && vl == 0)
                                    unpackBlockCopy(viaFast.data(), data.data(), start, num, cl, wl);
                                else
                                    unpackRoutines(isa)[vn * 3 + vl](viaFast.data(), data.data(), start, num, cl, wl,
                                                                     masked ? mask : 0, usn, rowFast, col);
                                ASSERT_EQ(viaFast, viaGeneral);
                            }
                            // The same data now goes through unpack() itself, which gets the code
                            // and registers and no choice of routine, so its own selection is
                            // tested too.
                            viaFast = initial;
                            unpack(viaFast.data(), code, start, data.data(), {cycle, mode, mask, rowFast, col});
                            ASSERT_EQ(viaFast, viaGeneral);
                            // ROW must agree as well as memory, since UNPACK can write it back.
                            ASSERT_TRUE(std::equal(rowFast, rowFast + 4, rowGeneral));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
