// The stages that decide which pixels of a group are written and which of their bits: the alpha test, the
// destination alpha test and the merge of the test mask into the frame and depth write masks.

#include <cstddef>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"

namespace isa_native {

namespace {

constexpr int kAlphaRef = offsetof(GSScanlineDrawConstants, alpha_ref);

}  // namespace

void GSDrawScanlineCodeGenerator::EmitAlphaTest() {
    const uint32_t atst = m_key.atst();
    if (atst == 1) return;

    // ymm1: all ones in the lanes that fail.
    switch (atst) {
        case 0:
            vpcmpeqd(ymm1, ymm1, ymm1);
            break;
        case 2:
        case 3:
            vpsrld(ymm1, ymm6, 16);
            vbroadcasti128(ymm0, ptr[r12 + kAlphaRef]);
            vpcmpgtd(ymm1, ymm1, ymm0);
            break;
        case 4:
            vpsrld(ymm1, ymm6, 16);
            vbroadcasti128(ymm0, ptr[r12 + kAlphaRef]);
            vpcmpeqd(ymm1, ymm1, ymm0);
            vpcmpeqd(ymm0, ymm0, ymm0);
            vpxor(ymm1, ymm1, ymm0);
            break;
        case 5:
        case 6:
            vpsrld(ymm0, ymm6, 16);
            vbroadcasti128(ymm1, ptr[r12 + kAlphaRef]);
            vpcmpgtd(ymm1, ymm1, ymm0);
            break;
        default:
            vpsrld(ymm1, ymm6, 16);
            vbroadcasti128(ymm0, ptr[r12 + kAlphaRef]);
            vpcmpeqd(ymm1, ymm1, ymm0);
            break;
    }

    // A mask whose register the key never loads is left alone.
    switch (m_key.afail()) {
        case 0:  // neither buffer
            vpor(ymm15, ymm15, ymm1);
            SkipIfAllMasked(ymm15, m_step);
            break;
        case 1:  // the frame only
            if (m_key.zw()) vpor(ymm4, ymm4, ymm1);
            break;
        case 2:  // the depth only
            if (m_key.fwrite()) vpor(ymm3, ymm3, ymm1);
            break;
        default:  // colour without alpha, no depth
            if (m_key.zw()) vpor(ymm4, ymm4, ymm1);
            if (m_key.fwrite()) {
                vpsrld(ymm1, ymm1, 24);
                vpslld(ymm1, ymm1, 24);
                vpor(ymm3, ymm3, ymm1);
            }
            break;
    }
}

void GSDrawScanlineCodeGenerator::EmitDestAlphaTest() {
    const uint32_t fpsm = m_key.fpsm();
    if (!m_key.date() || (fpsm != 0 && fpsm != 2)) return;

    if (fpsm == 0) {
        if (m_key.datm()) {
            vpcmpeqd(ymm0, ymm0, ymm0);
            vpxor(ymm1, ymm2, ymm0);
            vpsrad(ymm1, ymm1, 31);
        } else {
            vpsrad(ymm1, ymm2, 31);
        }
    } else {
        vpslld(ymm1, ymm2, 16);
        vpsrad(ymm1, ymm1, 31);
        if (m_key.datm()) {
            vpxor(ymm0, ymm0, ymm0);
            vpcmpeqd(ymm1, ymm1, ymm0);
        }
    }
    vpor(ymm15, ymm15, ymm1);
    SkipIfAllMasked(ymm15, m_step);
}

void GSDrawScanlineCodeGenerator::EmitMaskMerge() {
    if (m_key.notest()) return;
    const bool fwrite = m_key.fwrite(), zw = m_key.zw();
    if (fwrite) vpor(ymm3, ymm3, ymm15);
    if (zw) vpor(ymm4, ymm4, ymm15);

    // edx: per pixel two bits, set where the pixel is not wholly masked; frame in bytes 0 and 2, depth in
    // bytes 1 and 3.
    vpcmpeqd(ymm1, ymm1, ymm1);
    if (fwrite && zw) {
        vpcmpeqd(ymm0, ymm4, ymm1);
        vpcmpeqd(ymm1, ymm3, ymm1);
        vpackssdw(ymm1, ymm1, ymm0);
    } else if (fwrite) {
        vpcmpeqd(ymm1, ymm3, ymm1);
        vpackssdw(ymm1, ymm1, ymm1);
    } else if (zw) {
        vpcmpeqd(ymm1, ymm4, ymm1);
        vpackssdw(ymm1, ymm1, ymm1);
    }
    vpmovmskb(edx, ymm1);
    not_(edx);
}

}  // namespace isa_native
