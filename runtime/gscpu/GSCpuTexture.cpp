/*
 * Turns a primitive's texture state into RGBA8 colours, by nearest or bilinear fetches. The
 * constructor settles the readers, wrap fields and palette once, and the fetches then work from
 * those. A fetch reads raw texels through the page cache, converts them to colours and, when
 * bilinear, blends four of them. Single fetches finish one pixel at a time; the run and row
 * fetches take a whole span through each stage, or hand it to the AVX2 lane fetchers where these
 * may serve. Without a snapshot, the samplers of one thread share that thread's single cached
 * palette.
 */
#include "runtime/gscpu/GSCpuTexture.h"

#include <emmintrin.h>

#include <bit>
#include <cmath>

#include "runtime/gscpu/GSCpuFloat.h"

namespace {

bool isIndexed(uint32_t psm) {
    return psm == kPsmT8 || psm == kPsmT4 || psm == kPsmT8H || psm == kPsmT4HL || psm == kPsmT4HH;
}

bool isFourBit(uint32_t psm) {
    return psm == kPsmT4 || psm == kPsmT4HL || psm == kPsmT4HH;
}

bool isColour16(uint32_t psm) {
    return psm == kPsmCt16 || psm == kPsmCt16S;
}

// The four channels of a texel as floats, R in lane 0.
inline __m128 channelsOf(uint32_t texel) {
    // Unpacking against zero widens the bytes to 16 and then 32 bits unsigned, so a channel of 200
    // stays 200 in the conversion to float.
    const __m128i zero = _mm_setzero_si128();
    return _mm_cvtepi32_ps(
        _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(texel)), zero), zero));
}

// The bilinear blend of a 2x2 footprint (ul vt, ur vt, ul vb, ur vb), all four channels at once. Each channel
// rounds to nearest with halves away from zero and clamps to a byte; NaN ends as 0.
inline uint32_t filterQuad(const uint32_t t[4], float uw, float vw) {
    const __m128 wu = _mm_set1_ps(uw), wv = _mm_set1_ps(vw);
    const __m128 t00 = channelsOf(t[0]), t10 = channelsOf(t[1]), t01 = channelsOf(t[2]), t11 = channelsOf(t[3]);
    // Blends across u first, then down v. With a top pair 10, 20, a bottom pair 30, 50, uw 0.5 and
    // vw 0.25: top is 15, bottom 40, and v is 21.25, which ends as 21. The AVX2 form takes the
    // same steps in the same order, so a change here must be made there too.
    const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), wu));
    const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), wu));
    const __m128 v = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), wv));
    // Above 0 and below 255: the whole part, plus one for a fraction of at least a half (the fraction is exact);
    // 255 from 255 up; 0 for the rest and NaN.
    const __m128i whole = _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(255.0f)));
    const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
    // The comparison gives -1 in lanes that round up, so subtracting it adds one: 127.5 has whole
    // 127 and fraction 0.5 and becomes 128.
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));
    __m128i rounded = _mm_sub_epi32(whole, up);
    // At 255.5 the whole part is 255 and the fraction rounds it up to 256, so lanes from 255 up
    // are replaced by 255.
    rounded = _mm_or_si128(_mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(255.0f))), _mm_set1_epi32(255)),
                           _mm_andnot_si128(_mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(255.0f))), rounded));
    // The minimum above yields 255 for a NaN lane; only this mask, false for NaN, turns it into 0.
    // It clears negative lanes as well.
    rounded = _mm_and_si128(rounded, _mm_castps_si128(_mm_cmpgt_ps(v, _mm_setzero_ps())));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(rounded, rounded), rounded)));
}

// The palette a raster thread expanded last, with what it was expanded from.
struct PaletteCache {
    bool valid = false;
    uint64_t generation = 0;
    const uint16_t* clut = nullptr;
    uint8_t cpsm = 0, csm = 0, csa = 0, psm = 0, ta0 = 0, ta1 = 0, aem = 0;
    uint32_t colours[256];
};

// One per thread, so lookups and rebuilds need no lock.
thread_local PaletteCache t_paletteCache;

