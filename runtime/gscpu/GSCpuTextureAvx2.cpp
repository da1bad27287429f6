// The AVX2 forms of the bilinear blend and the texture function over a run of pixels, eight at a time. Every
// lane takes the steps of filterQuad and TextureFunction in the same order with the same roundings, so they
// give the same colours.

#include <immintrin.h>

#include "runtime/gscpu/GSCpuTexture.h"

#define CORVANE_AVX2 __attribute__((target("avx2")))

namespace {

CORVANE_AVX2 inline __m256 channelOf(__m256i texels, int shift) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(texels, shift), _mm256_set1_epi32(0xFF)));
}

CORVANE_AVX2 inline __m256i load8(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

CORVANE_AVX2 void FilterFootprintsAvx2(const TexelFootprints& f, uint32_t n, uint32_t* out) {
    for (uint32_t i = 0; i < n; i += 8) {
        const __m256 wu = _mm256_loadu_ps(f.uw + i), wv = _mm256_loadu_ps(f.vw + i);
        const __m256i q00 = load8(f.t00 + i), q10 = load8(f.t10 + i), q01 = load8(f.t01 + i), q11 = load8(f.t11 + i);
        __m256i colour = _mm256_setzero_si256();
        for (int shift = 0; shift < 32; shift += 8) {
            const __m256 t00 = channelOf(q00, shift), t10 = channelOf(q10, shift);
            const __m256 t01 = channelOf(q01, shift), t11 = channelOf(q11, shift);
            const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), wu));
            const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), wu));
            const __m256 v = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), wv));
            const __m256 max = _mm256_set1_ps(255.0f);
            const __m256i whole = _mm256_cvttps_epi32(_mm256_min_ps(v, max));
            const __m256 fraction = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
            const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OS));
            __m256i rounded = _mm256_sub_epi32(whole, up);
            const __m256i top255 = _mm256_castps_si256(_mm256_cmp_ps(v, max, _CMP_GE_OS));
            rounded = _mm256_blendv_epi8(rounded, _mm256_set1_epi32(255), top255);
            rounded = _mm256_and_si256(rounded,
                                       _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OS)));
            colour = _mm256_or_si256(colour, _mm256_slli_epi32(rounded, shift));
        }
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), colour);
        for (uint32_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = lanes[k];
    }
}

CORVANE_AVX2 void TextureFunctionAvx2(uint32_t tfx, bool tcc, const uint32_t* vertex, const uint32_t* texel, uint32_t n,
                                      uint32_t* out) {
    const __m256i byte = _mm256_set1_epi32(0xFF), max = _mm256_set1_epi32(255);
    for (uint32_t i = 0; i < n; i += 8) {
        const __m256i cv = load8(vertex + i), ct = load8(texel + i);
        const __m256i av = _mm256_srli_epi32(cv, 24), at = _mm256_srli_epi32(ct, 24);
        __m256i result = _mm256_setzero_si256();
        for (int shift = 0; shift < 24; shift += 8) {
            const __m256i v = _mm256_and_si256(_mm256_srli_epi32(cv, shift), byte);
            const __m256i t = _mm256_and_si256(_mm256_srli_epi32(ct, shift), byte);
            __m256i c;
            if (tfx == 1) {
                c = t;
            } else {
                c = _mm256_srli_epi32(_mm256_mullo_epi32(t, v), 7);
                if (tfx != 0) c = _mm256_add_epi32(c, av);
            }
            result = _mm256_or_si256(result, _mm256_slli_epi32(_mm256_min_epu32(c, max), shift));
        }
        __m256i alpha = av;
        if (tcc) alpha = tfx == 0 ? _mm256_srli_epi32(_mm256_mullo_epi32(at, av), 7)
                         : tfx == 2 ? _mm256_add_epi32(at, av)
                                    : at;
        result = _mm256_or_si256(result, _mm256_slli_epi32(_mm256_min_epu32(alpha, max), 24));
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), result);
        for (uint32_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = lanes[k];
    }
}
