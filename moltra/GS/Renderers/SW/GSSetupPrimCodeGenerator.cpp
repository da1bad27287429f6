#include "moltra/GS/Renderers/SW/GSSetupPrimCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineLocalOffsets.h"

#include "common/AssertionFailure.h"

namespace isa_native {

const GSSetupLaneOffsetTable SetupLaneOffsetTable = {
    {8.0f, -7.0f, -6.0f, -5.0f, -4.0f, -3.0f, -2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}};

namespace {

using namespace scanline_local;

using namespace Xbyak::util;

constexpr int kSkipBytes = sizeof(GSScanlineSkip);
static_assert(offsetof(GSScanlineStep8, c_ga) == offsetof(GSScanlineStep8, c_rb) + 4);

constexpr int kVertexBytes = sizeof(GSVertexSW);
constexpr int kPositionZ = offsetof(GSVertexSW, p) + offsetof(GSVertexSW::Position, z);
constexpr int kPositionW3 = offsetof(GSVertexSW, p) + 12;  // a sprite's fog
constexpr int kTexture = offsetof(GSVertexSW, t);
constexpr int kTextureF = offsetof(GSVertexSW, t) + offsetof(GSVertexSW::Texture, f);
constexpr int kColor = offsetof(GSVertexSW, c);
static_assert(kVertexBytes == 64);

// The registers of the generated code.
const Xbyak::Reg64& kVertices = rcx;
const Xbyak::Reg64& kIndex = rdx;
const Xbyak::Reg64& kGrad = r8;
const Xbyak::Reg64& kLocal = r9;

Xbyak::Ymm offsetRegister(int k) {
    return Xbyak::Ymm(4 + k);
}

}  // namespace

GSSetupPrimCodeGenerator::GSSetupPrimCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize,
                                                   const MqgsProcessorFeatures& features)
    : GSNewCodeGenerator(maxSize, code, features), m_key{key} {
    // Every function is 256-bit integer code.
    if (!m_avx2Enabled)
        ReportAssertionFailure("GS/Renderers/SW/GSSetupPrimCodeGenerator", __LINE__,
                               "GSSetupPrimCodeGenerator::GSSetupPrimCodeGenerator",
                               "used AVX instruction in SSE code");
    const bool fb = m_key.fb();
    m_usesDepth = m_key.zb();
    m_usesFog = fb && m_key.fge();
    m_usesTexture = fb && m_key.tfx() != GSScanlineKey::kTfxNone;
    m_usesColor = fb && !(m_key.tfx() == 1 && m_key.tcc());
    m_entries = m_key.notest() ? 1 : 8;
}

void GSSetupPrimCodeGenerator::LoadVertexAddress(int slot) {
    // The slot as an immediate, so that every slot gives code of one length.
    mov(eax, 2 * slot);
    movzx(eax, word[kIndex + rax]);
    shl(eax, 6);
    add(rax, kVertices);
}

void GSSetupPrimCodeGenerator::EmitRoutine() {
    const bool needsOffsets =
        ((m_usesDepth || m_usesFog) && !m_key.sprite()) || m_usesTexture || (m_usesColor && m_key.iip());
    m_fullLaneTable = needsOffsets && !m_key.notest();

    const int saved = m_fullLaneTable ? 7 : m_key.notest() ? 1 : 3;
    const int frame = 16 * saved + 8;
    sub(rsp, frame);
    for (int i = 0; i < saved; ++i) movaps(ptr[rsp + 16 * i], Xbyak::Xmm(6 + i));

    if (needsOffsets) {
        mov(rax, reinterpret_cast<uintptr_t>(&SetupLaneOffsetTable));
        vbroadcastss(ymm3, ptr[rax]);
        for (int k = 0; k < m_entries; ++k) vmovups(offsetRegister(k), ptr[rax + 4 * (8 - k)]);
    }

    EmitDepth();
    EmitTexture();
    EmitColor();

    for (int i = 0; i < saved; ++i) movaps(Xbyak::Xmm(6 + i), ptr[rsp + 16 * i]);
    add(rsp, frame);
    EmitReturn();
    RegisterFunction(getCode(), getSize(), "GSSetupPrim_", m_key.raw);
}