// The result points into the thread's cache, not to a copy: it holds these colours only until a
// call on the same thread with a different key rebuilds them in place.
const uint32_t* cachedPalette(const GsPrimitiveRecord& prim, const RasterTarget& target) {
    PaletteCache& cache = t_paletteCache;
    const GsTex0& t = prim.context.tex0;
    const GsTexA& a = prim.texa;
    // The key must cover everything BuildPalette reads. A change to the CLUT's contents shows only
    // through the generation, so without that comparison old colours would stay in use.
    if (!cache.valid || cache.generation != target.clutGeneration || cache.clut != target.clut ||
        cache.cpsm != t.cpsm || cache.csm != t.csm || cache.csa != t.csa || cache.psm != t.psm ||
        cache.ta0 != a.ta0 || cache.ta1 != a.ta1 || cache.aem != a.aem) {
        BuildPalette(target.clut, prim, cache.colours);
        cache.valid = true;
        cache.generation = target.clutGeneration;
        cache.clut = target.clut;
        cache.cpsm = t.cpsm;
        cache.csm = t.csm;
        cache.csa = t.csa;
        cache.psm = t.psm;
        cache.ta0 = a.ta0;
        cache.ta1 = a.ta1;
        cache.aem = a.aem;
    }
    return cache.colours;
}

}  // namespace

// Fills all 256 entries for every index width. A 4-bit format repeats its 16 colours through the
// table, so a lookup masked with 0xFF stays in bounds.
void BuildPalette(const uint16_t* clut, const GsPrimitiveRecord& snapshot, uint32_t out[256]) {
    const GsTex0& t = snapshot.context.tex0;
    const GsTexA& a = snapshot.texa;
    const bool c16 = isColour16(t.cpsm);
    const bool four = isFourBit(t.psm);
    const bool eight = t.psm == kPsmT8 || t.psm == kPsmT8H;
    // CSA counts in steps of 16 entries. A 16-bit CLUT has 512, a 32-bit one 256, so there the top
    // bit of CSA drops out: CSA 17 gives 272, masked to 16.
    const uint32_t base = (t.csa * 16u) & (c16 ? 0x1F0u : 0xF0u);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t d = four ? i & 0xF : i & 0xFF;
        uint32_t index = (base + d) & (c16 ? 511u : 255u);
        if (!c16 && t.csm == 0 && eight) {
            // CSM1 with a 32-bit CLUT holds 256 entries: an offset past the end falls back to the last 16.
            uint32_t c = base + (d & 0xF0);
            // With CSA 2 and i 0xE5, c is 32 + 224 = 256, becomes 240, and the index is 245; plain
            // wrapping would have given 5.
            if (c >= 256) c = 240;
            index = c | (i & 0xF);
        }
        switch (t.cpsm) {
            case kPsmCt32:
                // A 32-bit entry is stored as two halves, the upper one 256 places after the
                // lower. The index is at most 255 here, so the buffer must hold 512 values.
                out[i] = clut[index] | uint32_t{clut[index + 256]} << 16;
                break;
            case kPsmCt24:
                out[i] = ApplyTexa(a.ta0, a.aem, a.ta1, kPsmCt24,
                                   (clut[index] | uint32_t{clut[index + 256]} << 16) & 0xFF'FFFF);
                break;
            case kPsmCt16:
            case kPsmCt16S:
                // The expansion keeps the entry's alpha bit as bit 31, which ApplyTexa tests to
                // choose between TA1 and TA0.
                out[i] = ApplyTexa(a.ta0, a.aem, a.ta1, t.cpsm, Expand16To32(clut[index]));
                break;
            default:
                out[i] = kUnreadableTexel;
                break;
        }
    }
}

