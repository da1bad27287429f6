// Primitive setup and rasterization: points, lines, triangles and sprites, clipped to the scissor rectangle and to
// the band's rows. Antialiasing (AA1), the scan mask, dithering and mipmapping are not implemented: those register
// fields are carried in the record and never read.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/gscpu/GSCpuFloat.h"
#include "runtime/gscpu/GSCpuPixel.h"
#include "runtime/gscpu/GSCpuTexture.h"
#include "runtime/gscpu/GSRasterBackend.h"

namespace {

enum : uint8_t { kPoint = 0, kLine = 1, kLineStrip = 2, kTriangle = 3, kStrip = 4, kFan = 5, kSprite = 6 };

// Column texel axes of the sprite being drawn; kept per thread, its storage only grows.
thread_local std::vector<TexelAxis> t_spriteColumns;

inline uint32_t rgbaOf(const GsVertex& v) {
    return uint32_t{v.r} | uint32_t{v.g} << 8 | uint32_t{v.b} << 16 | uint32_t{v.a} << 24;
}

inline float floatOf(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// A 64-bit value as a pixel coordinate: values beyond 32 bits lie outside every scissor rectangle anyway.
inline int32_t saturate32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The integer pixel of a vertex coordinate: the value is truncated first, then the offset's integer part is
// subtracted, so the offset's fraction is ignored.
inline int32_t pixelOf(float v, uint16_t offset) {
    return saturate32(int64_t{truncToInt32(v)} - (offset >> 4));
}

inline uint32_t depthOf(double z) {
    return static_cast<uint32_t>(truncToInt64(z));
}

// truncToInt32(floor(d)) and truncToInt32(ceil(d)). Always inline, also into the AVX2 row kernels, where floor
// and ceil take one instruction; elsewhere a value within 32 bits is truncated and stepped, without a call.
inline __attribute__((always_inline)) int32_t floorToInt32(double d) {
    if (!(d >= -2147483648.0 && d < 2147483648.0)) return truncToInt32(std::floor(d));
    const int32_t i = static_cast<int32_t>(d);
    return static_cast<double>(i) > d ? i - 1 : i;
}
inline __attribute__((always_inline)) int32_t ceilToInt32(double d) {
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return truncToInt32(std::ceil(d));
    const int32_t i = static_cast<int32_t>(d);
    return static_cast<double>(i) < d ? i + 1 : i;
}

inline float texelQuotient(float v, float q) {
    return v / (std::fabs(q) <= 1e-8f ? 1.0f : q);
}

// The fields of a primitive and its target that its PixelPipeState is built from.
struct PipeKey {
    const void* memory;
    const void* readTable;
    const void* writeTable;
    uint64_t test, alpha, fba;
    uint32_t fbp, fbw, fbmsk, zbp;
    uint16_t scax0, scax1, scay0, scay1;
    uint8_t psm, zpsm, zmsk, fge, abe, pabe, fcr, fcg;
    uint8_t fcb, unused[7];

    PipeKey(const GsPrimitiveRecord& p, const RasterTarget& t)
        : memory(t.memory),
          readTable(t.readTable),
          writeTable(t.writeTable),
          test(p.context.test),
          alpha(p.context.alpha),
          fba(p.context.fba),
          fbp(p.context.fbp),
          fbw(p.context.fbw),
          fbmsk(p.context.fbmsk),
          zbp(p.context.zbp),
          scax0(p.context.scax0),
          scax1(p.context.scax1),
          scay0(p.context.scay0),
          scay1(p.context.scay1),
          psm(p.context.psm),
          zpsm(p.context.zpsm),
          zmsk(p.context.zmsk),
          fge(p.prim.fge),
          abe(p.prim.abe),
          pabe(p.pabe),
          fcr(p.fogcol.fcr),
          fcg(p.fogcol.fcg),
          fcb(p.fogcol.fcb),
          unused{} {}
    // Word by word, without a call.
    bool operator==(const PipeKey& o) const {
        using Words = std::array<uint64_t, sizeof(PipeKey) / 8>;
        const Words a = std::bit_cast<Words>(*this), b = std::bit_cast<Words>(o);
        uint64_t differ = 0;
        for (size_t i = 0; i < a.size(); ++i) differ |= a[i] ^ b[i];
        return differ == 0;
    }
};
static_assert(std::has_unique_object_representations_v<PipeKey> && sizeof(PipeKey) % 8 == 0);

// The pipeline state a thread last built, and whether the AVX2 row walkers take it (for a job that logs no
// writes): consecutive primitives mostly share their drawing state, so it is built once for a run of them rather
// than for every primitive and band.
struct PipeStateMemo {
    std::optional<PipeKey> key;
    std::optional<PixelPipeState> state;
    bool rowsDrawable = false;
};
thread_local PipeStateMemo t_pipeState;

const PipeStateMemo& pipeStateOf(const GsPrimitiveRecord& p, const RasterTarget& target) {
    PipeStateMemo& memo = t_pipeState;
    const PipeKey key(p, target);
    if (!memo.key || !(*memo.key == key)) {
        memo.key.reset();
        memo.state.emplace(p, target);
        memo.rowsDrawable = TriangleRowsDrawableAvx2(*memo.state);
        memo.key = key;
    }
    return memo;
}

// What every walker shares for one primitive and band.
struct Walk {
    Walk(const GsPrimitiveRecord& p, BandJob& j, const RasterTarget& target)
        : Walk(p, j, pipeStateOf(p, target)) {}

    bool rowInBand(int64_t y) const { return y >= job.yBegin && y < job.yEnd; }

    // TriangleRowsDrawableAvx2(state).
    bool rowsDrawableAvx2() const { return rowsDrawable && state.log == nullptr; }

    // Whether a run may fetch all its texels before writing any pixel. Band jobs always do. A serial draw does
    // unless the primitive samples pages of its own targets: only then can a pixel written earlier in the run
    // reach a later texel read (when the reads move to another page and back), so it goes pixel by pixel.
    bool gathersTexels() const { return job.inBand || job.cache == nullptr || !job.cache->targetOverlap; }

    // The access bookkeeping around a texel fetch.
    void beforeFetch(int32_t x, int32_t y) const {
        if (job.tracking && job.cache != nullptr) job.cache->key = {job.primitiveIndex, y, x, 0};
    }
    void afterFetch(int32_t x, int32_t y) const {
        if (job.progress != nullptr) *job.progress = {job.primitiveIndex, y, x, true};
    }
    // Whether every fetch needs its own bookkeeping: a tracked job keys each pixel's reads. Otherwise only the
    // last fetched pixel of a run is recorded, so a run's fetches may be made in one go.
    bool keysFetches() const { return job.tracking && job.cache != nullptr; }

    const GsPrimitiveRecord& prim;
    BandJob& job;
    PixelPipeState state;
    bool rowsDrawable;

private:
    Walk(const GsPrimitiveRecord& p, BandJob& j, const PipeStateMemo& memo)
        : prim(p), job(j), state(*memo.state), rowsDrawable(memo.rowsDrawable) {
        state.snapshot = &p;
        if (j.tracking && j.log != nullptr && j.trackedPages != nullptr) {
            state.log = j.log;
            state.trackedPages = j.trackedPages;
        }
        state.primitiveIndex = j.primitiveIndex;
    }
};

void drawPoint(Walk& walk) {
    const GsVertex& v = walk.prim.vertices[0];
    const GSContext& c = walk.prim.context;
    const int32_t x = pixelOf(v.x, c.ofx), y = pixelOf(v.y, c.ofy);
    if (!walk.rowInBand(y)) return;
    ProcessPixel(walk.state, x, y, rgbaOf(v), depthOf(v.z), v.fog);
}

// Bresenham from vertex 0 to vertex 1, both ends drawn; every band walks the whole line and draws its own rows.
void drawLine(Walk& walk) {
    const GsVertex& v0 = walk.prim.vertices[0];
    const GsVertex& v1 = walk.prim.vertices[1];
    const GSContext& c = walk.prim.context;
    const PixelPipeState& s = walk.state;
    const int64_t x0 = pixelOf(v0.x, c.ofx), y0 = pixelOf(v0.y, c.ofy);
    const int64_t x1 = pixelOf(v1.x, c.ofx), y1 = pixelOf(v1.y, c.ofy);
    const int64_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const int64_t n = std::max(dx, dy);
    const float step = 1.0f / static_cast<float>(std::max<int64_t>(n, 1));
    const bool gouraud = walk.prim.prim.iip != 0;
    const uint32_t flat = rgbaOf(v1);
    const uint8_t c0[4] = {v0.r, v0.g, v0.b, v0.a}, c1[4] = {v1.r, v1.g, v1.b, v1.a};
    int64_t err = dx - dy, x = x0, y = y0;
    for (int64_t i = 0;; ++i) {
        if (walk.rowInBand(y) && x >= s.scax0 && x <= s.scax1 && y >= s.scay0 && y <= s.scay1) {
            const float t = static_cast<float>(i) * step;
            uint32_t colour = flat;
            if (gouraud) {
                colour = 0;
                for (int k = 0; k < 4; ++k) {
                    const float d = static_cast<float>(int32_t{c1[k]} - int32_t{c0[k]});
                    colour |= static_cast<uint32_t>(clampToByte(truncToInt32(std::fma(t, d, static_cast<float>(c0[k]))))) << (8 * k);
                }
            }
            const double z = std::fma(static_cast<double>(t), v1.z - v0.z, v0.z);
            const float fog = std::fma(t, static_cast<float>(int32_t{v1.fog} - int32_t{v0.fog}), static_cast<float>(v0.fog));
            ProcessPixel(s, static_cast<int32_t>(x), static_cast<int32_t>(y), colour, depthOf(z),
                         static_cast<uint8_t>(clampToByte(truncToInt32(fog))));
        }
        if (x == x1 && y == y1) break;
        const int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// ---- Triangles ----

// A texture sampler built in place for a textured primitive only; unlike std::optional it does not clear its
// storage first.
class SamplerSlot {
public:
    SamplerSlot() {}
    SamplerSlot(const SamplerSlot&) = delete;
    SamplerSlot& operator=(const SamplerSlot&) = delete;
    ~SamplerSlot() {
        if (m_engaged) m_sampler.~TextureSampler();
    }

    void emplace(const GsPrimitiveRecord& p, const RasterTarget& target, TexturePageCache* cache,
                 const PaletteSnapshot* palette) {
        new (&m_sampler) TextureSampler(p, target, cache, palette);
        m_engaged = true;
    }
    TextureSampler& operator*() { return m_sampler; }
    TextureSampler* operator->() { return &m_sampler; }

private:
    union {
        TextureSampler m_sampler;
    };
    bool m_engaged = false;
};

using Weights = TriangleWeights;

// The interpolated attributes of an inside pixel.
struct TriangleAttributes {
    const GsVertex& v0;
    const GsVertex& v1;
    const GsVertex& v2;
    bool gouraud;

    uint32_t depth(const Weights& w) const {
        const double d = static_cast<double>(w.b2) * v2.z + static_cast<double>(w.b1) * v1.z +
                         static_cast<double>(w.b0) * v0.z + 0.5;
        return static_cast<uint32_t>(truncToInt64(d));
    }
    uint32_t colour(const Weights& w) const {
        if (!gouraud) return rgbaOf(v2);
        const uint8_t a[3][4] = {{v0.r, v0.g, v0.b, v0.a}, {v1.r, v1.g, v1.b, v1.a}, {v2.r, v2.g, v2.b, v2.a}};
        uint32_t out = 0;
        for (int k = 0; k < 4; ++k) {
            const float v = w.b2 * static_cast<float>(a[2][k]) + w.b1 * static_cast<float>(a[1][k]) + w.b0 * static_cast<float>(a[0][k]);
            out |= static_cast<uint32_t>(clampToByte(truncToInt32(v))) << (8 * k);
        }
        return out;
    }
    uint8_t fog(const Weights& w) const {
        const float f = w.b2 * static_cast<float>(v2.fog) + w.b1 * static_cast<float>(v1.fog) + w.b0 * static_cast<float>(v0.fog);
        return static_cast<uint8_t>(clampToByte(truncToInt32(f)));
    }
    // The texel of the pixel: FST coordinates are 1/16-texel values, truncated and taken modulo 2^16; otherwise
    // S, T and Q interpolate linearly in screen space and the sampler divides.
    uint32_t texel(const Weights& w, bool fst, TextureSampler& sampler) const {
        if (fst) {
            const float u = w.b2 * static_cast<float>(v2.u) + w.b1 * static_cast<float>(v1.u) + w.b0 * static_cast<float>(v0.u);
            const float v = w.b2 * static_cast<float>(v2.v) + w.b1 * static_cast<float>(v1.v) + w.b0 * static_cast<float>(v0.v);
            return sampler.SampleTexture(0, 0, 1, static_cast<uint32_t>(truncToInt32(u)) & 0xFFFF,
                                         static_cast<uint32_t>(truncToInt32(v)) & 0xFFFF);
        }
        const float s = w.b2 * floatOf(v2.s) + w.b1 * floatOf(v1.s) + w.b0 * floatOf(v0.s);
        const float t = w.b2 * floatOf(v2.t) + w.b1 * floatOf(v1.t) + w.b0 * floatOf(v0.t);
        const float q = w.b2 * v2.q + w.b1 * v1.q + w.b0 * v0.q;
        return sampler.SampleTexture(s, t, q, 0, 0);
    }
    // The axes texel() fetches with.
    void texelAxes(const Weights& w, bool fst, const TextureSampler& sampler, TexelAxis& au, TexelAxis& av) const {
        if (fst) {
            const float u = w.b2 * static_cast<float>(v2.u) + w.b1 * static_cast<float>(v1.u) + w.b0 * static_cast<float>(v0.u);
            const float v = w.b2 * static_cast<float>(v2.v) + w.b1 * static_cast<float>(v1.v) + w.b0 * static_cast<float>(v0.v);
            sampler.SampleAxes(0, 0, 1, static_cast<uint32_t>(truncToInt32(u)) & 0xFFFF,
                               static_cast<uint32_t>(truncToInt32(v)) & 0xFFFF, au, av);
            return;
        }
        const float s = w.b2 * floatOf(v2.s) + w.b1 * floatOf(v1.s) + w.b0 * floatOf(v0.s);
        const float t = w.b2 * floatOf(v2.t) + w.b1 * floatOf(v1.t) + w.b0 * floatOf(v0.t);
        const float q = w.b2 * v2.q + w.b1 * v1.q + w.b0 * v0.q;
        sampler.SampleAxes(s, t, q, 0, 0, au, av);
    }
};

// The texture function on a run's colours: out[i] = TextureFunction(vertex[i], texel[i]).
void textureFunctionRun(uint32_t tfx, bool tcc, const uint32_t* vertex, const uint32_t* texel, uint32_t n,
                        uint32_t* out, SpanIsa isa) {
    if (isa == SpanIsa::Avx2) return TextureFunctionAvx2(tfx, tcc, vertex, texel, n, out);
    for (uint32_t i = 0; i < n; ++i) out[i] = TextureFunction(tfx, tcc, vertex[i], texel[i]);
}

// Narrows [left, right] by one edge whose weight at column x is s * (x + 0.5) + c, to the columns where it may
// reach the target t, with a margin of two columns; false when no column can.
inline __attribute__((always_inline)) bool narrowByEdge(double s, double t, int32_t& left, int32_t& right) {
    if (std::fabs(s) < 1e-12) return !(t > 0);
    const double p = t / s - 0.5;
    if (std::fabs(p) >= 1e9) return (s > 0) != (p > 0);
    if (s > 0)
        left = std::max(left, floorToInt32(p - 2));
    else if (s < 0)
        right = std::min(right, ceilToInt32(p + 2));
    return true;
}

// The candidate columns of a triangle's rows: [left, right] narrowed edge by edge in 64-bit floats, conservative
// by about two columns on each side.
struct RowColumns {
    double ks, ka;  // the signed and the unsigned reciprocal of the area
    double dx0, dy0, dx1, dy1, dx2, dy2;
    double reach;  // the farthest candidate column from x2
    int32_t left, right;

    // False when row y has no candidates.
    inline __attribute__((always_inline)) bool of(int32_t y, int32_t& l, int32_t& r) const {
        const double cy = y + 0.5;
        l = left;
        r = right;
        const double s0 = ks * (dy1 - dy2);
        const double c0 = ks * ((dx2 - dx1) * (cy - dy2) - (dy1 - dy2) * dx2);
        const double r0 = ka * ((reach * std::fabs(dy1 - dy2) + std::fabs((dx2 - dx1) * (cy - dy2))) * 1e-6 + 1e-6) + 1e-6;
        const double s1 = ks * (dy2 - dy0);
        const double c1 = ks * ((dx0 - dx2) * (cy - dy2) - (dy2 - dy0) * dx2);
        const double r1 = ka * ((std::fabs(dy2 - dy0) * reach + std::fabs((dx0 - dx2) * (cy - dy2))) * 1e-6 + 1e-6) + 1e-6;
        const double s2 = ks * (dy0 - dy1);
        const double t2 = -(1 - c0 - c1) - 1.01e-4 - (r0 + r1);
        return narrowByEdge(s0, -c0 - 1e-4 - r0, l, r) && narrowByEdge(s1, -c1 - 1e-4 - r1, l, r) &&
               narrowByEdge(s2, t2, l, r) && r >= l;
    }
};

#define CORVANE_AVX2_FMA __attribute__((target("avx2,fma")))

// One edge of RowColumns::of on four rows at once: the same steps in every lane (s is the same for all rows).
CORVANE_AVX2_FMA inline __attribute__((always_inline)) void narrowByEdge4(double s, __m256d t, __m128i& left,
                                                                          __m128i& right, __m128i& none) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    // Lanes as 32-bit masks: -1.0 converts to -1.
    const auto mask32 = [](__m256d m) CORVANE_AVX2_FMA {
        return _mm256_cvtpd_epi32(_mm256_and_pd(m, _mm256_set1_pd(-1.0)));
    };
    if (std::fabs(s) < 1e-12) {
        none = _mm_or_si128(none, mask32(_mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_GT_OQ)));
        return;
    }
    const __m256d p = _mm256_sub_pd(_mm256_div_pd(t, _mm256_set1_pd(s)), _mm256_set1_pd(0.5));
    const __m256d big = _mm256_cmp_pd(_mm256_andnot_pd(sign, p), _mm256_set1_pd(1e9), _CMP_GE_OQ);
    const __m256d positive = _mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m128i narrows = _mm_xor_si128(mask32(big), _mm_set1_epi32(-1));
    if (s > 0) {
        none = _mm_or_si128(none, mask32(_mm256_and_pd(big, positive)));
        const __m128i at = _mm256_cvttpd_epi32(_mm256_floor_pd(_mm256_sub_pd(p, _mm256_set1_pd(2.0))));
        left = _mm_blendv_epi8(left, _mm_max_epi32(left, at), narrows);
    } else if (s < 0) {
        none = _mm_or_si128(none, mask32(_mm256_andnot_pd(positive, big)));
        const __m128i at = _mm256_cvttpd_epi32(_mm256_ceil_pd(_mm256_add_pd(p, _mm256_set1_pd(2.0))));
        right = _mm_blendv_epi8(right, _mm_min_epi32(right, at), narrows);
    }
}

// RowColumns::of for rows y..y+3: their columns into l and r, and bit k set when row y + k has candidates.
CORVANE_AVX2_FMA uint32_t rowColumns4Avx2(const RowColumns& c, int32_t y, int32_t l[4], int32_t r[4]) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d cy =
        _mm256_add_pd(_mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(y), _mm_setr_epi32(0, 1, 2, 3))), _mm256_set1_pd(0.5));
    const __m256d dy = _mm256_sub_pd(cy, _mm256_set1_pd(c.dy2));
    const __m256d a0 = _mm256_mul_pd(_mm256_set1_pd(c.dx2 - c.dx1), dy);
    const __m256d a1 = _mm256_mul_pd(_mm256_set1_pd(c.dx0 - c.dx2), dy);
    const __m256d ks = _mm256_set1_pd(c.ks), ka = _mm256_set1_pd(c.ka);
    const __m256d micro = _mm256_set1_pd(1e-6);
    const __m256d c0 = _mm256_mul_pd(ks, _mm256_sub_pd(a0, _mm256_set1_pd((c.dy1 - c.dy2) * c.dx2)));
    const __m256d r0 = _mm256_add_pd(
        _mm256_mul_pd(ka, _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(c.reach * std::fabs(c.dy1 - c.dy2)),
                                                                    _mm256_andnot_pd(sign, a0)),
                                                      micro),
                                        micro)),
        micro);
    const __m256d c1 = _mm256_mul_pd(ks, _mm256_sub_pd(a1, _mm256_set1_pd((c.dy2 - c.dy0) * c.dx2)));
    const __m256d r1 = _mm256_add_pd(
        _mm256_mul_pd(ka, _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(std::fabs(c.dy2 - c.dy0) * c.reach),
                                                                    _mm256_andnot_pd(sign, a1)),
                                                      micro),
                                        micro)),
        micro);
    const __m256d margin = _mm256_set1_pd(1e-4);
    const __m256d t0 = _mm256_sub_pd(_mm256_sub_pd(_mm256_xor_pd(c0, sign), margin), r0);
    const __m256d t1 = _mm256_sub_pd(_mm256_sub_pd(_mm256_xor_pd(c1, sign), margin), r1);
    const __m256d t2 = _mm256_sub_pd(
        _mm256_sub_pd(_mm256_xor_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), c0), c1), sign),
                      _mm256_set1_pd(1.01e-4)),
        _mm256_add_pd(r0, r1));
    __m128i left = _mm_set1_epi32(c.left), right = _mm_set1_epi32(c.right), none = _mm_setzero_si128();
    narrowByEdge4(c.ks * (c.dy1 - c.dy2), t0, left, right, none);
    narrowByEdge4(c.ks * (c.dy2 - c.dy0), t1, left, right, none);
    narrowByEdge4(c.ks * (c.dy0 - c.dy1), t2, left, right, none);
    none = _mm_or_si128(none, _mm_cmpgt_epi32(left, right));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l), left);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r), right);
    return ~static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(none))) & 0xF;
}

