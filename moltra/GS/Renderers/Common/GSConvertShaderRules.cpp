/*
 * Gives each rule as a small function from one sampled texel to one written value, gathered in a
 * constant table that callers walk whole or search by shader index. The rules share a few steps:
 * channels become bytes or a depth word, integer operations rearrange the bits, and the result
 * goes back to channels, a depth or a word. Working on integers in between makes the bit layouts
 * exact, whatever float the sampler returned. The YUV conversion stands apart, since it also needs
 * two register fields. Nothing here keeps state.
 */
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"

#include <algorithm>
#include <cmath>

#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

constexpr double kTwoTo32 = 4294967296.0;
constexpr uint32_t kMaxWord = 0xFFFFFFFF;

// To nearest, ties to even (the default rounding mode).
uint32_t roundToNearest(double value) {
    return static_cast<uint32_t>(std::nearbyint(value));
}

// The four colour bytes of a sampled texel.
struct Bytes {
    uint32_t r, g, b, a;
};

Bytes bytesOf(const GSConvertValue& v) {
    return {GSConvertByteOf(v.channels[0]), GSConvertByteOf(v.channels[1]), GSConvertByteOf(v.channels[2]),
            GSConvertByteOf(v.channels[3])};
}

GSConvertValue colorOfBytes(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return {{r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f}, 0};
}

GSConvertValue wordOf(uint32_t word) {
    return {{}, word};
}

GSConvertValue depthOf(uint64_t z) {
    return {{GSConvertDepthOfWord(z), 0, 0, 0}, 0};
}

uint32_t depthWordOf(const GSConvertValue& v) {
    return GSConvertDepthWord(v.channels[0]);
}

// The 5-5-5-1 fields of the low 16 bits, each moved to the top of its byte.
GSConvertValue colorOfRgb5a1(uint32_t z) {
    // The low three bits of a colour byte stay zero, so 0xFFFF becomes 248, 248, 248 with alpha
    // 128, and rgb5a1Of turns that back into 0xFFFF.
    return colorOfBytes((z & 0x1F) << 3, ((z >> 5) & 0x1F) << 3, ((z >> 10) & 0x1F) << 3, ((z >> 15) & 1) << 7);
}

uint32_t rgb5a1Of(const Bytes& c) {
    return c.r >> 3 | (c.g >> 3) << 5 | (c.b >> 3) << 10 | (c.a >> 7) << 15;
}

GSConvertValue stencilOf(bool passes) {
    return {{}, passes ? 1u : 0u};
}

// Bit 7 of the alpha a DATM test reads: of the byte, or, with the alpha corrected (0x80 stored as 0xFF), of the
// corrected value.
bool alphaBit7(const GSConvertValue& v, bool corrected) {
    // Correction maps byte 128 to 255 but 127 only to 253, so a threshold halfway between 254 and
    // 255 separates set from clear.
    constexpr float kCorrectedBit7 = 254.5f / 255.0f;
    return corrected ? v.channels[3] >= kCorrectedBit7 : GSConvertByteOf(v.channels[3]) >= 128;
}

constexpr double kUNorm16Max = 65535.0;

using namespace shader_convert;

