/*
 * Takes rasterized pixels through fog, scissor, alpha test, destination alpha test, depth test,
 * blending and masking, and stores the survivors in local memory. PixelPipeState decodes a
 * primitive's registers once. ProcessPixel then carries one pixel through all the steps, while
 * writeSpan uses the same helpers to do a run in phases for a few frame and depth format pairs.
 * SelectSpanWriter chooses between an AVX2 writer, a writeSpan instance and WriteSpanGeneric. The
 * scalar paths are meant to leave the same memory behind, so a change to a test or a store has to
 * be made in both.
 */
#include "runtime/gscpu/GSCpuPixel.h"

#include "runtime/gscpu/GSRasterBackend.h"

// Gives the access width that loadByClass and storeByClass use. Codes not listed fall into Bits32,
// which matters only where an offset function exists, since other formats go through the read and
// write tables.
PixelClass PixelClassOf(uint32_t psm) {
    switch (psm) {
        case kPsmCt24:
        case kPsmZ24:
            return PixelClass::Bits24;
        case kPsmCt16:
        case kPsmCt16S:
        case kPsmZ16:
        case kPsmZ16S:
            return PixelClass::Bits16;
        default:
            return PixelClass::Bits32;
    }
}

PixelPipeState::PixelPipeState(const GsPrimitiveRecord& prim, const RasterTarget& target)
    : snapshot(&prim), memory(target.memory), readTable(target.readTable), writeTable(target.writeTable) {
    const GSContext& c = prim.context;
    fge = prim.prim.fge != 0;
    fcr = prim.fogcol.fcr;
    fcg = prim.fogcol.fcg;
    fcb = prim.fogcol.fcb;
    scax0 = c.scax0;
    scax1 = c.scax1;
    scay0 = c.scay0;
    scay1 = c.scay1;
    // fbp and zbp count pages and the address functions take blocks, hence the factor 32: fbp 3
    // becomes block 96.
    frameBase = c.fbp * 32;
    frameWidth = c.fbw != 0 ? c.fbw : 1;
    framePsm = c.psm;
    depthBase = c.zbp * 32;
    depthPsm = c.zpsm | 0x30u;  // the ZBUF code plus 0x30
    frameClass = PixelClassOf(framePsm);
    depthClass = PixelClassOf(depthPsm);
    frameOffset = GSCpuBackend::PixelOffsetFunction(framePsm);
    depthOffset = GSCpuBackend::PixelOffsetFunction(depthPsm);

    const uint64_t test = c.test;
    ate = (test & 1) != 0;
    atst = (test >> 1) & 7;
    aref = (test >> 4) & 0xFF;
    afail = (test >> 12) & 3;
    const bool date = ((test >> 14) & 1) != 0;
    datm = (test >> 15) & 1;
    ztst = (test >> 17) & 3;
    // Only these frame formats store an alpha bit to test. For any other format the destination
    // alpha test is dropped and every pixel passes it.
    dateUsable = date && (framePsm == kPsmCt32 || framePsm == kPsmCt16 || framePsm == kPsmCt16S);
    frame16 = PsmBitsPerPixel(framePsm) == 16;
    // A PSMCT24 pixel has no alpha of its own, so there is nothing to force; its word's top byte
    // must stay as it is.
    frameAlphaForced = (c.fba & 1) != 0 && framePsm != kPsmCt24;
    fbmsk = c.fbmsk;
    zmsk = c.zmsk != 0;
    abe = prim.prim.abe != 0;
    pabe = (prim.pabe & 1) != 0;
    // A, B, C and D are two-bit selectors in the low byte of alpha, and the fixed factor sits in
    // bits 32 to 39. 0x44 gives A = 0, B = 1, C = 0, D = 1, that is (source - destination) *
    // source alpha + destination.
    blendA = static_cast<uint8_t>(c.alpha & 3);
    blendB = static_cast<uint8_t>((c.alpha >> 2) & 3);
    blendC = static_cast<uint8_t>((c.alpha >> 4) & 3);
    blendD = static_cast<uint8_t>((c.alpha >> 6) & 3);
    fix = static_cast<uint32_t>((c.alpha >> 32) & 0xFF);
}

