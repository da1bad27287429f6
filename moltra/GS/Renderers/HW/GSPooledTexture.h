#pragma once

// Scoped holders of what one draw borrows: a texture lent by the device pool, returned to the pool when the
// holder leaves its scope, and the texture cache's temporary source, dropped then.

#include "moltra/GS/Renderers/Common/GSDevice.h"

class GSPooledTexture {
public:
    GSPooledTexture() = default;
    explicit GSPooledTexture(GSTexture* texture) : m_texture(texture) {}
    ~GSPooledTexture() { Reset(); }
    GSPooledTexture(const GSPooledTexture&) = delete;
    GSPooledTexture& operator=(const GSPooledTexture&) = delete;

    GSTexture* Get() const { return m_texture; }
    // The slot itself, for the set-up steps that fill it.
    GSTexture*& Slot() { return m_texture; }
    // The held texture goes back to the pool; texture is held instead.
    void Reset(GSTexture* texture = nullptr) {
        if (m_texture) RecycleToActiveDevice(m_texture);
        m_texture = texture;
    }

private:
    GSTexture* m_texture = nullptr;
};

// Drops the active texture cache's temporary source when it leaves its scope.
class GSPendingSourceGuard {
public:
    GSPendingSourceGuard() = default;
    ~GSPendingSourceGuard();
    GSPendingSourceGuard(const GSPendingSourceGuard&) = delete;
    GSPendingSourceGuard& operator=(const GSPendingSourceGuard&) = delete;
};
