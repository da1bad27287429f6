/*
 * Turns 2D drawing calls into textured triangles. Each draw method appends corners to m_vertices
 * and ends in flush, which uploads them, draws them with one texture and empties the list. Flat
 * shapes use a white texel, so the same shader serves them and images alike. The constructor sets
 * up the program, vertex layout and blending, and beginFrame must set the sizes before anything is
 * drawn. The macro here makes the GL header declare its functions, so it has to precede the
 * includes.
 */
#define GL_GLEXT_PROTOTYPES
#include "platform/window/GlRenderer.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/window/BitmapFont.h"

namespace platform {
namespace {

// Maps pixels to clip space and flips y, so the origin is at the top left. On an 800 x 600 screen
// (0, 0) becomes (-1, 1) and (400, 300) becomes (0, 0). The locations 0 to 2 must match the
// attribute pointers set in the constructor.
constexpr const char* kVertexShader = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texCoord;
layout(location = 2) in vec4 color;
uniform vec2 screenSize;
out vec2 fragTexCoord;
out vec4 fragColor;
void main() {
    fragTexCoord = texCoord;
    fragColor = color;
    gl_Position = vec4(position.x / screenSize.x * 2.0 - 1.0, 1.0 - position.y / screenSize.y * 2.0, 0.0, 1.0);
}
)";

// The colour multiplies the texel, so it tints an image and passes unchanged through the white
// one.
constexpr const char* kFragmentShader = R"(#version 330 core
in vec2 fragTexCoord;
in vec4 fragColor;
uniform sampler2D image;
out vec4 outColor;
void main() { outColor = texture(image, fragTexCoord) * fragColor; }
)";

constexpr int kMinCircleSegments = 16;
constexpr int kMaxCircleSegments = 360;

// Returns a shader the caller must delete. On failure the shader is deleted here and the driver's
// log goes into the exception.
GLuint compile(GLenum kind, const char* source) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        glDeleteShader(shader);
        throw std::runtime_error(std::string("overlay shader does not compile: ") + log);
    }
    return shader;
}

int circleSegments(float radius) {
    // About two segments per pixel of radius: 50 gives 100, while 5 would give 10 and is raised to
    // 16, and 200 would give 400 and is cut to 360.
    return std::clamp(int(std::ceil(radius * 2.0f)), kMinCircleSegments, kMaxCircleSegments);
}

// Point i of a circle split into equal segments. With i equal to segments it comes back to the
// starting point, which closes the outline.
Vec2 onCircle(Vec2 center, float radius, int i, int segments) {
    const double angle = 2.0 * std::numbers::pi * i / segments;
    return {center.x + radius * float(std::cos(angle)), center.y + radius * float(std::sin(angle))};
}

}  // namespace

