/*
 * Paints shapes into a byte buffer in software. The shape methods work out which pixels they cover
 * and pass them to set, which drops those outside the image. Rectangles and triangles also clip
 * their loops first, while circles rely on the check in set alone.
 */
#include <algorithm>
#include <cmath>

#include "platform/window/WindowLibrary.h"

namespace platform {

// A negative size counts as 0 and leaves an empty buffer, where every coordinate fails the range
// checks. m_pixels is sized from the two members, so they must stay declared before it.
RgbaCanvas::RgbaCanvas(int width, int height)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)), m_pixels(size_t(m_width) * size_t(m_height) * 4, 0) {}

Color RgbaCanvas::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return {0, 0, 0, 0};
    // Four bytes per pixel, row by row: with a width of 10, pixel (3, 2) starts at byte (2 * 10 +
    // 3) * 4 = 92.
    const uint8_t* p = &m_pixels[(size_t(y) * size_t(m_width) + size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
}

void RgbaCanvas::set(int x, int y, Color color) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    uint8_t* p = &m_pixels[(size_t(y) * size_t(m_width) + size_t(x)) * 4];
    p[0] = color.r;
    p[1] = color.g;
    p[2] = color.b;
    p[3] = color.a;
}

void RgbaCanvas::fillRectangle(int x, int y, int width, int height, Color color) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + width, m_width), y1 = std::min(y + height, m_height);
    for (int row = y0; row < y1; ++row)
        for (int column = x0; column < x1; ++column) set(column, row, color);
}

void RgbaCanvas::rectangleLines(int x, int y, int width, int height, int lineWidth, Color color) {
    // Caps the line at half the shorter side, rounded up. A height of 5 with a lineWidth of 9
    // gives t = 3 if the width allows: the two bars meet and the sides get height -1, which draws
    // nothing.
    const int t = std::min({lineWidth, width / 2 + width % 2, height / 2 + height % 2});
    if (t <= 0) return;
    fillRectangle(x, y, width, t, color);
    fillRectangle(x, y + height - t, width, t, color);
    fillRectangle(x, y + t, t, height - 2 * t, color);
    fillRectangle(x + width - t, y + t, t, height - 2 * t, color);
}

void RgbaCanvas::circleLines(int centerX, int centerY, int radius, Color color) {
    if (radius < 0) return;
    // One octant by the midpoint rule, mirrored into the other seven.
    int x = radius, y = 0, decision = 1 - radius;
    // Radius 3 plots (3, 0), (3, 1) and (2, 2), then stops at x = 1, y = 3. Radius 0 plots just
    // the centre.
    while (x >= y) {
        for (const auto& [dx, dy] : {std::pair{x, y}, {y, x}, {-y, x}, {-x, y}, {-x, -y}, {-y, -x}, {y, -x}, {x, -y}})
            set(centerX + dx, centerY + dy, color);
        ++y;
        if (decision < 0) {
            decision += 2 * y + 1;
        } else {
            --x;
            decision += 2 * (y - x) + 1;
        }
    }
}

void RgbaCanvas::fillCircle(int centerX, int centerY, int radius, Color color) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (dx * dx + dy * dy <= radius * radius) set(centerX + dx, centerY + dy, color);
}

void RgbaCanvas::fillTriangle(Vec2 a, Vec2 b, Vec2 c, Color color) {
    const auto edge = [](Vec2 p, Vec2 q, float x, float y) {
        return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
    };
    // Twice the signed area; its sign tells the winding, and 0 means the corners lie on one line.
    const float area = edge(a, b, c.x, c.y);
    if (area == 0.0f) return;
    const int x0 = std::max(0, int(std::floor(std::min({a.x, b.x, c.x}))));
    const int x1 = std::min(m_width - 1, int(std::ceil(std::max({a.x, b.x, c.x}))));
    const int y0 = std::max(0, int(std::floor(std::min({a.y, b.y, c.y}))));
    const int y1 = std::min(m_height - 1, int(std::ceil(std::max({a.y, b.y, c.y}))));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const float px = float(x) + 0.5f, py = float(y) + 0.5f;
            // Same sign as the whole triangle on all three edges, whichever way it winds.
            const float e0 = edge(a, b, px, py) * area, e1 = edge(b, c, px, py) * area, e2 = edge(c, a, px, py) * area;
            if (e0 >= 0 && e1 >= 0 && e2 >= 0) set(x, y, color);
        }
}

}  // namespace platform
