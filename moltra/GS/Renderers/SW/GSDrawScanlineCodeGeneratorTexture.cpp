// The texture stages: texel coordinates and bilinear weights from s, t and q, the wrap modes per axis,
// texel indices, the texel reads (a gather, or lane by lane through the palette or the per-pixel level) and
// the bilinear filter; with mip levels also the level of detail from q, the coordinates and bounds of the
// level, and the blend of two levels. The texel colour is left in the working colour registers.

#include <cstddef>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineLocalOffsets.h"

namespace isa_native {

namespace {

using namespace scanline_local;

using Xbyak::Xmm;
using Xbyak::Ymm;

constexpr int kLodLevel = kScratch + offsetof(GSScanlineScratch, lod_level);
constexpr int kLodFraction = kScratch + offsetof(GSScanlineScratch, lod_fraction);
constexpr int kLevelUv = kScratch + offsetof(GSScanlineScratch, level_uv);
constexpr int kLevelUvBounds = kScratch + offsetof(GSScanlineScratch, level_uv_bounds);
constexpr int kLevel0Color = kScratch + offsetof(GSScanlineScratch, level0_color);
constexpr int kTexelOffsets = kScratch + offsetof(GSScanlineScratch, texel_offsets);
constexpr int kTexelFracU = kScratch + offsetof(GSScanlineScratch, texel_frac_u);
constexpr int kUvMin = offsetof(GSScanlineDrawConstants, uv_min);
constexpr int kUvMax = offsetof(GSScanlineDrawConstants, uv_max);
constexpr int kUvWrapMask = offsetof(GSScanlineDrawConstants, uv_wrap_mask);
constexpr int kFixedLevel = offsetof(GSScanlineDrawConstants, fixed_level);
constexpr int kFixedLevelFrac = offsetof(GSScanlineDrawConstants, fixed_level_frac);
constexpr int kMaxLevel = offsetof(GSScanlineDrawConstants, max_level);
constexpr int kLodBias = offsetof(GSScanlineDrawConstants, lod_bias);
constexpr int kLodScale = offsetof(GSScanlineDrawConstants, lod_scale);
constexpr int kTexelPairBytes = offsetof(GSScanlineConstantTable, texelPairBytes);
constexpr int kSixteen = offsetof(GSScanlineConstantTable, sixteen);
constexpr int kVector = 32;
constexpr uint32_t kHalfTexel = 0x8000;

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
            mov(eax, kHalfTexel);
            vmovd(xmm1, eax);
            vpbroadcastd(ymm1, xmm1);
            vpsubd(ymm2, ymm2, ymm1);
            vpsubd(ymm3, ymm3, ymm1);
        }
    } else {
        vmovdqa(ymm2, ymm10);
        vmovdqa(ymm3, ymm11);
    }

    // The texture's bounds, as many as the wrap modes use.
    const uint32_t wms = m_key.wms(), wmt = m_key.wmt();
    const bool region = wms >= 2 || wmt >= 2;
    const bool clamp = clampKind(wms) && clampKind(wmt), repeat = !clampKind(wms) && !clampKind(wmt);
    if (!clamp || region) vbroadcasti128(ymm5, ptr[r12 + kUvMin]);
    if (!repeat || region) vbroadcasti128(ymm6, ptr[r12 + kUvMax]);
    EmitWrapAndFilter(0, !m_key.sprite());
}