namespace {

enum : uint32_t { kAlphaNever, kAlphaAlways, kAlphaLess, kAlphaLequal, kAlphaEqual, kAlphaGequal, kAlphaGreater };
enum : uint32_t { kDepthNever = 0, kDepthGequal = 2, kDepthGreater = 3 };

// Each term truncates separately: f = 255 turns 255 into 254, and so does f = 0 with a fog colour of 255.
inline uint32_t applyFog(const PixelPipeState& s, uint32_t c, uint32_t f) {
    // f weights the pixel's colour and 255 - f the fog colour. With f = 128, a channel of 200 and
    // a fog channel of 100 give (12700 >> 8) + (25600 >> 8) = 49 + 100 = 149. Alpha passes
    // through, so the alpha test sees the same value before and after fog.
    const uint32_t g = 255 - f;
    const uint32_t r = ((s.fcr * g) >> 8) + (((c & 0xFF) * f) >> 8);
    const uint32_t gr = ((s.fcg * g) >> 8) + ((((c >> 8) & 0xFF) * f) >> 8);
    const uint32_t b = ((s.fcb * g) >> 8) + ((((c >> 16) & 0xFF) * f) >> 8);
    return (c & 0xFF00'0000) | (b << 16) | (gr << 8) | r;
}

inline bool insideScissor(const PixelPipeState& s, int32_t x, int32_t y) {
    return x >= s.scax0 && x <= s.scax1 && y >= s.scay0 && y <= s.scay1;
}

// as is the source alpha after fog, compared unsigned with the 8-bit aref. The default case is the
// one remaining code, 7: not equal.
inline bool alphaPasses(const PixelPipeState& s, uint32_t as) {
    if (!s.ate) return true;
    switch (s.atst) {
        case kAlphaNever: return false;
        case kAlphaAlways: return true;
        case kAlphaLess: return as < s.aref;
        case kAlphaLequal: return as <= s.aref;
        case kAlphaEqual: return as == s.aref;
        case kAlphaGequal: return as >= s.aref;
        case kAlphaGreater: return as > s.aref;
        default: return as != s.aref;
    }
}

// What the alpha test leaves to write.
struct Writes {
    bool frame = false;
    bool depth = false;
    bool keepAlpha = false;  // RGB_ONLY on PSMCT32: the stored alpha byte stays
};

// A failed test does not always drop the pixel: afail may still let the frame or the depth
// through. Outside PSMCT32 the RGB_ONLY case writes the whole frame pixel, because keepAlpha stays
// false.
inline Writes alphaTestWrites(const PixelPipeState& s, uint32_t as) {
    if (alphaPasses(s, as)) return {true, true, false};
    switch (s.afail) {
        case kAlphaFailFrameOnly: return {true, false, false};
        case kAlphaFailDepthOnly: return {false, true, false};
        case kAlphaFailRgbOnly: return {true, false, s.framePsm == kPsmCt32};
        default: return {};
    }
}

// Must cover every use of the destination in shade and in the destination alpha test. When it
// returns false the callers pass a destination of 0, so a new use of cd in shade needs its
// condition here too.
inline bool needsDestination(const PixelPipeState& s, const Writes& w) {
    return s.dateUsable || (w.frame && (s.fbmsk != 0 || s.abe || w.keepAlpha));
}

inline uint32_t loadByClass(const uint8_t* p, PixelClass cls) {
    switch (cls) {
        case PixelClass::Bits24: return gsLoad32(p) & 0xFF'FFFF;
        case PixelClass::Bits16: return gsLoad16(p);
        default: return gsLoad32(p);
    }
}

inline void storeByClass(uint8_t* p, PixelClass cls, uint32_t v) {
    switch (cls) {
        // The top byte of the word is not part of a 24-bit pixel and can hold texels of the
        // PSMT8H, PSMT4HL and PSMT4HH formats, so it is read back and kept.
        case PixelClass::Bits24: gsStore32(p, (gsLoad32(p) & 0xFF00'0000) | (v & 0xFF'FFFF)); break;
        case PixelClass::Bits16: gsStore16(p, static_cast<uint16_t>(v)); break;
        default: gsStore32(p, v); break;
    }
}

// The destination colour of a raw stored pixel.
inline uint32_t destinationColour(const PixelPipeState& s, uint32_t raw) {
    if (s.frame16) return Expand16To32(raw);
    // A PSMCT24 destination counts as alpha 0x80, which is a factor of exactly 1 after the shift
    // by 7 in shade.
    if (s.framePsm == kPsmCt24) return raw | 0x8000'0000;
    return raw;
}

// Takes the raw stored pixel, not its expanded colour: the alpha bit is bit 31 in PSMCT32 and bit
// 15 in the 16-bit formats. Valid only while dateUsable is set.
inline bool destinationAlphaPasses(const PixelPipeState& s, uint32_t raw) {
    if (s.framePsm == kPsmCt32) return ((raw >> 31) & 1) == s.datm;
    return ((raw >> 15) & 1) == s.datm;
}

// Knows only the two comparing modes. Callers must deal with 0 (never) and 1 (no comparison)
// first, since either would be treated here as "greater".
inline bool depthPasses(uint32_t ztst, uint32_t depth, uint32_t stored) {
    return ztst == kDepthGequal ? depth >= stored : depth > stored;
}

inline int32_t blendSelect(uint32_t sel, int32_t cs, int32_t cd) {
    return sel == 0 ? cs : sel == 1 ? cd : 0;
}

// Blend, alpha forcing, mask and the RGB_ONLY alpha keep: the 32-bit form of the stored colour.
inline uint32_t shade(const PixelPipeState& s, uint32_t cs, uint32_t cd, const Writes& w) {
    const uint32_t as = cs >> 24;
    uint32_t out = cs;
    // With pabe set, a pixel whose source alpha is below 0x80 skips blending and keeps its source
    // colour.
    if (s.abe && !(s.pabe && as < 0x80)) {
        const int32_t c = static_cast<int32_t>(s.blendC == 0 ? as : s.blendC == 1 ? cd >> 24 : s.fix);
        out = as << 24;
        for (uint32_t shift = 0; shift < 24; shift += 8) {
            const int32_t src = static_cast<int32_t>((cs >> shift) & 0xFF);
            const int32_t dst = static_cast<int32_t>((cd >> shift) & 0xFF);
            const int32_t a = blendSelect(s.blendA, src, dst), b = blendSelect(s.blendB, src, dst);
            const int32_t d = blendSelect(s.blendD, src, dst);
            // A factor of 0x80 stands for 1. Source 200, destination 100 and c = 64 under (source
            // - destination) * c + destination give ((100 * 64) >> 7) + 100 = 150. The difference
            // may be negative, so the arithmetic is signed, the shift rounds down and the result
            // is clamped to 0..255 afterwards.
            int32_t v = d + (((a - b) * c) >> 7);
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            out |= static_cast<uint32_t>(v) << shift;
        }
    }
    // The order matters: alpha is forced before the mask, so a masked alpha bit still keeps its
    // stored value, and the RGB_ONLY restore comes last so that nothing changes the kept alpha
    // byte.
    if (!w.keepAlpha && s.frameAlphaForced) out |= 0x8000'0000;
    out = (out & ~s.fbmsk) | (cd & s.fbmsk);
    if (w.keepAlpha) out = (out & 0xFF'FFFF) | (cd & 0xFF00'0000);
    return out;
}

// Packing comes after blending and masking, so fbmsk applies to the 32-bit form of a 16-bit pixel
// too.
inline uint32_t storedForm(const PixelPipeState& s, uint32_t out) {
    return s.frame16 ? Pack32To16(out) : out;
}

// A write into a tracked page of a band job is logged with the word it replaces.
inline void logWrite(const PixelPipeState& s, uint32_t address, int32_t x, int32_t y) {
    // Has to run before the store, because it records the old word. A state with a log must also
    // have trackedPages set. A 16-bit pixel at 0x1002 logs the whole word at 0x1000.
    if (s.log == nullptr || !s.trackedPages->test(address >> kGsPageShift)) return;
    const uint32_t word = address & ~3u;
    s.log->push_back({s.primitiveIndex, y, x, word, gsLoad32(s.memory + word)});
}

inline uint32_t readFrame(const PixelPipeState& s, uint32_t address, int32_t x, int32_t y) {
    // Without an offset function the address is only a placeholder 0, and the table accessor works
    // out the place from x and y.
    if (s.frameOffset != nullptr) return loadByClass(s.memory + address, s.frameClass);
    return s.readTable[s.framePsm & 0x3F](s.memory, s.frameBase, s.frameWidth, static_cast<uint32_t>(x),
                                          static_cast<uint32_t>(y));
}

inline void writeFrame(const PixelPipeState& s, uint32_t address, int32_t x, int32_t y, uint32_t value) {
    if (s.frameOffset == nullptr) {
        s.writeTable[s.framePsm & 0x3F](s.memory, s.frameBase, s.frameWidth, static_cast<uint32_t>(x),
                                        static_cast<uint32_t>(y), value);
        return;
    }
    logWrite(s, address, x, y);
    storeByClass(s.memory + address, s.frameClass, value);
}

inline uint32_t readDepth(const PixelPipeState& s, uint32_t address, int32_t x, int32_t y) {
    if (s.depthOffset != nullptr) return loadByClass(s.memory + address, s.depthClass);
    return s.readTable[s.depthPsm & 0x3F](s.memory, s.depthBase, s.frameWidth, static_cast<uint32_t>(x),
                                          static_cast<uint32_t>(y));
}

inline void writeDepth(const PixelPipeState& s, uint32_t address, int32_t x, int32_t y, uint32_t depth) {
    if (s.depthOffset == nullptr) {
        s.writeTable[s.depthPsm & 0x3F](s.memory, s.depthBase, s.frameWidth, static_cast<uint32_t>(x),
                                        static_cast<uint32_t>(y), depth);
        return;
    }
    logWrite(s, address, x, y);
    storeByClass(s.memory + address, s.depthClass, depth);
}

inline uint32_t frameAddress(const PixelPipeState& s, int32_t x, int32_t y) {
    return s.frameOffset != nullptr
               ? s.frameOffset(s.frameBase, s.frameWidth, static_cast<uint32_t>(x), static_cast<uint32_t>(y))
               : 0;
}

inline uint32_t depthAddress(const PixelPipeState& s, int32_t x, int32_t y) {
    return s.depthOffset != nullptr
               ? s.depthOffset(s.depthBase, s.frameWidth, static_cast<uint32_t>(x), static_cast<uint32_t>(y))
               : 0;
}

}  // namespace

// Returns true if the pixel wrote its frame or its depth. Both the frame and the depth are read
// before either is written, so the tests see memory as it was before this pixel.
bool ProcessPixel(const PixelPipeState& s, int32_t x, int32_t y, uint32_t colour, uint32_t depth, uint8_t fog) {
    if (s.fge) colour = applyFog(s, colour, fog);
    if (!insideScissor(s, x, y)) return false;
    const Writes w = alphaTestWrites(s, colour >> 24);
    if (!w.frame && !w.depth) return false;

    const uint32_t fa = frameAddress(s, x, y);
    uint32_t raw = 0, cd = 0;
    if (needsDestination(s, w)) {
        raw = readFrame(s, fa, x, y);
        cd = destinationColour(s, raw);
    }
    if (s.dateUsable && !destinationAlphaPasses(s, raw)) return false;

    if (s.ztst == kDepthNever) return false;
    uint32_t da = 0;
    // The depth address is worked out only when the test or the write needs it. With ztst 1 and
    // depth writes masked it is never computed.
    bool depthAddressed = false;
    if (s.ztst != 1) {
        da = depthAddress(s, x, y);
        depthAddressed = true;
        if (!depthPasses(s.ztst, depth, readDepth(s, da, x, y))) return false;
    }

    bool written = false;
    if (w.frame) {
        writeFrame(s, fa, x, y, storedForm(s, shade(s, colour, cd, w)));
        written = true;
    }
    if (w.depth && !s.zmsk) {
        if (!depthAddressed) da = depthAddress(s, x, y);
        writeDepth(s, da, x, y, depth);
        written = true;
    }
    return written;
}

// Handles runs of any length and any format pair, strictly in order, so a later pixel sees what
// earlier ones stored.
uint32_t WriteSpanGeneric(const PixelPipeState& state, const PixelRun& run) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < run.count; ++i)
        written += ProcessPixel(state, run.x[i], run.y, run.colour[i], run.depth[i], run.fog[i]) ? 1 : 0;
    return written;
}

