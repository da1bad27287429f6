#pragma once

// Device surfaces: GSTexture (sampled textures, render targets, depth-stencil surfaces, storage images and
// block-compressed replacement textures) and GSDownloadTexture (a CPU-readable copy target for read-backs).
// Both are abstract; each device has its own. All operations run on the GS thread.

#include <cstdint>
#include <cstring>
#include <string>

#include "moltra/GS/GSLocalMemory.h"

// Usage type: a bit set.
namespace gs_texture_usage {
inline constexpr uint8_t kSampled = 0;
inline constexpr uint8_t kDepthStencil = 1;
inline constexpr uint8_t kRenderTarget = 2;
inline constexpr uint8_t kFeedback = 4;  // read by shaders while bound as an attachment
inline constexpr uint8_t kStorage = 8;   // unordered-access image
}  // namespace gs_texture_usage

// Format codes; a "block" is 4 x 4 pixels for the block-compressed codes 11 to 14 and one pixel otherwise.
namespace gs_texture_format {
inline constexpr uint8_t kInvalid = 0;
inline constexpr uint8_t kColor = 1;         // RGBA8
inline constexpr uint8_t kHDRColor = 2;      // 10:10:10:2
inline constexpr uint8_t kHalfColor = 3;     // 16-bit float RGBA
inline constexpr uint8_t kUNorm16Color = 4;  // 16-bit normalised RGBA
inline constexpr uint8_t kDepthStencil = 5;  // 32-bit float depth, 8-bit stencil
inline constexpr uint8_t kFloat32 = 6;       // one 32-bit float channel
inline constexpr uint8_t kUNorm8 = 7;        // one 8-bit channel
inline constexpr uint8_t kUInt16 = 8;
inline constexpr uint8_t kUInt32 = 9;
inline constexpr uint8_t kPrimID = 10;  // primitive-id image, 32-bit float
inline constexpr uint8_t kBC1 = 11;
inline constexpr uint8_t kBC2 = 12;
inline constexpr uint8_t kBC3 = 13;
inline constexpr uint8_t kBC7 = 14;
inline constexpr uint8_t kLast = kBC7;
}  // namespace gs_texture_format

enum class GSTextureState : uint8_t {
    Valid = 0,         // contents valid
    ClearPending = 1,  // the clear value is to be written when the texture is next used
    Discarded = 2,     // contents no longer needed
};

// A write window into a mapped texture level.
struct GSTextureMap {
    uint8_t* bits = nullptr;
    uint32_t pitch = 0;
};

class GSTexture {
public:
    virtual ~GSTexture();

    // Pointer the overlay UI uses as the texture's id.
    virtual void* ApiHandle() = 0;
    virtual bool UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) = 0;
    // A write window over rect (the whole level when null); false when the device cannot map the texture.
    virtual bool Map(GSTextureMap& out, const GSRect* rect, int32_t level) = 0;
    virtual void Unmap() = 0;
    virtual void BuildMipChain() = 0;
    virtual bool HasStorageUsage() const { return (usage & gs_texture_usage::kStorage) != 0; }

    // Bytes per block of a format code; an invalid code ends the process.
    static uint32_t GetCompressedBytesPerBlock(uint8_t format);
    static bool IsBlockCompressedFormat(uint8_t format) {
        return format >= gs_texture_format::kBC1 && format <= gs_texture_format::kBC7;
    }

    uint32_t BlockDimension() const { return IsBlockCompressedFormat(format) ? 4 : 1; }
    uint32_t RowBytes(uint32_t pixelWidth) const;
    uint32_t PixelsPerRow(uint32_t pitch) const;
    uint32_t UploadByteSize(uint32_t rows, uint32_t pitch) const;
    // Copies the rows of a height (block rows for the block formats) between two pitches: in one copy when the
    // pitches are equal, else row by row, the smaller pitch's bytes each.
    void CopyPitchedRows(void* destination, const void* source, uint32_t sourcePitch, uint32_t destinationPitch,
                         uint32_t height) const;
    bool IsDepthStencil() const { return (usage & gs_texture_usage::kDepthStencil) != 0; }
    bool IsRenderTarget() const { return (usage & gs_texture_usage::kRenderTarget) != 0; }

    // Rebuilds the lower levels when an upload left them stale (not for block formats).
    void RefreshMipmapsIfPending();
    // Writes the texture as an image file for screenshots and dumps (depth, float and primitive-id
    // surfaces through an RGBA8 conversion); false, with the reason logged, when it cannot.
    bool WriteImageFile(const std::string& fileName);

    float ClearDepth() const {
        float depth;
        std::memcpy(&depth, &clearValue, sizeof depth);
        return depth;
    }
    void SetClearDepth(float depth) { std::memcpy(&clearValue, &depth, sizeof depth); }

    int32_t width = 0;
    int32_t height = 0;
    int32_t mipLevels = 0;
    uint8_t usage = gs_texture_usage::kSampled;
    uint8_t format = gs_texture_format::kInvalid;
    GSTextureState state = GSTextureState::Valid;
    uint32_t lastUsedFrame = 0;  // stamped by the texture pool when the texture is returned
    bool mipmapsPending = true;
    // Pending clear: an RGBA8 colour (red in the low byte) for colour surfaces, a float depth for
    // depth-stencil surfaces, a float red value for format 6 render targets.
    uint32_t clearValue = 0;

protected:
    GSTexture() = default;
};

uint32_t PixelsPerRowForFormat(uint8_t format, uint32_t pitch);
// Bytes a read-back of width x height needs with rows aligned to alignment (a power of two).
uint32_t ReadbackBufferSize(uint32_t width, uint32_t height, uint8_t format, uint32_t alignment);
// The formats a device checks for typed storage support: RGBA8 and R32 float.
bool FormatNeedsStorageSupport(uint8_t format);

class GSDownloadTexture {
public:
    virtual ~GSDownloadTexture();

    // Copies srcRect of the source level to (dstRect.left, dstRect.top); with packedRows the copy's row
    // length is the rectangle's width. Leaves the texture unmapped with the copy-issued flag set.
    virtual void CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect, uint32_t level,
                                     bool packedRows) = 0;
    virtual bool Map(const GSRect& rect) = 0;
    virtual void Unmap() = 0;
    virtual void FlushReadback() = 0;

    uint32_t AlignedRowPitch(uint32_t pixelWidth, uint32_t alignment) const;
    // Where a rectangle sits in the mapped data: byte offset of its first block, bytes of a block row and
    // the number of block rows.
    void RegionLayout(const GSRect& rect, uint32_t& offset, uint32_t& rowBytes, uint32_t& rows) const;

    int32_t width = 0;
    int32_t height = 0;
    uint8_t format = gs_texture_format::kInvalid;
    const uint8_t* mappedPointer = nullptr;  // null while not mapped
    uint32_t mappedPitch = 0;
    bool copyIssued = false;

protected:
    GSDownloadTexture() = default;
};