void GSSetupPrimCodeGenerator::EmitDepth() {
    if (!m_key.sprite()) {
        if (m_usesFog) {
            vbroadcastss(ymm0, ptr[kGrad + kTextureF]);
            Base::vmulps(xmm1, xmm0, xmm3);
            Base::vcvtps2dq(xmm1, xmm1);  // to nearest, unlike every other conversion here
            movd(ptr[kLocal + kStepF], xmm1);
            for (int k = 0; k < m_entries; ++k) {
                vmulps(ymm1, offsetRegister(k), ymm0);
                cvttps2dq(ymm1, ymm1);
                pshuflw(ymm1, ymm1, 0xA0);
                pshufhw(ymm1, ymm1, 0xA0);
                movdqa(ptr[kLocal + k * kSkipBytes + kSkipF], ymm1);
            }
        }
        if (m_usesDepth) {
            Base::vmovsd(xmm0, ptr[kGrad + kPositionZ]);
            vcvtss2sd(xmm1, xmm3, xmm3);  // 8.0 as a double
            vmulsd(xmm1, xmm0, xmm1);
            Base::vmovsd(ptr[kLocal + kStepZ], xmm1);
            Base::vcvtsd2ss(xmm0, xmm0, xmm0);
            vbroadcastss(ymm0, xmm0);
            for (int k = 0; k < m_entries; ++k) {
                vmulps(ymm1, offsetRegister(k), ymm0);
                movaps(ptr[kLocal + k * kSkipBytes + kSkipZ], ymm1);
            }
        }
        return;
    }
    if (!m_usesFog && !m_usesDepth) return;
    LoadVertexAddress(1);
    if (m_usesFog) {
        Base::vcvttss2si(r10d, dword[rax + kPositionW3]);
        mov(dword[kLocal + kFlatF], r10d);
    }
    if (m_usesDepth) {
        mov(r10d, dword[rax + kTextureF]);
        mov(dword[kLocal + kFlatZ], r10d);
    }
}

void GSSetupPrimCodeGenerator::EmitTexture() {
    if (!m_usesTexture) return;
    const bool fst = m_key.fst();
    Base::vmulps(xmm0, xmm3, ptr[kGrad + kTexture]);
    if (fst) cvttps2dq(xmm0, xmm0);
    movaps(ptr[kLocal + kStepStq], xmm0);

    const int fields[3] = {kSkipS, kSkipT, kSkipQ};
    for (int c = 0; c < (fst ? 2 : 3); ++c) {
        vbroadcastss(ymm0, ptr[kGrad + kTexture + 4 * c]);
        for (int k = 0; k < m_entries; ++k) {
            vmulps(ymm1, offsetRegister(k), ymm0);
            if (fst) cvttps2dq(ymm1, ymm1);
            movaps(ptr[kLocal + k * kSkipBytes + fields[c]], ymm1);
        }
    }
}

void GSSetupPrimCodeGenerator::EmitColor() {
    if (!m_usesColor) return;
    if (m_key.iip()) {
        const Xbyak::Ymm mask = m_key.notest() ? ymm6 : ymm12;
        Base::vpcmpeqd(mask, mask, mask);
        psrld(mask, 16);

        // The step: r, b, g, a x 8 truncated, the low 16 bits of each.
        Base::vmulps(xmm0, xmm3, ptr[kGrad + kColor]);
        cvttps2dq(xmm0, xmm0);
        pshufd(xmm1, xmm0, 0x4E);
        punpcklwd(xmm0, xmm1);
        pshufd(xmm0, xmm0, 0x08);
        movq(ptr[kLocal + kStepColor], xmm0);

        // Lane j of rb: the low 16 bits of (j - k) x dr, then those of (j - k) x db above them.
        const int pairs[2][3] = {{0, 2, kSkipRb}, {1, 3, kSkipGa}};  // r with b, g with a
        for (const auto& pair : pairs) {
            vbroadcastss(ymm0, ptr[kGrad + kColor + 4 * pair[0]]);
            vbroadcastss(ymm3, ptr[kGrad + kColor + 4 * pair[1]]);
            for (int k = 0; k < m_entries; ++k) {
                vmulps(ymm1, offsetRegister(k), ymm0);
                vmulps(ymm2, offsetRegister(k), ymm3);
                cvttps2dq(ymm1, ymm1);
                cvttps2dq(ymm2, ymm2);
                pand(ymm1, mask);
                pslld(ymm2, 16);
                Base::vpor(ymm1, ymm1, ymm2);
                movdqa(ptr[kLocal + k * kSkipBytes + pair[2]], ymm1);
            }
        }
        return;
    }
    // Flat colour from the primitive's last vertex (a sprite's second).
    LoadVertexAddress(m_key.sprite() ? 1 : static_cast<int>(m_key.prim()));
    cvttps2dq(xmm0, ptr[rax + kColor]);
    // Without a texture the colour is an 8-bit channel value; with one it keeps colour x 128.
    if (m_key.tfx() == GSScanlineKey::kTfxNone) psrlw(xmm0, 7);
    pshufd(xmm1, xmm0, 0x4E);
    punpcklwd(xmm0, xmm1);  // dword 0: r | b << 16, dword 2: g | a << 16
    vpbroadcastd(ymm1, xmm0);
    pshufd(xmm0, xmm0, 0xAA);
    vpbroadcastd(ymm2, xmm0);
    movdqa(ptr[kLocal + kFlatRb], ymm1);
    movdqa(ptr[kLocal + kFlatGa], ymm2);
}

}  // namespace isa_native
