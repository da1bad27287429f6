// Data into and out of Vulkan textures on lavapipe: uploads through the ring, a staging buffer and a mapping,
// the command buffer they are recorded in, mip chains by blits and read-back textures. The oracles: the bytes
// uploaded (round trips are exact), a CPU 2 x 2 average for the mip levels, and the calls at the entry table.

#include <gmock/gmock.h>

#include <cstring>
#include <random>

#include "moltra/GS/Renderers/Vulkan/GSDownloadTextureVK.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;
using Access = VKDeviceTestAccess;

namespace usage = gs_texture_usage;
namespace format = gs_texture_format;

// Moves known bytes into Vulkan textures and back and checks both what arrives and how it got
// there. Contents are compared through vk_test::ReadBack, while CommandLog, CallLog and
// ScopedVkEntry record the Vulkan calls made while they are in scope, so where each one is
// declared decides what it counts. The upload tests share a fixture that creates the device first
// and can open a render pass. The read-back tests use a second fixture, which replaces memory
// entries before the device is created and gives them back after it is shut down.
constexpr uint32_t kMiB = 1024 * 1024;

// Bytes of a rectangle that survive any copy exactly: finite normal numbers for the float formats, depths in
// [0, 1], anything for the others.
std::vector<uint8_t> patternFor(uint8_t formatCode, size_t bytes, uint32_t seed) {
    // A fixed seed gives the same bytes on each run, so a failing format can be reproduced.
    std::mt19937 random(seed);
    std::vector<uint8_t> out(bytes);
    // Copies the value's own size, 2 or 4 bytes, without a bounds check. The requested length must
    // therefore be a multiple of the element size for the half, float and depth formats.
    const auto put = [&out](size_t at, auto value) { std::memcpy(&out[at], &value, sizeof value); };
    for (size_t at = 0; at < bytes;) {
        switch (formatCode) {
            case format::kHalfColor: {  // sign, exponent 1..30, mantissa
                const uint32_t r = random();
                // The exponent field stays clear of 0 (zero and denormals) and 31 (infinity and
                // NaN), whose bits a float path may change. For r = 0x8000 the sign is set, 32768
                // % 30 = 8 makes the exponent 9, the mantissa is 0, and the result is 0xA400.
                put(at, static_cast<uint16_t>((r & 0x8000) | ((1 + r % 30) << 10) | ((r >> 5) & 0x3FF)));
                at += 2;
                break;
            }
            case format::kFloat32:
            case format::kPrimID: {  // exponent 1..254
                const uint32_t r = random();
                // The mask keeps the sign and the 23 mantissa bits and clears the exponent, which
                // is then filled with 1 to 254. With r = 0 this gives 0x00800000, the smallest
                // normal float.
                put(at, (r & 0x807FFFFF) | ((1 + (r >> 8) % 254) << 23));
                at += 4;
                break;
            }
            case format::kDepthStencil:
                // The remainder runs from 0 to 4096, so both 0.0 and 1.0 can occur, and each
                // multiple of 1/4096 is exact in a float.
                put(at, static_cast<float>(random() % 4097) / 4096.0f);
                at += 4;
                break;
            default:
                out[at++] = static_cast<uint8_t>(random());
                break;
        }
    }
    return out;
}

class VKTransferTest : public vk_test::VKTest {
protected:
    void SetUp() override {
        VKTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use the
        // device without checking it.
        ASSERT_TRUE(CreateDevice()) << LinesText();
    }
    void TearDown() override {
        // The target was made from the device, so it is released before the base class tears down.
        m_target.reset();
        VKTest::TearDown();
    }

    std::unique_ptr<GSTextureVK> Make(uint8_t usageType, int32_t w, int32_t h, uint8_t formatCode, int32_t levels = 1) {
        std::unique_ptr<GSTextureVK> t = GSTextureVK::Create(*device, usageType, formatCode, w, h, levels);
        // ASSERT_NE cannot be used in a function that returns a value. The failure is recorded
        // here and the null still reaches the caller.
        EXPECT_NE(t, nullptr) << LinesText();
        return t;
    }

