// The texture stage of keys without mip levels: texel coordinates and bilinear weights from s, t and q,
// the wrap modes per axis, texel indices, the texel reads (a gather, or lane by lane through the palette)
// and the bilinear filter. The texel colour is left in the working colour registers.

#include <cstddef>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"

namespace isa_native {

namespace {

using Xbyak::Xmm;
using Xbyak::Ymm;

constexpr int kScratch = offsetof(GSScanlineLocalData, scratch);
constexpr int kTexelFracV = kScratch + offsetof(GSScanlineScratch, texel_frac_v);
constexpr int kLodLevel = kScratch + offsetof(GSScanlineScratch, lod_level);
constexpr int kUvMin = offsetof(GSScanlineDrawConstants, uv_min);
constexpr int kUvMax = offsetof(GSScanlineDrawConstants, uv_max);
constexpr int kUvWrapMask = offsetof(GSScanlineDrawConstants, uv_wrap_mask);
constexpr int kFixedLevel = offsetof(GSScanlineDrawConstants, fixed_level);

bool clampKind(uint32_t mode) {
    return ((mode + 1) >> 1 & 1) != 0;
}

}  // namespace

void GSDrawScanlineCodeGenerator::EmitSampleTexture() {
    if (!m_key.fb() || m_key.tfx() == GSScanlineKey::kTfxNone) return;
    const bool ltf = m_key.ltf();

    // 16.16 texel coordinates.
    if (!m_key.fst()) {
        vdivps(ymm2, ymm10, ymm12);
        vdivps(ymm3, ymm11, ymm12);
        vcvttps2dq(ymm2, ymm2);
        vcvttps2dq(ymm3, ymm3);
        if (ltf) {
            // Half a texel back: the footprint's first corner.
            mov(eax, 0x8000);
            vmovd(xmm1, eax);
            vpbroadcastd(ymm1, xmm1);
            vpsubd(ymm2, ymm2, ymm1);
            vpsubd(ymm3, ymm3, ymm1);
        }
    } else {
        vmovdqa(ymm2, ymm10);
        vmovdqa(ymm3, ymm11);
    }

    if (ltf) {
        pshuflw(ymm4, ymm2, 0xA0);
        pshufhw(ymm4, ymm4, 0xA0);
        vpsrlw(ymm4, ymm4, 12);
        if (!m_key.sprite()) {
            pshuflw(ymm7, ymm3, 0xA0);
            pshufhw(ymm7, ymm7, 0xA0);
            vpsrlw(ymm7, ymm7, 12);
            vmovdqa(ptr[r10 + kTexelFracV], ymm7);
        }
    }

    vpsrad(ymm2, ymm2, 16);
    vpsrad(ymm3, ymm3, 16);
    vpackssdw(ymm2, ymm2, ymm3);

    if (ltf) {
        vpcmpeqd(ymm0, ymm0, ymm0);
        vpsrlw(ymm0, ymm0, 15);
        vpaddw(ymm3, ymm2, ymm0);
        EmitWrapCoordinatePair(ymm2, ymm3);
    } else {
        EmitWrapCoordinates(ymm2);
    }
    EmitTexelFilter(0);
}

void GSDrawScanlineCodeGenerator::EmitWrapCoordinates(const Ymm& uv) {
    const Ymm none(0);
    EmitWrapCoordinatePair(uv, none);
}

// uv1 of index 0 (ymm0, which holds no coordinates here) stands for no second register.
void GSDrawScanlineCodeGenerator::EmitWrapCoordinatePair(const Ymm& uv0, const Ymm& uv1) {
    const uint32_t wms = m_key.wms(), wmt = m_key.wmt();
    const bool region = wms >= 2 || wmt >= 2;
    const bool pair = uv1.getIdx() != 0;
    const auto each = [&](auto&& f) {
        f(uv0);
        if (pair) f(uv1);
    };

    if (clampKind(wms) && clampKind(wmt)) {
        if (region) {
            vbroadcasti128(ymm1, ptr[r12 + kUvMin]);
            each([&](const Ymm& c) { vpmaxsw(c, c, ymm1); });
        } else {
            vpxor(ymm6, ymm6, ymm6);
            each([&](const Ymm& c) { vpmaxsw(c, c, ymm6); });
        }
        vbroadcasti128(ymm5, ptr[r12 + kUvMax]);
        each([&](const Ymm& c) { vpminsw(c, c, ymm5); });
    } else if (!clampKind(wms) && !clampKind(wmt)) {
        vbroadcasti128(ymm1, ptr[r12 + kUvMin]);
        each([&](const Ymm& c) { vpand(c, c, ymm1); });
        if (region) {
            vbroadcasti128(ymm5, ptr[r12 + kUvMax]);
            each([&](const Ymm& c) { vpor(c, c, ymm5); });
        }
    } else {
        vbroadcasti128(ymm0, ptr[r12 + kUvWrapMask]);
        vbroadcasti128(ymm1, ptr[r12 + kUvMin]);
        vbroadcasti128(ymm5, ptr[r12 + kUvMax]);
        each([&](const Ymm& c) {
            vpand(ymm6, c, ymm1);
            if (region) vpor(ymm6, ymm6, ymm5);
            vpmaxsw(c, c, ymm1);
            vpminsw(c, c, ymm5);
            vpblendvb(c, c, ymm6, ymm0);
        });
    }
}

void GSDrawScanlineCodeGenerator::EmitTexelFilter(int level) {
    const uint8_t pitchShift = static_cast<uint8_t>(m_key.tw() + 3);
    vpxor(ymm0, ymm0, ymm0);
    vpunpcklwd(ymm5, ymm2, ymm0);
    vpunpckhwd(ymm2, ymm2, ymm0);
    vpslld(ymm2, ymm2, pitchShift);

    if (!m_key.ltf()) {
        vpaddd(ymm2, ymm2, ymm5);
        const Ymm regs[6] = {ymm5, ymm0, ymm2, ymm0, ymm0, ymm0};
        EmitTexelRead(regs, ymm1, 1, level * 8);
        SplitWordsToBytes(ymm5, ymm6, ymm5);
        return;
    }

    vpunpcklwd(ymm1, ymm3, ymm0);
    vpunpckhwd(ymm3, ymm3, ymm0);
    vpslld(ymm3, ymm3, pitchShift);
    vpaddd(ymm0, ymm3, ymm1);  // (uB, vB)
    vpaddd(ymm1, ymm1, ymm2);  // (uB, vA)
    vpaddd(ymm2, ymm2, ymm5);  // (uA, vA)
    vpaddd(ymm3, ymm3, ymm5);  // (uA, vB)
    const Ymm regs[6] = {ymm5, ymm6, ymm0, ymm2, ymm1, ymm3};
    EmitTexelRead(regs, ymm7, 4, level * 8);

    // Upper row, lower row, then between the rows.
    SplitWordsToBytes(ymm3, ymm6, ymm6);
    SplitWordsToBytes(ymm0, ymm1, ymm0);
    LerpWordsBy4(ymm0, ymm3, ymm4);
    LerpWordsBy4(ymm1, ymm6, ymm4);
    SplitWordsToBytes(ymm2, ymm3, ymm2);
    SplitWordsToBytes(ymm5, ymm6, ymm5);
    LerpWordsBy4(ymm5, ymm2, ymm4);
    LerpWordsBy4(ymm6, ymm3, ymm4);
    vmovdqa(ymm7, ptr[r10 + kTexelFracV]);
    LerpWordsBy4(ymm5, ymm0, ymm7);
    LerpWordsBy4(ymm6, ymm1, ymm7);
}

void GSDrawScanlineCodeGenerator::EmitTexelRead(const Ymm (&regs)[6], const Ymm& high, int count, int mipOffset) {
    const bool perLane = m_mipSampling && !m_key.lcm();
    const bool uniform = m_mipSampling && m_key.lcm();
    if (uniform) EmitLoadLaneTextureBase(0, mipOffset);
    const bool rbxBase = perLane || uniform;
    const Xbyak::Reg64 base = rbxBase ? rbx : r13;

    for (int k = 0; k < count; ++k) {
        const Ymm& d = regs[k];
        const Ymm& scratch = regs[k + 1];
        const Ymm& address = regs[k + 2];
        if (!perLane && !m_key.tlu()) {
            vpcmpeqd(scratch, scratch, scratch);
            vpgatherdd(d, ptr[base + address * 4], scratch);
            continue;
        }
        const Xmm xd(d.getIdx()), xs(scratch.getIdx()), xa(address.getIdx()), xh(high.getIdx());
        vextracti128(xs, address, 1);
        for (int i = 0; i < 4; ++i) {
            if (perLane) EmitLoadLaneTextureBase(i, mipOffset);
            EmitTexelReadLane(xd, xa, i, rbxBase, false);
            if (perLane) EmitLoadLaneTextureBase(i + 4, mipOffset);
            EmitTexelReadLane(xh, xs, i, rbxBase, false);
        }
        vinserti128(d, d, xh, 1);
    }
}

void GSDrawScanlineCodeGenerator::EmitTexelReadLane(const Xmm& d, const Xmm& address, int lane, bool rbxBase,
                                                    bool preserve) {
    const Xbyak::Reg64 base = rbxBase ? rbx : r13;
    if (lane == 0)
        vmovd(eax, address);
    else
        vpextrd(eax, address, static_cast<uint8_t>(lane));
    Xbyak::Address source = m_key.tlu() ? dword[r11 + rax * 4] : dword[base + rax * 4];
    if (m_key.tlu()) movzx(eax, byte[base + rax]);
    if (lane == 0 && !preserve)
        vmovd(d, source);
    else
        vpinsrd(d, d, source, static_cast<uint8_t>(lane));
}

void GSDrawScanlineCodeGenerator::EmitLoadLaneTextureBase(int lane, int mipOffset) {
    if (m_key.lcm())
        mov(ebx, dword[r12 + kFixedLevel + 4 * lane]);
    else
        mov(ebx, dword[r10 + kLodLevel + 4 * lane]);
    mov(rbx, qword[r13 + rbx * 8 + mipOffset]);
}

}  // namespace isa_native