namespace {

// A run on a PSMCT32 or PSMCT24 frame over a PSMZ32, PSMZ24 or PSMZ16S depth buffer, in phases: masks and
// addresses, loads, the blend of the whole run, then per pixel the remaining tests and the stores.
template <bool Frame24, GsLayout DepthLayout, PixelClass DepthClass>
uint32_t writeSpan(const PixelPipeState& s, const PixelRun& run) {
    // The arrays and the live mask hold one run of at most kSpanPixels, so a caller has to split
    // anything longer. The mask has one bit per pixel, which limits kSpanPixels to 32.
    const uint32_t n = run.count <= kSpanPixels ? run.count : kSpanPixels;
    const int32_t y = run.y;
    const uint32_t uy = static_cast<uint32_t>(y);
    uint32_t colour[kSpanPixels], fa[kSpanPixels], da[kSpanPixels], raw[kSpanPixels], out[kSpanPixels];
    Writes writes[kSpanPixels];
    uint32_t live = 0;

    const bool rowInside = y >= s.scay0 && y <= s.scay1;
    // Safe to build for a row outside the scissor too: the row number is masked to stay inside the
    // table, and no address is then taken from it.
    const GsRowAddresses<GsLayout::T32> frameRow(s.frameBase, s.frameWidth, uy);
    const GsRowAddresses<DepthLayout> depthRow(s.depthBase, s.frameWidth, uy);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = s.fge ? applyFog(s, run.colour[i], run.fog[i]) : run.colour[i];
        colour[i] = c;
        const int32_t x = run.x[i];
        if (!rowInside || x < s.scax0 || x > s.scax1) continue;
        writes[i] = alphaTestWrites(s, c >> 24);
        if (!writes[i].frame && !writes[i].depth) continue;
        live |= 1u << i;
        const uint32_t ux = static_cast<uint32_t>(x);
        fa[i] = frameRow.byteAddress(ux);
        // Computed even when ztst is 1, because the store phase may still write depth.
        da[i] = depthRow.byteAddress(ux);
    }
    if (live == 0 || s.ztst == kDepthNever) return 0;