// The lambdas capture nothing, which lets them convert to the plain function pointers of the
// table. A new rule must keep its shader index unique, as the lookup returns the first match.
constexpr GSConvertShaderRule kRules[] = {
    {kCopy, GSConvertOutput::Color, [](const GSConvertValue& v) { return v; }},
    {kDepthCopy, GSConvertOutput::Depth, [](const GSConvertValue& v) { return GSConvertValue{{v.channels[0]}, 0}; }},
    {kRgb5a1To16Bits, GSConvertOutput::Word, [](const GSConvertValue& v) { return wordOf(rgb5a1Of(bytesOf(v))); }},
    {kDatm1, GSConvertOutput::Stencil, [](const GSConvertValue& v) { return stencilOf(alphaBit7(v, false)); }},
    {kDatm0, GSConvertOutput::Stencil, [](const GSConvertValue& v) { return stencilOf(!alphaBit7(v, false)); }},
    {kDatm1RtaCorrection, GSConvertOutput::Stencil,
     [](const GSConvertValue& v) { return stencilOf(alphaBit7(v, true)); }},
    {kDatm0RtaCorrection, GSConvertOutput::Stencil,
     [](const GSConvertValue& v) { return stencilOf(!alphaBit7(v, true)); }},
    // The colour-clip target holds each colour byte as a 16-bit value, so that sums past 255 survive until the
    // resolve wraps them. Alpha, which the GS does not blend, stays as the frame holds it: blend factors and
    // destination-alpha tests read it unchanged.
    {kColclipInit, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         GSConvertValue out = v;
         // Dividing by 257 is the same as 255 / 65535: byte 200 arrives as 200 / 255 and is stored
         // as the 16-bit value 200.
         for (int c = 0; c < 3; ++c) out.channels[c] = v.channels[c] / 257.0f;
         return out;
     }},
    {kColclipResolve, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         // Undoes the scaling of the init rule and keeps the low eight bits, so a sum of 300 comes
         // out as byte 44. Alpha is passed through.
         GSConvertValue out = v;
         for (int c = 0; c < 3; ++c)
             out.channels[c] = (roundToNearest(std::clamp(v.channels[c], 0.0f, 1.0f) * kUNorm16Max) & 0xFF) / 255.0f;
         return out;
     }},
    {kRtaCorrection, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         GSConvertValue out = v;
         // Byte 64 gives 127.5, which rounds to 128, and byte 128 gives 255. Anything above 128
         // would pass 255, hence the min.
         out.channels[3] = std::min(255u, roundToNearest(GSConvertByteOf(v.channels[3]) * 255.0 / 128.0)) / 255.0f;
         return out;
     }},
    {kRtaDecorrection, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         GSConvertValue out = v;
         // Byte 255 returns to 128 and byte 128 to 64. Alphas that were above 128 before
         // correction come back as 128, since they had been saturated.
         out.channels[3] = roundToNearest(GSConvertByteOf(v.channels[3]) * 128.0 / 255.0) / 255.0f;
         return out;
     }},
    {kTransparencyFilter, GSConvertOutput::Color,
     [](const GSConvertValue& v) { return GSConvertByteOf(v.channels[3]) == 0 ? GSConvertValue{} : v; }},
    {kDepth32To16Bits, GSConvertOutput::Word, [](const GSConvertValue& v) { return wordOf(depthWordOf(v) & 0xFFFF); }},
    {kDepth32To32Bits, GSConvertOutput::Word, [](const GSConvertValue& v) { return wordOf(depthWordOf(v)); }},
    {kDepth32ToRgba8, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         const uint32_t z = depthWordOf(v);
         // Red takes the lowest byte: z 0x00030201 gives the bytes 1, 2, 3 and 0.
         return colorOfBytes(z & 0xFF, (z >> 8) & 0xFF, (z >> 16) & 0xFF, z >> 24);
     }},
    {kDepth32ToRgb8, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         const uint32_t z = depthWordOf(v);
         return colorOfBytes(z & 0xFF, (z >> 8) & 0xFF, (z >> 16) & 0xFF, 0);
     }},
    {kDepth16ToRgb5a1, GSConvertOutput::Color, [](const GSConvertValue& v) { return colorOfRgb5a1(depthWordOf(v)); }},
    {kRgba8ToDepth32, GSConvertOutput::Depth,
     [](const GSConvertValue& v) {
         const Bytes c = bytesOf(v);
         return depthOf(c.r | c.g << 8 | c.b << 16 | uint64_t{c.a} << 24);
     }},
    {kRgba8ToDepth24, GSConvertOutput::Depth,
     [](const GSConvertValue& v) {
         const Bytes c = bytesOf(v);
         // Alpha is dropped. The 24 bits left fit a float's significand, so this depth converts
         // back to the same word, which a full 32-bit value need not do.
         return depthOf(c.r | c.g << 8 | c.b << 16);
     }},
    {kRgba8ToDepth16, GSConvertOutput::Depth,
     [](const GSConvertValue& v) {
         const Bytes c = bytesOf(v);
         return depthOf(c.r | c.g << 8);
     }},
    {kRgb5a1ToDepth16, GSConvertOutput::Depth, [](const GSConvertValue& v) { return depthOf(rgb5a1Of(bytesOf(v))); }},
    {kDepth32ToDepth24, GSConvertOutput::Depth,
     [](const GSConvertValue& v) { return depthOf(depthWordOf(v) & 0xFFFFFF); }},
    // Primitive ids are whole numbers held in a float.
    {kPrimIdToRgba8, GSConvertOutput::Color,
     [](const GSConvertValue& v) {
         // Written as a negated comparison so that NaN is caught along with negative ids such as
         // kPrimIdMin; both give all zeros, alpha included.
         if (!(v.channels[0] >= 0.0f)) return GSConvertValue{};
         const auto id = static_cast<uint32_t>(v.channels[0]);
         return colorOfBytes(id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF, 255);
     }},
};

}  // namespace

