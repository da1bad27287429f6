#pragma once

// The rectangle rules of the hardware renderer and its texture cache: right and bottom exclusive; proper when
// left < right and top < bottom; clamping a into b limits each x of a to [b.left, b.right] and each y to
// [b.top, b.bottom]; the union takes the smaller left and top and the larger right and bottom; a covers b
// when b clamped into a is b.

#include <algorithm>

#include "moltra/GS/GSLocalMemory.h"

inline bool GSRectIsProper(const GSRect& r) {
    return r.left < r.right && r.top < r.bottom;
}

inline GSRect GSRectClampedInto(const GSRect& a, const GSRect& b) {
    const auto x = [&](int32_t v) { return std::min(std::max(v, b.left), b.right); };
    const auto y = [&](int32_t v) { return std::min(std::max(v, b.top), b.bottom); };
    return {x(a.left), y(a.top), x(a.right), y(a.bottom)};
}

inline GSRect GSRectUnion(const GSRect& a, const GSRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

inline bool GSRectCovers(const GSRect& a, const GSRect& b) {
    return GSRectClampedInto(b, a) == b;
}

// The two share some pixel.
inline bool GSRectsMeet(const GSRect& a, const GSRect& b) {
    return GSRectIsProper(GSRectClampedInto(a, b));
}

// Left and top rounded down, right and bottom up, to multiples of the size (a power of two).
inline GSRect GSRectAlignedOutward(const GSRect& r, const GSSize& size) {
    return {r.left & ~(size.width - 1), r.top & ~(size.height - 1), (r.right + size.width - 1) & ~(size.width - 1),
            (r.bottom + size.height - 1) & ~(size.height - 1)};
}

inline GSRect GSRectMoved(const GSRect& r, int32_t dx, int32_t dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Every coordinate raised to at least 0.
inline GSRect GSRectNonNegative(const GSRect& r) {
    return {std::max(r.left, 0), std::max(r.top, 0), std::max(r.right, 0), std::max(r.bottom, 0)};
}
