#pragma once

// The Direct3D 12 device's shader and pipeline cache. No cache files are kept: opening records the shader model
// and the debug flag and succeeds; there is nothing to look up.

#include <cstdint>

class GSShaderCache12 {
public:
    bool Open(uint32_t shaderModel, bool debug);
    void Close();

    bool IsOpen() const { return m_open; }
    uint32_t ShaderModel() const { return m_shaderModel; }
    bool Debug() const { return m_debug; }

private:
    bool m_open = false;
    uint32_t m_shaderModel = 0;
    bool m_debug = false;
};
