/*
 * Implements textures and read-back buffers in plain CPU memory, with one byte vector per mip
 * level addressed in blocks. Uploads, maps and read-backs first carry out a pending clear and then
 * work on the stored bytes, clipping their rectangles to whole blocks inside the level. A
 * read-back copies blocks from a texture into the download object's own buffer, which its Map then
 * exposes. Both classes log their calls in the shared controls, whose switches can also make the
 * maps fail.
 */
#include "moltra/GS/Renderers/Headless/GSTextureHeadless.h"

#include <algorithm>
#include <cstring>

#include "moltra/GS/Renderers/Headless/GSHeadlessPixels.h"

namespace {

// Division truncates towards zero, so with blocks of 4 a value of -3 becomes 0 and not -4;
// blockRect clamps the result at 0 anyway.
int32_t alignDown(int32_t v, int32_t b) {
    return v / b * b;
}

int32_t alignUp(int32_t v, int32_t b) {
    return (v + b - 1) / b * b;
}

// A rectangle aligned to whole blocks and clipped to a level; empty when nothing of it lies inside.
GSRect blockRect(const GSRect& r, int32_t block, int32_t width, int32_t height) {
    // The limit is the level's size rounded up to blocks, so a partly covered last block stays
    // reachable. With blocks of 4 and a level 10 wide, columns 5 to 7 become 4 to 8, and a right
    // edge of 11 becomes 12.
    GSRect out{std::max(0, alignDown(r.left, block)), std::max(0, alignDown(r.top, block)),
               std::min(alignUp(width, block), alignUp(r.right, block)),
               std::min(alignUp(height, block), alignUp(r.bottom, block))};
    // A rectangle beyond the level would end before it starts. Left at 20 with the right edge
    // clipped to 12 becomes 20 to 20, so the callers' subtractions give 0 and not a negative
    // width.
    if (out.right < out.left) out.right = out.left;
    if (out.bottom < out.top) out.bottom = out.top;
    return out;
}

}  // namespace

GSTextureHeadless::GSTextureHeadless(std::shared_ptr<GSHeadlessControls> controls, uint8_t usageType, int32_t w,
                                     int32_t h, int32_t levels, uint8_t fmt)
    : m_controls(std::move(controls)) {
    // These fields must be set before the loop, since LevelWidth, LevelHeight and BytesPerBlock
    // read them.
    width = w;
    height = h;
    mipLevels = levels;
    usage = usageType;
    format = fmt;
    const auto block = static_cast<int32_t>(BlockDimension());
    for (int32_t level = 0; level < levels; ++level) {
        // Counts rows of blocks, not of pixels: a level 2 pixels high still takes one whole row of
        // 4 by 4 blocks.
        const size_t rows = static_cast<size_t>(alignUp(LevelHeight(level), block) / block);
        m_levels.emplace_back(rows * LevelPitch(level), 0);
    }
}

// Any pixel of a block gives the block's first byte: with blocks of 4, (6, 5) lies one pitch and
// one block into the level. Nothing is checked here, so callers clip first.
uint8_t* GSTextureHeadless::BlockAt(int32_t level, int32_t x, int32_t y) {
    const auto block = static_cast<int32_t>(BlockDimension());
    return LevelData(level) + static_cast<size_t>(y / block) * LevelPitch(level) +
           static_cast<size_t>(x / block) * BytesPerBlock();
}

void GSTextureHeadless::CommitClear() {
    // Other kinds of texture keep their state untouched. A target that is neither valid nor
    // waiting for a clear is only marked valid, and its bytes stay as they are.
    if (state == GSTextureState::Valid || !(IsRenderTarget() || IsDepthStencil())) return;
    if (state == GSTextureState::ClearPending) {
        const GSHeadlessColor color = GSHeadlessClearColor(format, clearValue);
        const uint32_t bpp = BytesPerBlock();
        uint8_t first[16] = {};
        // Formats that cannot be drawn take the raw bytes of the clear value, cut to the texel's
        // size; the zeroed buffer fills what a wider texel has beyond them.
        if (GSHeadlessCanDraw(format))
            GSHeadlessStore(format, first, color, 0xF);
        else
            std::memcpy(first, &clearValue, std::min<uint32_t>(bpp, sizeof clearValue));
        std::vector<uint8_t>& level = m_levels[0];
        for (size_t offset = 0; offset + bpp <= level.size(); offset += bpp) std::memcpy(&level[offset], first, bpp);
    }
    state = GSTextureState::Valid;
}

