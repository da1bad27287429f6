// The debug dumps of draws and vsyncs: the register state, the vertex list with its trace, the transfer list
// and its images, and the privileged registers, for small draws made by GIF packets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/FsUtil.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"
#include "tests/moltra/GS/GSTestMemory.h"
#include "tests/support/TempDir.h"

namespace {

using gs_test::GifPacket;
using gs_test::RecordingRenderer;

constexpr uint32_t kPoint = 0, kTriangle = 3, kSprite = 6;
constexpr uint32_t kIip = 1 << 0, kTme = 1 << 1, kFge = 1 << 2;  // PRIM attribute bits from bit 3

struct Reg {
    uint8_t address;
    uint64_t value;
};

// One A+D tag writing the registers in order.
GifPacket adPacket(std::initializer_list<Reg> regs) {
    // The tag asks for one A+D write per loop, so nloop has to equal the number of entries: the
    // four of SetUp give nloop 4.
    GifPacket p;
    p.tag({.nloop = static_cast<uint32_t>(regs.size()), .nreg = 1, .regs = {gif_reg::AD}});
    for (const Reg& r : regs) p.ad(r.address, r.value);
    return p;
}

struct V {
    uint32_t x, y, z;
    uint32_t r = 0, g = 0, b = 0, a = 0;
};

// A missing file gives an empty list, and a newline at the very end adds no entry; blank lines
// inside the file stay as empty strings, so indices match the file's lines.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string slurp(const std::filesystem::path& file) {
    return FsUtil::ReadTextFile(file.string().c_str()).value_or("<missing>");
}

class GSDebugDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActiveGSOptions.DumpEnabled = 1;
        ActiveGSOptions.DumpRegisters = 1;
        ActiveGSOptions.HardwareDumpDirectory = ActiveGSOptions.SoftwareDumpDirectory = dir.path().string();
        send(adPacket({{gs_reg::PRMODECONT, 1},  // attributes from PRIM
                       {gs_reg::XYOFFSET_1, gs_test::regXyoffset(0x100, 0x80)},
                       {gs_reg::SCISSOR_1, gs_test::regScissor(0, 639, 0, 447)},
                       {gs_reg::FRAME_1, gs_test::regFrame(0, 10, psm::C_32, 0)}}));
    }
    // The options are global, so later tests would go on dumping into a deleted directory without
    // this reset.
    void TearDown() override { ActiveGSOptions = GSRenderOptions{}; }

    void send(const GifPacket& p) { gs_test::send<2>(*gs, p); }
    // PRIM, then RGBAQ and XYZ2 of every vertex.
    void draw(uint32_t type, uint32_t attributes, const std::vector<V>& vertices) {
        GifPacket p;
        p.tag({.nloop = static_cast<uint32_t>(1 + 2 * vertices.size()), .nreg = 1, .regs = {gif_reg::AD}});
        p.ad(gs_reg::PRIM, gs_test::regPrim(type, attributes));
        for (const V& v : vertices) {
            // The colour goes first because the XYZ2 write is what kicks the vertex, with the
            // RGBAQ current at that moment. Q is 1.0.
            p.ad(gs_reg::RGBAQ, gs_test::regRgbaq(v.r, v.g, v.b, v.a, gs_test::floatBits(1.0f)));
            p.ad(gs_reg::XYZ2, gs_test::regXyz(v.x, v.y, v.z));
        }
        send(p);
    }
    // The dump file of the last draw with the given suffix.
    std::filesystem::path drawFile(const char* suffix) const {
        // The number is the draw counter at the time of the call, padded to five digits, as in
        // 00012_vertex.txt. Ask for the name after the flush that writes the files and before the
        // next draw is flushed.
        char name[64];
        std::snprintf(name, sizeof name, "%05llu_%s", static_cast<unsigned long long>(GSState::drawCounter), suffix);
        return dir / name;
    }
    void upload(uint32_t dbp, uint32_t psmCode, int w, int h) {
        // Writing TRXDIR starts the transfer, so it has to follow the three registers that
        // describe it; the pixel data then comes in a separate IMAGE packet.
        send(adPacket({{gs_reg::BITBLTBUF, gs_test::destination(dbp, 1, psmCode)},
                       {gs_reg::TRXPOS, 0},
                       {gs_reg::TRXREG, gs_test::size(w, h)},
                       {gs_reg::TRXDIR, 0}}));
        // IMAGE data comes in whole qwords, so the byte count is rounded up: 4 by 2 pixels of C_16
        // are 16 bytes, and (16 + 15) / 16 is 1.
        const int qwords = (gs_test::transferBytes(psmCode, w, h) + 15) / 16;
        GifPacket image;
        image.tag({.nloop = static_cast<uint32_t>(qwords), .flg = gs_test::kImage});
        for (int i = 0; i < qwords; ++i) image.qword(0x0123456789ABCDEF, 0xFEDCBA9876543210);
        send(image);
    }

    // Declared before the renderer so that the directory is removed only after the renderer has
    // been destroyed.
    testing_support::TempDir dir;
    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