uint32_t GSConvertByteOf(float channel) {
    return roundToNearest(std::clamp(channel, 0.0f, 1.0f) * 255.0);
}

uint32_t GSConvertDepthWord(float depth) {
    // Scaling a float by a power of two is exact in a double, so the truncation sees the true
    // product.
    const double z = std::trunc(static_cast<double>(depth) * kTwoTo32);
    if (!(z > 0)) return 0;  // negative depths and NaN
    // Depth 1.0 gives 2^32, one more than a word holds, so the clamp has to come before the cast.
    return z >= kMaxWord ? kMaxWord : static_cast<uint32_t>(z);
}

float GSConvertDepthOfWord(uint64_t value) {
    // The only rounding is the cast to float: 0xFFFFFFFF becomes exactly 1.0, which
    // GSConvertDepthWord clamps back to 0xFFFFFFFF.
    return static_cast<float>(static_cast<double>(value) / kTwoTo32);
}

std::span<const GSConvertShaderRule> GSConvertShaderRules() {
    return kRules;
}

// The pointer refers to the constant table and stays valid for the whole run.
const GSConvertShaderRule* GSConvertShaderRuleOf(uint32_t shader) {
    const auto it =
        std::find_if(std::begin(kRules), std::end(kRules), [&](const GSConvertShaderRule& r) { return r.shader == shader; });
    return it == std::end(kRules) ? nullptr : it;
}

GSConvertValue GSConvertYuv(const GSConvertValue& v, uint32_t emoda, uint32_t emodc) {
    const float r = v.channels[0], g = v.channels[1], b = v.channels[2], a = v.channels[3];
    const float y = 0.299f * r + 0.587f * g + 0.114f * b;
    // The chroma weights sum to zero, so any grey gives 0.5; pure red gives Cb 0.331264 and Cr 1.
    const float cb = -0.168736f * r - 0.331264f * g + 0.5f * b + 0.5f;
    const float cr = 0.5f * r - 0.418688f * g - 0.081312f * b + 0.5f;
    GSConvertValue out;
    switch (emodc & 3) {
        case 0: out = {{r, g, b, 0}, 0}; break;
        case 1: out = {{y, y, y, 0}, 0}; break;
        case 2: out = {{y, cb, cr, 0}, 0}; break;
        default: out = {{a, a, a, 0}, 0}; break;
    }
    // Alpha is chosen from the sampled colour, independently of EMODC, and replaces the 0 set
    // above. Only the low two bits of either field count.
    const float alphas[4] = {a, y, y * 0.5f, 0.0f};
    out.channels[3] = alphas[emoda & 3];
    return out;
}