GlRenderer::GlRenderer() {
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    m_program = glCreateProgram();
    glAttachShader(m_program, vs);
    glAttachShader(m_program, fs);
    glLinkProgram(m_program);
    // The linked program keeps its attached shaders alive; GL frees them together with it.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(m_program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        // The destructor does not run when a constructor throws, so the program is deleted by
        // hand.
        glDeleteProgram(m_program);
        throw std::runtime_error("overlay shader does not link");
    }
    m_screenLocation = glGetUniformLocation(m_program, "screenSize");
    glUseProgram(m_program);
    // Texture unit 0, the one flush binds to. Setting a uniform needs the program in use.
    glUniform1i(glGetUniformLocation(m_program, "image"), 0);

    glGenVertexArrays(1, &m_vertexArray);
    glBindVertexArray(m_vertexArray);
    glGenBuffers(1, &m_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
    // Each pointer call remembers the buffer bound at that moment, so the vertex array and buffer
    // are bound first.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
    // Normalised: a colour byte of 255 reaches the shader as 1.0.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                          reinterpret_cast<void*>(offsetof(Vertex, r)));
    for (GLuint i = 0; i < 3; ++i) glEnableVertexAttribArray(i);

    const uint8_t white[4] = {255, 255, 255, 255};
    m_white = createTexture(1, 1, white);
    glEnable(GL_BLEND);
    // Ordinary blending for colours not premultiplied by their alpha.
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// Needs the context still current. Textures handed out by createTexture are not tracked here;
// their owner deletes them beforehand.
GlRenderer::~GlRenderer() {
    glDeleteTextures(1, &m_white);
    glDeleteBuffers(1, &m_buffer);
    glDeleteVertexArrays(1, &m_vertexArray);
    glDeleteProgram(m_program);
}

// The viewport covers the framebuffer, while drawing coordinates are in screen units. With a 1280
// x 720 screen and a 2560 x 1440 framebuffer, one unit covers two pixels each way. The minimum of
// 1 keeps the shader from dividing by zero when the window has no area.
void GlRenderer::beginFrame(int screenWidth, int screenHeight, int renderWidth, int renderHeight) {
    glViewport(0, 0, renderWidth, renderHeight);
    glUseProgram(m_program);
    glUniform2f(m_screenLocation, float(std::max(screenWidth, 1)), float(std::max(screenHeight, 1)));
}

void GlRenderer::clear(Color color) {
    glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, color.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

uint32_t GlRenderer::createTexture(int width, int height, const uint8_t* rgba) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    std::vector<uint8_t> zeros;
    if (!rgba) {
        // Without data GL would leave the texels undefined, so zeros are uploaded to make them
        // transparent.
        zeros.assign(size_t(width) * size_t(height) * 4, 0);
        rgba = zeros.data();
    }
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Not optional: GL's default minifying filter expects mipmaps, and without them the texture
    // would not be complete.
    setTextureFilter(texture, TextureFilter::Point);
    return texture;
}

// Replaces the whole image in place, so the size must be the one the texture was created with. The
// filter stays as it was.
void GlRenderer::updateTexture(uint32_t texture, int width, int height, const uint8_t* rgba) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

void GlRenderer::setTextureFilter(uint32_t texture, TextureFilter filter) {
    const GLint mode = filter == TextureFilter::Bilinear ? GL_LINEAR : GL_NEAREST;
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
}

void GlRenderer::deleteTexture(uint32_t texture) {
    const GLuint id = texture;
    glDeleteTextures(1, &id);
}

void GlRenderer::flush(uint32_t texture) {
    // A shape that produced no triangles, such as a text of spaces, costs no draw call.
    if (m_vertices.empty()) return;
    glBindVertexArray(m_vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(m_vertices.size() * sizeof(Vertex)), m_vertices.data(), GL_STREAM_DRAW);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(m_vertices.size()));
    // Emptied for the next call; the vector keeps its memory, so later frames seldom allocate.
    m_vertices.clear();
}

void GlRenderer::addQuad(Vec2 a, Vec2 b, Vec2 c, Vec2 d, Color color) {
    const auto vertex = [&](Vec2 p) { return Vertex{p.x, p.y, 0.5f, 0.5f, color.r, color.g, color.b, color.a}; };
    // Two triangles, a-b-c and a-c-d, share the diagonal, so the corners must go round the outline
    // in order. Texture coordinate 0.5 is the middle of the white texel.
    m_vertices.insert(m_vertices.end(), {vertex(a), vertex(b), vertex(c), vertex(a), vertex(c), vertex(d)});
}