    uint32_t cd[kSpanPixels], stored[kSpanPixels];
    // Every load of the run comes before its first store. The result matches ProcessPixel only if
    // no pixel reads a place that an earlier pixel of the same run writes.
    for (uint32_t i = 0; i < n; ++i) {
        if ((live >> i & 1) == 0) continue;
        raw[i] = 0;
        cd[i] = 0;
        if (needsDestination(s, writes[i])) {
            raw[i] = Frame24 ? gsLoad32(s.memory + fa[i]) & 0xFF'FFFF : gsLoad32(s.memory + fa[i]);
            cd[i] = Frame24 ? raw[i] | 0x8000'0000 : raw[i];
        }
        // stored[i] stays unset when ztst is 1, so the later depth test must check ztst before
        // touching it.
        if (s.ztst != 1) stored[i] = loadByClass(s.memory + da[i], DepthClass);
    }

    // Blends ahead of the destination alpha and depth tests. A pixel that fails one of them just
    // leaves its out[i] unused.
    for (uint32_t i = 0; i < n; ++i)
        if ((live >> i & 1) != 0 && writes[i].frame) out[i] = shade(s, colour[i], cd[i], writes[i]);

    uint32_t written = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if ((live >> i & 1) == 0) continue;
        // A 24-bit frame never has dateUsable set, so the template constant removes the test
        // there.
        if (!Frame24 && s.dateUsable && ((raw[i] >> 31) & 1) != s.datm) continue;
        const uint32_t depth = run.depth[i];
        if (s.ztst != 1 && !depthPasses(s.ztst, depth, stored[i])) continue;
        const int32_t x = run.x[i];
        bool any = false;
        if (writes[i].frame) {
            logWrite(s, fa[i], x, y);
            uint8_t* p = s.memory + fa[i];
            // The top byte is read again at the store rather than taken from the load phase, where
            // it was masked off.
            gsStore32(p, Frame24 ? (gsLoad32(p) & 0xFF00'0000) | (out[i] & 0xFF'FFFF) : out[i]);
            any = true;
        }
        if (writes[i].depth && !s.zmsk) {
            logWrite(s, da[i], x, y);
            storeByClass(s.memory + da[i], DepthClass, depth);
            any = true;
        }
        written += any ? 1 : 0;
    }
    return written;
}

}  // namespace