void drawTriangle(Walk& walk, const RasterTarget& target) {
    const GsPrimitiveRecord& p = walk.prim;
    const GSContext& c = p.context;
    const GsVertex &v0 = p.vertices[0], &v1 = p.vertices[1], &v2 = p.vertices[2];
    const float ox = static_cast<float>(c.ofx >> 4), oy = static_cast<float>(c.ofy >> 4);
    const float x0 = v0.x - ox, y0 = v0.y - oy, x1 = v1.x - ox, y1 = v1.y - oy, x2 = v2.x - ox, y2 = v2.y - oy;

    const int32_t sx0 = c.scax0, sx1 = c.scax1, sy0 = c.scay0, sy1 = c.scay1;
    int32_t left = floorToInt32(std::min({x0, x1, x2})), right = ceilToInt32(std::max({x0, x1, x2}));
    int32_t top = floorToInt32(std::min({y0, y1, y2})), bottom = ceilToInt32(std::max({y0, y1, y2}));
    left = std::min(std::max(left, sx0), sx1);
    right = right >= sx0 ? std::min(right, sx1) : sx0;
    top = std::min(std::max(top, sy0), sy1);
    bottom = bottom >= sy0 ? std::min(bottom, sy1) : sy0;
    const int32_t first = std::max(top, walk.job.yBegin);
    const int32_t last = static_cast<int32_t>(std::min<int64_t>(bottom, int64_t{walk.job.yEnd} - 1));
    if (last < first) return;

    const bool textured = p.prim.tme != 0;
    // The pieces of the rows ahead are fetched while a row is drawn: the first eight rows' before anything else.
    constexpr int32_t kPrefetchRows = 8;
    const bool vectorRows = (!textured || walk.gathersTexels()) && walk.job.isa == SpanIsa::Avx2;
    if (vectorRows) PrefetchSpanRows(walk.state, left, right, first, std::min(last, first + kPrefetchRows - 1));
    SamplerSlot sampler;
    if (textured) sampler.emplace(p, target, walk.job.cache, walk.job.palette);

    const float area = std::fma(x0 - x2, y1 - y2, (y0 - y2) * (x2 - x1));
    if (!(std::fabs(area) >= 0.001f)) return;
    const float k = 1.0f / std::fabs(area);
    const bool negative = area < 0;
    const double ks = negative ? -static_cast<double>(k) : static_cast<double>(k), ka = k;

    const TriangleAttributes attributes{v0, v1, v2, p.prim.iip != 0};
    const bool fst = p.prim.fst != 0;
    const uint32_t tfx = c.tex0.tfx;
    const bool tcc = c.tex0.tcc != 0;
    // Untextured rows and textured rows that may gather their texels go to the span writer in runs; both ways
    // give the same pixels.
    const bool batched = !textured || walk.gathersTexels();
    const SpanWriter writer = SelectSpanWriter(walk.state.framePsm, walk.state.depthPsm, walk.job.isa);
    JobPixelStats* stats = walk.job.stats;
    const bool big = int64_t{bottom - top + 1} * (right - left + 1) >= 0x10000;

    TriangleRowKernel kernel;
    kernel.x2 = x2;
    kernel.slope0 = y1 - y2;
    kernel.slope1 = y2 - y0;
    kernel.k = k;
    kernel.negative = negative;
    kernel.gouraud = attributes.gouraud;
    kernel.flat = rgbaOf(v2);
    if (vectorRows) {
        const GsVertex* vs[3] = {&v0, &v1, &v2};
        for (int i = 0; i < 3; ++i) {
            if (attributes.gouraud) {
                // R, G, B and A widened to 32 bits and converted together.
                const __m128i zero = _mm_setzero_si128();
                const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(rgbaOf(*vs[i])));
                _mm_storeu_ps(kernel.channel[i],
                              _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero)));
            }
            kernel.fog[i] = static_cast<float>(vs[i]->fog);
            kernel.z[i] = vs[i]->z;
            if (!textured) continue;
            if (fst) {
                kernel.texture[i][0] = static_cast<float>(vs[i]->u);
                kernel.texture[i][1] = static_cast<float>(vs[i]->v);
            } else {
                kernel.texture[i][0] = floatOf(vs[i]->s);
                kernel.texture[i][1] = floatOf(vs[i]->t);
                kernel.texture[i][2] = vs[i]->q;
            }
        }
        kernel.fst = fst;
        if (textured) {
            kernel.textureWidth = static_cast<float>(sampler->width());
            kernel.textureHeight = static_cast<float>(sampler->height());
        }
    }
    // Texel positions come with the vector rows where a run's fetches are made in one go.
    const bool vectorTexels = vectorRows && textured && !walk.keysFetches();
    // Such rows, and untextured ones, go straight from the row kernel to the pixels, group by group, where the
    // writer allows.
    const bool vectorPixels = (vectorTexels || (vectorRows && !textured)) && walk.rowsDrawableAvx2();
    const TriangleRowTexture rowTexture{textured ? &*sampler : nullptr, tfx, tcc, walk.job.progress,
                                        walk.job.primitiveIndex};

    // Edge terms in 64-bit floats for the conservative column range of each row.
    const double dx2 = x2;
    const RowColumns rowColumns{ks,
                                ka,
                                x0,
                                y0,
                                x1,
                                y1,
                                dx2,
                                y2,
                                std::max(std::fabs(static_cast<double>(right) + 1 - dx2), std::fabs(static_cast<double>(left) - dx2)),
                                left,
                                right};
    const bool vectorColumns = walk.job.isa == SpanIsa::Avx2;
    int32_t blockLeft[4], blockRight[4], blockFirst = first - 4;
    uint32_t blockRows = 0;

    const bool rowPairs = vectorPixels && !textured;
    // A triangle this narrow takes its column range as every row's candidates: narrowing its rows would cost
    // more than the empty tiles it saves.
    const bool narrow = rowPairs && right - left < kNarrowTriangleColumns;
    // Textured rows whose texels are fetched lane by lane without filtering go eight at a time, their fetches made
    // together.
    const bool nearestRows = vectorPixels && textured && !sampler->bilinear() && sampler->LaneFetches();

    uint64_t boxed = 0, inside = 0, written = 0;
    // The candidate columns [l[k], r[k]] of the rows k whose bits are set in `rows`.
    const auto addBoxed = [&](uint32_t rows, const int32_t* l, const int32_t* r) {
        for (uint32_t m = rows; m != 0; m &= m - 1) {
            const int k = std::countr_zero(m);
            boxed += static_cast<uint64_t>(r[k] - l[k] + 1);
        }
    };
    if (rowPairs || nearestRows) {
        kernel.y2 = y2;
        kernel.edge0 = x2 - x1;
        kernel.edge1 = x0 - x2;
    }
    if (narrow) {
        if (stats != nullptr)
            for (int32_t y = first; y <= last; y += 4) {
                int32_t l[4], r[4];
                addBoxed(rowColumns4Avx2(rowColumns, y, l, r) & (0xFu >> (3 - std::min(last - y, 3))), l, r);
            }
        written += DrawNarrowTriangleAvx2(walk.state, kernel, first, last, left, right, inside);
    } else if (rowPairs) {
        // Untextured rows four at a time from the even row at or above the first, drawn in pairs: the tiles of a
        // pair are halves of the 64-byte pieces both its rows share.
        for (int32_t y = first & ~1; y <= last; y += 4) {
            if (y + kPrefetchRows <= last)
                PrefetchSpanRows(walk.state, left, right, y + kPrefetchRows, std::min(last, y + kPrefetchRows + 3));
            int32_t l[4], r[4];
            // The block's rows within [first, last]: from bit first - y (0 or 1) to bit last - y.
            uint32_t rows = rowColumns4Avx2(rowColumns, y, l, r) & (0xFu << (first - std::min(y, first))) &
                            (0xFu >> (3 - std::min(last - y, 3)));
            if (rows == 0) continue;
            if (stats != nullptr) addBoxed(rows, l, r);
            written += DrawTriangleRowsAvx2(walk.state, kernel, y, l, r, rows, inside);
        }
    }
    if (nearestRows) {
        // Blocks of eight rows, their columns found four rows at a time.
        constexpr int32_t kBlock = kNearestBlockRows;
        for (int32_t y = first; y <= last; y += kBlock) {
            if (y + kPrefetchRows <= last)
                PrefetchSpanRows(walk.state, left, right, y + kPrefetchRows,
                                 std::min(last, y + kPrefetchRows + kBlock - 1));
            int32_t l[kBlock] = {}, r[kBlock] = {};
            uint32_t rows = 0;
            for (int32_t k = 0; k < kBlock && y + k <= last; k += 4)
                rows |= (rowColumns4Avx2(rowColumns, y + k, l + k, r + k) & (0xFu >> (3 - std::min(last - y - k, 3))))
                        << k;
            if (rows == 0) continue;
            if (stats != nullptr) addBoxed(rows, l, r);
            written += DrawNearestTriangleRowsAvx2(walk.state, kernel, y, l, r, rows, inside, rowTexture);
        }
    }
    for (int32_t y = first; y <= last && !rowPairs && !nearestRows; ++y) {
        if (vectorRows && (y - first) % 2 == 0 && y + kPrefetchRows <= last)
            PrefetchSpanRows(walk.state, left, right, y + kPrefetchRows, std::min(last, y + kPrefetchRows + 1));
        int32_t l, r;
        if (vectorColumns) {
            // Four rows' columns at a time.
            if (y - blockFirst >= 4) {
                blockFirst = y;
                blockRows = rowColumns4Avx2(rowColumns, y, blockLeft, blockRight);
            }
            const int32_t k = y - blockFirst;
            if ((blockRows >> k & 1) == 0) continue;
            l = blockLeft[k];
            r = blockRight[k];
        } else if (!rowColumns.of(y, l, r)) {
            continue;
        }
        boxed += static_cast<uint64_t>(r - l + 1);

        const float cyf = static_cast<float>(y) + 0.5f;
        const float row0 = (cyf - y2) * (x2 - x1), row1 = (cyf - y2) * (x0 - x2);
        auto weightsAt = [&](int32_t x, Weights& w) {
            const float cx = static_cast<float>(x) + 0.5f;
            float e0 = std::fma(cx - x2, y1 - y2, row0), e1 = std::fma(cx - x2, y2 - y0, row1);
            if (negative) {
                e0 = -e0;
                e1 = -e1;
            }
            w.b0 = e0 * k;
            w.b1 = e1 * k;
            w.b2 = 1.0f - w.b0 - w.b1;
            return w.b0 >= -1e-4f && w.b1 >= -1e-4f && w.b2 >= -1e-4f;
        };

        if (vectorPixels) {
            written += DrawTriangleRowAvx2(walk.state, kernel, row0, row1, y, l, r, inside,
                                           textured ? &rowTexture : nullptr);
            continue;
        }
        if (!batched) {
            for (int32_t x = l; x <= r; ++x) {
                Weights w;
                if (!weightsAt(x, w)) continue;
                ++inside;
                uint32_t colour = attributes.colour(w);
                if (textured) {
                    walk.beforeFetch(x, y);
                    const uint32_t texel = attributes.texel(w, fst, *sampler);
                    walk.afterFetch(x, y);
                    colour = TextureFunction(tfx, tcc, colour, texel);
                }
                written += ProcessPixel(walk.state, x, y, colour, attributes.depth(w), attributes.fog(w)) ? 1 : 0;
            }
            continue;
        }
        // Runs of up to 32 candidate columns: the inside pixels (and their texels) first, then the span writer.
        for (int32_t runStart = l; runStart <= r; runStart += static_cast<int32_t>(kSpanPixels)) {
            const int32_t runEnd = std::min<int32_t>(r, runStart + static_cast<int32_t>(kSpanPixels) - 1);
            PixelRun run;
            run.y = y;
            Weights w[kSpanPixels];
            float pu[kSpanPixels], pv[kSpanPixels];
            if (vectorTexels) {
                TriangleInsideColumnsAvx2(kernel, row0, row1, runStart, runEnd, run, nullptr, pu, pv);
            } else if (vectorRows) {
                TriangleInsideColumnsAvx2(kernel, row0, row1, runStart, runEnd, run, textured ? w : nullptr);
            } else {
                for (int32_t x = runStart; x <= runEnd; ++x)
                    if (weightsAt(x, w[run.count])) run.x[run.count++] = x;
                for (uint32_t i = 0; i < run.count; ++i) {
                    run.colour[i] = attributes.colour(w[i]);
                    run.depth[i] = attributes.depth(w[i]);
                    run.fog[i] = attributes.fog(w[i]);
                }
            }
            if (run.count == 0) continue;
            if (textured) {
                // The reads in pixel order, through the page cache; then the filter and the texture function.
                uint32_t texels[kSpanPixels];
                if (!walk.keysFetches()) {
                    if (sampler->bilinear()) {
                        TexelAxis au[kSpanPixels], av[kSpanPixels];
                        for (uint32_t i = 0; i < run.count; ++i) {
                            if (vectorTexels) {
                                au[i] = sampler->AxisU(pu[i]);
                                av[i] = sampler->AxisV(pv[i]);
                            } else {
                                attributes.texelAxes(w[i], fst, *sampler, au[i], av[i]);
                            }
                        }
                        sampler->FetchBilinearRun(au, av, run.count, texels, walk.job.isa);
                    } else {
                        int32_t tu[kSpanPixels], tv[kSpanPixels];
                        if (vectorTexels) {
                            sampler->NearestCoordinates(pu, pv, run.count, tu, tv);
                        } else {
                            for (uint32_t i = 0; i < run.count; ++i) {
                                TexelAxis au, av;
                                attributes.texelAxes(w[i], fst, *sampler, au, av);
                                tu[i] = au.c0;
                                tv[i] = av.c0;
                            }
                        }
                        sampler->FetchNearestRun(tu, tv, run.count, texels);
                    }
                    walk.afterFetch(run.x[run.count - 1], y);
                } else {
                    TexelFootprints footprints;
                    for (uint32_t i = 0; i < run.count; ++i) {
                        walk.beforeFetch(run.x[i], y);
                        TexelAxis au, av;
                        attributes.texelAxes(w[i], fst, *sampler, au, av);
                        sampler->ReadFootprint(au, av, footprints, i);
                        walk.afterFetch(run.x[i], y);
                    }
                    sampler->FilterFootprints(footprints, run.count, texels, walk.job.isa);
                }
                textureFunctionRun(tfx, tcc, run.colour, texels, run.count, run.colour, walk.job.isa);
            }
            inside += run.count;
            written += writer(walk.state, run);
        }
    }
    if (stats != nullptr) {
        stats->box += boxed;
        stats->inside += inside;
        stats->written += written;
        if (textured) stats->texsamples += inside;
        if (big) {
            stats->bigbox += boxed;
            stats->biginside += inside;
        }
    }
}

