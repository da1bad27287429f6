// The content hash of VU1 micro memory that keys the state memo: an eight-lane AES form where the processor
// has AES-NI, and a scalar multiply-rotate form.

#include <cpuid.h>
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "vu/VuRec.h"

namespace {

// Reduces one whole VU1 micro memory image to a two-word key. recVuHashMicro takes its form from
// recVuHashForm, which weighs the processor's AES support against the option that forces the
// scalar form and then holds that answer. The two forms give different keys for the same bytes, so
// a key may be compared only with keys of its own form.
constexpr size_t kImageBytes = kMqvuVu1MemorySize;

// The first sixteen 64-bit words of the hexadecimal fraction of pi.
constexpr uint64_t kPiWords[16] = {
    0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0, 0x082EFA98EC4E6C89,
    0x452821E638D01377, 0xBE5466CF34E90C6C, 0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917,
    0x9216D5D98979FB1B, 0xD1310BA698DFB5AC, 0x2FFD72DBD01ADFB7, 0xB8E1AFED6A267E96,
    0xBA7C9045F12C7F99, 0x24A19947B3916CF7, 0x0801F2E2858EFC16, 0x636920D871574E69,
};

constexpr uint64_t kK1 = 0x9E3779B97F4A7C15;
constexpr uint64_t kK2 = 0xC2B2AE3D27D4EB4F;
constexpr uint64_t kK3 = 0x165667B19E3779F9;
constexpr uint64_t kK4 = 0xD6E8FEB86659FD93;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCD;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53;
    x ^= x >> 33;
    return x;
}

__attribute__((target("aes,sse4.1"))) inline __m128i aesEnc(__m128i state, __m128i key) {
    return _mm_aesenc_si128(state, key);
}

}  // namespace

// Callers must know the processor has AES, as the target attribute emits the instructions without
// a test. The loop reads whole 128-byte chunks, so kImageBytes has to be a multiple of 128 or the
// last chunk would run past the image.
__attribute__((target("aes,sse4.1"))) void recVuHashMicro128(VuMemoKey* out, const uint8_t* image) {
    constexpr int kLanes = 8;
    constexpr size_t kChunkBytes = kLanes * 16;
    __m128i lane[kLanes];
    for (int k = 0; k < kLanes; ++k)
        lane[k] = _mm_set_epi64x(static_cast<int64_t>(kPiWords[2 * k]), static_cast<int64_t>(kPiWords[2 * k + 1]));
    for (size_t chunk = 0; chunk < kImageBytes; chunk += kChunkBytes)
        for (int j = 0; j < kLanes; ++j)
            lane[j] = aesEnc(lane[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + chunk + 16 * j)));

    const __m128i a = aesEnc(lane[6], lane[7]);
    const __m128i b = aesEnc(lane[2], lane[3]);
    __m128i c = aesEnc(aesEnc(lane[4], lane[5]), a);
    __m128i d = aesEnc(aesEnc(aesEnc(lane[0], lane[1]), b), c);
    d = aesEnc(d, lane[0]);
    c = aesEnc(aesEnc(c, d), lane[4]);
    const __m128i result = aesEnc(aesEnc(_mm_xor_si128(c, d), c), d);
    out->low = static_cast<uint64_t>(_mm_cvtsi128_si64(result));
    out->high = static_cast<uint64_t>(_mm_extract_epi64(result, 1));
}

VuMemoKey recVuHashMicroScalar(const uint8_t* image) {
    uint64_t h1 = 0x13198A2E03707344;
    uint64_t h2 = 0x243F6A8885A308D3;
    for (size_t i = 0; i < kImageBytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, image + i, sizeof w);
        h2 = std::rotl(h2 ^ (w * kK1), 31) * kK2;
        // Adding the offset i makes equal words at different places in the image count
        // differently.
        h1 = std::rotl(h1 + (w ^ kK3) * kK4, 27) * kK1 + i;
    }
    // The two running halves meet only here, so each output word depends on both h1 and h2.
    return {mix(std::rotl(h1, 17) ^ h2), mix(h2 * kK3 + h1)};
}

bool recVuCpuHasAes() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AES) != 0;
}

VuHashForm recVuChooseHashForm(bool cpuHasAes, bool forceScalar) {
    return cpuHasAes && !forceScalar ? VuHashForm::Aes : VuHashForm::Scalar;
}

VuHashForm recVuHashForm() {
    // A function-local static is set once, thread-safely, on the first call; a later change to the
    // option has no effect, which keeps the keys made through recVuHashMicro in one form.
    static const VuHashForm form = recVuChooseHashForm(recVuCpuHasAes(), mqvuStateMemoOptions().hashScalar);
    return form;
}

VuMemoKey recVuHashMicro(const uint8_t* image) {
    if (recVuHashForm() == VuHashForm::Scalar) return recVuHashMicroScalar(image);
    VuMemoKey key;
    recVuHashMicro128(&key, image);
    return key;
}