    // Opens a pass on a colour target of its own.
    void OpenPass() {
        // Kept in a member because the open pass still refers to the target after this method
        // returns.
        m_target = Make(usage::kRenderTarget, 16, 16, format::kColor);
        // The layout change comes before BeginRenderPass, since it needs a barrier outside the
        // pass. No depth target is bound, which matches the undefined depth format asked of
        // GetRenderPass.
        m_target->TransitionToLayout(GSTextureVK::Layout::ColorAttachment);
        Access::BindTargets(*device, m_target.get(), nullptr);
        device->BeginRenderPass(device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED), {0, 0, 16, 16});
    }

private:
    std::unique_ptr<GSTextureVK> m_target;
};

// ---------------------------------------------------------------------------------------------------------------
// Round trips, one format a row.

class VKRoundTripTest : public VKTransferTest, public testing::WithParamInterface<int> {};

TEST_P(VKRoundTripTest, UploadsReadBackByteForByte) {
    const auto f = static_cast<uint8_t>(GetParam());
    const bool blocks = GSTexture::IsBlockCompressedFormat(f);
    // The levels measure 37 x 19, 18 x 9 and 9 x 4. Neither 37 nor 19 is a multiple of 4, so block
    // formats also meet blocks cut by the right and bottom edges.
    std::unique_ptr<GSTextureVK> texture = Make(usage::kSampled, 37, 19, f, 3);
    struct Region {
        const char* name;
        GSRect rect;
        int32_t level;
    };
    // Block formats move whole 4 x 4 blocks, or blocks cut by the level's edge.
    const Region kRegions[] = {
        {"level 0", {0, 0, 37, 19}, 0},
        {"part of level 0", blocks ? GSRect{4, 4, 20, 12} : GSRect{5, 6, 21, 14}, 0},
        {"level 2", {0, 0, 9, 4}, 2},
    };
    // Raised before each pattern, so each step writes bytes different from those of the step
    // before. A transfer that did nothing would then leave old contents and show up in the
    // comparison.
    uint32_t seed = f;
    for (const bool mapped : {false, true}) {
        if (mapped && blocks) continue;  // block formats do not map
        for (const Region& r : kRegions) {
            SCOPED_TRACE(testing::Message() << (mapped ? "mapped, " : "uploaded, ") << r.name);
            const uint32_t w = static_cast<uint32_t>(r.rect.right - r.rect.left);
            // Rows of blocks, rounded up: 19 texel rows make (19 + 3) / 4 = 5 rows with a block
            // dimension of 4, and stay 19 with a dimension of 1.
            const uint32_t rows = (static_cast<uint32_t>(r.rect.bottom - r.rect.top) + texture->BlockDimension() - 1) /
                                  texture->BlockDimension();
            const uint32_t rowBytes = texture->RowBytes(w);
            const std::vector<uint8_t> bytes = patternFor(f, size_t{rows} * rowBytes, ++seed);
            if (mapped) {
                GSTextureMap map;
                ASSERT_TRUE(texture->Map(map, &r.rect, r.level));
                // Goes row by row because the mapping chooses its own pitch. The bits start at the
                // rectangle's corner, not the level's, so the rectangle's offset is not added.
                for (uint32_t row = 0; row < rows; ++row)
                    std::memcpy(map.bits + size_t{row} * map.pitch, &bytes[size_t{row} * rowBytes], rowBytes);
                // The mapping is closed before the read-back below, which must see the written
                // bytes in the texture.
                texture->Unmap();
            } else {
                const uint32_t pitch = rowBytes + 12;  // a source pitch of its own
                // The 12 bytes after each row hold 0xEE. An upload that took the rows as tightly
                // packed would pull this filler in and shift the later rows: for 37 texels of 4
                // bytes, a row is 148 bytes and the pitch 160.
                std::vector<uint8_t> source(size_t{rows} * pitch, 0xEE);
                for (uint32_t row = 0; row < rows; ++row)
                    std::memcpy(&source[size_t{row} * pitch], &bytes[size_t{row} * rowBytes], rowBytes);
                ASSERT_TRUE(texture->UploadRect(r.rect, source.data(), pitch, r.level));
            }
            EXPECT_EQ(vk_test::ReadBack(*device, *texture, r.rect, static_cast<uint32_t>(r.level)), bytes);
        }
    }
}

// The end of testing::Range is exclusive, hence the + 1 to include the last format.
INSTANTIATE_TEST_SUITE_P(Formats, VKRoundTripTest, testing::Range<int>(format::kColor, format::kBC7 + 1),
                         [](const testing::TestParamInfo<int>& info) { return "Format" + std::to_string(info.param); });

