#pragma once
// Texture sampling of the CPU backend: palettes of the indexed formats, TEXA alpha expansion, the CLAMP wrap
// modes, nearest and bilinear filtering, and the texture function that combines a texel with the primitive's
// colour. Only level 0 is sampled: TEX1's level-of-detail fields and MIPTBP1/MIPTBP2 are not read, so there is no
// mipmapping; TEX1 matters only through the record's bilinear flag.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "runtime/gscpu/GSCpuBatch.h"
#include "runtime/gscpu/GSCpuFloat.h"
#include "runtime/gscpu/GSCpuLocalMemory.h"
#include "runtime/gscpu/GSCpuPixel.h"
#include "runtime/gscpu/GSRasterRecords.h"

// What a texture that cannot be read samples as: opaque magenta.
inline constexpr uint32_t kUnreadableTexel = 0xFFFF'00FF;

// The CLAMP modes.
enum : uint32_t { kWrapRepeat = 0, kWrapClamp = 1, kWrapRegionClamp = 2, kWrapRegionRepeat = 3 };

// One axis of a texel fetch: the wrapped coordinates and the weight of c1 (c1 and w are 0 in nearest mode).
struct TexelAxis {
    int32_t c0 = 0;
    int32_t c1 = 0;
    float w = 0.0f;
};

inline int32_t WrapTexCoord(int32_t c, uint32_t size, uint32_t mode, uint32_t min, uint32_t max) {
    const auto smin = static_cast<int32_t>(min), smax = static_cast<int32_t>(max);
    switch (mode) {
        case kWrapRepeat:
            return c & static_cast<int32_t>(size - 1);
        case kWrapClamp:
            return c < 0 ? 0 : c > static_cast<int32_t>(size) - 1 ? static_cast<int32_t>(size) - 1 : c;
        case kWrapRegionClamp:
            c = c < smin ? smin : c;  // the texture size plays no part
            return c > smax ? smax : c;
        default:  // region repeat: MIN is the mask, MAX the fixed bits
            return (c & smin) | smax;
    }
}

// TEXA on a texel colour of a format: PSMCT16/PSMCT16S with the alpha bit take TA1; PSMCT24 and the 16-bit colour
// formats otherwise take TA0, or 0 with AEM on black. Other formats keep the colour.
inline uint32_t ApplyTexa(uint8_t ta0, uint8_t aem, uint8_t ta1, uint32_t psm, uint32_t colour) {
    const bool c16 = psm == kPsmCt16 || psm == kPsmCt16S;
    if (c16 && (colour & 0x8000'0000) != 0) return (colour & 0xFF'FFFF) | (uint32_t{ta1} << 24);
    if (!c16 && psm != kPsmCt24) return colour;
    const uint32_t rgb = colour & 0xFF'FFFF;
    return rgb | ((aem != 0 && rgb == 0) ? 0 : uint32_t{ta0} << 24);
}

// The 256 colours an indexed texture of the record's TEX0 and TEXA takes from the CLUT buffer.
void BuildPalette(const uint16_t* clut, const GsPrimitiveRecord& snapshot, uint32_t out[256]);

// TFX with TCC on vertex colour and texel (RGBA8). Inline: the walkers call it for every textured pixel.
inline uint32_t TextureFunction(uint32_t tfx, bool tcc, uint32_t vertex, uint32_t texel) {
    const uint32_t av = vertex >> 24, at = texel >> 24;
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 24; shift += 8) {
        const uint32_t cv = (vertex >> shift) & 0xFF, ct = (texel >> shift) & 0xFF;
        uint32_t v;
        switch (tfx) {
            case 0:  // MODULATE
                v = (ct * cv) >> 7;
                break;
            case 1:  // DECAL
                v = ct;
                break;
            default:  // HIGHLIGHT, HIGHLIGHT2
                v = ((ct * cv) >> 7) + av;
                break;
        }
        out |= (v > 255 ? 255 : v) << shift;
    }
    uint32_t alpha = av;
    if (tcc) {
        switch (tfx) {
            case 0:
                alpha = (at * av) >> 7;
                break;
            case 2:
                alpha = at + av;
                break;
            default:
                alpha = at;
                break;
        }
    }
    return out | (alpha > 255 ? 255 : alpha) << 24;
}

