// Data into and out of Direct3D 12 textures on the runtime of the program: uploads through the ring or a staging
// buffer, mapping, the barriers and clears they record, and read-back textures.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/DX12/GSDownloadTexture12.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
using ResourceState = GSTexture12::ResourceState;
using namespace gs_texture_usage;

// A row of 64 colour texels is 256 bytes, a multiple of Direct3D 12's 256-byte row alignment, so
// 256 rows come to 65536 bytes with no padding: exactly half of 131072.
constexpr uint32_t kRingBytes = 0x20000;  // the capped upload ring: half is 256 rows of 256 bytes

class D3D12Transfers : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice([](GSDevice12& d) { d.TestControls().textureStreamBytes = kRingBytes; }))
            << testing::PrintToString(Lines());
    }

    // The argument order differs from AllocateTexture's, where the format comes last. The cast is
    // unchecked and relies on the device being a GSDevice12. A null result stays null, so callers
    // assert on the pointer before using it.
    std::unique_ptr<GSTexture12> make(uint8_t usage, uint8_t format, int32_t w, int32_t h, int32_t levels = 1) {
        return std::unique_ptr<GSTexture12>(
            static_cast<GSTexture12*>(device->AllocateTexture(usage, w, h, levels, format)));
    }

    // The rows of a rectangle of a level, read back through a read-back texture.
    std::vector<uint8_t> readBack(GSTexture12& texture, const GSRect& rect, uint32_t level = 0) {
        // As large as the texture's level 0, so the rectangle can keep its own coordinates as the
        // destination, on smaller levels too.
        std::unique_ptr<GSDownloadTexture> download =
            device->NewReadbackTexture(static_cast<uint32_t>(texture.width), static_cast<uint32_t>(texture.height),
                                       texture.format);
        // ASSERT_TRUE needs a function returning void, so a failure is noted here and an empty
        // vector returned, which then fails the caller's comparison.
        EXPECT_TRUE(download);
        if (!download) return {};
        // The order matters: the copy is recorded first, the flush completes it, and only then may
        // the memory be mapped and read.
        download->CopyRectFromTexture(rect, &texture, rect, level, false);
        download->FlushReadback();
        EXPECT_TRUE(download->Map(rect));
        uint32_t offset = 0, rowBytes = 0, rows = 0;
        download->RegionLayout(rect, offset, rowBytes, rows);
        std::vector<uint8_t> bytes;
        for (uint32_t row = 0; row < rows; ++row) {
            // Rows in the buffer lie mappedPitch apart, which can be more than rowBytes. Only
            // rowBytes of each are kept, so the result is tightly packed: in an 8-texel colour
            // rectangle, texel (x, y) starts at y * 32 + x * 4. For block formats a row is a row
            // of blocks.
            const uint8_t* start = download->mappedPointer + offset + size_t{row} * download->mappedPitch;
            bytes.insert(bytes.end(), start, start + rowBytes);
        }
        download->Unmap();
        return bytes;
    }

    static double uploadCount() { return GSGlobalPerfCounters.counters[gs_perf_counter::kTextureUploads]; }
    // The first texture copy in the log, or null. The pointer refers to a log entry, so use it
    // before more commands are recorded.
    const D3D12RecordedCommand* findCopy() {
        for (const D3D12RecordedCommand& c : Commands())
            if (c.kind == Kind::CopyTexture) return &c;
        return nullptr;
    }
};

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    // i * 7 alone repeats every 256 bytes, which would make all rows of a 256-byte pitch equal and
    // hide a misplaced row. The second term breaks that: byte 0 is 0, while byte 256 is 1792 + 1,
    // which is 1 in eight bits.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return data;
}

// Every colour, integer and block format goes in and comes back byte for byte. Format 5, the depth-stencil pair,
// is copied by planes and is not written from the CPU.
TEST_F(D3D12Transfers, EveryFormatRoundTripsByteExact) {
    for (uint8_t format = gs_texture_format::kColor; format <= gs_texture_format::kBC7; ++format) {
        if (format == gs_texture_format::kDepthStencil) continue;
        SCOPED_TRACE(testing::Message() << "format " << int{format});
        const std::unique_ptr<GSTexture12> texture = make(kSampled, format, 8, 8);
        ASSERT_TRUE(texture);
        const uint32_t pitch = texture->RowBytes(8);
        // Block formats store 4 x 4 texel blocks, so 8 texel rows are 2 rows of blocks, and the
        // source data holds pitch * 2 bytes instead of pitch * 8.
        const uint32_t rows = GSTexture::IsBlockCompressedFormat(format) ? 2 : 8;
        const std::vector<uint8_t> pixels = pattern(size_t{pitch} * rows);
        ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), pitch, 0));
        EXPECT_EQ(readBack(*texture, {0, 0, 8, 8}), pixels);
    }
}

