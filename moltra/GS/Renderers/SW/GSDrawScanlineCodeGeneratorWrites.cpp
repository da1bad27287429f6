// The stages that store a group: the pixel stores shared by frame and depth, the depth write and the frame
// write with its dithering, colour clamp or wrap, packing, alpha bit, 16-bit conversion and read-merge.

#include <cstddef>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineLocalOffsets.h"

namespace isa_native {

namespace {

using namespace scanline_local;

using Xbyak::Ymm;

constexpr int kDitherRows = offsetof(GSScanlineDrawConstants, dither_rows);

// Where pixel i of a group lies from its first, in 16-bit units.
constexpr int kPixelOffsets[8] = {0, 2, 8, 10, 16, 18, 24, 26};

}  // namespace

void GSDrawScanlineCodeGenerator::EmitPixelWriteLane(const Ymm& value, const Xbyak::Reg64& address, int pixel, int lane,
                                                     uint32_t psm) {
    const Xbyak::Xmm v(value.getIdx());
    const Xbyak::Address m32 = dword[r9 + address * 2 + kPixelOffsets[pixel] * 2];
    switch (psm) {
        case 0:
            if (lane == 0)
                movd(m32, v);
            else
                pextrd(m32, v, static_cast<uint8_t>(lane));
            break;
        case 1:
            // The stored top byte stays.
            if (lane == 0)
                movd(eax, v);
            else
                pextrd(eax, v, static_cast<uint8_t>(lane));
            xor_(eax, m32);
            and_(eax, 0x00FFFFFF);
            xor_(m32, eax);
            break;
        default:
            if (lane == 0)
                movd(eax, v);
            else
                vpextrw(eax, v, static_cast<uint8_t>(lane * 2));
            mov(word[r9 + address * 2 + kPixelOffsets[pixel] * 2], ax);
            break;
    }
}

void GSDrawScanlineCodeGenerator::EmitPixelWrite(const Ymm& value, const Xbyak::Reg64& address, bool fast, uint32_t psm,
                                                 int kind) {
    const Xbyak::Xmm v(value.getIdx());
    const bool guarded = !m_key.notest();
    const int s = kind * 8;
    const auto guard = [&](uint32_t mask, Label& skip) {
        if (!guarded) return;
        test(edx, mask << s);
        jz(skip, T_NEAR);
    };
    const auto pairs = [&](bool guardPairs) {
        static constexpr uint32_t kPairMasks[4] = {0x0F, 0xF0, 0xF0000, 0xF00000};
        for (int pair = 0; pair < 4; ++pair) {
            if (pair == 2) vextracti128(v, value, 1);
            Label skip;
            if (guardPairs) guard(kPairMasks[pair], skip);
            const Xbyak::Address m = qword[r9 + address * 2 + (pair & 1) * 16 + (pair >> 1) * 32];
            if (pair & 1)
                movhps(m, v);
            else
                movq(m, v);
            L(skip);
        }
    };
    Label done;
    if (fast) {
        pairs(true);
    } else {
        if (guarded && psm == 0) {
            // A group whose every pixel is written takes pair stores.
            Label lanes;
            const uint32_t all = 0x00FF00FFu << s;
            mov(eax, edx);
            and_(eax, all);
            cmp(eax, all);
            jne(lanes, T_NEAR);
            pairs(false);
            jmp(done, T_NEAR);
            L(lanes);
        }
        for (int pixel = 0; pixel < 8; ++pixel) {
            if (pixel == 4) vextracti128(v, value, 1);
            Label skip;
            guard(3u << (2 * (pixel & 3)) << (pixel >> 2) * 16, skip);
            EmitPixelWriteLane(value, address, pixel, pixel & 3, psm);
            L(skip);
        }
    }
    L(done);
}

void GSDrawScanlineCodeGenerator::EmitDepthWrite() {
    if (!m_key.zw()) return;
    const uint32_t zpsm = m_key.zpsm();
    if (m_key.sprite())
        vpbroadcastd(ymm1, ptr[r10 + kFlatZ]);
    else
        vmovdqa(ymm1, ptr[r10 + kSourceDepth]);
    // Bytes under the depth mask (masked bits, excluded lanes) keep what is stored.
    if (m_key.ztest() && zpsm < 2) vpblendvb(ymm1, ymm1, ptr[r10 + kDestDepth], ymm4);
    const bool fast = m_key.ztest() ? zpsm < 2 : zpsm == 0 && m_key.notest();
    EmitPixelWrite(ymm1, r8, fast, zpsm, 1);
}

void GSDrawScanlineCodeGenerator::EmitFrameWrite() {
    if (!m_key.fwrite()) return;
    const uint32_t fpsm = m_key.fpsm();

    if (fpsm == 2 && m_key.dthe()) {
        mov(eax, ptr[rsp]);
        and_(eax, 3);
        shl(eax, 5);
        add(rax, ptr[r12 + kDitherRows]);
        vbroadcasti128(ymm15, ptr[rax]);
        vpaddw(ymm5, ymm5, ymm15);
        vbroadcasti128(ymm15, ptr[rax + 16]);
        vpaddw(ymm6, ymm6, ymm15);
    }

    if (!m_key.cclamp()) {
        // Channels wrap to their low 8 bits.
        vpcmpeqd(ymm15, ymm15, ymm15);
        vpsrlw(ymm15, ymm15, 8);
        vpand(ymm5, ymm5, ymm15);
        vpand(ymm6, ymm6, ymm15);
    }

    // One 32-bit pixel per lane; the unsigned saturation clamps each channel to 0..255.
    vpunpckhwd(ymm15, ymm5, ymm6);
    vpunpcklwd(ymm5, ymm5, ymm6);
    vpackuswb(ymm5, ymm5, ymm15);

    if (m_key.fba() && fpsm != 1) {
        vpcmpeqd(ymm15, ymm15, ymm15);
        vpslld(ymm15, ymm15, 31);
        vpor(ymm5, ymm5, ymm15);
    }

    if (fpsm == 2) {
        mov(eax, 0x00F800F8);
        vmovd(xmm0, eax);
        vpbroadcastd(ymm0, xmm0);
        mov(eax, 0x8000F800);
        vmovd(xmm1, eax);
        vpbroadcastd(ymm1, xmm1);
        vpand(ymm0, ymm0, ymm5);
        vpand(ymm1, ymm1, ymm5);
        vpsrld(ymm5, ymm0, 9);
        vpsrld(ymm0, ymm0, 3);
        vpsrld(ymm6, ymm1, 16);
        vpsrld(ymm1, ymm1, 6);
        vpor(ymm0, ymm0, ymm1);
        vpor(ymm5, ymm5, ymm6);
        vpor(ymm5, ymm5, ymm0);
    }

    if (m_key.rfb()) {
        // (destination AND fm) OR (colour AND NOT fm).
        vpand(ymm2, ymm2, ymm3);
        vpandn(ymm3, ymm3, ymm5);
        vpor(ymm5, ymm2, ymm3);
    }

    const bool fast = m_key.rfb() ? fpsm < 2 : fpsm == 0 && m_key.notest();
    EmitPixelWrite(ymm5, rbx, fast, fpsm, 0);
}

}  // namespace isa_native