void GSDrawScanlineCodeGenerator::EmitSampleTextureLod() {
    if (!m_key.fb() || m_key.tfx() == GSScanlineKey::kTfxNone) return;

    // 16.16 texel coordinates of level 0; q stays in ymm4.
    vmovaps(ymm4, ymm12);
    if (m_key.fst()) {
        vmovdqa(ymm2, ymm10);
        vmovdqa(ymm3, ymm11);
    } else {
        vdivps(ymm2, ymm10, ymm12);
        vdivps(ymm3, ymm11, ymm12);
        vcvttps2dq(ymm2, ymm2);
        vcvttps2dq(ymm3, ymm3);
    }

    if (!m_key.lcm()) {
        // log2 q: the unbiased exponent e, the mantissa m in [1, 2), then the polynomial in m plus e.
        vpcmpeqd(ymm1, ymm1, ymm1);
        vpsrld(ymm1, ymm1, 25);
        vpslld(ymm0, ymm4, 1);
        vpsrld(ymm0, ymm0, 24);
        vpsubd(ymm0, ymm0, ymm1);
        vcvtdq2ps(ymm0, ymm0);
        vpslld(ymm4, ymm4, 9);
        vpsrld(ymm4, ymm4, 9);
        BroadcastLog2Coefficient(ymm1, 3);
        vorps(ymm4, ymm4, ymm1);
        if (m_fmaEnabled) {
            BroadcastLog2Coefficient(ymm5, 0);
            BroadcastLog2Coefficient(ymm6, 1);
            vfmadd213ps(ymm5, ymm4, ymm6);
            BroadcastLog2Coefficient(ymm6, 2);
            vfmadd213ps(ymm5, ymm4, ymm6);
            vsubps(ymm4, ymm4, ymm1);
            vfmadd213ps(ymm4, ymm5, ymm0);
            // The level value: log2 q scaled and offset.
            vmovaps(ymm5, ptr[r12 + kLodScale]);
            vfmadd213ps(ymm4, ymm5, ptr[r12 + kLodBias]);
        } else {
            BroadcastLog2Coefficient(ymm5, 0);
            vmulps(ymm5, ymm5, ymm4);
            BroadcastLog2Coefficient(ymm6, 1);
            vaddps(ymm5, ymm5, ymm6);
            vmulps(ymm5, ymm5, ymm4);
            vsubps(ymm4, ymm4, ymm1);
            BroadcastLog2Coefficient(ymm6, 2);
            vaddps(ymm5, ymm5, ymm6);
            vmulps(ymm4, ymm4, ymm5);
            vaddps(ymm4, ymm4, ymm0);
            vmulps(ymm4, ymm4, ptr[r12 + kLodScale]);
            vaddps(ymm4, ymm4, ptr[r12 + kLodBias]);
        }
        vxorps(ymm0, ymm0, ymm0);
        vminps(ymm4, ymm4, ptr[r12 + kMaxLevel]);
        vmaxps(ymm4, ymm4, ymm0);
        vcvtps2dq(ymm4, ymm4);
        if (m_key.mmin() == 1) {
            // Rounded to the nearest level.
            mov(eax, kHalfTexel);
            vmovd(xmm0, eax);
            vpbroadcastd(ymm0, xmm0);
            vpaddd(ymm4, ymm4, ymm0);
        }
        vpsrld(ymm0, ymm4, 16);
        vmovdqa(ptr[r10 + kLodLevel], ymm0);
        if (m_key.mmin() == 2) {
            pshuflw(ymm1, ymm4, 0xA0);
            pshufhw(ymm1, ymm1, 0xA0);
            vmovdqa(ptr[r10 + kLodFraction], ymm1);
        }

        // Coordinates and bounds of each pixel's level.
        vpsravd(ymm2, ymm2, ymm0);
        vpsravd(ymm3, ymm3, ymm0);
        vmovdqa(ptr[r10 + kLevelUv], ymm2);
        vmovdqa(ptr[r10 + kLevelUv + kVector], ymm3);
        vpxor(ymm1, ymm1, ymm1);
        vbroadcasti128(ymm4, ptr[r12 + kUvMin]);
        vpunpcklwd(ymm5, ymm4, ymm1);
        vpunpckhwd(ymm6, ymm4, ymm1);
        vpsrlvd(ymm5, ymm5, ymm0);
        vpsrlvd(ymm6, ymm6, ymm0);
        vpackusdw(ymm5, ymm5, ymm6);
        vbroadcasti128(ymm4, ptr[r12 + kUvMax]);
        vpunpcklwd(ymm6, ymm4, ymm1);
        vpunpckhwd(ymm4, ymm4, ymm1);
        vpsrlvd(ymm6, ymm6, ymm0);
        vpsrlvd(ymm4, ymm4, ymm0);
        vpackusdw(ymm6, ymm6, ymm4);
        vmovdqa(ptr[r10 + kLevelUvBounds], ymm5);
        vmovdqa(ptr[r10 + kLevelUvBounds + kVector], ymm6);
    } else {
        // The fixed level: its bounds were stored in the local record before the draw.
        vmovd(xmm0, ptr[r12 + kFixedLevel]);
        vpsrad(ymm2, ymm2, xmm0);
        vpsrad(ymm3, ymm3, xmm0);
        vmovdqa(ptr[r10 + kLevelUv], ymm2);
        vmovdqa(ptr[r10 + kLevelUv + kVector], ymm3);
        vmovdqa(ymm5, ptr[r10 + kLevelUvBounds]);
        vmovdqa(ymm6, ptr[r10 + kLevelUvBounds + kVector]);
    }

    EmitSampleLevel(0);
    if (m_key.mmin() != 2) return;

    // The next level: coordinates and bounds halved, sampled, then blended with the first by the fraction.
    vmovdqa(ptr[r10 + kLevel0Color], ymm5);
    vmovdqa(ptr[r10 + kLevel0Color + kVector], ymm6);
    vmovdqa(ymm2, ptr[r10 + kLevelUv]);
    vmovdqa(ymm3, ptr[r10 + kLevelUv + kVector]);
    vpsrad(ymm2, ymm2, 1);
    vpsrad(ymm3, ymm3, 1);
    vmovdqa(ymm5, ptr[r10 + kLevelUvBounds]);
    vmovdqa(ymm6, ptr[r10 + kLevelUvBounds + kVector]);
    vpsrlw(ymm5, ymm5, 1);
    vpsrlw(ymm6, ymm6, 1);
    EmitSampleLevel(1);
    if (m_key.lcm())
        vmovdqa(ymm0, ptr[r12 + kFixedLevelFrac]);
    else
        vmovdqa(ymm0, ptr[r10 + kLodFraction]);
    vpsrlw(ymm0, ymm0, 1);
    vmovdqa(ymm2, ptr[r10 + kLevel0Color]);
    vmovdqa(ymm3, ptr[r10 + kLevel0Color + kVector]);
    LerpWords(ymm5, ymm2, ymm0, 0);
    LerpWords(ymm6, ymm3, ymm0, 0);
}