// ---------------------------------------------------------------------------------------------------------------
// Uploads.

TEST_F(VKTransferTest, AnUploadIntoAnUndefinedTextureMovesAllLevelsAroundTheCopy) {
    std::unique_ptr<GSTextureVK> texture = Make(usage::kSampled, 16, 16, format::kColor, 2);
    const std::vector<uint8_t> pixels(16 * 16 * 4, 0x33);
    // Started after the texture exists, so that commands from its creation stay out of the
    // expected sequence.
    vk_test::CommandLog commands;
    ASSERT_TRUE(texture->UploadRect({0, 0, 16, 16}, pixels.data(), 64, 0));
    // Buffer 0 of a slot holds the work that runs before the frame's own commands in buffer 1. A
    // sampled texture the frame has not used is uploaded there.
    const VkCommandBuffer init = device->GetFrameSlot(device->GetCurrentFrameIndex()).commandBuffers[0];
    EXPECT_THAT(commands.namesIn(init),
                ElementsAre("vkCmdPipelineBarrier", "vkCmdCopyBufferToImage", "vkCmdPipelineBarrier"));
    ASSERT_EQ(commands.barriers().size(), 2u);
    const VkImageMemoryBarrier& in = commands.barriers()[0].images.at(0);
    // An undefined old layout lets the driver drop the contents. There is no earlier write to wait
    // for, which is why the source access mask below is 0.
    EXPECT_EQ(in.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(in.newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(in.srcAccessMask, 0u);
    EXPECT_EQ(in.dstAccessMask, VkAccessFlags{VK_ACCESS_TRANSFER_WRITE_BIT});
    EXPECT_EQ(commands.barriers()[0].srcStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT});
    EXPECT_EQ(commands.barriers()[0].dstStages, VkPipelineStageFlags{VK_PIPELINE_STAGE_TRANSFER_BIT});
    const VkImageMemoryBarrier& out = commands.barriers()[1].images.at(0);
    EXPECT_EQ(out.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(out.newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The texture tracks one layout for the whole image, so both barriers must cover both levels
    // although the copy writes level 0 alone.
    for (const VkImageMemoryBarrier* b : {&in, &out}) {
        EXPECT_EQ(b->subresourceRange.baseMipLevel, 0u);
        EXPECT_EQ(b->subresourceRange.levelCount, 2u);
    }
    EXPECT_EQ(texture->GetLayout(), GSTextureVK::Layout::ShaderReadOnly);
    // New contents in level 0 leave level 1 out of date, and the flag records that.
    EXPECT_TRUE(texture->mipmapsPending);
}

// A partial upload into a target keeps what surrounds its rectangle: the pending clear, or the contents. A whole
// one replaces both. Oracle: the bytes uploaded and the clear colour, read back exactly.
TEST_F(VKTransferTest, AnUploadIntoATargetKeepsWhatSurroundsItsRectangle) {
    std::unique_ptr<GSTextureVK> target = Make(usage::kRenderTarget, 8, 8, format::kColor);
    // Tightly packed texels, so the pitch passed with them is the rectangle's width times 4: 16
    // bytes for the middle, 8 for the corner.
    const auto fill = [](uint8_t value, const GSRect& r) {
        return std::vector<uint8_t>(size_t((r.right - r.left) * (r.bottom - r.top) * 4), value);
    };
    // Finds a texel in the read-back of the 8 x 8 target: (3, 3) starts at byte (3 * 8 + 3) * 4 =
    // 108.
    const auto texelAt = [&](const std::vector<uint8_t>& bytes, int x, int y) {
        return std::vector<uint8_t>(bytes.begin() + (y * 8 + x) * 4, bytes.begin() + (y * 8 + x) * 4 + 4);
    };
    const std::vector<uint8_t> clear = {1, 2, 3, 4}, inner(4, 0xAA), corner(4, 0x55);

    vk_test::CommandLog commands;
    target->state = GSTextureState::ClearPending;
    // The low byte is the first channel, so this value reads back as the bytes 1, 2, 3, 4.
    target->clearValue = 0x04030201;
    const GSRect middle{2, 2, 6, 6}, topLeft{0, 0, 2, 2};
    // This upload covers part of a target whose clear is still pending, so the clear has to be
    // carried out before the copy. The second upload must then leave both the cleared texels and
    // the first rectangle alone.
    ASSERT_TRUE(target->UploadRect(middle, fill(0xAA, middle).data(), 16, 0));
    ASSERT_TRUE(target->UploadRect(topLeft, fill(0x55, topLeft).data(), 8, 0));
    const std::vector<uint8_t> bytes = vk_test::ReadBack(*device, *target, {0, 0, 8, 8});
    EXPECT_EQ(texelAt(bytes, 0, 0), corner);
    EXPECT_EQ(texelAt(bytes, 3, 3), inner);
    // (7, 7) lies beyond both rectangles. (1, 5) shares its row with the middle one but sits left
    // of it, which would show a copy that started at the wrong column.
    EXPECT_EQ(texelAt(bytes, 7, 7), clear);
    EXPECT_EQ(texelAt(bytes, 1, 5), clear);
    const std::vector<std::string> names = commands.names();
    // One clear serves both uploads and the read-back; a second would wipe what the first upload
    // wrote.
    EXPECT_EQ(std::count(names.begin(), names.end(), "vkCmdClearColorImage"), 1);

    commands.clear();
    // The clear value is still the one set above. With each texel overwritten, the pending clear
    // must be dropped without a command, and must not come back later over the new contents.
    target->state = GSTextureState::ClearPending;
    const GSRect whole{0, 0, 8, 8};
    ASSERT_TRUE(target->UploadRect(whole, fill(0x66, whole).data(), 32, 0));
    EXPECT_EQ(target->state, GSTextureState::Valid);
    const std::vector<std::string> after = commands.names();
    EXPECT_EQ(std::count(after.begin(), after.end(), "vkCmdClearColorImage"), 0);
    EXPECT_EQ(vk_test::ReadBack(*device, *target, whole), fill(0x66, whole));
}

TEST_F(VKTransferTest, HalfTheRingGoesThroughItAndLargerUploadsThroughAStagingBufferOfTheirOwn) {
    VKStreamBuffer& ring = device->GetTextureStreamBuffer();
    constexpr int32_t kWidth = 4096, kHeight = 2048;
    constexpr uint32_t kPitch = kWidth * 4;
    // 4096 * 4 * 2048 bytes are 32 MiB, exactly half the ring. The test depends on sitting on that
    // limit, so a change of ring size stops it here.
    ASSERT_EQ(size_t{kPitch} * kHeight, ring.GetCurrentSize() / 2);
    std::unique_ptr<GSTextureVK> texture = Make(usage::kSampled, kWidth, kHeight, format::kColor);
    // Sized for the larger pitch of the last upload, so one array can serve both.
    const std::vector<uint8_t> pixels(size_t{kPitch + 1} * kHeight, 0x44);

    // The device's allocator calls the buffer entries it was given; watch them through its own counts instead,
    // once the set-up's staging copy has gone.
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    const size_t allocations = device->GetAllocator()->AllocationCount();
    ASSERT_TRUE(texture->UploadRect({0, 0, kWidth, kHeight}, pixels.data(), kPitch, 0));
    // The offset shows that the bytes went through the ring, and the unchanged allocation count
    // that no staging buffer was made.
    EXPECT_EQ(ring.GetCurrentOffset(), kPitch * kHeight);
    EXPECT_EQ(device->GetAllocator()->AllocationCount(), allocations);

    GSTextureMap map;
    // The extent that was just accepted as an upload is refused as a mapping. Map reports this
    // through its result, so there is no Unmap to pair with it.
    EXPECT_FALSE(texture->Map(map, nullptr, 0));

    // One byte more of pitch: the upload pitch becomes 16512 bytes, past half the ring.
    ASSERT_TRUE(texture->UploadRect({0, 0, kWidth, kHeight}, pixels.data(), kPitch + 1, 0));
    // 16385 rounded up to a multiple of 128 is 16512, and 16512 * 2048 = 33816576 bytes exceed the
    // 33554432 of half the ring. The ring offset must stay put while one new allocation appears.
    EXPECT_EQ(ring.GetCurrentOffset(), kPitch * kHeight);
    EXPECT_EQ(device->GetAllocator()->AllocationCount(), allocations + 1);
    device->ExecuteCommandBuffer(GSDeviceVK::kWaitSleep);
    EXPECT_EQ(device->GetAllocator()->AllocationCount(), allocations);  // gone with its slot
}

TEST_F(VKTransferTest, AFullTextureRingExecutesOnceAndTheUploadGoesOn) {
    VKStreamBuffer& ring = device->GetTextureStreamBuffer();
    // Fills most of the ring without recording an upload, so the 4 MiB that follow find no room.
    // Space is reserved first and then committed; the commit is what moves the ring on.
    ASSERT_TRUE(ring.ReserveMemory(60 * kMiB, 1));
    ring.CommitMemory(60 * kMiB);
    std::unique_ptr<GSTextureVK> texture = Make(usage::kSampled, 1024, 1024, format::kColor);
    const std::vector<uint8_t> pixels(4 * kMiB, 0x21);
    // Declared after the set-up, so the count covers the submits made by the upload alone.
    vk_test::CallLog<vkQueueSubmit> submits;
    ASSERT_TRUE(texture->UploadRect({0, 0, 1024, 1024}, pixels.data(), 4096, 0));
    EXPECT_EQ(submits.calls().size(), 1u);
    EXPECT_EQ(CountLines("VK: Executing command buffer due to 'While waiting for 4194304 bytes in texture upload "
                         "buffer'"),
              1u)
        << LinesText();
    // Comes after the submit count has been checked, because reading back may submit work too. The
    // bytes show that the upload was completed after the forced execution rather than dropped.
    EXPECT_EQ(vk_test::ReadBack(*device, *texture, {0, 0, 1024, 1024}), pixels);
}

TEST_F(VKTransferTest, ASampledTextureTheFrameHasNotUsedIsWrittenBeforeTheFrameAndThePassStaysOpen) {
    std::unique_ptr<GSTextureVK> texture = Make(usage::kSampled, 8, 8, format::kColor);
    const std::vector<uint8_t> pixels(8 * 8 * 4, 0x77);
    // The texture is created before the pass opens, so whatever its creation records cannot
    // disturb the pass.
    OpenPass();
    const GSDeviceVK::FrameSlot& slot = device->GetFrameSlot(device->GetCurrentFrameIndex());
    vk_test::CommandLog commands;
    // No command of this frame refers to the texture yet, so writing it ahead of the frame cannot
    // change what an earlier draw sees. The open pass can stay as it is.
    ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), 32, 0));
    EXPECT_THAT(commands.namesIn(slot.commandBuffers[0]),
                ElementsAre("vkCmdPipelineBarrier", "vkCmdCopyBufferToImage", "vkCmdPipelineBarrier"));
    EXPECT_TRUE(commands.namesIn(slot.commandBuffers[1]).empty());
    EXPECT_TRUE(device->InRenderPass());

    commands.clear();
    // Marks the texture as used by the frame being recorded. Moving the next upload ahead of the
    // frame would now change what earlier draws read, so it has to be recorded in order in buffer
    // 1. Copies are not allowed inside a render pass, hence the pass ends first.
    texture->SetUseFenceCounter(device->GetCurrentFenceCounter());
    ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), 32, 0));
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_THAT(
        commands.namesIn(slot.commandBuffers[1]),
        ElementsAre("vkCmdEndRenderPass", "vkCmdPipelineBarrier", "vkCmdCopyBufferToImage", "vkCmdPipelineBarrier"));
}

