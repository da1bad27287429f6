// What the renderers ask about a draw's alpha: the range its fragments can carry, whether the alpha test
// is already decided by that range, and the draw predicates (coverage antialiasing, constant colour,
// mipmapping, blending that cannot change the frame).

#include <algorithm>

#include "common/AssertionFailure.h"
#include "moltra/GS/GSState.h"

namespace {

// Bounds the alpha a draw can produce from its vertex and texture ranges, then uses those bounds
// to drop work whose result is already known. The bounds are cached in vertexTrace behind
// alphaRangeValid, and readers fill them on first use. Two ranges are kept because coverage
// antialiasing can make the alpha leaving the pipeline differ from the alpha under test.
// NarrowAlphaRangeForTest overwrites the cached output range, so calling it changes what later
// queries see.
constexpr const char* kSource = "moltra/GS/GSState";
// Lies above 255, so it cannot collide with a real maximum, and the clamp in ComputeAlphaRange
// turns it into the full range.
constexpr int kUnknownTextureAlpha = 500;  // a texture alpha maximum from here on means "not known"

enum AlphaTestResult { kDepends = 0, kAllPass = 1, kAllFail = 2 };

enum Afail : uint32_t { kAfailKeep = 0, kAfailFrameOnly = 1, kAfailDepthOnly = 2, kAfailColorOnly = 3 };

enum Atst : uint32_t {
    kAtstNever = 0,
    kAtstAlways = 1,
    kAtstLess = 2,
    kAtstLessEqual = 3,
    kAtstEqual = 4,
    kAtstGreaterEqual = 5,
    kAtstGreater = 6,
    kAtstNotEqual = 7,
};

constexpr uint32_t kAllBits = 0xFFFFFFFF;
constexpr uint32_t kAlphaBits = 0xFF000000;

bool isLineOrTriangle(uint32_t primClass) {
    return primClass == 1 || primClass == 2;
}

}  // namespace

void GSState::ComputeAlphaRange(int tmin, int tmax) {
    GSVertexTrace& t = vertexTrace;
    // A cached range already covers a request for the full 0..255. Other bounds force a
    // recomputation, which also discards earlier narrowing.
    if (t.alphaRangeValid && tmin == 0 && tmax == 255) return;

    const GIFRegPRIM prim = traceEnv->PRIM;
    int lo, hi;
    // Without blending or coverage support, antialiased edges get a fixed alpha of 128, whatever
    // the vertices and texture hold.
    if (prim.aa1() && isLineOrTriangle(t.primClass) && !prim.abe() && !IsCoverageAlphaSupported()) {
        lo = hi = 128;
    } else {
        const int vmin = t.minRgba[3], vmax = t.maxRgba[3];
        const GIFRegTEX0 tex0 = currentContext->TEX0;
        if (prim.tme() && tex0.tcc()) {
            const GIFRegTEXA texa = currentEnv->TEXA;
            const bool unknown = tmax >= kUnknownTextureAlpha;
            int amin = tmin, amax = std::min(tmax, 255);
            switch (GSPixelFormatTable[tex0.psm()].colorClass) {
                case 0:
                    break;
                case 1:
                    // Texels of this class take their alpha from TA0, except that AEM can turn it
                    // to 0, which lowers only the minimum.
                    if (unknown) {
                        amin = texa.aem() ? 0 : static_cast<int>(texa.ta0());
                        amax = static_cast<int>(texa.ta0());
                    }
                    break;
                case 2:
                    if (unknown) {
                        // Each texel selects TA0 or TA1, and either register may hold the larger
                        // value. TA0 = 128 and TA1 = 0 give 0..128.
                        const int ta0 = static_cast<int>(texa.ta0()), ta1 = static_cast<int>(texa.ta1());
                        amin = texa.aem() ? 0 : std::min(ta0, ta1);
                        amax = std::max(ta0, ta1);
                    }
                    break;
                default:
                    if (unknown) localMemory.clut.AlphaRange32(amin, amax);
                    break;
            }
            switch (tex0.tfx()) {
                // 128 stands for 1.0, so a texture maximum of 255 with a vertex maximum of 255
                // gives 508 and is clamped to 255. No input is negative, so pairing minimum with
                // minimum and maximum with maximum bounds every product.
                case 0:  // modulate
                    amin = std::min((amin * vmin) >> 7, 255);
                    amax = std::min((amax * vmax) >> 7, 255);
                    break;
                case 2:  // highlight
                    amin = std::min(amin + vmin, 255);
                    amax = std::min(amax + vmax, 255);
                    break;
                default:  // decal, highlight2: the texture's alpha alone
                    break;
            }
            lo = amin;
            hi = amax;
        } else {
            lo = vmin;
            hi = vmax;
        }
    }

    t.alphaMin = t.alphaTestMin = lo;
    t.alphaMax = t.alphaTestMax = hi;
    t.alphaRangeValid = 1;

    // Coverage antialiasing replaces or scales the alpha by the pixel coverage, which reaches 0.
    if (IsCoverageAlphaSupported()) {
        if (prim.abe()) {
            // With blending on, coverage matters here only if alpha 128 can occur. A range of
            // 100..200 becomes 0..200, while 10..100 stays; the test range keeps its values from
            // before coverage.
            if (lo <= 128 && 128 <= hi) t.alphaMin = std::min(lo, 0);
        } else {
            // Without blending the output is the coverage itself, 0..128, yet the test still sees
            // 128.
            t.alphaMin = 0;
            t.alphaMax = t.alphaTestMin = t.alphaTestMax = 128;
        }
    }
}

