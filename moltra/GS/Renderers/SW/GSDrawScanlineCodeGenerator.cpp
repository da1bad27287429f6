#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"

#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"

namespace isa_native {

GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize)
    : GSJumpCodeGenerator(code, maxSize), m_key(key) {}

void GSDrawScanlineCodeGenerator::EmitRoutine() {
    // Only the C implementation exists, so the answer does not change the code; the question still records
    // the key in the selection file.
    GSDrawScanline::UseCDrawScanlineFor(m_key);
    EmitJumpTo(reinterpret_cast<const void*>(&DrawScanlineC));
}

}  // namespace isa_native