// The sampler keeps pointers to local memory, the page cache and the palette, so all of them must
// outlive it.
TextureSampler::TextureSampler(const GsPrimitiveRecord& prim, const RasterTarget& target, TexturePageCache* cache,
                               const PaletteSnapshot* palette)
    : m_memory(target.memory), m_cache(cache) {
    const GSContext& c = prim.context;
    m_psm = c.tex0.psm;
    m_tbp0 = c.tex0.tbp0;
    m_tbw = c.tex0.tbw;
    m_read = TexelReader(m_psm);
    m_quad = TexelQuadReader(m_psm);
    m_run = TexelRunReader(m_psm);
    m_quadRun = TexelQuadRunReader(m_psm);
    m_quadRow = TexelQuadRowReader(m_psm);
    m_readable = false;
    for (uint32_t psm : kSupportedPsms) m_readable = m_readable || psm == m_psm;
    // Also fills in the layout of the lane source; the rest of that source is set at the end, once
    // the palette and TEXA fields are known.
    m_lanes = m_readable && TexelLayoutOf(m_psm, m_tbp0, m_tbw, m_laneSource.layout);
    if (isIndexed(m_psm)) m_palette = palette != nullptr ? palette->colours : cachedPalette(prim, target);
    // A size of 0 becomes 1, because repeat wrapping masks with size - 1: 0 would give a mask of
    // all ones and leave coordinates unwrapped, while 1 sends them all to texel 0.
    m_width = prim.textureWidth != 0 ? prim.textureWidth : 1;
    m_height = prim.textureHeight != 0 ? prim.textureHeight : 1;
    const uint64_t clamp = c.clamp;
    m_wms = clamp & 3;
    m_wmt = (clamp >> 2) & 3;
    m_minu = (clamp >> 4) & 0x3FF;
    m_maxu = (clamp >> 14) & 0x3FF;
    m_minv = (clamp >> 24) & 0x3FF;
    m_maxv = (clamp >> 34) & 0x3FF;
    m_ta0 = prim.texa.ta0;
    m_aem = prim.texa.aem;
    m_ta1 = prim.texa.ta1;
    m_fst = prim.prim.fst != 0;
    m_bilinear = prim.bilinear != 0;
    if (m_lanes) {
        m_laneSource.memory = m_memory;
        m_laneSource.ta0 = m_ta0;
        m_laneSource.aem = m_aem;
        m_laneSource.ta1 = m_ta1;
        m_laneSource.palette = m_palette;
        m_laneFetchers = LaneFetchersAvx2(m_psm);
    }
}

uint32_t TextureSampler::FetchTexel(const TexelAxis& u, const TexelAxis& v) {
    if (!m_readable) return kUnreadableTexel;
    if (!m_bilinear)
        return convert(m_read(m_cache, m_memory, m_tbp0, m_tbw, static_cast<uint32_t>(u.c0),
                              static_cast<uint32_t>(v.c0)));
    uint32_t t[4];
    m_quad(m_cache, m_memory, m_tbp0, m_tbw, static_cast<uint32_t>(u.c0), static_cast<uint32_t>(u.c1),
           static_cast<uint32_t>(v.c0), static_cast<uint32_t>(v.c1), t);
    if (m_psm != kPsmCt32)  // PSMCT32 texels are their colours
        for (uint32_t& texel : t) texel = convert(texel);
    return filterQuad(t, u.w, v.w);
}

// Unreadable and nearest fetches write t00 alone and leave the other corners and weights unset;
// FilterFootprints tests the same two conditions before it reads them.
void TextureSampler::ReadFootprint(const TexelAxis& u, const TexelAxis& v, TexelFootprints& f, uint32_t i) {
    if (!m_readable) {
        f.t00[i] = kUnreadableTexel;
        return;
    }
    if (!m_bilinear) {
        f.t00[i] = convert(
            m_read(m_cache, m_memory, m_tbp0, m_tbw, static_cast<uint32_t>(u.c0), static_cast<uint32_t>(v.c0)));
        return;
    }
    uint32_t t[4];
    m_quad(m_cache, m_memory, m_tbp0, m_tbw, static_cast<uint32_t>(u.c0), static_cast<uint32_t>(u.c1),
           static_cast<uint32_t>(v.c0), static_cast<uint32_t>(v.c1), t);
    if (m_psm != kPsmCt32)
        for (uint32_t& texel : t) texel = convert(texel);
    f.t00[i] = t[0];
    f.t10[i] = t[1];
    f.t01[i] = t[2];
    f.t11[i] = t[3];
    f.uw[i] = u.w;
    f.vw[i] = v.w;
}

void TextureSampler::FilterFootprints(const TexelFootprints& f, uint32_t n, uint32_t* out, SpanIsa isa) const {
    if (!m_readable || !m_bilinear) {
        for (uint32_t i = 0; i < n; ++i) out[i] = f.t00[i];
    } else if (isa == SpanIsa::Avx2) {
        FilterFootprintsAvx2(f, n, out);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t t[4] = {f.t00[i], f.t10[i], f.t01[i], f.t11[i]};
            out[i] = filterQuad(t, f.uw[i], f.vw[i]);
        }
    }
}