bool GSTextureHeadless::UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) {
    // The call is logged before the level is checked, so refused uploads appear too. The reference
    // points into the log's vector, so the fields must be filled before anything else is recorded.
    GSHeadlessCall& call = m_controls->Record(GSHeadlessCall::Object::Texture, 2, "UploadRect");
    call.destination = this;
    call.rect = rect;
    call.levels = level;
    if (level < 0 || level >= mipLevels) return false;
    // Must come before the copy, or a later commit would write the clear colour over the uploaded
    // pixels of level 0.
    CommitClear();
    const auto block = static_cast<int32_t>(BlockDimension());
    const GSRect r = blockRect(rect, block, LevelWidth(level), LevelHeight(level));
    const uint32_t rowBytes = RowBytes(static_cast<uint32_t>(r.right - r.left));
    const auto* src = static_cast<const uint8_t*>(pixels);
    // One pass copies a row of blocks, so pitch is the distance between block rows in the source.
    // The smaller of the two sizes keeps the copy inside a source row.
    for (int32_t y = r.top; y < r.bottom; y += block, src += pitch)
        std::memcpy(BlockAt(level, r.left, y), src, std::min(rowBytes, pitch));
    if (level == 0) mipmapsPending = true;
    return true;
}

bool GSTextureHeadless::Map(GSTextureMap& out, const GSRect* rect, int32_t level) {
    GSHeadlessCall& call = m_controls->Record(GSHeadlessCall::Object::Texture, 3, "Map");
    call.destination = this;
    if (rect) call.rect = *rect;
    call.levels = level;
    // Only one level can be mapped at a time, and m_mappedLevel stays at or above 0 until Unmap. A
    // refusal leaves out unwritten.
    if (m_controls->refuseMaps || level < 0 || level >= mipLevels || m_mappedLevel >= 0) return false;
    CommitClear();
    const GSRect r =
        rect ? blockRect(*rect, static_cast<int32_t>(BlockDimension()), LevelWidth(level), LevelHeight(level))
             : GSRect{0, 0, LevelWidth(level), LevelHeight(level)};
    // The pointer is to the rectangle's first block, but the pitch is that of the whole level, so
    // stepping by it moves down within the texture's storage.
    out.bits = BlockAt(level, r.left, r.top);
    out.pitch = LevelPitch(level);
    m_mappedLevel = level;
    return true;
}

void GSTextureHeadless::Unmap() {
    m_controls->Record(GSHeadlessCall::Object::Texture, 4, "Unmap").destination = this;
    // The caller may have written through the pointer, so a mapping of level 0 makes the smaller
    // levels stale. With nothing mapped the level is -1 and no flag changes.
    if (m_mappedLevel == 0) mipmapsPending = true;
    m_mappedLevel = -1;
}

// Fills each level from the one above it, so the levels must be built in ascending order.
// Block-compressed textures keep the levels they have.
void GSTextureHeadless::BuildMipChain() {
    m_controls->Record(GSHeadlessCall::Object::Texture, 5, "BuildMipChain").destination = this;
    if (IsBlockCompressedFormat(format)) return;
    const uint32_t bpp = BytesPerBlock();
    const bool filtered = GSHeadlessCanDraw(format);
    for (int32_t level = 1; level < mipLevels; ++level) {
        const int32_t upperW = LevelWidth(level - 1), upperH = LevelHeight(level - 1);
        for (int32_t y = 0; y < LevelHeight(level); ++y) {
            for (int32_t x = 0; x < LevelWidth(level); ++x) {
                uint8_t* out = BlockAt(level, x, y);
                // The clamp matters once a side has shrunk to 1: both samples then fall on column
                // 0, which is counted twice, so the four weights of 0.25 still add up to 1.
                const int32_t x0 = std::min(2 * x, upperW - 1), x1 = std::min(2 * x + 1, upperW - 1);
                const int32_t y0 = std::min(2 * y, upperH - 1), y1 = std::min(2 * y + 1, upperH - 1);
                // Formats that cannot be loaded as floats are not averaged; they take the upper
                // left texel of the four.
                if (!filtered) {
                    std::memcpy(out, BlockAt(level - 1, x0, y0), bpp);
                    continue;
                }
                GSHeadlessColor sum;
                for (const auto& [sx, sy] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
                    const GSHeadlessColor c = GSHeadlessLoad(format, BlockAt(level - 1, sx, sy));
                    sum.r += c.r * 0.25f;
                    sum.g += c.g * 0.25f;
                    sum.b += c.b * 0.25f;
                    sum.a += c.a * 0.25f;
                }
                GSHeadlessStore(format, out, sum, 0xF);
            }
        }
    }
}