// Samples the level at the 16.16 coordinates in ymm2 and ymm3 within the bounds in ymm5 and ymm6; level 1
// reads the level after each pixel's own.
void GSDrawScanlineCodeGenerator::EmitSampleLevel(int level) {
    const bool ltf = m_key.ltf();
    if (ltf) {
        mov(eax, kHalfTexel);
        vmovd(xmm4, eax);
        vpbroadcastd(ymm4, xmm4);
        vpsubd(ymm2, ymm2, ymm4);
        vpsubd(ymm3, ymm3, ymm4);
    }
    EmitWrapAndFilter(level, true);
}

// From the 16.16 coordinates in ymm2 and ymm3 and the bounds in ymm5 and ymm6: the bilinear weights (ymm4 for
// u, the local record for v when vFraction), the wrapped texel coordinates and the filtered texels of the level.
void GSDrawScanlineCodeGenerator::EmitWrapAndFilter(int level, bool vFraction) {
    const bool ltf = m_key.ltf();
    if (ltf) {
        pshuflw(ymm4, ymm2, 0xA0);
        pshufhw(ymm4, ymm4, 0xA0);
        vpsrlw(ymm4, ymm4, 12);
        if (vFraction) {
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
        vpcmpeqd(ymm1, ymm1, ymm1);
        vpsrlw(ymm1, ymm1, 15);
        vpaddw(ymm3, ymm2, ymm1);
        EmitWrapCoordinatePairWithin(ymm2, ymm3);
    } else {
        EmitWrapCoordinatePairWithin(ymm2, Ymm(0));
    }
    EmitTexelFilter(level);
}

// Wraps uv0 and uv1 (index 0: none) by the wrap modes within the bounds in ymm5 (lower bound or AND mask)
// and ymm6 (upper bound or OR value); ymm0 and ymm1 are scratch.
void GSDrawScanlineCodeGenerator::EmitWrapCoordinatePairWithin(const Ymm& uv0, const Ymm& uv1) {
    const uint32_t wms = m_key.wms(), wmt = m_key.wmt();
    const bool region = wms >= 2 || wmt >= 2;
    const bool pair = uv1.getIdx() != 0;
    const auto each = [&](auto&& f) {
        f(uv0);
        if (pair) f(uv1);
    };

    if (clampKind(wms) && clampKind(wmt)) {
        if (region) {
            each([&](const Ymm& c) { vpmaxsw(c, c, ymm5); });
        } else {
            vpxor(ymm1, ymm1, ymm1);
            each([&](const Ymm& c) { vpmaxsw(c, c, ymm1); });
        }
        each([&](const Ymm& c) { vpminsw(c, c, ymm6); });
    } else if (!clampKind(wms) && !clampKind(wmt)) {
        each([&](const Ymm& c) { vpand(c, c, ymm5); });
        if (region) each([&](const Ymm& c) { vpor(c, c, ymm6); });
    } else {
        vbroadcasti128(ymm0, ptr[r12 + kUvWrapMask]);
        each([&](const Ymm& c) {
            vpand(ymm1, c, ymm5);
            if (region) vpor(ymm1, ymm1, ymm6);
            vpmaxsw(c, c, ymm5);
            vpminsw(c, c, ymm6);
            vpblendvb(c, c, ymm1, ymm0);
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
    Label filtered;
    EmitTexelRead(regs, ymm7, 4, level * 8, &filtered);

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
    L(filtered);
}

void GSDrawScanlineCodeGenerator::EmitTexelRead(const Ymm (&regs)[6], const Ymm& high, int count, int mipOffset,
                                                const Label* filtered) {
    const bool perLane = m_mipSampling && !m_key.lcm();
    const bool uniform = m_mipSampling && m_key.lcm();
    if (uniform) EmitLoadLaneTextureBase(0, mipOffset);
    const bool rbxBase = perLane || uniform;
    const Xbyak::Reg64 base = rbxBase ? rbx : r13;

    if (!perLane && !m_key.tlu()) {
        for (int k = 0; k < count; ++k) {
            const Ymm& scratch = regs[k + 1];
            vpcmpeqd(scratch, scratch, scratch);
            vpgatherdd(regs[k], ptr[base + regs[k + 2] * 4], scratch);
        }
        return;
    }

    // Lane by lane: the offsets go to the local record, then every read's texel of a lane is loaded, so that
    // each lane's level base is loaded once. The lanes 4-7 collect in registers of their own: the high
    // temporary, the offset registers that are no destination, and ymm4 (kept in the local record meanwhile).
    for (int k = 0; k < count; ++k) vmovdqa(ptr[r10 + kTexelOffsets + kVector * k], regs[k + 2]);
    int upper[4];
    int found = 0;
    const auto isDestination = [&](int idx) {
        for (int k = 0; k < count; ++k)
            if (regs[k].getIdx() == idx) return true;
        return false;
    };
    const auto take = [&](int idx) {
        if (found == count || isDestination(idx)) return;
        for (int i = 0; i < found; ++i)
            if (upper[i] == idx) return;
        upper[found++] = idx;
    };
    take(high.getIdx());
    for (int k = 0; k < count; ++k) take(regs[k + 2].getIdx());
    const bool spill = found < count;
    if (spill) {
        vmovdqa(ptr[r10 + kTexelFracU], ymm4);
        take(4);
    }

    Label done;
    if (count == 4 && perLane && !m_key.tlu() && spill && filtered)
        EmitTexelPairRead(regs, upper, mipOffset, *filtered);
    for (int lane = 0; lane < 8; ++lane) {
        if (perLane) EmitLoadLaneTextureBase(lane, mipOffset);
        for (int k = 0; k < count; ++k) {
            const Xmm d(lane < 4 ? regs[k].getIdx() : upper[k]);
            EmitTexelReadLane(d, ptr[r10 + kTexelOffsets + kVector * k + 4 * lane], lane & 3, rbxBase);
        }
    }
    for (int k = 0; k < count; ++k) vinserti128(regs[k], regs[k], Xmm(upper[k]), 1);
    L(done);
    if (spill) vmovdqa(ymm4, ptr[r10 + kTexelFracU]);
}

// The bilinear footprint with per-lane levels when every lane's right texel follows its left one in memory:
// a lane's two texels of a row are one 64-bit load, whose bytes are weighted pairwise (by 16 - uf and uf)
// into the row's filtered channels; then the rows are filtered by vf, and the function jumps to filtered
// with ymm5 and ymm6 (rb and ga), ymm4 (uf, kept in the local record meanwhile) and ymm7 (vf) as the filter
// leaves them. Falls through to the reads texel by texel otherwise.
//
// Under a plain repeat in u the right texel follows the left one also across the wrap: each level's copy
// repeats its column 0 in the column after the texture, when that column lies within the rows. Level 0's
// mask tells: a texture narrower than the rows has it at every level. A texture of one column reads texel by
// texel (its levels may be wider: sizes past 1024 texels reduce to one).
void GSDrawScanlineCodeGenerator::EmitTexelPairRead(const Ymm (&regs)[6], const int (&upper)[4], int mipOffset,
                                                    const Label& filtered) {
    // regs[2..5] held the offsets of (uB, vB), (uA, vA), (uB, vA) and (uA, vB), now in the local record.
    constexpr int kOffsetAA = kTexelOffsets + kVector * 1, kOffsetAB = kTexelOffsets + kVector * 3;
    Label byTexel, pairs;
    if (m_key.wms() == 0) {
        const uint32_t rowTexels = 8u << m_key.tw();
        movzx(eax, word[r12 + kUvMin]);
        sub(eax, 1);
        cmp(eax, rowTexels - 3);
        jbe(pairs, T_NEAR);
    }
    const Ymm t(upper[0]), one(upper[1]);
    vmovdqa(t, ptr[r10 + kTexelOffsets + kVector * 2]);
    vpsubd(t, t, ptr[r10 + kOffsetAA]);
    vpcmpeqd(one, one, one);
    vpsrld(one, one, 31);
    vpcmpeqd(t, t, one);
    vpmovmskb(eax, t);
    cmp(eax, -1);
    jne(byTexel, T_NEAR);
    L(pairs);

    // Row A's pairs of lanes 0-1, 2-3, 4-5, 6-7 in xa[0], xa[1], xa[2], xa[3]; row B's in xb[].
    const int xa[4] = {regs[1].getIdx(), regs[2].getIdx(), upper[1], upper[2]};
    const int xb[4] = {regs[3].getIdx(), regs[0].getIdx(), upper[3], upper[0]};
    const auto readPairs = [&](bool oneBase) {
        if (oneBase) EmitLoadLaneTextureBase(0, mipOffset);
        for (int lane = 0; lane < 8; ++lane) {
            if (!oneBase) EmitLoadLaneTextureBase(lane, mipOffset);
            for (int row = 0; row < 2; ++row) {
                const Xmm d(row == 0 ? xa[lane >> 1] : xb[lane >> 1]);
                mov(eax, ptr[r10 + (row == 0 ? kOffsetAA : kOffsetAB) + 4 * lane]);
                if (lane & 1)
                    vpinsrq(d, d, qword[rbx + rax * 4], 1);
                else
                    vmovq(d, qword[rbx + rax * 4]);
            }
        }
        // Per row, lanes 0-1 and 4-5 in one register, 2-3 and 6-7 in the other.
        const Ymm a01(xa[0]), a23(xa[1]), b01(xb[0]), b23(xb[1]);
        vinserti128(a01, a01, Xmm(xa[2]), 1);
        vinserti128(a23, a23, Xmm(xa[3]), 1);
        vinserti128(b01, b01, Xmm(xb[2]), 1);
        vinserti128(b23, b23, Xmm(xb[3]), 1);
        // Byte weights (16 - uf, uf) for each pixel's four channels: a * (16 - uf) + b * uf, shifted right by
        // 4, is a + ((b - a) * uf >> 4).
        const Ymm w01(xa[2]), w23(xa[3]), uf(xb[2]);
        vmovdqa(uf, ptr[r10 + kTexelFracU]);
        vpsllw(w01, uf, 8);
        vpsubw(w01, w01, uf);
        vpaddw(w01, w01, ptr[r14 + kSixteen]);
        vpunpckhdq(w23, w01, w01);
        vpunpckldq(w01, w01, w01);
        for (const Ymm& x : {a01, a23, b01, b23}) vpshufb(x, x, ptr[r14 + kTexelPairBytes]);
        vpmaddubsw(a01, a01, w01);
        vpmaddubsw(a23, a23, w23);
        vpmaddubsw(b01, b01, w01);
        vpmaddubsw(b23, b23, w23);
        for (const Ymm& x : {a01, a23, b01, b23}) vpsrlw(x, x, 4);
        // Each pixel's (rb, ga) in pixel order, then between the rows.
        const Ymm rbA(xa[2]), gaA(xa[3]);
        vshufps(rbA, a01, a23, 0x88);
        vshufps(gaA, a01, a23, 0xDD);
        vshufps(ymm6, b01, b23, 0xDD);
        vshufps(ymm5, b01, b23, 0x88);
        vmovdqa(ymm7, ptr[r10 + kTexelFracV]);
        LerpWordsBy4(ymm5, rbA, ymm7);
        LerpWordsBy4(ymm6, gaA, ymm7);
        vmovdqa(ymm4, ptr[r10 + kTexelFracU]);
        jmp(filtered, T_NEAR);
    };
    // Most groups lie within one level: its base serves every lane.
    Label perLaneBases;
    vpbroadcastd(t, ptr[r10 + kLodLevel]);
    vpcmpeqd(t, t, ptr[r10 + kLodLevel]);
    vpmovmskb(eax, t);
    cmp(eax, -1);
    jne(perLaneBases, T_NEAR);
    readPairs(true);
    L(perLaneBases);
    readPairs(false);
    L(byTexel);
}

void GSDrawScanlineCodeGenerator::EmitTexelReadLane(const Xmm& d, const Xbyak::Address& offset, int lane,
                                                    bool rbxBase) {
    const Xbyak::Reg64 base = rbxBase ? rbx : r13;
    mov(eax, offset);
    Xbyak::Address source = m_key.tlu() ? dword[r11 + rax * 4] : dword[base + rax * 4];
    if (m_key.tlu()) movzx(eax, byte[base + rax]);
    if (lane == 0)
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
