#pragma once

// The code generator of setup functions: for one setup key, straight-line code that turns a primitive's
// per-pixel gradients into the local record's per-lane start values (skip), the 8-pixel steps (step8) and,
// for sprites and flat colour, the per-primitive values. The function has the Win64 convention:
// vertices in rcx, index in rdx, gradient in r8, local record in r9. It needs the AVX2 level.

#include <cstddef>
#include <cstdint>

#include "moltra/GS/Renderers/SW/GSNewCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace isa_native {

// Lane offsets: eight floats from element 8 - k give j - k for lanes j = 0..7; element 0 is the group width.
struct alignas(32) GSSetupLaneOffsetTable {
    float values[16];
};
extern const GSSetupLaneOffsetTable SetupLaneOffsetTable;

class GSSetupPrimCodeGenerator : public GSNewCodeGenerator {
public:
    GSSetupPrimCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize,
                             const MqgsProcessorFeatures& features = mqgsSelectVectorIsa());

    void EmitRoutine();

private:
    void EmitDepth();
    void EmitTexture();
    void EmitColor();
    // rax = the address of vertices[index[slot]].
    void LoadVertexAddress(int slot);

    GSScanlineKey m_key;
    bool m_fullLaneTable = false;
    bool m_usesDepth;
    bool m_usesFog;
    bool m_usesTexture;
    bool m_usesColor;
    int m_entries;  // lane-table entries written: 1 with notest, else 8
};

}  // namespace isa_native