// Each level is the average of 2 x 2 texels of the level above. Oracle: that average on the CPU, from the level
// above as read back, within 1 for the rounding of the filter.
TEST_F(VKTransferTest, MipChainsAverageTheLevelAbove) {
    constexpr int32_t kWidth = 64, kHeight = 32;
    const int32_t levels = MipCountForExtent(kWidth, kHeight);
    // 64 x 32 halves down to 1 x 1 through widths 64, 32, 16, 8, 4, 2 and 1.
    ASSERT_EQ(levels, 7);
    std::unique_ptr<GSTextureVK> texture = Make(usage::kSampled, kWidth, kHeight, format::kColor, levels);
    const std::vector<uint8_t> pixels = patternFor(format::kColor, kWidth * kHeight * 4, 7);
    ASSERT_TRUE(texture->UploadRect({0, 0, kWidth, kHeight}, pixels.data(), kWidth * 4, 0));
    texture->BuildMipChain();

    std::vector<uint8_t> above = vk_test::ReadBack(*device, *texture, {0, 0, kWidth, kHeight}, 0);
    // Level 0 serves as the reference for level 1, so it must be exact before the comparison
    // starts.
    ASSERT_EQ(above, pixels);
    for (int32_t level = 1; level < levels; ++level) {
        SCOPED_TRACE(level);
        // Each extent stops at 1. The height gets there at level 5 and the width at level 6, where
        // 32 >> 6 would otherwise give a height of 0.
        const int32_t aw = std::max(1, kWidth >> (level - 1)), ah = std::max(1, kHeight >> (level - 1));
        const int32_t w = std::max(1, kWidth >> level), h = std::max(1, kHeight >> level);
        const std::vector<uint8_t> got = vk_test::ReadBack(*device, *texture, {0, 0, w, h}, level);
        ASSERT_EQ(got.size(), size_t(w * h * 4));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t c = 0; c < 4; ++c) {
                    int sum = 0, count = 0;
                    // The bounds cut the 2 x 2 box at the edge of the level above. For level 6
                    // that level is 2 x 1, so two texels are summed and the count is 2, not 4.
                    for (int32_t sy = 2 * y; sy < std::min(2 * y + 2, ah); ++sy)
                        for (int32_t sx = 2 * x; sx < std::min(2 * x + 2, aw); ++sx, ++count)
                            sum += above[size_t((sy * aw + sx) * 4 + c)];
                    const double average = static_cast<double>(sum) / count;
                    ASSERT_NEAR(got[size_t((y * w + x) * 4 + c)], average, 1.0) << x << "," << y << " channel " << c;
                }
        // The next level is compared with what the device produced, not with the CPU average, so
        // rounding does not add up from level to level.
        above = got;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Read-back textures.

// The read-back buffer in memory the host must invalidate: lavapipe's one memory type is reported as two, a
// coherent one without the host cache for everything else and a cached, non-coherent one that read-backs prefer;
// both are the real type 0 to the driver.
class NonCoherentReadbackMemory {
public:
    NonCoherentReadbackMemory()
        : m_properties([](VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties* out) {
              CallReal<vkGetPhysicalDeviceMemoryProperties>(gpu, out);
              // Taking the cached flag from type 0 leaves the added type 1 as the one cached
              // choice, which draws read-back buffers to it.
              out->memoryTypes[0].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
              out->memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0};
              out->memoryTypeCount = 2;
          }),
          m_requirements([](VkDevice d, VkBuffer buffer, VkMemoryRequirements* out) {
              CallReal<vkGetBufferMemoryRequirements>(d, buffer, out);
              // Bit 1 stands for memory type 1. Without it a buffer's requirements would rule the
              // added type out, whatever its flags.
              out->memoryTypeBits |= 0x2;
          }),
          m_allocate(
              [](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a, VkDeviceMemory* memory) {
                  // The caller's structure is const, so a copy is changed. The driver has no type
                  // 1, so each allocation is sent to type 0 with its size and extension chain
                  // untouched.
                  VkMemoryAllocateInfo real = *info;
                  real.memoryTypeIndex = 0;
                  return CallReal<vkAllocateMemory>(d, &real, a, memory);
              }) {}

private:
    ScopedVkEntry<vkGetPhysicalDeviceMemoryProperties> m_properties;
    ScopedVkEntry<vkGetBufferMemoryRequirements> m_requirements;
    ScopedVkEntry<vkAllocateMemory> m_allocate;
};

