// The colour stages: the texture function (alpha first, for the alpha test, then colour), the anti-aliasing
// coverage, fog and the alpha blend with the destination.

#include <cstddef>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineLocalOffsets.h"

namespace isa_native {

namespace {

using namespace scanline_local;

constexpr int kFogRb = offsetof(GSScanlineDrawConstants, fog_rb);
constexpr int kFogGa = offsetof(GSScanlineDrawConstants, fog_ga);
constexpr int kBlendFix = offsetof(GSScanlineDrawConstants, blend_fix);

// Blend selectors.
constexpr uint32_t kSource = 0, kDest = 1, kZero = 2;

}  // namespace

void GSDrawScanlineCodeGenerator::EmitAlphaFromTexture() {
    if (!m_key.fb()) return;
    switch (m_key.tfx()) {
        case 0:  // modulate: green and alpha are texel x vertex / 128
            ModulateWords(ymm6, ymm14, 1);
            SaturateToByte16(ymm6, ymm0);
            if (!m_key.tcc()) {
                vpsrlw(ymm1, ymm14, 7);
                TakeHighWords(ymm6, ymm1);
            }
            break;
        case 1:
        case 3:
            if (!m_key.tcc()) {
                vpsrlw(ymm1, ymm14, 7);
                TakeHighWords(ymm6, ymm1);
            }
            break;
        case 2:  // highlight: vertex alpha plus texel alpha, at most 255
            vpsrlw(ymm1, ymm14, 7);
            if (m_key.tcc()) vpaddusb(ymm1, ymm1, ymm6);
            TakeHighWords(ymm6, ymm1);
            break;
        case 4:
            if (m_key.iip()) vpsrlw(ymm6, ymm14, 7);
            break;
        default:
            break;
    }

    if (!m_key.aa1()) return;
    if (m_key.abe()) {
        // Alphas of exactly 0x80 take the coverage.
        vpcmpeqd(ymm0, ymm0, ymm0);
        vpsllw(ymm0, ymm0, 15);
        vpsrlw(ymm0, ymm0, 8);
        if (m_key.edge())
            vmovdqa(ymm1, ptr[r10 + kCoverage]);
        else
            vmovdqa(ymm1, ymm0);
        vpcmpeqw(ymm0, ymm0, ymm6);
        vpsrld(ymm0, ymm0, 16);
        vpslld(ymm0, ymm0, 16);
        vpblendvb(ymm6, ymm6, ymm1, ymm0);
    } else {
        if (m_key.edge()) {
            vmovdqa(ymm0, ptr[r10 + kCoverage]);
        } else {
            vpcmpeqd(ymm0, ymm0, ymm0);
            vpsllw(ymm0, ymm0, 15);
            vpsrlw(ymm0, ymm0, 8);
        }
        TakeHighWords(ymm6, ymm0);
    }
}

void GSDrawScanlineCodeGenerator::EmitColorFromTexture() {
    if (!m_key.fwrite()) return;
    switch (m_key.tfx()) {
        case 0:
            ModulateWords(ymm5, ymm13, 1);
            SaturateToByte16(ymm5, ymm0);
            break;
        case 2:
        case 3:
            // Each channel: texel x vertex / 128 plus the vertex alpha, at most 255; alpha is kept.
            vmovdqa(ymm1, ymm6);
            ModulateWords(ymm6, ymm14, 1);
            pshuflw(ymm2, ymm14, 0xF5);
            pshufhw(ymm2, ymm2, 0xF5);
            vpsrlw(ymm2, ymm2, 7);
            vpaddw(ymm6, ymm6, ymm2);
            SaturateToByte16(ymm6, ymm0);
            TakeHighWords(ymm6, ymm1);
            ModulateWords(ymm5, ymm13, 1);
            vpaddw(ymm5, ymm5, ymm2);
            SaturateToByte16(ymm5, ymm0);
            break;
        case 4:
            if (m_key.iip()) vpsrlw(ymm5, ymm13, 7);
            break;
        default:
            break;
    }
}

void GSDrawScanlineCodeGenerator::EmitFog() {
    if (!m_key.fwrite() || !m_key.fge()) return;
    vmovdqa(ymm1, ymm6);
    vpbroadcastd(ymm0, ptr[r12 + kFogRb]);
    LerpWords(ymm5, ymm0, ymm9, 0);
    vpbroadcastd(ymm0, ptr[r12 + kFogGa]);
    LerpWords(ymm6, ymm0, ymm9, 0);
    TakeHighWords(ymm6, ymm1);
}

void GSDrawScanlineCodeGenerator::EmitBlend() {
    if (!m_key.fwrite() || (!m_key.abe() && !m_key.aa1())) return;
    const uint32_t a = m_key.blend_a(), b = m_key.blend_b(), c = m_key.blend_c(), d = m_key.blend_d();
    const uint32_t fpsm = m_key.fpsm();
    const bool pabe = m_key.pabe();
    // A 24-bit frame has no destination alpha: the factor is then 1.
    const bool multiply = !(fpsm == 1 && c == 1);

    // The destination: rb in ymm0, ga in ymm1, channels 0..255.
    if ((a != b && (a == kDest || b == kDest || c == 1)) || d == kDest) {
        if (fpsm == 0 || fpsm == 1) {
            vpsllw(ymm0, ymm2, 8);
            vpsrlw(ymm0, ymm0, 8);
            vpsrlw(ymm1, ymm2, 8);
        } else if (fpsm == 2) {
            vpcmpeqd(ymm15, ymm15, ymm15);
            vpsrld(ymm15, ymm15, 27);
            vpand(ymm0, ymm2, ymm15);
            vpslld(ymm0, ymm0, 3);
            vpslld(ymm15, ymm15, 10);
            vpand(ymm4, ymm2, ymm15);
            vpslld(ymm4, ymm4, 9);
            vpor(ymm0, ymm0, ymm4);
            vpsrld(ymm15, ymm15, 5);
            vpand(ymm1, ymm2, ymm15);
            vpsrld(ymm1, ymm1, 2);
            vpsllw(ymm15, ymm15, 10);
            vpand(ymm4, ymm2, ymm15);
            vpslld(ymm4, ymm4, 8);
            vpor(ymm1, ymm1, ymm4);
        }
    }

    if (pabe || (a != b && (b == kSource || d == kSource))) vmovdqa(ymm4, ymm5);

    // ((A - B) x C >> 7) + D of one register pair; the factor is computed with the red and blue pass.
    const auto channels = [&](const Ymm& src, const Ymm& dst, bool factor) {
        if (a != b) {
            if (a == kDest)
                vmovdqa(src, dst);
            else if (a == kZero)
                vpxor(src, src, src);
            if (b == kSource)
                vpsubw(src, src, ymm4);
            else if (b == kDest)
                vpsubw(src, src, dst);
            if (multiply) {
                if (factor) {
                    if (c == 2) {
                        vpbroadcastw(ymm15, ptr[r12 + kBlendFix]);
                    } else {
                        pshuflw(ymm15, c == 0 ? ymm6 : ymm1, 0xF5);
                        pshufhw(ymm15, ymm15, 0xF5);
                        vpsllw(ymm15, ymm15, 7);
                    }
                }
                ModulateWords(src, ymm15, 1);
            }
            if (d == kSource)
                vpaddw(src, src, ymm4);
            else if (d == kDest)
                vpaddw(src, src, dst);
        } else if (d == kDest) {
            vmovdqa(src, dst);
        } else if (d == kZero) {
            vpxor(src, src, src);
        }
    };

    channels(ymm5, ymm0, true);
    if (pabe) {
        // Only pixels whose source alpha has bit 7 set are blended.
        vpslld(ymm0, ymm6, 8);
        vpsrad(ymm0, ymm0, 31);
        vpblendvb(ymm5, ymm4, ymm5, ymm0);
    }
    vmovdqa(ymm4, ymm6);
    channels(ymm6, ymm1, false);

    // The alpha written is the source alpha.
    if (pabe) {
        vpsrld(ymm0, ymm0, 16);
        vpblendvb(ymm6, ymm4, ymm6, ymm0);
    } else if (fpsm != 1) {
        TakeHighWords(ymm6, ymm4);
    }
}

}  // namespace isa_native