GSAlphaRange GSState::AlphaRange() {
    if (!vertexTrace.alphaRangeValid) ComputeAlphaRange(0, kUnknownTextureAlpha);
    const GSVertexTrace& t = vertexTrace;
    return {t.alphaMin, t.alphaMax, t.alphaTestMin, t.alphaTestMax};
}

// Shrinks the output range to the alphas that survive the test; the test range is left alone. With
// 50..200 and Greater than 100, it becomes 101..200. Clamping keeps the bounds inside the old
// range, so Less than 0 on 0..255 gives 0..0 rather than a maximum of -1. NotEqual leaves the
// range as it is, since a gap in the middle cannot be expressed.
void GSState::NarrowAlphaRangeForTest(int atst, int aref) {
    if (!vertexTrace.alphaRangeValid) ComputeAlphaRange(0, kUnknownTextureAlpha);
    int lo = vertexTrace.alphaMin, hi = vertexTrace.alphaMax;
    const auto clamp = [&](int x) { return std::min(std::max(x, lo), hi); };
    switch (atst) {
        case kAtstLess:
            hi = clamp(aref - 1);
            break;
        case kAtstLessEqual:
            hi = clamp(aref);
            break;
        case kAtstEqual:
            lo = hi = aref;
            break;
        case kAtstGreaterEqual:
            lo = clamp(aref);
            break;
        case kAtstGreater:
            lo = clamp(aref + 1);
            break;
        default:
            break;
    }
    vertexTrace.alphaMin = lo;
    vertexTrace.alphaMax = hi;
}

// Compares the whole range with aref. For Less than 128, 0..127 passes, 128..255 fails, and
// 100..200 has to be tested per fragment.
int GSState::AlphaTestOutcome(uint32_t atst, int aref, int lo, int hi) {
    switch (atst) {
        case kAtstNever:
            return kAllFail;
        case kAtstAlways:
            return kAllPass;
        case kAtstLess:
            return hi < aref ? kAllPass : lo >= aref ? kAllFail : kDepends;
        case kAtstLessEqual:
            return hi <= aref ? kAllPass : lo > aref ? kAllFail : kDepends;
        case kAtstEqual:
            return lo == aref && hi == aref ? kAllPass : (lo > aref || hi < aref) ? kAllFail : kDepends;
        case kAtstGreaterEqual:
            return lo >= aref ? kAllPass : hi < aref ? kAllFail : kDepends;
        case kAtstGreater:
            return lo > aref ? kAllPass : hi <= aref ? kAllFail : kDepends;
        case kAtstNotEqual:
            return (lo > aref || hi < aref) ? kAllPass : lo == aref && hi == aref ? kAllFail : kDepends;
        default:
            ReportAssertionFailure(kSource, __LINE__, "GSState::AlphaTestOutcome", "Impossible");
    }
}

