// The texture records themselves; what needs the UI library (its context and font atlas) is ImGuiTextures.cpp.

#include "platform/imgui/ImGuiTextures.h"

#include <cstddef>

ImGuiTextureRecord& ImGuiTextureList::AddImage(int32_t width, int32_t height, const uint8_t* rgba) {
    ImGuiTextureRecord& record = m_records.emplace_back();
    record.width = width;
    record.height = height;
    // Four bytes per pixel, so a 2 x 3 image copies 24. The cast comes first so that the product
    // is computed in size_t.
    record.ownedPixels.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
    record.pixels = record.ownedPixels.data();
    return record;
}

void ImGuiTextureList::RequestUpdate(ImGuiTextureRecord& record, const ImGuiTextureRect& rect) {
    record.updateRect = rect;
    // A record still waiting for creation keeps that status and only stores the rectangle.
    if (record.status == ImGuiTextureStatus::Ok) record.status = ImGuiTextureStatus::WantUpdates;
}

void ImGuiTextureList::RequestDestroy(ImGuiTextureRecord& record) {
    // A destroyed record is not asked to be destroyed again.
    if (record.status != ImGuiTextureStatus::Destroyed) record.status = ImGuiTextureStatus::WantDestroy;
}