class VKReadbackTest : public vk_test::VKTest {
protected:
    struct Range {
        VkDeviceSize offset, size;
    };

    void SetUp() override {
        VKTest::SetUp();
        // Both replacements go in before CreateDevice, because the device picks its memory types
        // and hands entry points to its allocator while it is being set up.
        memory.emplace();
        invalidate.emplace([this](VkDevice d, uint32_t count, const VkMappedMemoryRange* ranges) {
            // Notes each range and still makes the real call, so the driver's behaviour stays the
            // same.
            for (uint32_t i = 0; i < count; ++i) invalidated.push_back({ranges[i].offset, ranges[i].size});
            return CallReal<vkInvalidateMappedMemoryRanges>(d, count, ranges);
        });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        source.reset(
            static_cast<GSTextureVK*>(device->AllocateTexture(usage::kRenderTarget, 64, 16, 1, format::kColor)));
        // The source gets its contents from a pending clear, so a copy must carry that clear out
        // before it has anything to read.
        source->state = GSTextureState::ClearPending;
        source->clearValue = 0x11223344;
        std::unique_ptr<GSDownloadTexture> made = device->NewReadbackTexture(64, 16, format::kColor);
        // NewReadbackTexture returns the base type. Releasing and resetting moves ownership into a
        // pointer of the Vulkan type, which gives the tests its own members.
        readback.reset(static_cast<GSDownloadTextureVK*>(made.release()));
    }
    void TearDown() override {
        source.reset();
        readback.reset();
        // The textures go before the device, and the replaced entries after it, since shutting
        // down may still call them. The check covers a SetUp that failed to create the device.
        if (device) ShutdownDevice();
        invalidate.reset();
        memory.reset();
        VKTest::TearDown();
    }

