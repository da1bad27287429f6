#pragma once

// Textures of the headless device: CPU storage per mip level. Pending clears are carried out when a texture
// is next used (uploaded into, mapped, copied, drawn into or read).

#include <memory>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/Common/GSDevice.h"

// One entry of the headless device's call log. Each call fills the fields its arguments have; the rest stay
// at their defaults. A merge keeps PMODE and EXTBUF in registers and the background in color; a palette
// build keeps (offset x, offset y, entry offset, size) in rect; a rectangle copy its destination point in
// width and height; an allocation the texture it made in destination.
struct GSHeadlessCall {
    enum class Object : uint8_t { Device, Texture, DownloadTexture };

    Object object = Object::Device;
    uint32_t slot = 0;      // virtual slot of the object's class
    const char* name = "";  // the operation
    const void* source = nullptr;
    const void* destination = nullptr;
    GSRectF sourceRect;
    GSRectF destinationRect;
    GSRect rect;
    uint32_t shader = 0;  // descriptor, shader index or other code of the call
    uint64_t registers[2] = {};
    uint32_t color = 0;
    GSShaderConstants constants{};
    GSCasConstants casConstants{};
    int32_t width = 0;
    int32_t height = 0;
    int32_t levels = 0;
    uint8_t usage = 0;
    uint8_t format = 0;
    bool flag = false;  // linear, frame skip, sharpen only, enable... as the call has it
    std::string text;   // debug-group and marker texts
};

// What the headless device and its textures share: the call log and the test controls.
struct GSHeadlessControls {
    std::vector<GSHeadlessCall> calls;
    uint32_t allocationFailures = 0;  // the next n texture allocations fail
    bool refuseMaps = false;          // GSTexture::Map answers false
    bool refuseReadbackMaps = false;  // GSDownloadTexture::Map answers false
    bool benchmark = false;           // nothing is logged or drawn
    GSHeadlessCall unlogged;          // what Record hands out while nothing is logged

    GSHeadlessCall& Record(GSHeadlessCall::Object object, uint32_t slot, const char* name) {
        if (benchmark) return unlogged;
        GSHeadlessCall& call = calls.emplace_back();
        call.object = object;
        call.slot = slot;
        call.name = name;
        return call;
    }
};

class GSTextureHeadless : public GSTexture {
public:
    GSTextureHeadless(std::shared_ptr<GSHeadlessControls> controls, uint8_t usage, int32_t width, int32_t height,
                      int32_t levels, uint8_t format);

    void* ApiHandle() override { return static_cast<GSTexture*>(this); }
    bool UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) override;
    bool Map(GSTextureMap& out, const GSRect* rect, int32_t level) override;
    void Unmap() override;
    void BuildMipChain() override;

    int32_t LevelWidth(int32_t level) const { return std::max(1, width >> level); }
    int32_t LevelHeight(int32_t level) const { return std::max(1, height >> level); }
    uint32_t LevelPitch(int32_t level) const { return RowBytes(static_cast<uint32_t>(LevelWidth(level))); }
    uint8_t* LevelData(int32_t level) { return m_levels[static_cast<size_t>(level)].data(); }
    // The block at pixel (x, y) of a level.
    uint8_t* BlockAt(int32_t level, int32_t x, int32_t y);
    uint32_t BytesPerBlock() const { return GetCompressedBytesPerBlock(format); }

    // Writes a pending clear into level 0 (render targets and depth-stencil surfaces) and marks the
    // contents valid.
    void CommitClear();

private:
    std::shared_ptr<GSHeadlessControls> m_controls;
    std::vector<std::vector<uint8_t>> m_levels;
    int32_t m_mappedLevel = -1;
};

class GSDownloadTextureHeadless final : public GSDownloadTexture {
public:
    static constexpr uint32_t kRowAlignment = 32;

    GSDownloadTextureHeadless(std::shared_ptr<GSHeadlessControls> controls, uint32_t width, uint32_t height,
                              uint8_t format);

    // The packed-rows flag is not needed here: rows always keep the texture's pitch.
    void CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect, uint32_t level,
                             bool packedRows) override;
    bool Map(const GSRect& rect) override;
    void Unmap() override;
    void FlushReadback() override;

private:
    std::shared_ptr<GSHeadlessControls> m_controls;
    uint32_t m_pitch = 0;
    std::vector<uint8_t> m_data;
};