// The texels of a run's fetches by corner of their 2x2 footprints (nearest fetches fill t00 only), converted to
// RGBA8, with the bilinear weights.
struct TexelFootprints {
    uint32_t t00[kSpanPixels], t10[kSpanPixels], t01[kSpanPixels], t11[kSpanPixels];
    float uw[kSpanPixels], vw[kSpanPixels];
};

// The bilinear blends of footprints 0..n-1 (n at most kSpanPixels); call only where the processor has AVX2.
void FilterFootprintsAvx2(const TexelFootprints& footprints, uint32_t n, uint32_t* out);
// TextureFunction on pixels 0..n-1 (n at most kSpanPixels); out may be vertex or texel. Call only where the
// processor has AVX2.
void TextureFunctionAvx2(uint32_t tfx, bool tcc, const uint32_t* vertex, const uint32_t* texel, uint32_t n,
                         uint32_t* out);

// What the AVX2 lane fetches read from and convert with.
struct TexelLaneSource {
    const uint8_t* memory = nullptr;
    GsTexelLayout layout;
    uint8_t ta0 = 0, aem = 0, ta1 = 0;
    const uint32_t* palette = nullptr;
};
// The lane fetches of one format; each returns the byte address of the last texel it read (in lane order, and
// for nearest fetches among the lanes of lastMask in the last group of eight).
using NearestLanesFn = uint32_t (*)(const TexelLaneSource& source, const int32_t* x, const int32_t* y, uint32_t groups,
                                    uint32_t lastMask, uint32_t* out);
using BilinearLanesFn = uint32_t (*)(const TexelLaneSource& source, const TexelAxis* u, const TexelAxis* v,
                                     const TexelAxis& row, uint32_t n, uint32_t* out);
struct TexelLaneFetchers {
    NearestLanesFn nearest = nullptr;
    BilinearLanesFn bilinear = nullptr;
};
// The fetchers of one of the thirteen formats (null for any other code); calling them needs AVX2, choosing them
// does not.
TexelLaneFetchers LaneFetchersAvx2(uint32_t psm);

// TextureFunction on eight lanes of vertex colours cv and texels ct; call only where the processor has AVX2.
// The channel products (at most 255 * 255) are taken in 16 bits, shifted, plus the vertex alpha for HIGHLIGHT;
// the pack saturates each channel to 255. The alpha is the vertex's without TCC; with it MODULATE's product
// (already in place), DECAL's and HIGHLIGHT2's texel alpha, or HIGHLIGHT's saturated sum.
__attribute__((target("avx2"))) inline __m256i TextureFunctionLanesAvx2(uint32_t tfx, bool tcc, __m256i cv, __m256i ct) {
    const __m256i zero = _mm256_setzero_si256(), alphaByte = _mm256_set1_epi32(static_cast<int>(0xFF00'0000u));
    __m256i result = ct;
    if (tfx != 1) {
        // The vertex alpha in every byte of its pixel.
        const __m256i av = _mm256_shuffle_epi8(cv, _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15,
                                                                    3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15));
        __m256i low = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(ct, zero), _mm256_unpacklo_epi8(cv, zero)), 7);
        __m256i high = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(ct, zero), _mm256_unpackhi_epi8(cv, zero)), 7);
        if (tfx != 0) {
            low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(av, zero));
            high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(av, zero));
        }
        result = _mm256_packus_epi16(low, high);
    }
    if (!tcc) return _mm256_blendv_epi8(result, cv, alphaByte);
    if (tfx == 2) return _mm256_blendv_epi8(result, _mm256_adds_epu8(ct, cv), alphaByte);
    if (tfx == 3) return _mm256_blendv_epi8(result, ct, alphaByte);
    return result;
}