    std::optional<NonCoherentReadbackMemory> memory;
    std::optional<ScopedVkEntry<vkInvalidateMappedMemoryRanges>> invalidate;
    // Grows over the whole test, including ranges from device creation, so a test clears it before
    // counting.
    std::vector<Range> invalidated;
    std::unique_ptr<GSTextureVK> source;
    std::unique_ptr<GSDownloadTextureVK> readback;
};

// A region at (3, 2) of 40 x 10 texels, rows 256 bytes apart: 9 rows of pitch and one of 160 bytes from byte 524.
TEST_F(VKReadbackTest, EveryCopiedRowIsMadeVisibleToTheHostOncePerCopy) {
    const GSRect region{3, 2, 43, 12};
    constexpr VkDeviceSize kOffset = 2 * 256 + 3 * 4, kSize = 9 * 256 + 40 * 4;
    vk_test::CommandLog commands;
    // The last argument asks for unpacked rows: the pitch follows the read-back texture's width,
    // 64 * 4 = 256 bytes, not the 40 texels copied.
    readback->CopyRectFromTexture(region, source.get(), {0, 0, 40, 10}, 0, false);
    EXPECT_EQ(readback->mappedPitch, 256u);
    std::vector<VkBufferMemoryBarrier> toHost;
    for (const vk_test::RecordedBarrier& b : commands.barriers())
        for (const VkBufferMemoryBarrier& buffer : b.buffers) toHost.push_back(buffer);
    // One barrier spans the region from its first byte to its last, not one for each row: 524 to
    // 524 + 2464.
    ASSERT_EQ(toHost.size(), 1u);
    EXPECT_EQ(toHost[0].buffer, readback->GetBuffer());
    EXPECT_EQ(toHost[0].offset, kOffset);
    EXPECT_EQ(toHost[0].size, kSize);
    EXPECT_EQ(toHost[0].dstAccessMask, VkAccessFlags{VK_ACCESS_HOST_READ_BIT});

    readback->FlushReadback();
    // Ranges from before this point are dropped, so that the counts below belong to the mappings
    // alone.
    invalidated.clear();
    ASSERT_TRUE(readback->Map(region));
    ASSERT_EQ(invalidated.size(), 1u);
    // Vulkan requires ranges on non-coherent memory to be aligned to the device's atom size, so
    // the invalidated one may be wider than the copy. It has to contain the copy, not equal it.
    EXPECT_LE(invalidated[0].offset, kOffset);
    EXPECT_GE(invalidated[0].offset + invalidated[0].size, kOffset + kSize);
    // Mapping again, first with the mapping still open and then after an Unmap, must not
    // invalidate again, as no copy has come between.
    ASSERT_TRUE(readback->Map(region));
    readback->Unmap();
    ASSERT_TRUE(readback->Map(region));
    EXPECT_EQ(invalidated.size(), 1u);
    // The first texel of the region's last row: 524 + 2304 = 2828, which is 11 * 256 + 3 * 4.
    const uint8_t* texel = readback->mappedPointer + kOffset + 9 * 256;
    EXPECT_THAT(std::vector<uint8_t>(texel, texel + 4), ElementsAre(0x44, 0x33, 0x22, 0x11));

    // A new copy makes the host's view of the buffer old again, so the next mapping must
    // invalidate exactly once more.
    readback->CopyRectFromTexture(region, source.get(), {0, 0, 40, 10}, 0, false);
    readback->FlushReadback();
    ASSERT_TRUE(readback->Map(region));
    EXPECT_EQ(invalidated.size(), 2u);
}