TEST_F(GSDebugDumpTest, TheVertexFileListsEachPrimitiveOfTheDraw) {
    // Two separate triangles. Only the fourth vertex has another red value and Z runs from 5 to 8,
    // which decides the trace: R from 1 to 9, with eq_rgba 0 for R and 1 for G, B and A.
    draw(kTriangle, kIip,
         {{0x200, 0x100, 5, 1, 2, 3, 4},
          {0x300, 0x100, 5, 1, 2, 3, 4},
          {0x200, 0x180, 5, 1, 2, 3, 4},
          {0x300, 0x180, 6, 9, 2, 3, 4},
          {0x200, 0x200, 7, 1, 2, 3, 4},
          {0x300, 0x200, 8, 1, 2, 3, 4}});
    send(adPacket({{gs_reg::TEST_1, 1}}));  // a register change the batch does not see yet
    gs->FlushDraws(GSFlushReason::ClutChange);
    ASSERT_EQ(gs->draws.size(), 1u);
    // The dump subtracts XYOFFSET and drops the four fraction bits: X 0x300 becomes (0x300 -
    // 0x100) / 16 = 32 and Y 0x200 becomes (0x200 - 0x80) / 16 = 24. A blank line closes each
    // group of three, while the numbers after # run on through the draw.
    const std::vector<std::string> expected = {
        "flush_reason: \"CLUT CHANGE (RELOAD REQ) AND POSSIBLE CONTEXT CHANGE\"",
        "",
        "vertex: # TRIANGLE",
        "  - {X:    16.0000, Y:     8.0000, Z:          5, R:   1, G:   2, B:   3, A:   4} # 0",
        "  - {X:    32.0000, Y:     8.0000, Z:          5, R:   1, G:   2, B:   3, A:   4} # 1",
        "  - {X:    16.0000, Y:    16.0000, Z:          5, R:   1, G:   2, B:   3, A:   4} # 2",
        "",
        "  - {X:    32.0000, Y:    16.0000, Z:          6, R:   9, G:   2, B:   3, A:   4} # 3",
        "  - {X:    16.0000, Y:    24.0000, Z:          7, R:   1, G:   2, B:   3, A:   4} # 4",
        "  - {X:    32.0000, Y:    24.0000, Z:          8, R:   1, G:   2, B:   3, A:   4} # 5",
        "",
        "vertex_trace:",
        "  min_xyz:  {X:    16.0000, Y:     8.0000, Z:          5}",
        "  max_xyz:  {X:    32.0000, Y:    24.0000, Z:          8}",
        "  min_rgba: {R:   1, G:   2, B:   3, A:   4}",
        "  max_rgba: {R:   9, G:   2, B:   3, A:   4}",
        "",
        "  eq_xyz:   {X: 0, Y: 0, Z: 0}",
        "  eq_rgba:  {R: 0, G: 1, B: 1, A: 1}",
    };
    EXPECT_EQ(lines(drawFile("vertex.txt")), expected);
}

TEST_F(GSDebugDumpTest, PointsHaveNoBlankLinesAndAContextChangeNamesOnlyItself) {
    draw(kPoint, 0, {{0x100, 0x80, 0}, {0x110, 0x80, 0}, {0x120, 0x80, 0}});
    send(adPacket({{gs_reg::TEST_1, 1}}));
    gs->FlushDraws(GSFlushReason::ContextChange);
    const std::vector<std::string> l = lines(drawFile("vertex.txt"));
    ASSERT_GE(l.size(), 7u);
    EXPECT_EQ(l[0], "flush_reason: \"CONTEXT CHANGE\"");
    EXPECT_EQ(l[2], "vertex: # POINT");
    EXPECT_EQ(l[5], "  - {X:     2.0000, Y:     0.0000, Z:          0, R:   0, G:   0, B:   0, A:   0} # 2");
    // One blank line ends the whole list; between points there is none, which puts the trace at
    // index 7, after three header lines, three points and this one.
    EXPECT_EQ(l[6], "");
    EXPECT_EQ(l[7], "vertex_trace:");
}

