#pragma once

// The code generator of setup functions. Its function jumps to SetupPrimC, which serves every setup key.

#include <cstdint>

#include "moltra/GS/Renderers/SW/GSJumpCodeGenerator.h"

namespace isa_native {

class GSSetupPrimCodeGenerator : public GSJumpCodeGenerator {
public:
    GSSetupPrimCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize);

    void EmitRoutine();

private:
    uint64_t m_key;
};

}  // namespace isa_native