TEST_F(VKReadbackTest, AFlushWaitsForItsCopyOnceAndExecutesOnlyTheCurrentSlot) {
    struct Case {
        const char* name;
        bool executedBefore;
        size_t submits;
    };
    for (const Case c : {Case{"copy in the current slot", false, 1}, Case{"copy in an earlier slot", true, 0}}) {
        SCOPED_TRACE(c.name);
        readback->CopyRectFromTexture({0, 0, 64, 16}, source.get(), {0, 0, 64, 16}, 0, false);
        // The copy remembers the counter of the command buffer it was recorded in. The flush
        // compares against it to decide between executing and just waiting.
        EXPECT_EQ(readback->GetCopyFenceCounter(), device->GetCurrentFenceCounter());
        // Submits without waiting, so the flush has a fence to wait for but nothing left to
        // submit. It runs before the log is declared and is therefore not counted.
        if (c.executedBefore) device->ExecuteCommandBuffer(GSDeviceVK::kWaitNone);
        vk_test::CallLog<vkQueueSubmit, vkWaitForFences> calls;
        readback->FlushReadback();
        // The second flush finds its copy complete, so the counts below must be the same as for
        // one flush.
        readback->FlushReadback();
        const std::vector<std::string>& made = calls.calls();
        EXPECT_EQ(std::count(made.begin(), made.end(), "vkQueueSubmit"), static_cast<long>(c.submits));
        EXPECT_EQ(std::count(made.begin(), made.end(), "vkWaitForFences"), 1);
        EXPECT_GE(device->GetCompletedFenceCounter(), readback->GetCopyFenceCounter());
    }
}