class TextureSampler {
public:
    // The palette of an indexed format is the primitive's snapshot when given, else the calling thread's palette
    // cache, rebuilt whenever its key (CLUT generation and the CLUT and TEXA fields) changes.
    TextureSampler(const GsPrimitiveRecord& prim, const RasterTarget& target, TexturePageCache* cache,
                   const PaletteSnapshot* palette);

    bool bilinear() const { return m_bilinear; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }

    // Axes from texel positions: nearest truncates towards zero; bilinear takes floor(p - 0.5), the next texel
    // and the fraction.
    TexelAxis AxisU(float position) const { return axis(position, m_width, m_wms, m_minu, m_maxu); }
    TexelAxis AxisV(float position) const { return axis(position, m_height, m_wmt, m_minv, m_maxv); }

    // How a coordinate wraps on an axis (WrapTexCoord's size, mode, min and max).
    struct Wrap {
        uint32_t size, mode, min, max;
    };
    Wrap WrapU() const { return {m_width, m_wms, m_minu, m_maxu}; }
    Wrap WrapV() const { return {m_height, m_wmt, m_minv, m_maxv}; }

    // AxisU(u[i]).c0 and AxisV(v[i]).c0 for i in 0..n-1: for a sampler that does not filter.
    void NearestCoordinates(const float* u, const float* v, uint32_t n, int32_t* x, int32_t* y) const {
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = WrapTexCoord(truncToInt32(u[i]), m_width, m_wms, m_minu, m_maxu);
            y[i] = WrapTexCoord(truncToInt32(v[i]), m_height, m_wmt, m_minv, m_maxv);
        }
    }

    uint32_t FetchTexel(const TexelAxis& u, const TexelAxis& v);
    // With FST, u and v are 1/16-texel values; otherwise the position is S/Q and T/Q times the texture size.
    uint32_t SampleTexture(float s, float t, float q, uint32_t u, uint32_t v);
    // The axes SampleTexture fetches with.
    void SampleAxes(float s, float t, float q, uint32_t u, uint32_t v, TexelAxis& au, TexelAxis& av) const {
        float pu, pv;
        if (m_fst) {
            pu = static_cast<float>(u) * 0.0625f;
            pv = static_cast<float>(v) * 0.0625f;
        } else {
            const float qq = std::fabs(q) <= 1e-8f ? 1.0f : q;
            pu = s / qq * static_cast<float>(m_width);
            pv = t / qq * static_cast<float>(m_height);
        }
        au = AxisU(pu);
        av = AxisV(pv);
    }
    // Nearest fetches (x[i], y[i]) for i in 0..n-1 in that order, as FetchTexel gives them: for a sampler that
    // does not filter.
    void FetchNearestRun(const int32_t* x, const int32_t* y, uint32_t n, uint32_t* out);
    // Bilinear fetches with axes u[i] and v[i] for i in 0..n-1 in that order, as FetchTexel gives them: for a
    // sampler that filters.
    void FetchBilinearRun(const TexelAxis* u, const TexelAxis* v, uint32_t n, uint32_t* out, SpanIsa isa);
    // The same for fetches that all take axis v.
    void FetchBilinearRow(const TexelAxis* u, const TexelAxis& v, uint32_t n, uint32_t* out, SpanIsa isa);

    // Whether the AVX2 lane fetches below serve this sampler now: its format has a reader and its texel reads go
    // straight to memory (no copy of the cached page is in use and no access trace is kept).
    bool LaneFetches() const {
        return m_lanes && (m_cache == nullptr || (!m_cache->tracking && !m_cache->copyValid && !m_cache->targetOverlap));
    }
    // Nearest fetches of `groups` groups of eight lanes, (x[8g + k], y[8g + k]) into out[8g + k] for lane k of
    // group g, as FetchTexel gives them, with the page cache left as fetching the groups in order, and in the last
    // group the lanes of lastMask in lane order, leaves it. Coordinates are wrapped ones. Call only where
    // LaneFetches() holds and the processor has AVX2.
    void FetchNearestGroupsAvx2(const int32_t* x, const int32_t* y, uint32_t groups, uint32_t lastMask,
                                uint32_t* out) {
        const uint32_t address = m_laneFetchers.nearest(m_laneSource, x, y, groups, lastMask, out);
        if (m_cache != nullptr && groups != 0 && lastMask != 0) m_cache->page = address & ~(kGsPageBytes - 1);
    }

    // FetchTexel in two steps: the reads of one fetch into entry i, then the colours of entries 0..n-1.
    // The reads go through the page cache; the second step touches no memory.
    void ReadFootprint(const TexelAxis& u, const TexelAxis& v, TexelFootprints& footprints, uint32_t i);
    void FilterFootprints(const TexelFootprints& footprints, uint32_t n, uint32_t* out, SpanIsa isa) const;