// ---- Sprites ----

// FST coordinates are quantised to 1/16 texel, as the GS interpolates them.
inline float quantiseFst(float c) {
    return static_cast<float>(std::clamp(truncToInt32(c * 16.0f + 0.5f), 0, 65535)) * 0.0625f;
}

void drawSprite(Walk& walk, const RasterTarget& target) {
    const GsPrimitiveRecord& p = walk.prim;
    const GSContext& c = p.context;
    const GsVertex &v0 = p.vertices[0], &v1 = p.vertices[1];
    const PixelPipeState& s = walk.state;
    const int64_t px0 = pixelOf(v0.x, c.ofx), py0 = pixelOf(v0.y, c.ofy);
    const int64_t px1 = pixelOf(v1.x, c.ofx), py1 = pixelOf(v1.y, c.ofy);
    // Right and bottom edges are exclusive, but a sprite of zero width or height still covers one column or row.
    const int64_t left = std::min(px0, px1), w = std::max<int64_t>(std::abs(px1 - px0), 1), right = left + w - 1;
    const int64_t top = std::min(py0, py1), h = std::max<int64_t>(std::abs(py1 - py0), 1), bottom = top + h - 1;
    if (right < s.scax0 || s.scax1 < left || bottom < s.scay0 || s.scay1 < top) return;
    const int32_t cl = static_cast<int32_t>(std::max<int64_t>(left, s.scax0));
    const int32_t cr = static_cast<int32_t>(std::min<int64_t>(right, s.scax1));
    const int32_t ct = static_cast<int32_t>(std::max<int64_t>(top, s.scay0));
    const int32_t cb = static_cast<int32_t>(std::min<int64_t>(bottom, s.scay1));
    if (cr < cl) return;
    const int32_t first = std::max(ct, walk.job.yBegin);
    const int32_t last = static_cast<int32_t>(std::min<int64_t>(cb, int64_t{walk.job.yEnd} - 1));
    if (last < first) return;

    const uint32_t colour = rgbaOf(v1);
    const uint32_t depth = depthOf(v1.z);
    const uint8_t fog = v1.fog;
    const bool textured = p.prim.tme != 0;
    uint64_t written = 0;
    const uint64_t area = uint64_t(cr - cl + 1) * uint64_t(last - first + 1);

    const SpanWriter writer = SelectSpanWriter(s.framePsm, s.depthPsm, walk.job.isa);
    if (!textured) {
        PixelRun run;
        for (uint32_t i = 0; i < kSpanPixels; ++i) {
            run.colour[i] = colour;
            run.depth[i] = depth;
            run.fog[i] = fog;
        }
        constexpr int32_t kPrefetchRows = 4;
        const bool avx2 = walk.job.isa == SpanIsa::Avx2;
        // Rows straight to the pixels, group by group, where the writer allows.
        const bool flatRows = avx2 && walk.rowsDrawableAvx2();
        // Rows the writers only store to are not fetched ahead: the stores wait for nothing.
        const bool prefetch = avx2 && (!flatRows || SpanRowsReadAvx2(s));
        if (prefetch) PrefetchSpanRows(s, cl, cr, first, std::min(last, first + kPrefetchRows - 1));
        if (flatRows) {
            // Two rows at a time from the even row at or above the first: a pair's tiles are halves of the
            // 64-byte pieces both its rows share.
            for (int32_t y = first & ~1; y <= last; y += 2) {
                if (prefetch && y + kPrefetchRows <= last)
                    PrefetchSpanRows(s, cl, cr, y + kPrefetchRows, std::min(last, y + kPrefetchRows + 1));
                const uint32_t rows = (y >= first ? 1u : 0u) | (y + 1 <= last ? 2u : 0u);
                written += DrawFlatRowPairAvx2(s, y, rows, cl, cr, colour, depth, fog);
            }
        }
        for (int32_t y = first; y <= last && !flatRows; ++y) {
            if (prefetch && (y - first) % 2 == 0 && y + kPrefetchRows <= last)
                PrefetchSpanRows(s, cl, cr, y + kPrefetchRows, std::min(last, y + kPrefetchRows + 1));
            for (int32_t runStart = cl; runStart <= cr; runStart += static_cast<int32_t>(kSpanPixels)) {
                run.y = y;
                run.count = static_cast<uint32_t>(std::min<int32_t>(cr - runStart + 1, kSpanPixels));
                for (uint32_t i = 0; i < run.count; ++i) run.x[i] = runStart + static_cast<int32_t>(i);
                written += writer(s, run);
            }
        }
    } else {
        TextureSampler sampler(p, target, walk.job.cache, walk.job.palette);
        const bool fst = p.prim.fst != 0;
        // Vertex 0's coordinates belong to the left column and top row whichever vertex lies there.
        float uL, uR, vT, vB;
        if (fst) {
            uL = static_cast<float>(v0.u >> 4);
            uR = static_cast<float>(v1.u >> 4);
            vT = static_cast<float>(v0.v >> 4);
            vB = static_cast<float>(v1.v >> 4);
        } else {
            const float width = static_cast<float>(sampler.width()), height = static_cast<float>(sampler.height());
            uL = texelQuotient(floatOf(v0.s), v0.q) * width;
            uR = texelQuotient(floatOf(v1.s), v1.q) * width;
            vT = texelQuotient(floatOf(v0.t), v0.q) * height;
            vB = texelQuotient(floatOf(v1.t), v1.q) * height;
        }
        // The unclipped rectangle spans the texture, so clipping does not shift it.
        const size_t columns = static_cast<size_t>(cr - cl + 1);
        std::vector<TexelAxis>& axes = t_spriteColumns;
        if (axes.size() < columns) axes.resize(columns);
        const float invW = 1.0f / static_cast<float>(w);
        for (int32_t x = cl; x <= cr; ++x) {
            float u = std::fma(uR - uL, (static_cast<float>(x - left) + 0.5f) * invW, uL);
            if (fst) u = quantiseFst(u);
            axes[static_cast<size_t>(x - cl)] = sampler.AxisU(u);
        }
        const uint32_t tfx = c.tex0.tfx;
        const bool tcc = c.tex0.tcc != 0;
        const bool batched = walk.gathersTexels();
        uint32_t vertexColours[kSpanPixels];
        std::fill(std::begin(vertexColours), std::end(vertexColours), colour);
        constexpr int32_t kPrefetchRows = 4;
        const bool prefetch = batched && walk.job.isa == SpanIsa::Avx2;
        // Runs straight to the pixels, group by group, where the writer allows.
        const bool groupRuns = prefetch && walk.rowsDrawableAvx2();
        if (prefetch) PrefetchSpanRows(s, cl, cr, first, std::min(last, first + kPrefetchRows - 1));
        for (int32_t y = first; y <= last; ++y) {
            if (prefetch && (y - first) % 2 == 0 && y + kPrefetchRows <= last)
                PrefetchSpanRows(s, cl, cr, y + kPrefetchRows, std::min(last, y + kPrefetchRows + 1));
            float v = std::fma(vB - vT, (static_cast<float>(y - top) + 0.5f) / static_cast<float>(h), vT);
            if (fst) v = quantiseFst(v);
            const TexelAxis av = sampler.AxisV(v);
            if (!batched) {
                for (int32_t x = cl; x <= cr; ++x) {
                    walk.beforeFetch(x, y);
                    const uint32_t texel = sampler.FetchTexel(axes[static_cast<size_t>(x - cl)], av);
                    walk.afterFetch(x, y);
                    written += ProcessPixel(s, x, y, TextureFunction(tfx, tcc, colour, texel), depth, fog) ? 1 : 0;
                }
                continue;
            }
            for (int32_t runStart = cl; runStart <= cr; runStart += static_cast<int32_t>(kSpanPixels)) {
                const int32_t runEnd = std::min<int32_t>(cr, runStart + static_cast<int32_t>(kSpanPixels) - 1);
                PixelRun run;
                run.y = y;
                uint32_t texels[kSpanPixels];
                if (!walk.keysFetches()) {
                    run.count = static_cast<uint32_t>(runEnd - runStart + 1);
                    if (!groupRuns)
                        for (uint32_t i = 0; i < run.count; ++i) run.x[i] = runStart + static_cast<int32_t>(i);
                    const TexelAxis* au = &axes[static_cast<size_t>(runStart - cl)];
                    if (sampler.bilinear()) {
                        sampler.FetchBilinearRow(au, av, run.count, texels, walk.job.isa);
                    } else {
                        int32_t tu[kSpanPixels], tv[kSpanPixels];
                        for (uint32_t i = 0; i < run.count; ++i) {
                            tu[i] = au[i].c0;
                            tv[i] = av.c0;
                        }
                        sampler.FetchNearestRun(tu, tv, run.count, texels);
                    }
                    walk.afterFetch(runEnd, y);
                } else {
                    TexelFootprints footprints;
                    for (int32_t x = runStart; x <= runEnd; ++x) {
                        walk.beforeFetch(x, y);
                        sampler.ReadFootprint(axes[static_cast<size_t>(x - cl)], av, footprints, run.count);
                        walk.afterFetch(x, y);
                        run.x[run.count++] = x;
                    }
                    sampler.FilterFootprints(footprints, run.count, texels, walk.job.isa);
                }
                if (groupRuns) {
                    // The colours from the run's first group on, in whole groups.
                    alignas(32) uint32_t colours[kSpanPixels + 16];
                    const uint32_t head = static_cast<uint32_t>(runStart & 7);
                    std::fill_n(colours, head, 0u);
                    std::fill_n(colours + head + run.count, 16 - head, 0u);  // up to the last group's end
                    textureFunctionRun(tfx, tcc, vertexColours, texels, run.count, colours + (runStart & 7),
                                       walk.job.isa);
                    written += DrawSpriteRunAvx2(s, y, runStart, runEnd, colours, depth, fog);
                    continue;
                }
                textureFunctionRun(tfx, tcc, vertexColours, texels, run.count, run.colour, walk.job.isa);
                for (uint32_t i = 0; i < run.count; ++i) {
                    run.depth[i] = depth;
                    run.fog[i] = fog;
                }
                written += writer(s, run);
            }
        }
    }
    if (JobPixelStats* stats = walk.job.stats) {
        stats->box += area;
        stats->inside += area;
        stats->written += written;
        if (textured) stats->texsamples += area;
    }
}

}  // namespace

void GSCpuBackend::RasterizePrimitive(const GsPrimitiveRecord& prim, BandJob& job) {
    if (m_memory == nullptr) return;
    const RasterTarget target = DrawTarget();
    Walk walk(prim, job, target);
    switch (prim.prim.type) {
        case kPoint:
            drawPoint(walk);
            break;
        case kLine:
        case kLineStrip:
            drawLine(walk);
            break;
        case kTriangle:
        case kStrip:
        case kFan:
            drawTriangle(walk, target);
            break;
        case kSprite:
            drawSprite(walk, target);
            break;
        default:  // 7 and above draw nothing
            break;
    }
}