void TextureSampler::FetchNearestRun(const int32_t* x, const int32_t* y, uint32_t n, uint32_t* out) {
    if (!m_readable) {
        for (uint32_t i = 0; i < n; ++i) out[i] = kUnreadableTexel;
        return;
    }
    // Leaves raw texels in out, which the switch then converts in place. It must sort the formats
    // as convert does, but chooses once per run instead of once per texel.
    m_run(m_cache, m_memory, m_tbp0, m_tbw, x, y, n, out);
    switch (m_psm) {
        case kPsmCt32:
        case kPsmZ32:
        case kPsmZ24:
            break;
        case kPsmT8:
        case kPsmT4:
        case kPsmT8H:
        case kPsmT4HL:
        case kPsmT4HH:
            for (uint32_t i = 0; i < n; ++i) out[i] = m_palette[out[i] & 0xFF];
            break;
        default:
            for (uint32_t i = 0; i < n; ++i) out[i] = convert(out[i]);
            break;
    }
}

// For raw texels from the run and row readers only. ReadFootprint has already converted its
// entries, and a second pass would use colours as palette indices.
void TextureSampler::ConvertFootprints(TexelFootprints& f, uint32_t n) const {
    if (m_psm == kPsmCt32) return;
    for (uint32_t i = 0; i < n; ++i) {
        f.t00[i] = convert(f.t00[i]);
        f.t10[i] = convert(f.t10[i]);
        f.t01[i] = convert(f.t01[i]);
        f.t11[i] = convert(f.t11[i]);
    }
}

void TextureSampler::FetchBilinearRun(const TexelAxis* u, const TexelAxis* v, uint32_t n, uint32_t* out, SpanIsa isa) {
    // The lane path bypasses the cached page copy, so LaneFetches() is asked on each call: the
    // page cache's state can change between calls.
    if (isa == SpanIsa::Avx2 && LaneFetches()) return fetchBilinearAvx2(u, v, TexelAxis{}, n, out);
    TexelFootprints f;
    if (!m_readable) {
        for (uint32_t i = 0; i < n; ++i) f.t00[i] = kUnreadableTexel;
        return FilterFootprints(f, n, out, isa);
    }
    // The reader wants each coordinate in its own array. These and the footprints hold kSpanPixels
    // entries, so n must not exceed that.
    int32_t ul[kSpanPixels] = {}, ur[kSpanPixels] = {}, vt[kSpanPixels] = {}, vb[kSpanPixels] = {};
    for (uint32_t i = 0; i < n; ++i) {
        ul[i] = u[i].c0;
        ur[i] = u[i].c1;
        vt[i] = v[i].c0;
        vb[i] = v[i].c1;
        f.uw[i] = u[i].w;
        f.vw[i] = v[i].w;
    }
    m_quadRun(m_cache, m_memory, m_tbp0, m_tbw, ul, ur, vt, vb, n, f.t00, f.t10, f.t01, f.t11);
    ConvertFootprints(f, n);
    FilterFootprints(f, n, out, isa);
}

void TextureSampler::FetchBilinearRow(const TexelAxis* u, const TexelAxis& v, uint32_t n, uint32_t* out, SpanIsa isa) {
    // A null v tells the lane fetcher to use the row axis for every pixel.
    if (isa == SpanIsa::Avx2 && LaneFetches()) return fetchBilinearAvx2(u, nullptr, v, n, out);
    TexelFootprints f;
    if (!m_readable) {
        for (uint32_t i = 0; i < n; ++i) f.t00[i] = kUnreadableTexel;
        return FilterFootprints(f, n, out, isa);
    }
    int32_t ul[kSpanPixels] = {}, ur[kSpanPixels] = {};
    for (uint32_t i = 0; i < n; ++i) {
        ul[i] = u[i].c0;
        ur[i] = u[i].c1;
        f.uw[i] = u[i].w;
        // The shared weight is repeated per entry because FilterFootprints reads one for each
        // pixel.
        f.vw[i] = v.w;
    }
    m_quadRow(m_cache, m_memory, m_tbp0, m_tbw, ul, ur, static_cast<uint32_t>(v.c0), static_cast<uint32_t>(v.c1), n,
              f.t00, f.t10, f.t01, f.t11);
    ConvertFootprints(f, n);
    FilterFootprints(f, n, out, isa);
}

// With FST and u = 28 the position is 1.75 texels: nearest takes texel 1, while bilinear takes
// texels 1 and 2 with weight 0.25 on the second, before wrapping.
uint32_t TextureSampler::SampleTexture(float s, float t, float q, uint32_t u, uint32_t v) {
    TexelAxis au, av;
    SampleAxes(s, t, q, u, v, au, av);
    return FetchTexel(au, av);
}
