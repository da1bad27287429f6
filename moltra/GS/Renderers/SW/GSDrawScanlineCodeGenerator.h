#pragma once

// The code generator of scanline functions: for one scanline key, a function that shades a span of pixels
// in groups of 8 (256-bit registers, AVX2), with the Win64 convention: pixel count in ecx, left in edx, top
// in r8d, the span record in r9 and the local record as fifth argument on the stack.
//
// Register plan of the generated code: ecx step counter (pixels after the current group), rdx skip-entry
// pointer, r8 depth address, r9 local memory, rdi column pointer, rsi row pointer, rbx frame address,
// r10 local record, r11 palette, r12 draw constants, r13 texture, r14 constant table; ymm15 test mask
// (set lanes are left untouched), ymm8 depth (ymm7 lanes 0-3 as doubles), ymm9 fog, ymm10-12 s, t, q,
// ymm13/14 interpolated colour rb/ga, ymm5/6 working colour, ymm3/ymm4 frame/depth write masks, ymm2
// destination pixels. rbp and r15 are not used.

#include <cstddef>
#include <cstdint>

#include "moltra/GS/Renderers/SW/GSNewCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace isa_native {

// The read-only constants generated scanline code addresses through r14.
struct alignas(32) GSScanlineConstantTable {
    // Eight 0x00, eight 0xFF, eight 0x00: eight bytes from here, sign-extended, exclude lanes.
    uint8_t laneExclusion[24];
    float log2Coefficients[4];
    uint8_t unused[24];
    float lanePositions[16];
    int32_t laneMasks4[8][4];
    float lanePositions4[5][4];
    float log2Coefficients4[4][4];
    // -(2^31 + 0.5 - 2^-21): with rounding to nearest, depth + this + 2^31 is the truncated unsigned depth.
    double depthBias;
    // vpshufb of a row's texel pair (left texel in bytes 0-3, right in 4-7) into the left and right bytes of
    // each channel side by side, in the order r, b, g, a.
    alignas(32) uint8_t texelPairBytes[32];
    int16_t sixteen[16];
};
static_assert(offsetof(GSScanlineConstantTable, log2Coefficients) == 24);
static_assert(offsetof(GSScanlineConstantTable, lanePositions) == 64);
static_assert(offsetof(GSScanlineConstantTable, laneMasks4) == 128);
static_assert(offsetof(GSScanlineConstantTable, lanePositions4) == 256);
static_assert(offsetof(GSScanlineConstantTable, log2Coefficients4) == 336);
static_assert(offsetof(GSScanlineConstantTable, texelPairBytes) == 416);
extern const GSScanlineConstantTable ScanlineConstantTable;

class GSDrawScanlineCodeGenerator : public GSNewCodeGenerator {
public:
    GSDrawScanlineCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize,
                                const MqgsProcessorFeatures& features = mqgsSelectVectorIsa());

    void EmitRoutine();

    // vbroadcastss of log2 polynomial coefficient i (0-3) from the constant table.
    void BroadcastLog2Coefficient(const Xbyak::Ymm& d, int i);

protected:
    // The jump to the C routine of the key (DrawScanlineCFor): rel32 when in reach of the buffer, else
    // mov rax / jmp rax.
    void EmitJumpToC();
    // Saves rbx, rsi, rdi, r12-r14 and those of xmm6-xmm15 that the key's stages use; then r10, r14, r12
    // (and r11) are loaded.
    void EmitPrologue();
    // Bit i set for each of xmm6-xmm15 that the function writes.
    uint32_t SavedVectorRegisters() const;
    void EmitEpilogue();

    void EmitSpanSetup();
    void EmitDepthTest(const Xbyak::Ymm& a, const Xbyak::Ymm& b);
    void EmitLoadMasks();
    void EmitFrameRead();
    // Prefetches the frame pixels of the group and the depth of the next one.
    void EmitPrefetch();
    void EmitPixelRead(const Xbyak::Ymm& d, const Xbyak::Ymm& t, const Xbyak::Reg64& address);
    void EmitStep();

    // Tests and masks.
    void EmitAlphaTest();
    void EmitDestAlphaTest();
    void EmitMaskMerge();

    // Stores and writes. kind 0 is the frame (write bits from bit 0), 1 the depth (from bit 8).
    void EmitPixelWrite(const Xbyak::Ymm& value, const Xbyak::Reg64& address, bool fast, uint32_t psm, int kind);
    void EmitPixelWriteLane(const Xbyak::Ymm& value, const Xbyak::Reg64& address, int pixel, int lane, uint32_t psm);
    void EmitDepthWrite();
    void EmitFrameWrite();

    // Texturing without mip levels: coordinates, wrapping, texel addresses, reads and the bilinear filter.
    void EmitSampleTexture();
    void EmitWrapAndFilter(int level, bool vFraction);
    void EmitWrapCoordinatePairWithin(const Xbyak::Ymm& uv0, const Xbyak::Ymm& uv1);
    void EmitTexelFilter(int level);
    // Fills regs[k] with the texels at the offsets in regs[k + 2], k < count; regs[k + 1] is scratch. A read
    // that filters the footprint itself as well jumps to filtered, with the filter's results in place.
    void EmitTexelRead(const Xbyak::Ymm (&regs)[6], const Xbyak::Ymm& high, int count, int mipOffset,
                       const Label* filtered = nullptr);
    // Loads the texel at the offset in memory into lane (0-3) of d; lane 0 clears the other lanes.
    void EmitTexelReadLane(const Xbyak::Xmm& d, const Xbyak::Address& offset, int lane, bool rbxBase);
    // The bilinear reads of per-lane levels by texel pairs and their filter, using the registers of regs[]
    // and upper[]; jumps to filtered.
    void EmitTexelPairRead(const Xbyak::Ymm (&regs)[6], const int (&upper)[4], int mipOffset, const Label& filtered);
    void EmitLoadLaneTextureBase(int lane, int mipOffset);

    // Texturing with mip levels: the level from q (or the fixed level), coordinates and bounds of the level,
    // and with two levels the second sample and the blend by the level fraction. The bounds of the level
    // are in ymm5 (lower bound or AND mask) and ymm6 (upper bound or OR value) for the wrap.
    void EmitSampleTextureLod();
    void EmitSampleLevel(int level);

    // Colour, fog and blend.
    void EmitAlphaFromTexture();
    void EmitColorFromTexture();
    void EmitFog();
    void EmitBlend();

    // Where generated code goes when it leaves a group early.
    Label m_step;
    GSScanlineKey m_key;
    bool m_mipSampling;
};

}  // namespace isa_native