TEST_F(GSDebugDumpTest, TexturedVerticesShowTheirCoordinatesAndFog) {
    // TEX0 makes the texture 16 by 8 texels (TW 4, TH 3), so S 0.5 and T 0.25 with Q 1 come out as
    // U 8 and V 2. Each XYZF2 write completes a vertex with the ST and RGBAQ set before it.
    send(adPacket({{gs_reg::TEX0_1, gs_test::regTex0({.tw = 4, .th = 3})},
                   {gs_reg::PRIM, gs_test::regPrim(kSprite, kTme | kFge)},
                   {gs_reg::ST, gs_test::regSt(gs_test::floatBits(0.5f), gs_test::floatBits(0.25f))},
                   {gs_reg::RGBAQ, gs_test::regRgbaq(0, 0, 0, 0, gs_test::floatBits(1.0f))},
                   {gs_reg::XYZF2, gs_test::regXyzf(0x100, 0x80, 0, 7)},
                   {gs_reg::ST, gs_test::regSt(gs_test::floatBits(1.0f), gs_test::floatBits(1.0f))},
                   {gs_reg::XYZF2, gs_test::regXyzf(0x200, 0x100, 0, 9)}}));
    gs->FlushDraws(GSFlushReason::GsTransfer);
    const std::vector<std::string> l = lines(drawFile("vertex.txt"));
    ASSERT_GE(l.size(), 9u);
    EXPECT_EQ(
        l[3],
        "  - {X:     0.0000, Y:     0.0000, Z:          0, U:               8, V:               2, R:   0, G:   0, "
        "B:   0, A:   0, F:   7} # 0");
    EXPECT_EQ(l[5], "");
    EXPECT_EQ(l[6], "vertex_stq: # SPRITE");
    EXPECT_EQ(l[8],
              "  - {S:               1, T:               1, Q:               1, Si: 0x3f800000, Ti: 0x3f800000, "
              "Qi: 0x3f800000} # 1");
    const std::string text = slurp(drawFile("vertex.txt"));
    EXPECT_NE(text.find("  min_f:    {F:   9}\n  max_f:    {F:   9}\n"), std::string::npos) << text;  // flat: the last
    // U goes from 8 to 16 and V from 2 to 8, while both vertices have Q 1.0, so only Q is reported
    // equal.
    EXPECT_NE(text.find("  eq_uvq:   {U: 0, V: 0, Q: 1}\n"), std::string::npos) << text;
}

TEST_F(GSDebugDumpTest, TheContextFileSpellsOutTheFieldsAndNamesReservedValues) {
    // K is a signed 12-bit number with four fraction bits, starting at bit 32: 0xFF0 is -16, and
    // -16 / 16 gives -1.0.
    const uint64_t k = uint64_t{0xFF0} << 32;               // K = -1.0
    send(adPacket({{gs_reg::TEX1_1, k | uint64_t{6} << 6},  // MMIN 6: reserved
                   {gs_reg::ALPHA_1, 0 | 1 << 2 | 0 << 4 | 1 << 6}}));
    draw(kTriangle, 0, {{0x100, 0x80, 0}, {0x200, 0x80, 0}, {0x100, 0x100, 0}});
    gs->FlushDraws(GSFlushReason::GsTransfer);
    const std::string first = slurp(drawFile("context.txt"));
    EXPECT_EQ(first.rfind("PRIM:\n    PRIM: 3 # TRIANGLE\n    IIP: 0\n", 0), 0u) << first;
    EXPECT_NE(first.find("XYOFFSET:\n    OFX: 16.0000\n    OFY: 8.0000\n\n"), std::string::npos);
    EXPECT_NE(first.find("    MMIN: 6 # RESERVED\n    MTBA: 0\n    L: 0\n    K: -1.0000\n\n"), std::string::npos);
    EXPECT_NE(first.find("    FIX: 0\n    # => (Cs - Cd) * As + Cd\n\n"), std::string::npos);

    // The register handlers keep ALPHA.C below 3 and the draw environment holds no transfer registers,
    // so the writers see those values directly.
    GSDrawEnvironment env{};
    // Bit 59 is the lower of the two direction bits and is expected as DIRY, with DIRX left 0.
    env.TRXPOS.raw = uint64_t{1} << 59;
    // C is 3, the reserved selector, while A, B and D stay 0 and therefore read as Cs.
    env.ctx[0].ALPHA.raw = 3 << 4;
    const std::string path = (dir / "direct.txt").string();
    env.DumpText(path);
    // The second dump goes to the same path, and the checks below look for text of both, so
    // DumpText has to append instead of replacing the file.
    env.ctx[0].DumpText(path);
    const std::string direct = slurp(path);
    EXPECT_NE(direct.find("TRXPOS:\n    DIRY: 1\n    SSAY: 0\n    SSAX: 0\n    DIRX: 0\n"), std::string::npos);
    EXPECT_NE(direct.find("    # => (Cs - Cs) * RESERVED + Cs\n"), std::string::npos) << direct;
}