TEST_F(D3D12Transfers, PitchedRowsOfABlockFormatCountBlockRows) {
    const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kBC7, 8, 8);
    ASSERT_TRUE(texture);
    const std::vector<uint8_t> source = pattern(3 * 64);
    std::vector<uint8_t> destination(3 * 48, 0);
    // The source pitch is 64, the destination pitch 48, and the height of 6 is in texels. Six
    // texel rows round up to two block rows: source bytes 0 to 47 and 64 to 111 land at 0 and 48.
    // The third row must stay zero, though the source has data there.
    texture->CopyPitchedRows(destination.data(), source.data(), 64, 48, 6);
    for (size_t row = 0; row < 3; ++row) {
        const std::vector<uint8_t> got(destination.begin() + row * 48, destination.begin() + row * 48 + 48);
        const std::vector<uint8_t> want =
            row < 2 ? std::vector<uint8_t>(source.begin() + row * 64, source.begin() + row * 64 + 48)
                    : std::vector<uint8_t>(48, 0);
        EXPECT_EQ(got, want) << "block row " << row;
    }
}

// Half the ring goes through it; one row more takes a staging buffer of its own. Map refuses half the ring.
TEST_F(D3D12Transfers, UploadsUpToHalfTheRingUseItAndLargerOnesAStagingBuffer) {
    // The row counts below only straddle the limit if the cap set in SetUp took effect.
    ASSERT_EQ(device->TextureStream().Size(), kRingBytes);
    for (const int32_t height : {256, 257}) {
        SCOPED_TRACE(testing::Message() << height << " rows");
        const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kColor, 64, height);
        ASSERT_TRUE(texture);
        const std::vector<uint8_t> pixels = pattern(size_t{256} * height);
        // Started after the texture is made, so that the copy found below is the upload's.
        StartCommandLog();
        ASSERT_TRUE(texture->UploadRect({0, 0, 64, height}, pixels.data(), 256, 0));
        const D3D12RecordedCommand* copy = findCopy();
        ASSERT_TRUE(copy);
        // 256 rows are 65536 bytes and must come from the ring's buffer; 257 rows are 65792 bytes
        // and must come from another one.
        EXPECT_EQ(copy->source == device->TextureStream().UploadBuffer(), height == 256);
        EXPECT_EQ(readBack(*texture, {0, 0, 64, height}), pixels);
    }
    const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kColor, 64, 256);
    GSTextureMap map;
    // A null rectangle means the whole level, here 65536 bytes. The limit is exclusive for Map but
    // inclusive for UploadRect; 255 rows, 65280 bytes, are accepted.
    EXPECT_FALSE(texture->Map(map, nullptr, 0));
    const GSRect fewerRows{0, 0, 64, 255};
    EXPECT_TRUE(texture->Map(map, &fewerRows, 0));
    EXPECT_EQ(map.pitch, 256u);
    texture->Unmap();
}

TEST_F(D3D12Transfers, MapAndUploadRefuseWhatTheyCannotWrite) {
    const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kColor, 8, 8, 2);
    const std::unique_ptr<GSTexture12> block = make(kSampled, gs_texture_format::kBC1, 8, 8);
    const double uploads = uploadCount();
    const std::vector<uint8_t> pixels = pattern(32 * 8);
    GSTextureMap map;
    // The texture has levels 0 and 1, so level 2 is out of range for both calls. The block texture
    // is refused by Map even at level 0.
    EXPECT_FALSE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), 32, 2));
    EXPECT_FALSE(texture->Map(map, nullptr, 2));
    EXPECT_FALSE(block->Map(map, nullptr, 0));
    // A refused call must leave the upload counter as it was.
    EXPECT_EQ(uploadCount(), uploads);
}