TEST_F(VKReadbackTest, CopiesNameTheirRowPitchAndAspect) {
    std::unique_ptr<GSTexture> depth(device->AllocateTexture(usage::kDepthStencil, 64, 16, 1, format::kDepthStencil));
    std::unique_ptr<GSDownloadTexture> depthReadback = device->NewReadbackTexture(64, 16, format::kDepthStencil);
    std::vector<VkBufferImageCopy> regions;
    // Collects the regions of each copy and passes the call on. It is declared after the vector it
    // fills, so it is removed before the vector is destroyed.
    ScopedVkEntry<vkCmdCopyImageToBuffer> watch([&](VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                                    VkBuffer buffer, uint32_t count, const VkBufferImageCopy* r) {
        regions.insert(regions.end(), r, r + count);
        CallReal<vkCmdCopyImageToBuffer>(cb, image, layout, buffer, count, r);
    });
    // Packed rows are as long as the destination rectangle, aligned to lavapipe's 128 bytes.
    readback->CopyRectFromTexture({0, 0, 10, 4}, source.get(), {0, 0, 10, 4}, 0, true);
    // Ten texels take 40 bytes, which round up to 128.
    EXPECT_EQ(readback->mappedPitch, readback->AlignedRowPitch(10, 128));
    EXPECT_EQ(readback->mappedPitch, 128u);
    readback->FlushReadback();  // before the buffer is written again
    readback->CopyRectFromTexture({0, 0, 10, 4}, source.get(), {0, 0, 10, 4}, 0, false);
    EXPECT_EQ(readback->mappedPitch, 256u);
    depthReadback->CopyRectFromTexture({0, 0, 64, 16}, depth.get(), {0, 0, 64, 16}, 0, false);
    ASSERT_EQ(regions.size(), 3u);
    // Vulkan counts bufferRowLength in texels, not bytes: 128 / 4 = 32 for the packed copy and 256
    // / 4 = 64 for the unpacked one.
    EXPECT_EQ(regions[0].bufferRowLength, 32u);
    EXPECT_EQ(regions[1].bufferRowLength, 64u);
    EXPECT_EQ(regions[1].imageSubresource.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT});
    // A copy between an image and a buffer may name one aspect only, so a depth-stencil source
    // must ask for depth without the stencil bit.
    EXPECT_EQ(regions[2].imageSubresource.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
    // Waits for the depth copy before the local texture and its read-back buffer are destroyed at
    // the end of the test.
    depthReadback->FlushReadback();
}

}  // namespace