TEST_F(GSDebugDumpTest, TransferListAndImagesOfTheDraw) {
    ActiveGSOptions.DumpTransferImages = 1;
    draw(kTriangle, 0, {{0x100, 0x80, 0}, {0x200, 0x80, 0}, {0x100, 0x100, 0}});
    gs->FlushDraws(GSFlushReason::GsTransfer);
    EXPECT_TRUE(std::filesystem::exists(drawFile("vertex.txt")));
    EXPECT_FALSE(std::filesystem::exists(drawFile("transfers.txt"))) << "no transfer since the previous draw";

    send(
        adPacket({{gs_reg::BITBLTBUF, gs_test::destination(0x200, 1, psm::C_32) | gs_test::source(0x400, 1, psm::C_16)},
                  {gs_reg::TRXPOS, 0},
                  {gs_reg::TRXREG, gs_test::size(8, 8)},
                  {gs_reg::TRXDIR, 2}}));
    upload(0x300, psm::C_16, 4, 2);
    // The depth test never passes for this draw, so no vertex or context file is expected, but the
    // two transfers before it still have to be listed under its number.
    send(adPacket({{gs_reg::TEST_1, 1 << 16}}));  // ZTE with ZTST NEVER
    draw(kTriangle, 0, {{0x100, 0x80, 0}, {0x200, 0x80, 0}, {0x100, 0x100, 0}});
    gs->FlushDraws(GSFlushReason::GsTransfer);
    EXPECT_FALSE(std::filesystem::exists(drawFile("vertex.txt"))) << "a depth-never draw";
    EXPECT_FALSE(std::filesystem::exists(drawFile("context.txt")));
    const std::vector<std::string> expected = {
        "- type: GS_to_GS",
        "  BITBLTBUF: {SBP: 0x400, SBW: 1, SPSM: 0x2, DBP: 0x200, DBW: 1, DPSM: 0} # C_16 -> C_32",
        "  rect: [0, 0, 8, 8]",
        "",
        "- type: EE_to_GS",
        "  BITBLTBUF: {DBP: 0x300, DBW: 1, DPSM: 0x2} # C_16",
        "  rect: [0, 0, 4, 2]",
    };
    EXPECT_EQ(lines(drawFile("transfers.txt")), expected);
    // The name holds the transfer's index, its type, the base, width and format of source and
    // destination, and the rectangle; an upload has the destination only.
    EXPECT_TRUE(std::filesystem::exists(drawFile("transfer00_GS_to_GS_0400_1_C_16_0200_1_C_32_0_0_8_8.png")));
    EXPECT_TRUE(std::filesystem::exists(drawFile("transfer01_EE_to_GS_0300_1_C_16_0_0_4_2.png")));
}

TEST(GSPrivilegedRegisterDump, OnlyEnabledCircuitsAreListedByTheirIndex) {
    testing_support::TempDir dir;
    GSPrivilegedRegisters r{};
    r.PMODE = 2 | uint64_t{0x80} << 8;                                                 // EN2, ALP 0x80
    r.DISPFB2 = 3 | uint64_t{10} << 9 | uint64_t{2} << 15 | uint64_t{5} << 32;         // FBP 3, FBW 10, PSM 2, DBX 5
    r.DISPLAY2 = 100 | uint64_t{3} << 23 | uint64_t{639} << 32 | uint64_t{447} << 44;  // DX, MAGH, DW, DH
    r.SYNCH1 = 0x0000000200000001;
    // Red is the lowest byte: 0x11 is 17, 0x22 is 34 and 0x33 is 51, and the dump prints blue
    // first.
    r.BGCOLOR = 0x332211;
    r.EXTWRITE = 1;
    r.DumpText((dir / "r.txt").string());
    const std::vector<std::string> l = lines(dir / "r.txt");
    // The disabled first circuit adds no lines, so the count is exact.
    ASSERT_EQ(l.size(), 14u);
    // The second circuit carries the number 1 because circuits are counted from 0 here. BP is in
    // blocks, 32 to each unit of FBP: 3 * 32 = 96 = 0x60.
    EXPECT_EQ(l[0], "DISPFB1: { BP: 0x00060, BW: 10, PSM: 2, DBX: 5, DBY: 0 }");
    EXPECT_EQ(l[1], "DISPLAY1: { DX: 100, DY: 0, DW: 639, DH: 447, MAGH: 3, MAGV: 0 }");
    EXPECT_EQ(l[2], "PMODE: { EN1: 0, EN2: 1, CRTMD: 0, MMOD: 0, AMOD: 0, SLBG: 0, ALP: 128 }");
    EXPECT_EQ(l[6], "SYNCH1: { U32_0: 0x00000001, U32_1: 0x00000002 }");
    EXPECT_EQ(l[10], "BGCOLOR: { B: 51, G: 34, R: 17 }");
    EXPECT_EQ(l[13], "EXTWRITE: { EN: 1 }");
    r.DumpText((dir / "missing" / "r.txt").string());  // skipped without a message
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