GSDownloadTextureHeadless::GSDownloadTextureHeadless(std::shared_ptr<GSHeadlessControls> controls, uint32_t w,
                                                     uint32_t h, uint8_t fmt)
    : m_controls(std::move(controls)) {
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    format = fmt;
    m_pitch = AlignedRowPitch(w, kRowAlignment);
    m_data.assign(ReadbackBufferSize(w, h, fmt, kRowAlignment), 0);
}

void GSDownloadTextureHeadless::CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect,
                                                    uint32_t level, bool) {
    GSHeadlessCall& call = m_controls->Record(GSHeadlessCall::Object::DownloadTexture, 1, "CopyRectFromTexture");
    call.source = source;
    call.rect = srcRect;
    call.levels = static_cast<int32_t>(level);
    // Ends the current mapping, so the reader has to call Map again after each copy. The copy
    // counts as issued even when the checks below reject it.
    Unmap();
    copyIssued = true;
    auto* texture = dynamic_cast<GSTextureHeadless*>(source);
    // The cast gives null for a null source or another kind of texture; the buffer then keeps its
    // earlier contents.
    if (!texture || texture->format != format || static_cast<int32_t>(level) >= texture->mipLevels) return;
    texture->CommitClear();
    const auto lv = static_cast<int32_t>(level);
    const auto block = static_cast<int32_t>(texture->BlockDimension());
    // A depth-stencil read-back copies the whole surface.
    const GSRect whole{0, 0, texture->LevelWidth(lv), texture->LevelHeight(lv)};
    const bool depth = format == gs_texture_format::kDepthStencil;
    const GSRect src = blockRect(depth ? whole : srcRect, block, whole.right, whole.bottom);
    const int32_t dstX = depth ? 0 : dstRect.left, dstY = depth ? 0 : dstRect.top;
    // Limits the copy to what the buffer holds from the destination on: a buffer 6 wide with
    // blocks of 4 has room for 4 columns from x = 4.
    const int32_t columns = std::min(src.right - src.left, alignUp(width, block) - dstX);
    const int32_t rows = std::min(src.bottom - src.top, alignUp(height, block) - dstY);
    if (columns <= 0 || rows <= 0 || dstX < 0 || dstY < 0) return;
    const uint32_t rowBytes = texture->RowBytes(static_cast<uint32_t>(columns));
    for (int32_t y = 0; y < rows; y += block) {
        uint8_t* out = m_data.data() + static_cast<size_t>((dstY + y) / block) * m_pitch +
                       static_cast<size_t>(dstX / block) * texture->BytesPerBlock();
        std::memcpy(out, texture->BlockAt(lv, src.left, src.top + y), rowBytes);
    }
}

bool GSDownloadTextureHeadless::Map(const GSRect& rect) {
    m_controls->Record(GSHeadlessCall::Object::DownloadTexture, 2, "Map").rect = rect;
    if (m_controls->refuseReadbackMaps) return false;
    // The pointer is to the start of the buffer whatever the rectangle, which is only logged;
    // callers add their own offset.
    mappedPointer = m_data.data();
    mappedPitch = m_pitch;
    return true;
}

void GSDownloadTextureHeadless::Unmap() {
    mappedPointer = nullptr;
}

void GSDownloadTextureHeadless::FlushReadback() {
    m_controls->Record(GSHeadlessCall::Object::DownloadTexture, 4, "FlushReadback");
    // The bytes were already copied in CopyRectFromTexture, so there is nothing to wait for; this
    // only drops a mapping once a copy has been issued.
    if (copyIssued && mappedPointer) Unmap();
}