// A mapped window is written, then copied at the rectangle's place when unmapped.
TEST_F(D3D12Transfers, AnUnmappedWindowLandsAtItsRectangle) {
    const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kColor, 8, 8);
    const std::vector<uint8_t> zero(32 * 8, 0);
    // Gives the texels outside the window a known value, so that a copy landing in the wrong place
    // shows.
    ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, zero.data(), 32, 0));
    const GSRect rect{2, 3, 6, 5};
    GSTextureMap map;
    ASSERT_TRUE(texture->Map(map, &rect, 0));
    // map.bits points at the window's own first texel, not the texture's, so rows count from 0.
    // Four texels of four bytes make the 16 bytes written per row.
    for (uint32_t row = 0; row < 2; ++row) std::memset(map.bits + row * map.pitch, 0x5A, 16);
    texture->Unmap();
    const std::vector<uint8_t> all = readBack(*texture, {0, 0, 8, 8});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // The right and bottom edges are exclusive: columns 2 to 5 and rows 3 and 4 are
            // inside.
            const bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
            EXPECT_EQ(all[size_t(y) * 32 + size_t(x) * 4], inside ? 0x5A : 0) << x << "," << y;
        }
}

TEST_F(D3D12Transfers, TheFirstUploadLeavesUndefinedAndLaterOnesRecordNoBarrier) {
    const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kColor, 8, 8);
    const std::vector<uint8_t> pixels = pattern(32 * 8);
    // The resource put where an undefined one stands (common, in the legacy states), on the list the upload uses.
    texture->TransitionSubresourceToState(device->GetInitCommandList(), -1, texture->State(), ResourceState::Undefined);
    // The tracked state has to agree with the barrier just recorded, since the upload chooses its
    // own barrier from it.
    texture->SetState(ResourceState::Undefined);
    // Restarting the log here keeps the preparing barrier out of the count.
    StartCommandLog();
    ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), 32, 0));
    EXPECT_EQ(texture->State(), ResourceState::CopyDst);
    // Legacy transitions and texture barriers are added together, so the check does not depend on
    // which kind the device records.
    const size_t barriers = CountCommands(Kind::Transition) + CountCommands(Kind::TextureBarrier);
    EXPECT_EQ(barriers, 1u);
    StartCommandLog();
    ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), 32, 0));
    // The first upload left the texture in CopyDst, which the second one needs as well, so only
    // the copy is recorded.
    EXPECT_EQ(CountCommands(Kind::Transition) + CountCommands(Kind::TextureBarrier), 0u);
    EXPECT_EQ(CountCommands(Kind::CopyTexture), 1u);
}

// A render target with a clear pending: a whole-texture upload replaces the clear, a partial one clears first.
TEST_F(D3D12Transfers, APendingClearIsDroppedByAWholeUploadAndDoneBeforeAPartialOne) {
    const std::vector<uint8_t> pixels = pattern(32 * 8);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "partial");
        const std::unique_ptr<GSTexture12> target = make(kRenderTarget, gs_texture_format::kColor, 8, 8);
        target->state = GSTextureState::ClearPending;
        // Red is the low byte, so this is red 0, green 0xFF, blue 0, alpha 0xFF.
        target->clearValue = 0xFF00FF00;
        StartCommandLog();
        // The partial upload keeps the pitch of 32, so it reads only the first 16 bytes of each of
        // four source rows.
        const GSRect rect = whole ? GSRect{0, 0, 8, 8} : GSRect{0, 0, 4, 4};
        ASSERT_TRUE(target->UploadRect(rect, pixels.data(), 32, 0));
        EXPECT_EQ(target->state, GSTextureState::Valid);
        std::vector<Kind> order;
        // Barriers and other commands are left out, since only the order of clear and copy is
        // compared.
        for (const D3D12RecordedCommand& c : Commands())
            if (c.kind == Kind::ClearRenderTarget || c.kind == Kind::CopyTexture) order.push_back(c.kind);
        const std::vector<Kind> expected =
            whole ? std::vector<Kind>{Kind::CopyTexture} : std::vector<Kind>{Kind::ClearRenderTarget, Kind::CopyTexture};
        EXPECT_EQ(order, expected);
        if (!whole) {
            const std::vector<uint8_t> all = readBack(*target, {0, 0, 8, 8});
            EXPECT_EQ(all[4 * 4 + 1], 0xFF);   // (4, 0): cleared (green)
            EXPECT_EQ(all[0], pixels[0]);      // (0, 0): uploaded
            EXPECT_EQ(all[32 * 5 + 3], 0xFF);  // (0, 5): cleared (alpha)
        }
    }
}

