#pragma once

// What the user-interface layer draws over one presented frame, as plain records a device draws without
// reading the UI library's own structures: per command list its vertices, 16-bit indices and commands.

#include <cstdint>
#include <vector>

struct UiDrawVertex {
    float x = 0, y = 0;  // pixels of the display
    float u = 0, v = 0;
    uint32_t color = 0;  // RGBA8, red in the lowest byte
};
static_assert(sizeof(UiDrawVertex) == 20);

struct UiDrawCommand {
    float clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;  // pixels of the display
    void* texture = nullptr;  // the texture handle the UI layer was handed (the texture's ApiHandle)
    uint32_t elementCount = 0;
    uint32_t indexOffset = 0;   // into the list's indices
    uint32_t vertexOffset = 0;  // added to each index
};

struct UiDrawList {
    std::vector<UiDrawVertex> vertices;
    std::vector<uint16_t> indices;
    std::vector<UiDrawCommand> commands;
};

struct UiDrawFrame {
    float displayWidth = 0, displayHeight = 0;
    std::vector<UiDrawList> lists;  // empty: nothing to draw
};