// The processor is queried once and the answer kept for the process. A host with AVX2 but no FMA
// gets Scalar.
SpanIsa HostSpanIsa() {
    // The triangle row kernel also needs FMA.
    static const SpanIsa isa =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? SpanIsa::Avx2 : SpanIsa::Scalar;
    return isa;
}

// Always returns a usable writer. A pair for which SelectAvx2SpanWriter gives null falls through
// to the scalar choices, and a pair not listed there, such as a PSMZ16 depth buffer, ends at
// WriteSpanGeneric.
SpanWriter SelectSpanWriter(uint32_t framePsm, uint32_t depthPsm, SpanIsa isa) {
    if (isa == SpanIsa::Avx2)
        if (const SpanWriter writer = SelectAvx2SpanWriter(framePsm, depthPsm)) return writer;
    if (framePsm == kPsmCt32) {
        if (depthPsm == kPsmZ32) return &writeSpan<false, GsLayout::Z32, PixelClass::Bits32>;
        // PSMZ24 pixels lie where PSMZ32 pixels do, so the layout is the same and only the class
        // differs, which keeps the top byte of each depth word.
        if (depthPsm == kPsmZ24) return &writeSpan<false, GsLayout::Z32, PixelClass::Bits24>;
        if (depthPsm == kPsmZ16S) return &writeSpan<false, GsLayout::Z16S, PixelClass::Bits16>;
    } else if (framePsm == kPsmCt24) {
        if (depthPsm == kPsmZ32) return &writeSpan<true, GsLayout::Z32, PixelClass::Bits32>;
        if (depthPsm == kPsmZ24) return &writeSpan<true, GsLayout::Z32, PixelClass::Bits24>;
        if (depthPsm == kPsmZ16S) return &writeSpan<true, GsLayout::Z16S, PixelClass::Bits16>;
    }
    return &WriteSpanGeneric;
}
