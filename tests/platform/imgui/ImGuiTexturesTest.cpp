/*
 * Checks the list of textures a renderer has to serve: how it attaches to the current ImGui
 * context, and how each record's status moves from creation through updates to destruction. No
 * renderer runs here, so the tests set the status and the texture id themselves.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include "platform/imgui/ImGuiTextures.h"

namespace {

TEST(ImGuiTextures, TheListBelongsToItsContext) {
    EXPECT_EQ(ImGuiTextureList::ForCurrentContext(), nullptr);  // no context
    ImGuiContext* context = ImGui::CreateContext();
    EXPECT_EQ(ImGuiTextureList::ForCurrentContext(), nullptr);  // no list
    {
        ImGuiTextureList list;
        EXPECT_EQ(ImGuiTextureList::ForCurrentContext(), &list);
        EXPECT_TRUE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset);
    }
    // The list's destructor has detached it while the context is still alive.
    EXPECT_EQ(ImGuiTextureList::ForCurrentContext(), nullptr);
    ImGui::DestroyContext(context);
}

TEST(ImGuiTextures, RecordsFollowTheStatusProtocol) {
    ImGui::CreateContext();
    {
        ImGuiTextureList list;
        ImGuiTextureRecord& font = list.AddFontAtlas();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // The font record points at the atlas's own pixels, whereas AddImage below makes a copy.
        EXPECT_EQ(font.pixels, pixels);
        EXPECT_EQ(font.width, w);
        EXPECT_EQ(font.height, h);
        EXPECT_EQ(font.status, ImGuiTextureStatus::WantCreate);

        const uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ImGuiTextureRecord& copy = list.AddImage(2, 1, image);
        EXPECT_NE(copy.pixels, image);
        EXPECT_EQ(copy.pixels[7], 8);
        EXPECT_EQ(&list.Records().front(), &font);  // adding kept the first record where it was

        list.RequestUpdate(copy, {0, 0, 1, 1});
        EXPECT_EQ(copy.status, ImGuiTextureStatus::WantCreate);  // nothing to update before it exists
        // Plays the renderer's part: once the texture exists, an update request can take effect.
        copy.status = ImGuiTextureStatus::Ok;
        list.RequestUpdate(copy, {1, 0, 1, 1});
        EXPECT_EQ(copy.status, ImGuiTextureStatus::WantUpdates);
        EXPECT_EQ(copy.updateRect.x, 1);
        list.RequestDestroy(copy);
        EXPECT_EQ(copy.status, ImGuiTextureStatus::WantDestroy);

        // The address of a local serves as a unique id that is never dereferenced.
        int marker = 0;
        font.texId = &marker;
        list.PublishFontAtlasId();
        EXPECT_EQ(ImGui::GetIO().Fonts->TexID, &marker);
    }
    ImGui::DestroyContext();
}

}  // namespace
