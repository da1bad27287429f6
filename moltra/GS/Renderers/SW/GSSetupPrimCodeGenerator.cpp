#include "moltra/GS/Renderers/SW/GSSetupPrimCodeGenerator.h"

#include "moltra/GS/Renderers/SW/GSSetupPrimC.h"

namespace isa_native {

GSSetupPrimCodeGenerator::GSSetupPrimCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize)
    : GSJumpCodeGenerator(code, maxSize), m_key(key) {}

void GSSetupPrimCodeGenerator::EmitRoutine() {
    // One routine serves every setup key: SetupPrimC reads the draw's key from the local record.
    EmitJumpTo(reinterpret_cast<const void*>(&SetupPrimC));
}

}  // namespace isa_native
