#include "moltra/GS/Renderers/DX12/GSShaderCache12.h"

bool GSShaderCache12::Open(uint32_t shaderModel, bool debug) {
    m_shaderModel = shaderModel;
    m_debug = debug;
    m_open = true;
    return true;
}

void GSShaderCache12::Close() {
    m_open = false;
    m_shaderModel = 0;
    m_debug = false;
}
