// The IPU through its register window and FIFOs: registers, the bit stream with suspension and replay, the
// command set, variable-length decoding, coefficient blocks, the inverse DCT and colour conversion.
#include <gmock/gmock.h>

#include <cmath>
#include <random>
#include <string>

#include "runtime/ee/IpuArithmetic.h"
#include "runtime/ee/IpuTables.h"
#include "tests/runtime/ee/IpuTestSupport.h"

namespace {

using namespace ipu_test;
using testing::Each;

class Ipu : public IpuFixture {};

// An intra macroblock whose six blocks hold only a zero DC difference and end of block (table zero).
BitWriter& emptyIntraMacroblock(BitWriter& w) {
    return w.repeat("100 10", 4).repeat("00 10", 2);
}

TEST_F(Ipu, TopPeeksWithoutConsumingAndReadsZeroWhenShort) {
    ipu().input = {0x12, 0x34, 0x56};
    EXPECT_EQ(memory.read32(kIpuTop), 0u);
    EXPECT_EQ(ipu().bitPosition, 0u);

    feed(BitWriter().bits(0xCAFE'F00D, 32).bits(0xAB, 8).quadwords());
    writeCommand(command(0, 4));  // bit-stream clear: the input is emptied, the bit position set
    feed(BitWriter().bits(0xCAFE'F00D, 32).bits(0xAB, 8).quadwords());
    EXPECT_EQ(memory.read32(kIpuTop), 0xAFEF'00DAu);
    EXPECT_EQ(ipu().bitPosition, 4u);
    EXPECT_EQ(memory.read32(kIpuBp), 4u | 1u << 8);  // bit position, one input quadword
}

TEST_F(Ipu, CompletedCommandDropsTheQuadwordsItPassed) {
    ipu().input.assign(64, 0);
    ipu().bitPosition = 260;
    writeCommand(command(4, 40));  // fixed-length decode, skipping 40 bits: 300 bits consumed
    EXPECT_EQ(ipu().input.size(), 32u);
    EXPECT_EQ(ipu().bitPosition, 44u);
    EXPECT_EQ(memory.read32(kIpuBp), 44u | 2u << 8);
    EXPECT_FALSE(ipu().busy);
}

TEST_F(Ipu, FixedLengthDecodePeeksAfterSkipping) {
    feed(BitWriter().bits(0b101, 3).bits(0x1234'5678, 32).quadwords());
    writeCommand(command(4, 3));
    EXPECT_EQ(memory.read32(kIpuCmd), 0x1234'5678u);
    EXPECT_EQ(ipu().bitPosition, 3u);
}

TEST_F(Ipu, UnemulatedCommandsAreReportedOncePerCode) {
    testing::internal::CaptureStderr();
    writeCommand(command(8));
    EXPECT_TRUE(readControl() & (1u << 14));
    writeCommand(command(0));  // clears the error flag
    writeCommand(command(8));
    writeCommand(command(0xB));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[IPU] command 0x8 is not emulated; completing it with ECD set\n"
              "[IPU] command 0xb is not emulated; completing it with ECD set\n");
    EXPECT_TRUE(readControl() & (1u << 14));
    EXPECT_FALSE(readControl() & Ps2Ipu::kBusyBit);
}

TEST_F(Ipu, ControlResetKeepsOnlyTheQuantiserMatrices) {
    ipu().intraMatrix.fill(7);
    ipu().nonIntraMatrix.fill(9);
    ipu().input.assign(48, 1);
    ipu().bitPosition = 9;
    ipu().output.assign(200, 2);
    ipu().visibleOutput = 32;
    ipu().errorFlag = ipu().startCodeFlag = ipu().busy = ipu().pending = true;
    ipu().threshold0 = 5;
    ipu().vqClut.fill(3);
    ipu().dcPredictor = {1, 2, 3};
    ipu().quantiserScale = 4;
    ipu().data = 0x55;
    EXPECT_EQ(memory.read32(0x1000'2004), Ps2Ipu::kBusyBit);  // 200 queued bytes keep the unit busy

    writeControl(0x4000'0000 | kMpeg1 | 0x8000'00FF);
    EXPECT_EQ(readControl(), kMpeg1);  // only the kept control bits remain
    EXPECT_TRUE(ipu().input.empty());
    EXPECT_TRUE(ipu().output.empty());
    EXPECT_EQ(ipu().bitPosition, 0u);
    EXPECT_EQ(ipu().visibleOutput, 0u);
    EXPECT_FALSE(ipu().busy || ipu().pending || ipu().errorFlag || ipu().startCodeFlag);
    EXPECT_EQ(ipu().threshold0, 0u);
    EXPECT_THAT(ipu().vqClut, Each(0));
    EXPECT_THAT(ipu().dcPredictor, Each(0));
    EXPECT_EQ(ipu().quantiserScale, 0);
    EXPECT_EQ(ipu().data, 0u);
    EXPECT_THAT(ipu().intraMatrix, Each(7));
    EXPECT_THAT(ipu().nonIntraMatrix, Each(9));

    ipu().output.assign(200, 0);
    EXPECT_EQ(readControl() & Ps2Ipu::kBusyBit, Ps2Ipu::kBusyBit);
    ipu().output.assign(128, 0);
    EXPECT_EQ(memory.read32(0x1000'2034), 0u);
}

TEST_F(Ipu, ControlWordCountsInputAndVisibleOutputQuadwords) {
    ipu().input.assign(16 * 10, 0);
    ipu().bitPosition = 130;  // one quadword passed
    ipu().output.assign(16 * 12, 0);
    ipu().visibleOutput = 16 * 3 + 8;
    ipu().startCodeFlag = true;
    EXPECT_EQ(readControl(), 8u | 3u << 4 | 1u << 15 | Ps2Ipu::kBusyBit);  // 192 queued bytes: busy
}

TEST_F(Ipu, SetMatrixColourTableAndThresholds) {
    std::vector<uint8_t> stream(64 + 64 + 32);
    for (size_t i = 0; i < 64; ++i) stream[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 0; i < 64; ++i) stream[64 + i] = static_cast<uint8_t>(100 + i);
    for (size_t i = 0; i < 32; ++i) stream[128 + i] = static_cast<uint8_t>(i);
    feed(stream);
    writeCommand(command(5));
    writeCommand(command(5, 1u << 27));
    writeCommand(command(6));
    writeCommand(command(9, 0x1F0'0000 | 0x1FF | 0x200));
    const auto& zigzag = IpuTables::get().zigzag;
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(ipu().intraMatrix[zigzag[i]], i + 1);
        EXPECT_EQ(ipu().nonIntraMatrix[zigzag[i]], 100 + i);
    }
    EXPECT_EQ(ipu().vqClut[0], 0x0100u);
    EXPECT_EQ(ipu().vqClut[15], 0x1F1Eu);
    EXPECT_EQ(ipu().threshold0, 0x1FFu);
    EXPECT_EQ(ipu().threshold1, 0x1F0u);
    EXPECT_FALSE(ipu().busy);
}

// ---- Variable-length decode ----

struct VlcCase {
    const char* what;
    uint32_t control;
    uint32_t table;
    const char* code;
    uint32_t data;  // 0 with the error flag set
};

TEST_F(Ipu, VariableLengthDecodeGivesBitsTakenAndValue) {
    constexpr uint32_t kP = 2u << 24, kB = 3u << 24, kD = 4u << 24;
    const VlcCase cases[] = {
        {"increment 1", 0, 0, "1", 0x0001'0001},
        {"increment 33", 0, 0, "0000 0011 000", 0x000B'0021},
        {"stuffing in MPEG-1", kMpeg1, 0, "0000 0001 111", 0x000B'0022},
        {"stuffing in MPEG-2 is invalid", 0, 0, "0000 0001 111", 0},
        {"escape", 0, 0, "0000 0001 000", 0x000B'0023},
        {"no such increment", 0, 0, "0000 0000 000", 0},
        {"I type with quantiser", 0, 1, "01", 0x0002'0011},
        {"I type 00 is invalid", 0, 1, "00", 0},
        {"P type forward, pattern and quantiser", kP, 1, "0001 0", 0x0005'001A},
        {"B type backward, pattern and quantiser", kB, 1, "0000 10", 0x0006'0016},
        {"D type intra", kD, 1, "1", 0x0001'0001},
        {"motion code 0", 0, 2, "1", 0x0001'0000},
        {"motion code -1", 0, 2, "011", 0x0003'FFFF},
        {"motion code 16", 0, 2, "0000 0011 000", 0x000B'0010},
        {"motion code -16", 0, 2, "0000 0011 001", 0x000B'FFF0},
        {"motion code 11", 0, 2, "0000 0100 010", 0x000B'000B},
        {"no such motion code", 0, 2, "0000 0000 00", 0},
        {"dual prime 0", 0, 3, "0", 0x0001'0000},
        {"dual prime +1", 0, 3, "10", 0x0002'0001},
        {"dual prime -1", 0, 3, "11", 0x0002'FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ipu().reset();
        writeControl(c.control);
        ipu().errorFlag = c.data != 0;  // a valid code clears it
        feed(BitWriter().code("101").code(c.code).quadwords());
        writeCommand(command(3, c.table << 26 | 3));
        EXPECT_EQ(memory.read32(kIpuCmd), c.data);
        EXPECT_EQ(ipu().errorFlag, c.data == 0);
        EXPECT_EQ(ipu().bitPosition, 3 + (c.data >> 16));
    }
}

// ---- Coefficient blocks ----

TEST_F(Ipu, EndOfBlockAloneAppliesMismatchControlInMpeg2Only) {
    for (const bool mpeg1 : {false, true}) {
        SCOPED_TRACE(mpeg1 ? "MPEG-1" : "MPEG-2");
        fresh();
        writeControl(mpeg1 ? kMpeg1 : 0);
        ipu().input = BitWriter().code("100 10").quadwords();
        ipu().dcPredictor[0] = 128;
        ipu().quantiserScale = 2;
        IpuCoefficients block;
        ASSERT_TRUE(ipu().decodeIntraBlock(0, block));
        EXPECT_EQ(block.value[0], 1024);
        EXPECT_EQ(block.value[63], mpeg1 ? 0 : 1);
        EXPECT_EQ(ipu().bitPosition, 5u);

        fresh();
        writeControl(mpeg1 ? kMpeg1 : 0);
        BitWriter w;
        feed(emptyIntraMacroblock(w).byte(0).byte(0).byte(1).quadwords());
        writeCommand(blockDecode(1, true));
        EXPECT_THAT(samples(), testing::AllOf(testing::SizeIs(384), Each(128)));
        EXPECT_FALSE(ipu().errorFlag);
    }
}

struct LevelCase {
    const char* what;
    uint32_t control;
    int32_t quantiserScale;
    const char* bits;  // after the escape code and the 6-bit run
    int32_t coefficient;
};

TEST_F(Ipu, EscapeLevelsInBothStandards) {
    // The intra matrix is 16 everywhere: with scale 1 an MPEG-2 coefficient equals its level, with scale 2 an
    // MPEG-1 coefficient is 2 |level| made odd.
    const LevelCase cases[] = {
        {"MPEG-2 0x800", 0, 1, "1000 0000 0000", -2048},
        {"MPEG-2 0x7FF", 0, 1, "0111 1111 1111", 2047},
        {"MPEG-2 0xFFF", 0, 1, "1111 1111 1111", -1},
        {"MPEG-2 saturates", 0, 2, "1000 0000 0000", -2048},
        {"MPEG-1 0x80 0x00 is -256", kMpeg1, 2, "1000 0000 0000 0000", -511},
        {"MPEG-1 0x00 0xFF is 255", kMpeg1, 2, "0000 0000 1111 1111", 509},
        {"MPEG-1 8-bit -3", kMpeg1, 2, "1111 1101", -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        writeControl(c.control);
        ipu().input = BitWriter().code("100").code("000001 000000").code(c.bits).code("10").quadwords();
        ipu().quantiserScale = c.quantiserScale;
        IpuCoefficients block;
        ASSERT_TRUE(ipu().decodeIntraBlock(0, block));
        EXPECT_EQ(block.value[1], c.coefficient);
    }
}

TEST_F(Ipu, RunPastTheLastCoefficientFailsTheMacroblock) {
    BitWriter w;
    w.code("100").code("000001 111111").bits(1, 12).code("10");  // escape, run 63: position 64
    feed(w.quadwords(64));
    writeCommand(blockDecode(1, true));
    EXPECT_TRUE(ipu().errorFlag);
    EXPECT_TRUE(ipu().output.empty());
    EXPECT_FALSE(ipu().busy);

    // Non-intra blocks start before position 0: run 63 lands on the last coefficient.
    fresh();
    ipu().input = BitWriter().code("000001 111111").bits(1, 12).code("10").quadwords();
    ipu().quantiserScale = 2;
    IpuCoefficients block;
    EXPECT_TRUE(ipu().decodeCoefficients(block, -1, false));
    EXPECT_EQ(block.value[63], 3);  // (2 + 1) * 16 * 2 / 32; the odd sum needs no mismatch control
}

TEST_F(Ipu, NonIntraMacroblockDecodesOnlyItsCodedBlocks) {
    // Pattern 1: only Cr. Its first coefficient "1 0" is +1 at position 0; with scale code 16 (scale 32) it
    // reconstructs to 48, and mismatch control sets F[63] to 1: every Cr sample is 6.
    feed(BitWriter().code("0101 1").code("1 0").code("10").byte(0).byte(0).byte(1).quadwords());
    writeCommand(blockDecode(16, false));
    const auto s = samples();
    ASSERT_EQ(s.size(), 384u);
    EXPECT_THAT(std::vector<int16_t>(s.begin(), s.begin() + 320), Each(0));
    EXPECT_THAT(std::vector<int16_t>(s.begin() + 320, s.end()), Each(6));
    EXPECT_TRUE(ipu().startCodeFlag);

    // Non-intra samples keep their sign.
    fresh();
    feed(BitWriter().code("0101 1").code("1 1").code("10").byte(0).byte(0).byte(1).quadwords());
    writeCommand(blockDecode(16, false));
    EXPECT_EQ(samples()[320], -6);
}

TEST_F(Ipu, BlockDecodeEndsAtAStartCodeOrAnError) {
    for (const uint8_t third : {1, 2}) {
        SCOPED_TRACE(third);
        fresh();
        BitWriter w;
        emptyIntraMacroblock(w).byte(0).byte(0).byte(third);
        feed(w.quadwords());
        writeCommand(blockDecode(1, true));
        EXPECT_EQ(ipu().startCodeFlag, third == 1);
        EXPECT_EQ(ipu().errorFlag, third == 2);
        EXPECT_EQ(ipu().output.size(), 768u);
    }
}

TEST_F(Ipu, SuspendedBlockDecodeLeavesNoOutputAndReplaysWhole) {
    // Block 0 is long, so block 2 crosses from the first input quadword into the second.
    BitWriter w;
    w.code("100").repeat("110", 30).code("10");  // 30 coefficients of +1
    w.code("100 10");
    w.code("100").repeat("111", 10).code("10");  // 10 of -1
    w.code("100 10").repeat("00 10", 2);
    w.byte(0).byte(0).byte(1);
    const auto stream = w.quadwords();
    ASSERT_EQ(stream.size(), 32u);

    writeCommand(blockDecode(1, true));
    ipu().output.assign(48, 0xEE);  // earlier output stays as it is
    feed(stream, 0, 16);
    EXPECT_EQ(ipu().output.size(), 48u);
    EXPECT_TRUE(ipu().busy && ipu().pending);
    EXPECT_EQ(readControl() & Ps2Ipu::kBusyBit, Ps2Ipu::kBusyBit);
    EXPECT_EQ(ipu().bitPosition, 0u);
    feed(stream, 16);
    EXPECT_FALSE(ipu().busy);
    EXPECT_TRUE(ipu().startCodeFlag);
    const auto replayed = outputBytes();

    fresh();
    ipu().output.assign(48, 0xEE);
    feed(stream);
    writeCommand(blockDecode(1, true));
    EXPECT_EQ(outputBytes(), replayed);
    EXPECT_EQ(replayed.size(), 48u + 768u);
}

// ---- Intra decode ----

TEST_F(Ipu, IntraDecodeRunsToTheNextStartCode) {
    // Two macroblocks (the second with a quantiser code), joined by an address increment of 1.
    BitWriter w;
    w.code("1");
    emptyIntraMacroblock(w);
    w.code("1").code("01").code("00011");
    emptyIntraMacroblock(w);
    w.byte(0).byte(0).byte(1).byte(0xB3);
    feed(w.quadwords());
    writeCommand(command(1, 1u << 16));
    EXPECT_TRUE(ipu().startCodeFlag);
    EXPECT_FALSE(ipu().errorFlag);
    ASSERT_EQ(ipu().output.size(), 2048u);
    // Y = Cb = Cr = 128: R = G = B = 130, alpha 0x80 with both thresholds 0.
    const auto out = outputBytes();
    EXPECT_EQ(out[0], 130);
    EXPECT_EQ(out[3], 0x80);
    EXPECT_EQ(out[2047], 0x80);
    EXPECT_EQ(ipu().quantiserScale, 6);

    // An address increment other than 1 ends the command with the error flag.
    fresh();
    BitWriter skip;
    emptyIntraMacroblock(skip.code("1")).code("011");
    emptyIntraMacroblock(skip.code("1")).byte(0).byte(0).byte(1);
    feed(skip.quadwords());
    writeCommand(command(1));
    EXPECT_TRUE(ipu().errorFlag);
    EXPECT_EQ(ipu().output.size(), 1024u);
}

// ---- Inverse DCT ----

TEST(IpuInverseDct, MatchesTheDirectFormula) {
    std::mt19937 random(24);
    const double pi = std::acos(-1.0);
    const auto basis = [&](int k, int u) { return std::cos((2 * k + 1) * u * pi / 16) * (u == 0 ? M_SQRT1_2 : 1); };
    int compared = 0;
    for (int trial = 0; trial < 400; ++trial) {
        IpuCoefficients block;
        const int count = 1 + static_cast<int>(random() % 20);
        for (int i = 0; i < count; ++i) {
            const unsigned at = random() % (trial % 3 == 0 ? 16 : 64);  // some blocks leave rows empty
            block.value[at] = static_cast<int32_t>(random() % 1024) - 512;
            block.rows |= 1u << (at / 8);
        }
        std::array<int32_t, 64> samples;
        ipuInverseDct(block, samples);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                double s = 0;
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u) s += block.value[v * 8 + u] * basis(x, u) * basis(y, v);
                const double exact = std::clamp(s / 4 + 0.5, -1024.0, 1024.0);
                if (std::abs(exact - std::round(exact)) < 1e-9) continue;
                EXPECT_EQ(samples[y * 8 + x], static_cast<int32_t>(std::floor(exact))) << trial << " " << y << x;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 400 * 60);
}

// ---- Colour conversion ----

struct ColourCase {
    const char* what;
    uint8_t y, cb, cr;
    uint32_t threshold0, threshold1;
    uint8_t r, g, b, alpha;
};

TEST(IpuColourConversion, ConvertsWithAlphaThresholds) {
    const ColourCase cases[] = {
        {"black under threshold 0", 16, 128, 128, 1, 0, 0, 0, 0, 0},
        {"black at threshold 0", 16, 128, 128, 0, 1, 0, 0, 0, 0x40},
        {"white 235", 235, 128, 128, 0, 0, 254, 254, 254, 0x80},
        {"255 clamps", 255, 128, 128, 0, 0, 255, 255, 255, 0x80},
        {"red", 82, 90, 240, 0, 0, 255, 0, 0, 0x80},
        {"grey under threshold 1", 100, 128, 128, 50, 200, 97, 97, 97, 0x40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t raw[384];
        std::memset(raw, c.y, 256);
        std::memset(raw + 256, c.cb, 64);
        std::memset(raw + 320, c.cr, 64);
        uint8_t out[1024];
        ASSERT_EQ(ipuColourConvert(raw, {false, false, c.threshold0, c.threshold1}, out), 1024u);
        EXPECT_EQ(out[1020], c.r);
        EXPECT_EQ(out[1021], c.g);
        EXPECT_EQ(out[1022], c.b);
        EXPECT_EQ(out[1023], c.alpha);
    }
}

TEST_F(Ipu, ColourConversionCommandPacks16BitPixelsWithDithering) {
    // Y 132 gives R = G = B = 135, one below a step of the 5-bit form: the dither matrix's first row is -4, 0,
    // -3, 1 and its second starts with 2.
    std::vector<uint8_t> raw(384, 128);
    std::fill(raw.begin(), raw.begin() + 256, 132);
    raw[0] = 16;                         // black: alpha 0x40 under threshold 1
    writeCommand(command(9, 1u << 16));  // threshold 0 = 0, threshold 1 = 1
    feed(raw);
    writeCommand(command(7, 1u << 27 | 1u << 26 | 1));
    ASSERT_EQ(ipu().output.size(), 512u);
    auto out = outputBytes();
    const auto pixel = [&](unsigned i) { return out[2 * i] | out[2 * i + 1] << 8; };
    constexpr int kGrey16 = 16 | 16 << 5 | 16 << 10, kGrey17 = 17 | 17 << 5 | 17 << 10;
    EXPECT_EQ(pixel(0), 0x8000);
    EXPECT_EQ(pixel(1), kGrey16);
    EXPECT_EQ(pixel(3), kGrey17);
    EXPECT_EQ(pixel(16), kGrey17);

    // Without dithering; the raw bytes are read off a byte boundary just the same.
    ipu().output.clear();
    writeCommand(command(0, 5));  // bit-stream clear to bit 5
    BitWriter w;
    w.bits(0, 5);
    for (uint8_t b : raw) w.bits(b, 8);
    feed(w.quadwords());
    writeCommand(command(7, 1u << 27 | 1));
    out = outputBytes();
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(pixel(0), 0x8000);
    EXPECT_EQ(pixel(3), kGrey16);
    EXPECT_EQ(pixel(255), kGrey16);
}

// ---- Tables ----

// Every code table must be prefix-free: a transcription slip shows as two codes sharing an index.
TEST(IpuTablesTest, CodesAreWhereTheirLengthsSay) {
    const IpuTables& t = IpuTables::get();
    const auto consistent = [](const auto& table, unsigned bits) {
        for (size_t i = 0; i < table.size(); ++i) {
            const unsigned length = table[i].length;
            if (length == 0) continue;
            const size_t first = (i >> (bits - length)) << (bits - length);
            for (size_t j = first; j < first + (size_t{1} << (bits - length)); ++j)
                if (table[j].length != length) return false;
        }
        return true;
    };
    EXPECT_TRUE(consistent(t.addressIncrement, 11));
    EXPECT_TRUE(consistent(t.codedBlockPattern, 9));
    EXPECT_TRUE(consistent(t.motionCode, 9));
    EXPECT_TRUE(consistent(t.dcSizeLuminance, 10));
    EXPECT_TRUE(consistent(t.dcSizeChrominance, 10));
    EXPECT_TRUE(consistent(t.dctTableZero, 16));
    EXPECT_TRUE(consistent(t.dctTableOne, 16));
    // Table zero covers every index but the all-zero prefix; table one also leaves unused the long codes of
    // table zero whose pairs it codes shorter: (0, 8..15), (1, 5) and (2, 4).
    const auto covered = [](const auto& table) {
        size_t n = 0;
        for (const auto& e : table) n += e.length != 0;
        return n;
    };
    EXPECT_EQ(covered(t.dctTableZero), 65536u - 16u);
    EXPECT_EQ(covered(t.dctTableOne), 65536u - 16u - 4 * 8 - 6 * 16);
    EXPECT_EQ(covered(t.codedBlockPattern), 512u - 1u);
}

}  // namespace
