// GIF packets through the GS front end into the CPU backend, up to the latched display frame.
#include <gtest/gtest.h>

#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/ee/GsTestSupport.h"

namespace {

using namespace gs_test;

constexpr uint8_t kPrim = 0x00, kRgbaq = 0x01, kUv = 0x03, kXyz2 = 0x05, kTex0_1 = 0x06, kXyoffset1 = 0x18;
constexpr uint8_t kScissor1 = 0x40, kTest1 = 0x47, kFrame1 = 0x4C, kZbuf1 = 0x4E;
constexpr uint8_t kBitbltbuf = 0x50, kTrxpos = 0x51, kTrxreg = 0x52, kTrxdir = 0x53;

// X and Y are 12.4 fixed point, so a pixel is 16 units: xyz(10, 10) is 0x00A0'00A0. Z stays 0.
uint64_t xyz(uint32_t x, uint32_t y) {
    return uint64_t{x * 16} | uint64_t{y * 16} << 16;
}

// Red names the column and green the row, so a swapped or shifted texel shows up: texel(1, 2) is
// 0x8000'3031.
uint32_t texel(uint32_t x, uint32_t y) {
    return 0x8000'0000u | (0x10 * (y + 1)) << 8 | (0x30 + x);
}

TEST(GsFrontEndCpuBackend, AGifStreamBecomesTheLatchedPicture) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "direct");
        // The slots and the VRAM are declared ahead of the front end, which is handed raw pointers
        // to both, so they are destroyed after it.
        GsFrontEnd::PrivilegedSlots slots{};
        std::vector<uint8_t> vram(0x40'0000);
        GsFrontEnd gs;
        // The direct pass attaches nothing and draws with the backend the front end already has.
        if (threaded) {
            auto backend = std::make_unique<GSCpuBackend>();
            // These setters are called on the concrete type, so they must come before the pointer
            // moves into the base-class holder.
            backend->SetThreaded(true);
            backend->SetDisplaySource(slots.data(), 0);
            std::unique_ptr<GSRasterBackend> holder = std::move(backend);
            gs.attachCpuBackend(holder);
        }
        gs.bindMemory(vram.data(), static_cast<uint32_t>(vram.size()), &slots);
        gs.reset();

        const uint64_t flat = 0x80 << 24 | 0x40 << 16 | 0x20 << 8 | 0x10;
        // FRAME has width 10 (10 * 64 = 640 pixels) at page 0. ZBUF masks depth writes and TEST
        // makes the depth test always pass, so the sprite depends on neither.
        Packet frame = adPacket({{kFrame1, uint64_t{10} << 16},
                                 {kScissor1, uint64_t{639} << 16 | uint64_t{447} << 48},
                                 {kZbuf1, 200 | uint64_t{1} << 32},
                                 {kTest1, uint64_t{1} << 17},
                                 {kXyoffset1, 0},
                                 {kPrim, 6},
                                 {kRgbaq, flat},
                                 {kXyz2, xyz(10, 10)},
                                 {kXyz2, xyz(20, 20)}});
        gs.processGifPacket(frame.data(), frame.size());

        // A 4 x 4 PSMCT32 texture at block 9600 by IMAGE transfer, then a sprite that shows it texel for pixel.
        const uint64_t dbp = 9600;
        // Block 9600 is page 300, well past the 140 pages (10 across, 14 down) that a 640 x 448
        // frame takes.
        Packet upload = adPacket({{kBitbltbuf, dbp << 32 | uint64_t{1} << 48},
                                  {kTrxpos, 0},
                                  {kTrxreg, 4 | uint64_t{4} << 32},
                                  {kTrxdir, 0}});
        // NLOOP is 4 because a row of four 32-bit texels fills one quadword.
        upload.tag(gifTag(4, 2, 0), 0);
        for (uint32_t y = 0; y < 4; ++y)
            upload.qword(uint64_t{texel(1, y)} << 32 | texel(0, y), uint64_t{texel(3, y)} << 32 | texel(2, y));
        gs.processGifPacket(upload.data(), upload.size());
        // TW and TH of 2 mean 4 x 4 texels, and TFX 1 (decal) keeps the vertex colour out of the
        // result. UV runs from 0 to 64 sixteenths across 4 pixels, one texel each.
        Packet textured = adPacket({{kTex0_1, dbp | uint64_t{1} << 14 | uint64_t{2} << 26 | uint64_t{2} << 30 |
                                                  uint64_t{1} << 34 | uint64_t{1} << 35},
                                    {kPrim, 6 | 1 << 4 | 1 << 8},
                                    {kUv, 0},
                                    {kXyz2, xyz(100, 100)},
                                    {kUv, 4 * 16 | (4 * 16) << 16},
                                    {kXyz2, xyz(104, 104)}});
        gs.processGifPacket(textured.data(), textured.size());

        slots[PS2Memory::kGsPmode] = 1;
        slots[PS2Memory::kGsDispfb1] = 10 << 9;
        // DISPLAY holds sizes less one, so 639 and 447 give the 640 x 448 checked below.
        slots[PS2Memory::kGsDisplay1] = uint64_t{639} << 32 | uint64_t{447} << 44;
        gs.backend()->Sync(0);  // what the presented frame is read after
        gs.latchDisplayFrame();
        gs.readLatchedFrame([&](const GsDisplayFrame& shown) {
            // A failed ASSERT here leaves just the lambda, not the test.
            ASSERT_EQ(shown.valid, 1);
            EXPECT_EQ(shown.width, 640u);
            EXPECT_EQ(shown.height, 448u);
            const auto rgb = [&](uint32_t x, uint32_t y) {
                // Rows sit kRowBytes apart, whatever the picture's width.
                const uint8_t* p = &shown.pixels[size_t{y} * GsDisplayFrame::kRowBytes + size_t{x} * 4];
                return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
            };
            // The colour comes back as drawn, but alpha reads 0xFF and not the 0x80 that was
            // written.
            EXPECT_EQ(rgb(15, 15), 0xFF40'2010u);
            EXPECT_EQ(rgb(20, 20), 0xFF00'0000u);  // sprites leave out their right and bottom edges
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 4; ++x)
                    EXPECT_EQ(rgb(100 + x, 100 + y), 0xFF00'0000u | (texel(x, y) & 0xFF'FFFF)) << x << "," << y;
        });
    }
}

}  // namespace