TEST_F(D3D12Transfers, AReadbackMapsOnlyAfterACopyAndFlushesOnce) {
    const std::unique_ptr<GSTexture12> texture = make(kSampled, gs_texture_format::kColor, 8, 8);
    const std::vector<uint8_t> pixels = pattern(32 * 8);
    ASSERT_TRUE(texture->UploadRect({0, 0, 8, 8}, pixels.data(), 32, 0));
    std::unique_ptr<GSDownloadTexture> download = device->NewReadbackTexture(8, 8, gs_texture_format::kColor);
    ASSERT_TRUE(download);
    // Nothing has been copied into it yet, so there is nothing to map.
    EXPECT_FALSE(download->Map({0, 0, 8, 8}));

    download->CopyRectFromTexture({0, 0, 8, 8}, texture.get(), {0, 0, 8, 8}, 0, false);
    const uint32_t waits = device->TestControls().fenceWaits;
    download->FlushReadback();
    download->FlushReadback();
    // The second flush has nothing left to wait for. No wait at all is accepted too.
    EXPECT_LE(device->TestControls().fenceWaits - waits, 1u);

    // Three rows map a range covering the three of them.
    ASSERT_TRUE(download->Map({0, 2, 8, 5}));
    const D3D12_RANGE range = static_cast<GSDownloadTexture12&>(*download).MappedRange();
    EXPECT_EQ(range.Begin, 2u * download->mappedPitch);
    // The last row counts without its padding. With a pitch of 256 the range begins at 512 and is
    // 2 * 256 + 32 = 544 bytes long.
    EXPECT_EQ(range.End - range.Begin, 2u * download->mappedPitch + 32);
    // mappedPointer is the start of the buffer, not of the range, so range.Begin is added. Two
    // pitches further is row 4, which is byte 128 of the source.
    EXPECT_EQ(0, std::memcmp(download->mappedPointer + range.Begin + 2 * download->mappedPitch,
                             pixels.data() + 4 * 32, 32));
    download->Unmap();
}

}  // namespace

// A mip chain rendered level by level: each texel of a level is the mean of the 2 x 2 texels above it, within 1
// (the linear sampler at the centre of four texels, in 8-bit unorm). Natively only: Wine's runtime ignores the
// descriptor tables a sampling draw reads.
TEST_F(D3D12Transfers, AMipChainTakesTheMeanOfEachLevelAbove) {
    if (d3d12_test::UnderWine()) GTEST_SKIP() << "sampling draws are checked on libvkd3d";
    constexpr int32_t kSize = 64, kLevels = 4;
    auto texture = make(kSampled, gs_texture_format::kColor, kSize, kSize, kLevels);
    std::vector<uint8_t> level(size_t{kSize} * kSize * 4);
    uint32_t seed = 7;
    // A fixed seed makes the noise the same on each run: the first byte is 204. The unsigned
    // product wraps, and the top byte is taken because the low bits of such a generator repeat
    // quickly.
    for (uint8_t& b : level) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    ASSERT_TRUE(texture->UploadRect({0, 0, kSize, kSize}, level.data(), kSize * 4, 0));
    texture->BuildMipChain();
    // Building the chain must mark the texture as used by the commands now being recorded.
    EXPECT_EQ(texture->UseFenceCounter(), device->CurrentFenceCounter());
    for (int32_t i = 1; i < kLevels; ++i) {
        SCOPED_TRACE(testing::Message() << "level " << i);
        const int32_t above = kSize >> (i - 1), size = kSize >> i;
        const std::vector<uint8_t> got = readBack(*texture, {0, 0, size, size}, static_cast<uint32_t>(i));
        // An assertion, because the loops below index got without checking.
        ASSERT_EQ(got.size(), size_t(size) * size * 4);
        int worst = 0;
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < size; ++x)
                for (int c = 0; c < 4; ++c) {
                    const auto at = [&](int32_t ax, int32_t ay) { return level[(size_t(ay) * above + ax) * 4 + c]; };
                    const double mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                         at(2 * x + 1, 2 * y + 1)) / 4.0;
                    // Rounding up keeps the limit strict: against a mean of 100.5, a result of 101
                    // counts as 1 and passes, while 102 is off by 1.5, counts as 2 and fails.
                    worst = std::max(worst, static_cast<int>(std::ceil(std::abs(got[(size_t(y) * size + x) * 4 + c] - mean))));
                }
        EXPECT_LE(worst, 1);
        // The next level is compared with what this one really holds, so rounding errors do not
        // add up down the chain.
        level = got;
    }
}