void GlRenderer::addQuad(float x0, float y0, float x1, float y1, Color color) {
    addQuad({x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, color);
}

void GlRenderer::drawTexture(const Texture& texture, Rect source, Rect dest, Color tint) {
    if (texture.width <= 0 || texture.height <= 0) return;
    // A negative size draws the same area mirrored.
    float u0 = source.x / float(texture.width), u1 = (source.x + std::fabs(source.width)) / float(texture.width);
    float v0 = source.y / float(texture.height), v1 = (source.y + std::fabs(source.height)) / float(texture.height);
    // For a 64 pixel wide texture, x 16 and width -16 give 0.25 and 0.5, swapped to 0.5 and 0.25:
    // the same columns, drawn right to left.
    if (source.width < 0) std::swap(u0, u1);
    if (source.height < 0) std::swap(v0, v1);
    const float x0 = dest.x, y0 = dest.y, x1 = dest.x + dest.width, y1 = dest.y + dest.height;
    const auto vertex = [&](float x, float y, float u, float v) {
        return Vertex{x, y, u, v, tint.r, tint.g, tint.b, tint.a};
    };
    m_vertices.insert(m_vertices.end(), {vertex(x0, y0, u0, v0), vertex(x1, y0, u1, v0), vertex(x1, y1, u1, v1),
                                         vertex(x0, y0, u0, v0), vertex(x1, y1, u1, v1), vertex(x0, y1, u0, v1)});
    flush(texture.id);
}

void GlRenderer::drawRectangle(Rect rect, Color color) {
    addQuad(rect.x, rect.y, rect.x + rect.width, rect.y + rect.height, color);
    flush(m_white);
}

void GlRenderer::drawRectangleLines(Rect rect, float thickness, Color color) {
    // Half the shorter side is the limit, so opposite bars cannot overlap: a 10 x 4 rectangle with
    // thickness 3 gets 2 and is simply filled.
    const float t = std::min({thickness, rect.width / 2, rect.height / 2});
    const float x1 = rect.x + rect.width, y1 = rect.y + rect.height;
    addQuad(rect.x, rect.y, x1, rect.y + t, color);
    addQuad(rect.x, y1 - t, x1, y1, color);
    // The side bars fit between the top and bottom ones. Overlapping corners would be blended
    // twice and show darker or denser in a translucent colour.
    addQuad(rect.x, rect.y + t, rect.x + t, y1 - t, color);
    addQuad(x1 - t, rect.y + t, x1, y1 - t, color);
    flush(m_white);
}

void GlRenderer::drawLine(Vec2 from, Vec2 to, float thickness, Color color) {
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float length = std::hypot(dx, dy);
    // A line without length has no direction, and the division below would fail.
    if (length <= 0.0f) return;
    // Half the thickness along the normal. From (0, 0) to (10, 0) with thickness 2 the offset is
    // (0, 1), so the quad reaches from y -1 to 1.
    const float nx = -dy / length * thickness / 2, ny = dx / length * thickness / 2;
    addQuad({from.x + nx, from.y + ny}, {to.x + nx, to.y + ny}, {to.x - nx, to.y - ny}, {from.x - nx, from.y - ny},
            color);
    flush(m_white);
}

void GlRenderer::drawCircle(Vec2 center, float radius, Color color) {
    const int segments = circleSegments(radius);
    for (int i = 0; i < segments; ++i) {
        const Vec2 a = onCircle(center, radius, i, segments), b = onCircle(center, radius, i + 1, segments);
        const auto vertex = [&](Vec2 p) { return Vertex{p.x, p.y, 0.5f, 0.5f, color.r, color.g, color.b, color.a}; };
        // One triangle per segment, from the centre to two neighbouring points on the rim.
        m_vertices.insert(m_vertices.end(), {vertex(center), vertex(a), vertex(b)});
    }
    flush(m_white);
}

void GlRenderer::drawCircleLines(Vec2 center, float radius, Color color) {
    const int segments = circleSegments(radius);
    // The ring is one pixel wide, centred on the radius. Below a radius of 0.5 the inner edge
    // stays at 0 and the ring becomes a disc.
    const float inner = std::max(0.0f, radius - 0.5f), outer = radius + 0.5f;
    for (int i = 0; i < segments; ++i)
        addQuad(onCircle(center, inner, i, segments), onCircle(center, outer, i, segments),
                onCircle(center, outer, i + 1, segments), onCircle(center, inner, i + 1, segments), color);
    flush(m_white);
}

void GlRenderer::drawText(std::string_view text, float x, float y, float size, Color color) {
    // The size is the height of a whole cell: 20 makes each font pixel 2 units wide and high and
    // each character advance 12. Every byte takes one cell on a single line, so a line break does
    // not start a new row.
    const float pixel = size / kFontCellHeight;
    for (size_t i = 0; i < text.size(); ++i) {
        const float cellX = x + float(i) * kFontCellWidth * pixel;
        for (int row = 0; row < kGlyphRows; ++row) {
            const float top = y + float(row + kGlyphTopRow) * pixel;
            for (int column = 0; column < kGlyphWidth; ++column)
                if (glyphPixel(text[i], column, row)) {
                    const float left = cellX + float(column) * pixel;
                    addQuad(left, top, left + pixel, top + pixel, color);
                }
        }
    }
    // All characters go out in one draw call.
    flush(m_white);
}

}  // namespace platform
