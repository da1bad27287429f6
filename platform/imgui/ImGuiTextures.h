#pragma once

// The UI library's texture protocol as a render device serves it: a list of texture records, each with a
// status that asks the device to create, update or destroy the record's texture. Dear ImGui 1.86 keeps no
// such list and knows only the font atlas id; this adapter keeps the list for one UI context, makes the font
// atlas one of its records and writes the atlas id back once the device has made the texture.

#include <cstdint>
#include <deque>
#include <vector>

struct ImGuiContext;

enum class ImGuiTextureStatus : uint8_t {
    Ok = 0,
    Destroyed = 1,
    WantCreate = 2,
    WantUpdates = 3,
    WantDestroy = 4,
};

struct ImGuiTextureRect {
    uint16_t x = 0, y = 0, w = 0, h = 0;
};

struct ImGuiTextureRecord {
    ImGuiTextureStatus status = ImGuiTextureStatus::WantCreate;
    void* texId = nullptr;        // the device texture's API handle; null without a texture
    void* backendData = nullptr;  // the device texture
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerPixel = 4;
    const uint8_t* pixels = nullptr;   // width x height pixels, rows packed
    ImGuiTextureRect updateRect;       // what a status 3 update uploads
    std::vector<uint8_t> ownedPixels;  // the storage of pixels for records the list copied
};

class ImGuiTextureList {
public:
    // Attaches to the current UI context, which must exist, and declares that the renderer handles vertex
    // offsets and texture updates. One list per context.
    ImGuiTextureList();
    // Detaches when its context is still the current one; destroy the list before the context.
    ~ImGuiTextureList();
    ImGuiTextureList(const ImGuiTextureList&) = delete;
    ImGuiTextureList& operator=(const ImGuiTextureList&) = delete;

    // The list of the current UI context; null without a context or without a list.
    static ImGuiTextureList* ForCurrentContext();

    // The font atlas as one record (built with GetTexDataAsRGBA32), to be created by the device.
    ImGuiTextureRecord& AddFontAtlas();
    // A record of a copy of the caller's RGBA8 pixels, to be created by the device.
    ImGuiTextureRecord& AddImage(int32_t width, int32_t height, const uint8_t* rgba);
    // Asks for the rectangle to be uploaded again; only a record that holds a texture can be updated.
    void RequestUpdate(ImGuiTextureRecord& record, const ImGuiTextureRect& rect);
    void RequestDestroy(ImGuiTextureRecord& record);
    // Writes the font record's texture id back to the atlas (SetTexID); the device calls it after serving
    // the list.
    void PublishFontAtlasId();

    // Addresses stay valid while records are added.
    std::deque<ImGuiTextureRecord>& Records() { return m_records; }

private:
    ImGuiContext* m_context = nullptr;
    std::deque<ImGuiTextureRecord> m_records;
    ImGuiTextureRecord* m_fontAtlas = nullptr;
};
