#pragma once

// The code generator of scanline functions. Its function jumps to DrawScanlineC, which serves every key;
// the selection file (UseCDrawScanlineFor) is asked for every key it generates.

#include <cstdint>

#include "moltra/GS/Renderers/SW/GSJumpCodeGenerator.h"

namespace isa_native {

class GSDrawScanlineCodeGenerator : public GSJumpCodeGenerator {
public:
    GSDrawScanlineCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize);

    void EmitRoutine();

private:
    uint64_t m_key;
};

}  // namespace isa_native