// Returns true when no per-fragment test is needed, having folded a certain failure into the write
// masks. The masks can change even when it returns false: Less than 128 with output 0..128 and
// test range 128..128 masks depth but leaves the frame undecided.
bool GSState::TryAlphaTest(uint32_t& frameMask, uint32_t& depthMask) {
    const GIFRegTEST test = currentContext->TEST;
    const uint32_t atst = test.atst();
    if (atst == kAtstAlways) return true;

    const uint32_t framePsm = currentContext->FRAME.psm();
    uint32_t afail = test.afail();
    // RGB only keeps the alpha bits, which only the 32-bit frame formats store.
    if (afail == kAfailColorOnly && (framePsm & 0xF) != 0) afail = kAfailFrameOnly;

    const uint32_t stored = GSPixelFormatTable[framePsm].storedBitsMask;
    const bool noDepthWrites = depthMask == kAllBits;
    // If everything a failing fragment would lose is masked already, passing and failing write the
    // same thing, so the outcome is irrelevant. The next two checks apply the same reasoning to
    // the other failure modes.
    if (afail == kAfailFrameOnly && noDepthWrites) return true;
    if (afail == kAfailDepthOnly && (frameMask & stored) == stored) return true;
    if (afail == kAfailColorOnly && noDepthWrites && (frameMask & stored & kAlphaBits) == (stored & kAlphaBits))
        return true;

    int r1, r2;
    if (atst == kAtstNever) {
        r1 = r2 = kAllFail;
    } else {
        if (!vertexTrace.alphaRangeValid) ComputeAlphaRange(0, kUnknownTextureAlpha);
        const GSVertexTrace& t = vertexTrace;
        const int aref = static_cast<int>(test.aref());
        r1 = AlphaTestOutcome(atst, aref, t.alphaMin, t.alphaMax);
        // The frame follows the output range and depth follows the test range, which is consulted
        // only when the first leaves the outcome open.
        r2 = r1 == kDepends ? AlphaTestOutcome(atst, aref, t.alphaTestMin, t.alphaTestMax) : r1;
    }

    switch (afail) {
        case kAfailKeep:
            if (r1 == kAllFail) frameMask = kAllBits;
            if (r2 == kAllFail) depthMask = kAllBits;
            break;
        case kAfailFrameOnly:
            if (r2 == kAllFail) depthMask = kAllBits;
            break;
        case kAfailDepthOnly:
            if (r1 == kAllFail) frameMask = kAllBits;
            break;
        case kAfailColorOnly:
            // Failing fragments still write colour, so only the alpha bits are added to the
            // caller's mask.
            if (r1 == kAllFail) frameMask |= kAlphaBits;
            if (r2 == kAllFail) depthMask = kAllBits;
            break;
        default:
            ReportAssertionFailure(kSource, __LINE__, "GSState::TryAlphaTest", "Impossible.");
    }
    return r1 != kDepends;
}

bool GSState::UsesCoverageAntialias() const {
    return traceEnv->PRIM.aa1() && isLineOrTriangle(vertexTrace.primClass);
}

// Must match the condition under which ComputeAlphaRange pins alpha to 128.
bool GSState::NeedsCoverageFallback() {
    return UsesCoverageAntialias() && !traceEnv->PRIM.abe() && !IsCoverageAlphaSupported();
}

// Constant means within each primitive, not across the draw: with flat shading, neighbouring
// primitives may still differ.
bool GSState::ColorIsConstant() const {
    const uint32_t cls = vertexTrace.primClass;
    return (vertexTrace.equalFlags & 0xFFFF) == 0xFFFF || cls == 0 || cls == 3 || !traceEnv->PRIM.iip();
}

// Needs more than the base level, a minification filter that reads mip levels (2 to 5), and a
// level of detail above zero somewhere in the draw.
bool GSState::HasMipmapFilter() const {
    const GIFRegTEX1 tex1 = currentContext->TEX1;
    return tex1.mxl() != 0 && tex1.mmin() >= 2 && tex1.mmin() <= 5 && vertexTrace.lodMax > 0.0f;
}

bool GSState::UsesMipmapSampling() const {
    return mipmapEnabled && HasMipmapFilter();
}

// True means blending can be skipped with the same result; cases that cannot be proven return
// false.
bool GSState::DrawIsOpaque() {
    const GIFRegPRIM prim = traceEnv->PRIM;
    if (prim.aa1()) return false;
    if (!prim.abe()) return true;

    const GIFRegFRAME frame = currentContext->FRAME;
    const uint32_t stored = GSPixelFormatTable[frame.psm()].storedBitsMask;
    // Blending alters colour but not alpha, so it has no effect once all stored colour bits are
    // masked. With all 32 bits stored, an fbmsk of 0x00FFFFFF qualifies.
    if ((frame.fbmsk() & stored) == (stored & 0x00FFFFFF)) return true;

    // (A - B) x C + D with A, B, D: 0 source colour, 1 destination colour, 2 zero.
    const GIFRegALPHA alpha = currentContext->ALPHA;
    int lo = 0, hi = 255;
    // When A equals B the product is zero whatever C is, so the alpha range need not be computed.
    if (alpha.a() != alpha.b()) {
        switch (alpha.c()) {
            case 0: {
                const GSAlphaRange range = AlphaRange();
                lo = range.min;
                hi = range.max;
                break;
            }
            case 1:
                // These formats store no alpha, and destination alpha then counts as 128. For
                // other formats it is unknown and stays 0..255.
                if (frame.psm() == psm::C_24 || frame.psm() == psm::Z_24) lo = hi = 128;
                break;
            case 2:
                lo = hi = static_cast<int>(alpha.fix());
                break;
            default:
                break;
        }
    }
    if ((alpha.a() == alpha.b() || hi == 0) && alpha.d() == 0) return true;
    // At C = 128 the factor is exactly 1, so (source - D) + D gives back the source. Source 200
    // over 50 yields 150 + 50 = 200.
    return alpha.a() == 0 && alpha.b() == alpha.d() && lo == 128 && hi == 128;
}
