/*
 * Exercises the backend as an object: attaching and detaching memory, resetting its state, copying
 * local memory out and counting lit pixels. Each backend test builds an AttachedBackend, whose
 * vram vector is the memory the backend works on at first, so a result can be checked through
 * ReadPixel or straight in the bytes. The vector outlives a change of attachment, which lets a
 * test check what the earlier memory still holds. The pixel counter is called on a plain image and
 * needs no backend.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using gscpu_test::AttachedBackend;
using gscpu_test::record;
using gscpu_test::vertex;

TEST(GSCpuBackendObject, DetachedBackendDoesNothing) {
    AttachedBackend f;
    f.backend.WritePixel(kPsmCt32, 0, 1, 0, 0, 0x1111'1111);
    // A null pointer with size 0 detaches without an exception, although 0 is below the 4 MiB
    // minimum.
    f.backend.AttachMemory(nullptr, 0);
    EXPECT_EQ(f.backend.AttachedMemory(), nullptr);
    f.backend.WritePixel(kPsmCt32, 0, 1, 1, 0, 0x2222'2222);
    f.backend.DrawPrimitive(record(6, {vertex(0, 0), vertex(8, 8)}));
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, 0, 0), 0u);
    // Starts with 16 bytes so that an empty result shows the copy was emptied, not just left
    // alone.
    std::vector<uint8_t> copy(16, 1);
    f.backend.CopyLocalMemory(copy);
    EXPECT_TRUE(copy.empty());
    // Nothing reached the memory it was attached to before.
    EXPECT_EQ(gsLoad32(&f.vram[0]), 0x1111'1111u);
    // The pixel at (0, 0) is four bytes of 0x11 and the rest is still zero. A stray 0x2222'2222 or
    // sprite pixel would lower the count.
    EXPECT_EQ(std::count(f.vram.begin(), f.vram.end(), uint8_t{0}), kGsLocalMemoryBytes - 4);
}

TEST(GSCpuBackendObject, RefusesMemoryBelowFourMebibytesAndStaysAsItWas) {
    AttachedBackend f;
    f.backend.WritePixel(kPsmCt32, 0, 1, 0, 0, 0xABCD'0123);
    // One byte short of 4 MiB, the largest size that must be refused.
    std::vector<uint8_t> small(0x3F'FFFF);
    try {
        f.backend.AttachMemory(small.data(), 0x3F'FFFF);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "GS CPU backend requires at least 4 MiB of VRAM");
    }
    EXPECT_EQ(f.backend.AttachedMemory(), f.vram.data());
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, 0, 0), 0xABCD'0123u);

    std::vector<uint8_t> exact(0x40'0000);
    f.backend.AttachMemory(exact.data(), 0x40'0000);
    EXPECT_EQ(f.backend.AttachedMemory(), exact.data());
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, 0, 0), 0u);
}

TEST(GSCpuBackendObject, ResetClearsTheClutLatchesAndPageCache) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    // Nonzero palette words, so that Reset has something to clear from the CLUT buffer.
    for (uint32_t x = 0; x < 16; ++x) b.WritePixel(kPsmCt32, 64, 1, x, 0, 0x8000'0000 | x);
    GsTex0 tex0;
    tex0.psm = kPsmT8;
    tex0.cbp = 64;
    // cld 2 latches cbp in base pointer 0, and cld 3 below latches it in pointer 1.
    tex0.cld = 2;
    b.LoadClut(tex0, {});
    tex0.cbp = 96;
    tex0.cld = 3;
    b.LoadClut(tex0, {});
    ASSERT_EQ(b.ClutBasePointer0(), 64u);
    ASSERT_EQ(b.ClutBasePointer1(), 96u);
    ASSERT_NE(b.PageCache().page, kNoPage);
    // The generation has to differ after the reset; it need not return to a starting value.
    const uint64_t generation = b.ClutGeneration();

    b.Reset();
    EXPECT_EQ(b.ClutBasePointer0(), 0u);
    EXPECT_EQ(b.ClutBasePointer1(), 0u);
    EXPECT_NE(b.ClutGeneration(), generation);
    EXPECT_EQ(b.PageCache().page, kNoPage);
    EXPECT_FALSE(b.PageCache().copyValid);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(b.ClutBuffer()[i], 0) << i;
}

TEST(GSCpuBackendObject, CopiesAllOfLocalMemory) {
    AttachedBackend f;
    f.vram[0] = 1;
    f.vram[kGsLocalMemoryBytes - 1] = 2;
    std::vector<uint8_t> copy;
    f.backend.CopyLocalMemory(copy);
    ASSERT_EQ(copy.size(), kGsLocalMemoryBytes);
    EXPECT_EQ(copy, f.vram);
}

TEST(GSCpuBackendObject, CountsLitPixelsOfDisplayRows) {
    std::vector<uint8_t> image(GsDisplayFrame::kRowBytes * 3);
    image[3] = 0xFF;                                   // (0, 0): alpha only
    image[GsDisplayFrame::kRowBytes + 4 * 5 + 1] = 1;  // (5, 1): green
    image[2 * GsDisplayFrame::kRowBytes + 4 * 9] = 1;  // (9, 2): red, past the columns counted
    EXPECT_EQ(GSCpuBackend::CountLitPixels(image.data(), 640, 0), 0u);
    EXPECT_EQ(GSCpuBackend::CountLitPixels(image.data(), 640, 3), 2u);
    EXPECT_EQ(GSCpuBackend::CountLitPixels(image.data(), 8, 3), 1u);
}

}  // namespace