private:
    // FetchBilinearRun and FetchBilinearRow where LaneFetches() holds and the processor has AVX2; a null v takes
    // row for every fetch.
    void fetchBilinearAvx2(const TexelAxis* u, const TexelAxis* v, const TexelAxis& row, uint32_t n, uint32_t* out) {
        if (n == 0) return;
        const uint32_t address = m_laneFetchers.bilinear(m_laneSource, u, v, row, n, out);
        if (m_cache != nullptr) m_cache->page = address & ~(kGsPageBytes - 1);
    }

    // The four texels of entries 0..n-1 as colours of the texture's format (32-bit colour reads need none).
    void ConvertFootprints(TexelFootprints& footprints, uint32_t n) const;

    TexelAxis axis(float p, uint32_t size, uint32_t mode, uint32_t min, uint32_t max) const {
        if (!m_bilinear) return {WrapTexCoord(truncToInt32(p), size, mode, min, max), 0, 0.0f};
        const float q = p - 0.5f;
        const float f = std::floor(q);
        const int32_t c = truncToInt32(f);  // at most 2^31 - 128, so c + 1 cannot overflow
        return {WrapTexCoord(c, size, mode, min, max), WrapTexCoord(c + 1, size, mode, min, max), q - f};
    }

    uint32_t convert(uint32_t raw) const {
        switch (m_psm) {
            case kPsmCt32:
            case kPsmZ32:
            case kPsmZ24:
                return raw;
            case kPsmCt24:
                return ApplyTexa(m_ta0, m_aem, m_ta1, kPsmCt24, raw & 0xFF'FFFF);
            case kPsmCt16:
            case kPsmCt16S:
                return ApplyTexa(m_ta0, m_aem, m_ta1, m_psm, Expand16To32(raw));
            case kPsmZ16:
            case kPsmZ16S:
                return Expand16To32(raw);
            default:  // the indexed formats
                return m_palette[raw & 0xFF];
        }
    }

    const uint8_t* m_memory;
    TexturePageCache* m_cache;
    TexelReadFn m_read;
    TexelQuadFn m_quad;
    TexelRunFn m_run;
    TexelQuadRunFn m_quadRun;
    TexelQuadRowFn m_quadRow;
    const uint32_t* m_palette = nullptr;
    TexelLaneSource m_laneSource;
    TexelLaneFetchers m_laneFetchers;
    bool m_lanes = false;
    uint32_t m_psm, m_tbp0, m_tbw;
    uint32_t m_width, m_height;
    uint32_t m_wms, m_wmt, m_minu, m_maxu, m_minv, m_maxv;
    uint8_t m_ta0, m_aem, m_ta1;
    bool m_fst;
    bool m_bilinear;
    bool m_readable;
};
