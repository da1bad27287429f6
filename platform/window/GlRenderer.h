#pragma once
// Drawing on the window's OpenGL 3.3 core context: every call is triangles of one texture (a
// white texel for flat colour) through one shader, in screen pixels with the origin at the top
// left. Each call draws at once, so the framebuffer always shows every call made. Main thread,
// with the context current.

#include <cstdint>
#include <vector>

#include "platform/window/WindowLibrary.h"

namespace platform {

class GlRenderer {
public:
    GlRenderer();  // throws std::runtime_error when the shader does not build
    ~GlRenderer();
    GlRenderer(const GlRenderer&) = delete;
    GlRenderer& operator=(const GlRenderer&) = delete;

    void beginFrame(int screenWidth, int screenHeight, int renderWidth, int renderHeight);
    void clear(Color color);

    uint32_t createTexture(int width, int height, const uint8_t* rgba);  // rgba may be null (zeros)
    void updateTexture(uint32_t texture, int width, int height, const uint8_t* rgba);
    void setTextureFilter(uint32_t texture, TextureFilter filter);
    void deleteTexture(uint32_t texture);

    void drawTexture(const Texture& texture, Rect source, Rect dest, Color tint);
    void drawRectangle(Rect rect, Color color);
    void drawRectangleLines(Rect rect, float thickness, Color color);
    void drawLine(Vec2 from, Vec2 to, float thickness, Color color);
    void drawCircle(Vec2 center, float radius, Color color);
    void drawCircleLines(Vec2 center, float radius, Color color);
    void drawText(std::string_view text, float x, float y, float size, Color color);

private:
    struct Vertex {
        float x, y, u, v;
        uint8_t r, g, b, a;
    };
    void addQuad(float x0, float y0, float x1, float y1, Color color);  // flat, axis-aligned
    void addQuad(Vec2 a, Vec2 b, Vec2 c, Vec2 d, Color color);          // flat, corners in order
    void flush(uint32_t texture);  // draws m_vertices with the texture and empties it

    uint32_t m_program = 0;
    int m_screenLocation = -1;
    uint32_t m_vertexArray = 0;
    uint32_t m_buffer = 0;
    uint32_t m_white = 0;
    std::vector<Vertex> m_vertices;
};

}  // namespace platform
