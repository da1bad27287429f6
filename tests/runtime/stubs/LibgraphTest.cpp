// libgraph on a runtime: the records as the builders write them, their application to the GS privileged registers
// and the front end's register path, and image transfers by GIF DMA.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/stubs/SdkRuntimeSupport.h"

namespace {

using namespace ps2_stubs;

constexpr uint32_t kRecord = 0x0002'0000, kPixels = 0x0003'0000;
constexpr uint64_t kAd = 0xE;

// Packs a DISPLAY value: DX at bit 0, DY at 12, MAGH at 23, DW at 32 and DH at 44, with MAGV left
// 0. MAGH, DW and DH are stored minus one, so 3 means fourfold. Nothing is masked: an argument too
// wide for its field would spill into the next.
uint64_t display(uint64_t dx, uint64_t dy, uint64_t magh, uint64_t dw, uint64_t dh) {
    return dx | dy << 12 | magh << 23 | dw << 32 | dh << 44;
}

class Libgraph : public SdkRuntimeMachine {
protected:
    uint64_t slot(size_t index) const { return runtime->memory().gsPrivileged[index].load(); }
    uint32_t gifChcr() { return runtime->memory().readIORegister(0x1000'A000); }
    // The frame-buffer page field of FRAME, ZBUF or DISPFB.
    uint64_t fbp(uint32_t address) const { return dword(address) & 0x1FF; }
};

TEST_F(Libgraph, DisplayEnvironmentFollowsTheGraphicsMode) {
    struct Row {
        const char* why;
        uint32_t interlace, mode, fieldFrame, w, h;
        int32_t dx, dy;
        uint64_t smode2, display;
    };
    constexpr uint64_t kOld = 0x1234;
    // DW is the width times the magnification minus one: 640 x 4 - 1 = 2559, 512 x 5 - 1 = 2559,
    // 720 x 2 - 1 = 1439. Interlaced frames double the height, 224 x 2 - 1 = 447, while fields
    // keep it at 223. The x offset is scaled too: 2 pixels at fourfold become 8.
    const Row rows[] = {
        {"NTSC interlaced frames", 1, 2, 1, 640, 224, 0, 0, 3, display(636, 50, 3, 2559, 447)},
        {"PAL progressive, offset", 0, 3, 0, 640, 256, 2, 4, 2, display(656 + 8, 40, 3, 2559, 255)},
        {"NTSC interlaced fields", 1, 2, 0, 512, 224, 0, 0, 1, display(636, 50, 4, 2559, 223)},
        {"DTV 480p", 0, 0x50, 0, 720, 480, 0, 0, 2, display(232, 35, 1, 1439, 479)},
        {"unknown mode keeps DISPLAY", 0, 7, 0, 640, 448, 0, 0, 2, kOld},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(call(sceGsResetGraph, {0, r.interlace, r.mode, r.fieldFrame}), 0);
        // Plants a known DISPLAY value first, so that the unknown mode can be seen to leave it
        // alone while the known modes replace it.
        store(kRecord + 24, kOld);
        EXPECT_EQ(
            call(sceGsSetDefDispEnv, {kRecord, 0, r.w, r.h, static_cast<uint32_t>(r.dx), static_cast<uint32_t>(r.dy)}),
            0);
        EXPECT_EQ(dword(kRecord), 0x66u);
        EXPECT_EQ(dword(kRecord + 8), r.smode2);
        // The buffer width counts units of 64 pixels, rounded up, and sits at bit 9: 720 gives 12,
        // so 0x1800.
        EXPECT_EQ(dword(kRecord + 16), ((r.w + 63) / 64) << 9);
        EXPECT_EQ(dword(kRecord + 24), r.display);
        EXPECT_EQ(dword(kRecord + 32), 0u);
    }
}

TEST_F(Libgraph, ResetGraphSetsTheParametersOnlyInModes0And5) {
    call(sceGsResetGraph, {0, 1, 2, 1});
    // The parameter block lies at scratchpad offset 0x100: interlace, mode, field or frame, then
    // the version.
    EXPECT_EQ(runtime->memory().scratchpad[0x100], 1);
    EXPECT_EQ(runtime->memory().scratchpad[0x101], 2);
    EXPECT_EQ(runtime->memory().scratchpad[0x102], 1);
    EXPECT_EQ(runtime->memory().scratchpad[0x103], 3);  // the version stays
    EXPECT_EQ(slot(PS2Memory::kGsSmode2), 3u);          // through GsSetCrt: interlace, frame mode

    // Mode 1 succeeds but ignores the PAL arguments. The block, SMODE2 and the display environment
    // built next still follow the NTSC settings of the first call.
    EXPECT_EQ(call(sceGsResetGraph, {1, 0, 3, 0}), 0);
    EXPECT_EQ(runtime->memory().scratchpad[0x101], 2);
    EXPECT_EQ(slot(PS2Memory::kGsSmode2), 3u);
    call(sceGsSetDefDispEnv, {kRecord, 0, 640, 224, 0, 0});
    EXPECT_EQ(dword(kRecord + 24), display(636, 50, 3, 2559, 447));

    runtime->memory().scratchpad[0x101] = 0x77;  // a guest write lasts until the next refresh
    // The call returns the block's guest address and rewrites its bytes from the values kept on
    // the host side, which undoes the 0x77.
    EXPECT_EQ(call(sceGsGetGParam, {}), 0x7000'0100);
    EXPECT_EQ(runtime->memory().scratchpad[0x101], 2);
    EXPECT_EQ(call(sceGsGetGParam, {}, false), 0);
}

TEST_F(Libgraph, PutDispEnvStoresBothCircuits) {
    call(sceGsResetGraph, {0, 1, 2, 1});
    call(sceGsSetDefDispEnv, {kRecord, 2, 640, 224, 0, 0});
    store(kRecord + 32, uint64_t{0x00FF00});
    EXPECT_EQ(call(sceGsPutDispEnv, {kRecord}), 0);
    EXPECT_EQ(slot(PS2Memory::kGsPmode), 0x66u);
    EXPECT_EQ(slot(PS2Memory::kGsSmode2), 3u);
    // 0x1400 is a buffer width of 10 (640 / 64) at bit 9, and the pixel format 2 passed to the
    // builder lands at bit 15.
    EXPECT_EQ(slot(PS2Memory::kGsDispfb1), 0x1400u | 2u << 15);
    EXPECT_EQ(slot(PS2Memory::kGsDispfb2), slot(PS2Memory::kGsDispfb1));
    EXPECT_EQ(slot(PS2Memory::kGsDisplay1), display(636, 50, 3, 2559, 447));
    EXPECT_EQ(slot(PS2Memory::kGsDisplay2), slot(PS2Memory::kGsDisplay1));
    EXPECT_EQ(slot(PS2Memory::kGsBgcolor), 0x00FF00u);

    // A different PMODE in the record makes a store visible: the register must still read 0x66.
    store(kRecord, uint64_t{0x65});
    EXPECT_EQ(call(sceGsPutDispEnv, {kRecord}, false), 0);  // without a runtime nothing is stored
    EXPECT_EQ(slot(PS2Memory::kGsPmode), 0x66u);
    // The record takes 40 bytes and 16 are left before RDRAM ends at 0x02000000.
    EXPECT_EQ(call(sceGsPutDispEnv, {0x01FF'FFF0}), -1);  // a record running past the end of RDRAM
}

TEST_F(Libgraph, DrawEnvironmentBufferWidths) {
    struct Row {
        RecompiledFunction fn;
        uint32_t w, fbw;
        uint8_t frame;
    };
    // The first builder rounds the width up, (600 + 63) / 64 = 10, and the second rounds down, 600
    // / 64 = 9. Width 0 gives 10 in both, the buffer width of 640 pixels. The builders also differ
    // in context: they address FRAME_1 (0x4C) and FRAME_2 (0x4D).
    const Row rows[] = {{sceGsSetDefDrawEnv, 600, 10, 0x4C},
                        {sceGsSetDefDrawEnv2, 600, 9, 0x4D},
                        {sceGsSetDefDrawEnv, 0, 10, 0x4C},
                        {sceGsSetDefDrawEnv2, 0, 10, 0x4D}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.w);
        EXPECT_EQ(call(r.fn, {kRecord, 0, r.w, 448, 1, 0}), 8);
        EXPECT_EQ((dword(kRecord) >> 16) & 0x3F, r.fbw);
        EXPECT_EQ(dword(kRecord + 8), r.frame);
    }
    // Eight pairs take 128 bytes and 16 remain in the scratchpad. The result is the pair count
    // even when nothing is stored.
    EXPECT_EQ(call(sceGsSetDefDrawEnv, {0x7000'3FF0, 0, 640, 448, 1, 0}), 8);  // past the scratchpad: not written
}

TEST_F(Libgraph, DoubleBufferBasesDependOnInterlace) {
    struct Row {
        const char* why;
        uint32_t interlace, fieldFrame;
        uint64_t fbp1, zbp;
    };
    // A 640 x 448 buffer of 32-bit pixels takes 10 x 14 = 140 pages of 64 x 32. Progressive output
    // puts the second buffer at 140 and Z behind both at 280. With interlaced fields the two
    // environments share page 0, so Z follows a single buffer at 140.
    const Row rows[] = {{"progressive", 0, 1, 140, 280}, {"interlaced fields", 1, 0, 0, 140}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        call(sceGsResetGraph, {0, r.interlace, 2, r.fieldFrame});
        EXPECT_EQ(call(sceGsSetDefDBuff, {kRecord, 0, 640, 448, 1, 0, 0}), 0);
        // The record holds two display environments of 40 bytes, a GIF tag at 80, eight drawing
        // pairs at 96 and six clear pairs at 224, then the second half with its tag at 320,
        // drawing pairs at 336 and clear pairs at 464. The offsets in these tests rest on this
        // layout.
        EXPECT_EQ(fbp(kRecord + 16), 0u);             // display environment 0 shows page 0
        EXPECT_EQ(fbp(kRecord + 40 + 16), r.fbp1);    // display environment 1
        EXPECT_EQ(fbp(kRecord + 96), r.fbp1);         // drawing environment 0 draws into the other
        EXPECT_EQ(fbp(kRecord + 96 + 16), r.zbp);     // its ZBUF
        EXPECT_EQ(fbp(kRecord + 336), 0u);            // drawing environment 1
        EXPECT_EQ(dword(kRecord + 80) & 0x7FFF, 8u);  // no clear: eight pairs
        EXPECT_EQ(dword(kRecord + 224), 0u);          // and the clears stay zero
    }
}

TEST_F(Libgraph, SwapDBuffSendsTheDrawingPairsAndTheClearItsTagAsksFor) {
    call(sceGsResetGraph, {0, 0, 2, 1});
    call(sceGsSetDefDBuff, {kRecord, 0, 640, 448, 1, 0, 1});
    // The tag's loop count decides what a swap sends: 8 drawing pairs plus 6 clear pairs make 14.
    ASSERT_EQ(dword(kRecord + 80) & 0x7FFF, 14u);
    ASSERT_EQ(dword(kRecord + 224 + 2 * 16), 0x3F80'0000ull << 32);  // the clear's RGBAQ with Q = 1

    const uint64_t swaps = gsSwapCount();
    // The result is the other buffer's index, ready to be passed to the next swap: 0 gives 1, and
    // id 3, whose low bit is 1, gives 0 below.
    EXPECT_EQ(call(sceGsSwapDBuff, {kRecord, 0}), 1);
    EXPECT_EQ(gsSwapCount(), swaps + 1);
    const auto writes = registerWrites();
    ASSERT_EQ(writes.size(), 14u);
    EXPECT_EQ(writes[0], (MirroredWrite{0x4C, dword(kRecord + 96)}));
    EXPECT_EQ(writes[7].address, 0x47);
    // The clear wraps its sprite in two TEST writes (0x47), with PRIM, RGBAQ and two XYZ2 corners
    // between them, so the order of the pairs matters as much as their values.
    const uint8_t clear[] = {0x47, 0x00, 0x01, 0x05, 0x05, 0x47};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(writes[8 + i], (MirroredWrite{clear[i], dword(kRecord + 224 + 16 * i)}));
    EXPECT_EQ(slot(PS2Memory::kGsDispfb1), dword(kRecord + 16));

    // Id 3 is buffer 1; a clear whose RGBAQ address word is not exactly 1 is not sent.
    forgetMirrored();
    // This is the address word of the third clear pair in buffer 1: clear block 464, pair 2 of 16
    // bytes, second half at 8. Its low byte still names RGBAQ, so the check must look at the whole
    // word.
    store(kRecord + 464 + 2 * 16 + 8, uint64_t{0x101});
    EXPECT_EQ(call(sceGsSwapDBuff, {kRecord, 3}), 0);
    ASSERT_EQ(registerWrites().size(), 8u);
    EXPECT_EQ(registerWrites()[0], (MirroredWrite{0x4C, dword(kRecord + 336)}));

    // A tag of eight loops sends the drawing pairs only.
    forgetMirrored();
    call(sceGsSetDefDBuff, {kRecord, 0, 640, 448, 1, 0, 0});
    call(sceGsSwapDBuff, {kRecord, 0});
    EXPECT_EQ(registerWrites().size(), 8u);

    EXPECT_EQ(call(sceGsSwapDBuff, {kRecord, 0}, false), -1);
    // Three swaps have counted since the start; the refused call without a runtime added none.
    EXPECT_EQ(gsSwapCount(), swaps + 3);
}

TEST_F(Libgraph, SwapDBuffDcClearsTheFrameBufferBeforeTheClearPairs) {
    call(sceGsResetGraph, {0, 0, 2, 1});
    EXPECT_EQ(call(sceGsSetDefDBuffDc, {kRecord, 0, 640, 448, 1, 0, 1}), 0);
    // Two drawing environments of eight pairs, one per context, and six clear pairs make 22. The
    // second environment therefore begins at 96 + 128 = 224, where the single-context record has
    // its clear.
    ASSERT_EQ(dword(kRecord + 80) & 0x7FFF, 22u);
    EXPECT_EQ((dword(kRecord + 224) >> 16) & 0x3F, 10u);  // context 2's FBW, rounded down
    const uint64_t swaps = gsSwapCount();
    // Empties the backend's record so that the ClearFramebuffer count below belongs to this swap
    // alone.
    backendLog.calls.clear();
    EXPECT_EQ(call(sceGsSwapDBuffDc, {kRecord, 0}), 1);
    const auto writes = registerWrites();
    ASSERT_EQ(writes.size(), 22u);
    EXPECT_EQ(writes[8].address, 0x4D);  // the context-2 environment follows the context-1 one
    EXPECT_EQ(writes[16].address, 0x47);
    EXPECT_EQ(backendLog.count("ClearFramebuffer"), 1u);
    EXPECT_EQ(backendLog.lastClearColour, 0u);
    EXPECT_EQ(gsSwapCount(), swaps);  // only sceGsSwapDBuff counts
}

TEST_F(Libgraph, PutDrawEnvWritesThePairsAfterTheTag) {
    // The tag has NLOOP 2 and EOP with the A+D descriptor. In each pair the value comes first and
    // the register address second.
    const uint64_t packet[] = {0x8002, kAd, 0x1234, 0x4C, 0x5678, 0x40};
    store(kRecord, packet);
    EXPECT_EQ(call(sceGsPutDrawEnv, {kRecord}), 0);
    EXPECT_EQ(registerWrites(), (std::vector<MirroredWrite>{{0x4C, 0x1234}, {0x40, 0x5678}}));
    EXPECT_EQ(call(sceGsPutDrawEnv, {0x01FF'FFF0}), 0);  // NLOOP 0 at the end of RDRAM: nothing to read
    store(0x01FF'FFF0, uint64_t{1});
    EXPECT_EQ(call(sceGsPutDrawEnv, {0x01FF'FFF0}), -1);  // its pair would lie past the end
}

// The builder has to work out where its arguments are from which registers and stack words are
// zero, so the setStackWord calls are part of the case under test, and the words they leave behind
// affect the calls after them.
TEST_F(Libgraph, SetDefLoadImageArgumentArrangements) {
    // t2, t3 and the stack words at 24 and 28 zero: x, y, w in a1-a3, h in t0, bp in t1.
    EXPECT_EQ(call(sceGsSetDefLoadImage, {kRecord, 5, 6, 7, 8, 9, 0, 0}), 0);
    EXPECT_EQ(dword(kRecord), 0x1000'0000'0000'0004u);
    // A load fills the destination half of BITBLTBUF and TRXPOS: the buffer address goes to bit
    // 32, x to bit 32 and y to bit 48. The store further down fills the source half, starting at
    // bit 0.
    EXPECT_EQ(dword(kRecord + 16), uint64_t{9} << 32);  // bw 0, psm 0
    EXPECT_EQ(dword(kRecord + 24), 0x50u);
    EXPECT_EQ(dword(kRecord + 32), uint64_t{5} << 32 | uint64_t{6} << 48);
    EXPECT_EQ(dword(kRecord + 48), 7u | uint64_t{8} << 32);
    // 7 x 8 x 4 = 224 bytes are 14 quadwords. The tag adds EOP (0x8000) and the IMAGE format, 2 at
    // bit 58.
    EXPECT_EQ(dword(kRecord + 80), 14u | 0x8000u | uint64_t{2} << 58);  // 7 x 8 pixels of 4 bytes
    setStackWord(16, 11);
    call(sceGsSetDefLoadImage, {kRecord, 5, 6, 7, 8, 9, 0, 0});
    // With a nonzero word at sp+16 the height is taken from there, so 11 replaces the 8 in t0.
    EXPECT_EQ(dword(kRecord + 48) >> 32, 11u);

    // The usual arrangement from the stack: bp, bw, psm in a1-a3, x, y, w, h at sp+16 to sp+28.
    const uint32_t stack[] = {1, 2, 3, 4};
    for (size_t i = 0; i < 4; ++i) setStackWord(16 + 4 * static_cast<uint32_t>(i), stack[i]);
    EXPECT_EQ(call(sceGsSetDefStoreImage, {kRecord, 0x20, 2, 0x13, 0, 0, 0, 0}), 0);
    // A store has five pairs where a load has four: a FINISH write (0x61) stands before TRXDIR
    // (0x53), and TRXDIR 1 selects local to host.
    EXPECT_EQ(dword(kRecord), 0x1000'0000'0000'0005u);
    EXPECT_EQ(dword(kRecord + 16), 0x20u | uint64_t{2} << 16 | uint64_t{0x13} << 24);
    EXPECT_EQ(dword(kRecord + 32), 1u | uint64_t{2} << 16);
    EXPECT_EQ(dword(kRecord + 48), 3u | uint64_t{4} << 32);
    EXPECT_EQ(dword(kRecord + 72), 0x61u);
    EXPECT_EQ(dword(kRecord + 80), 1u);
    EXPECT_EQ(dword(kRecord + 88), 0x53u);
}

TEST_F(Libgraph, ExecLoadImageSendsOnePacketAndFreesIt) {
    call(sceGsSetDefLoadImage, {kRecord, 0x100, 1, 0x14, 0, 0, 3, 2});  // PSMT4, 3 x 2
    const uint8_t pixels[] = {0x12, 0x34, 0x56, 0x78};
    put(kPixels, pixels, sizeof pixels);
    EXPECT_EQ(call(sceGsExecLoadImage, {kRecord, kPixels}), 0);

    const auto packets = gifPackets();
    ASSERT_EQ(packets.size(), 1u);
    // Six 4-bit pixels are 3 bytes, which still take a whole quadword. With the setup tag, its
    // four pairs and the IMAGE tag that makes 5 + 1 + 1 = 7.
    ASSERT_EQ(packets[0].size(), 7u * 16);  // D2_QWC 7
    // The record's tag carries NLOOP 4 without EOP; the packet's copy has 0x8000 added.
    EXPECT_EQ(load64(packets[0].data()), 0x1000'0000'0000'8004u);
    EXPECT_EQ(load64(packets[0].data() + 16), uint64_t{1} << 16 | uint64_t{0x14} << 24 | uint64_t{0x100} << 32 |
                                                  uint64_t{1} << 48 | uint64_t{0x14} << 56);
    EXPECT_EQ(load64(packets[0].data() + 80), 1u | 0x8000u | uint64_t{2} << 58);  // IMAGE, NLOOP 1
    EXPECT_EQ(std::vector<uint8_t>(packets[0].begin() + 96, packets[0].begin() + 100),
              std::vector<uint8_t>(pixels, pixels + 4));
    EXPECT_EQ(gifChcr(), 0x001u);  // started as 0x101, STR clear once done
    // A block list that is not empty shows that the packet was built in guest heap memory, and the
    // next check that this memory was given back.
    EXPECT_FALSE(runtime->guestHeap().blocks().empty());
    EXPECT_TRUE(heapHoldsNothing());
}

TEST_F(Libgraph, ExecLoadImageSplitsLargeImagesIntoImageTags) {
    constexpr uint32_t kWidth = 512, kHeight = 257;  // 32-bit pixels: 32896 quadwords
    // NLOOP has 15 bits, so one IMAGE tag covers at most 0x7FFF quadwords. 512 x 257 x 4 / 16 =
    // 32896 leaves 129 for a second tag, and just that last one carries EOP. The total of 32903
    // quadwords still fits a single 16-bit QWC.
    constexpr uint32_t kQwords = kWidth * kHeight * 4 / 16, kFirst = 0x7FFF;
    call(sceGsSetDefLoadImage, {kRecord, 0, 8, 0, 0, 0, kWidth, kHeight});
    EXPECT_EQ(call(sceGsExecLoadImage, {kRecord, 0x0100'0000}), 0);
    const auto packets = gifPackets();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), 16u * (5 + 2 + kQwords));
    EXPECT_EQ(load64(packets[0].data() + 80), kFirst | uint64_t{2} << 58);  // no EOP yet
    EXPECT_EQ(load64(packets[0].data() + 96 + 16 * kFirst), (kQwords - kFirst) | 0x8000u | uint64_t{2} << 58);
    uint64_t written = 0;
    for (const auto& w : backendLog.writes) written += w.size();
    EXPECT_EQ(written, 16u * kQwords);
    EXPECT_TRUE(heapHoldsNothing());
}

TEST_F(Libgraph, ExecLoadImageBeyondOneTransferGoesInSeveral) {
    constexpr uint32_t kWidth = 640, kHeight = 448;  // 32-bit pixels: 71680 quadwords, three IMAGE tags
    constexpr uint64_t kQwords = kWidth * kHeight * 4 / 16, kChunk = 0x7FFF;
    // A pattern that changes from pixel to pixel lets the comparison at the end notice data that
    // is shifted or out of order where the two transfers meet.
    for (uint64_t i = 0; i < kWidth * kHeight; ++i) rdram[0x0100'0000 + 4 * i] = static_cast<uint8_t>(i);
    call(sceGsSetDefLoadImage, {kRecord, 0, 10, 0, 0, 0, kWidth, kHeight});
    EXPECT_EQ(call(sceGsExecLoadImage, {kRecord, 0x0100'0000}), 0);
    const auto packets = gifPackets();
    // Setup, tag and data of the first chunk are 5 + 1 + 32767 = 32773 quadwords. Another full
    // chunk would bring 65541, more than the 65535 a QWC can hold, so it moves to the second
    // transfer together with the remaining 6146 quadwords.
    ASSERT_EQ(packets.size(), 2u);  // each transfer starts at a tag and holds as many whole tags as fit
    EXPECT_EQ(packets[0].size(), 16 * (5 + 1 + kChunk));
    ASSERT_EQ(packets[1].size(), 16 * (1 + kChunk + 1 + kQwords - 2 * kChunk));
    EXPECT_EQ(load64(packets[1].data()), kChunk | uint64_t{2} << 58);
    EXPECT_EQ(load64(packets[1].data() + 16 * (1 + kChunk)), (kQwords - 2 * kChunk) | 0x8000u | uint64_t{2} << 58);
    // The pieces reach the backend in order with the tags stripped, so joined together they must
    // equal the source image.
    std::vector<uint8_t> delivered;
    for (const auto& w : backendLog.writes) delivered.insert(delivered.end(), w.begin(), w.end());
    ASSERT_EQ(delivered.size(), 16 * kQwords);
    EXPECT_EQ(std::memcmp(delivered.data(), rdram + 0x0100'0000, delivered.size()), 0);
    EXPECT_EQ(gifChcr(), 0x001u);
    EXPECT_TRUE(heapHoldsNothing());
}

TEST_F(Libgraph, ExecLoadImageRefusesWithoutAllocating) {
    struct Row {
        const char* why;
        uint32_t width, pixels;
        bool withRuntime;
    };
    // The 3 x 2 image needs 3 bytes, and both bad addresses leave just 2 before their memory ends.
    // The empty block list below shows that these checks run before the packet is allocated.
    const Row rows[] = {{"width 0", 0, kPixels, true},
                        {"pixels run past the end of RDRAM", 3, 0x01FF'FFFE, true},
                        {"pixels run past the end of the scratchpad", 3, 0x7000'3FFE, true},
                        {"no runtime", 3, kPixels, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        call(sceGsSetDefLoadImage, {kRecord, 0x100, 1, 0x14, 0, 0, r.width, 2});
        EXPECT_EQ(call(sceGsExecLoadImage, {kRecord, r.pixels}, r.withRuntime), -1);
        EXPECT_TRUE(runtime->guestHeap().blocks().empty());
        EXPECT_TRUE(gifPackets().empty());
    }
}

TEST_F(Libgraph, ExecStoreImageReadsThePendingTransferBack) {
    call(sceGsSetDefStoreImage, {kRecord, 0x200, 1, 0, 2, 3, 4, 2});  // PSMCT32, 4 x 2 at (2, 3)
    EXPECT_EQ(call(sceGsExecStoreImage, {kRecord, kPixels}), 0);
    EXPECT_EQ(backendLog.readCapacities, std::vector<uint32_t>{32});
    // The backend fake fills what it returns with 0x5A. The last word of the 32 bytes is filled
    // and the word behind it is untouched, so the read has exactly the image's size.
    EXPECT_EQ(word(kPixels + 28), 0x5A5A'5A5Au);
    EXPECT_EQ(word(kPixels + 32), 0u);
    const auto packets = gifPackets();
    ASSERT_EQ(packets.size(), 1u);
    // The record holds five pairs but the packet is a tag and four, with TRXDIR in the last place:
    // the FINISH pair is not sent.
    ASSERT_EQ(packets[0].size(), 5u * 16);
    EXPECT_EQ(load64(packets[0].data() + 16), 0x200u | uint64_t{1} << 16 | uint64_t{1} << 48);
    EXPECT_EQ(load64(packets[0].data() + 32), 2u | uint64_t{3} << 16);
    EXPECT_EQ(load64(packets[0].data() + 64), 1u);  // TRXDIR: local to host
    EXPECT_TRUE(heapHoldsNothing());

    EXPECT_EQ(call(sceGsExecStoreImage, {kRecord, 0x01FF'FFF0}), -1);  // 32 bytes do not fit there
    // The count stays at 1, so the refused call did not reach the backend.
    EXPECT_EQ(backendLog.readCapacities.size(), 1u);
}

TEST_F(Libgraph, SyncPathReportsBusyPaths) {
    PS2Memory& memory = runtime->memory();
    EXPECT_EQ(call(sceGsSyncPath, {1, 0}), 0);
    // A GIF channel that stays started: one waiting for its stall address.
    *memory.registerWord(0x1000'A000) = 0x100;
    memory.stalledChannel = 0x1000'A000;
    // Mode 1 polls and returns a bit mask: 2 for the started GIF channel, with 0x10 added for the
    // active path in GIF_STAT, which gives 0x12. Mode 0 waits instead, and returns -1 if the paths
    // do not become idle.
    EXPECT_EQ(call(sceGsSyncPath, {1, 0}), 2);
    *memory.registerWord(0x1000'3020) = 0xC00;  // GIF_STAT: a path transferring
    EXPECT_EQ(call(sceGsSyncPath, {1, 0}), 0x12);
    EXPECT_EQ(call(sceGsSyncPath, {0, 0}), -1);  // the wait gives up
    memory.stalledChannel = 0;
    *memory.registerWord(0x1000'3020) = 0;
    EXPECT_EQ(call(sceGsSyncPath, {0, 0}), 0);
}

TEST_F(Libgraph, SyncVCallbackSwapsTheVblankHandler) {
    // The callback needs the caller's global pointer to reach its data, so gp is set before the
    // call and must turn up in the scheduler. The return value is the callback that was replaced,
    // 0 at first.
    ctx.gpr[28].u64[0] = 0x0012'3450;
    EXPECT_EQ(call(sceGsSyncVCallback, {0x0020'0000}), 0);
    EXPECT_EQ(call(sceGsSyncVCallback, {0x0020'0100}), 0x0020'0000);
    EeSchedulerAccess scheduler(*runtime->scheduler());
    EXPECT_EQ(scheduler.vblankCallback, 0x0020'0100u);
    EXPECT_EQ(scheduler.vblankCallbackGp, 0x0012'3450u);
    EXPECT_EQ(scheduler.vblankCallbackSp, 0u);
}

TEST_F(Libgraph, ZbufAddressIsTwoBuffersOfPagesIn16Bits) {
    call(sceGsResetGraph, {0, 0, 2, 1});
    // 640 x 448 in 32-bit pixels is 10 x 14 pages per buffer, twice that is 280. Pages of 16-bit
    // pixels are 64 lines high, so 2 x 10 x 7 = 140. With interlaced fields a single buffer
    // counts: 10 x 7 = 70.
    EXPECT_EQ(call(sceGszbufaddr, {0, 640, 448}), 280);
    EXPECT_EQ(call(sceGszbufaddr, {2, 640, 448}), 140);  // 16-bit pixels: 64-line pages
    call(sceGsResetGraph, {0, 1, 2, 0});
    EXPECT_EQ(call(sceGszbufaddr, {0, 640, 224}), 70);
}

}  // namespace
