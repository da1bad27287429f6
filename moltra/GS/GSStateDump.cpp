// The text and image dumps of a draw's state: the register state, the vertex list with the vertex-trace
// summary, the transfer list, the transfer images and the privileged registers.

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <locale>

#include "common/FsUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"

namespace {

// A field value without a name (a reserved value, or one past the names table) prints as "RESERVED".
const char* named(const char* name) {
    // The null test has to come first, because the second test reads through the pointer. An empty
    // string counts as nameless too, so the "# name" remarks in the dumps never end up blank.
    return name && *name ? name : "RESERVED";
}

// The blend operand names: A, B and D index the table directly, C from its fourth entry.
const char* blendOperand(uint32_t index) {
    static const char* const names[] = {"Cs", "Cd", "0", "As", "Ad", "Af"};
    // Callers add 3 to ALPHA.C before the lookup, so C = 0, 1, 2 give As, Ad, Af, while C = 3
    // becomes index 6, past the six entries, and prints as RESERVED.
    return index < std::size(names) ? names[index] : "RESERVED";
}

// DIMX entry r, c: the 3-bit field at bit 16r + 4c, sign-extended.
int dither(uint64_t dimx, unsigned r, unsigned c) {
    // For r = 1, c = 2 the shift is 16 + 8 = 24. Masking with 7 drops the entries above it,
    // leaving a value from 0 to 7.
    const auto v = static_cast<int>((dimx >> (16 * r + 4 * c)) & 7);
    // Three-bit two's complement: 0 to 3 stay as they are, 4 becomes -4 and 7 becomes -1.
    return v >= 4 ? v - 8 : v;
}

// TEX1.K: signed 12 bits in sixteenths.
double lodK(uint32_t k) {
    // The mask clears whatever lies above the 12 bits, so that the sign test below sees a value
    // from 0 to 0xFFF.
    const int v = static_cast<int>(k & 0xFFF);
    // Values from 0x800 up are negative. 0xFF8 is 4088 - 4096 = -8, which prints as -0.5; 0x018 is
    // 24, which prints as 1.5.
    return (v >= 0x800 ? v - 0x1000 : v) / 16.0;
}

// DrawBufferedPrimitives advances drawCounter before it dumps, so a record stamped with 41 is
// listed with draw 42. Moving that increment would attach the transfers to the wrong draw.
bool belongsToDraw(const GSUploadRecord& r, uint64_t drawNumber) {
    return r.drawNumber + 1 == drawNumber;
}

// Kinds other than 0 and 3 fall through to the local move name. WriteTransferImages makes the same
// split when it chooses a file name, so a new kind has to be added in both places.
const char* transferKindName(uint32_t kind) {
    return kind == 3 ? "clear" : kind == 0 ? "EE_to_GS" : "GS_to_GS";
}

}  // namespace

// Opens the file with "w", which discards old contents, and so must run before
// GSContextRegisters::DumpText, which appends to the same path. If the file can't be opened, the
// dump is skipped silently.
void GSDrawEnvironment::DumpText(const std::string& path) const {
    FsUtil::ManagedFile managed = FsUtil::OpenManagedFile(path.c_str(), "w");
    std::FILE* f = managed.get();
    if (!f) return;
    const GIFRegPRIM p = PRIM;
    std::fprintf(f,
                 "PRIM:\n    PRIM: %u # %s\n    IIP: %u\n    TME: %u\n    FGE: %u\n    ABE: %u\n    AA1: %u\n"
                 "    FST: %u\n    CTXT: %u\n    FIX: %u\n\n",
                 p.prim(), named(GSPrimTypeName(p.prim())), p.iip(), p.tme(), p.fge(), p.abe(), p.aa1(), p.fst(),
                 p.ctxt(), p.fix());
    std::fprintf(f, "PRMODECONT:\n    AC: %u # %s\n\n", PRMODECONT.ac(), named(GSPrmodeContName(PRMODECONT.ac())));
    std::fprintf(f, "TEXCLUT:\n    CBW: %u\n    COU: %u\n    COV: %u\n\n", TEXCLUT.cbw(), TEXCLUT.cou(), TEXCLUT.cov());
    std::fprintf(f, "SCANMSK:\n    MSK: %u # %s\n\n", SCANMSK.msk(), named(GSScanMaskName(SCANMSK.msk())));
    std::fprintf(f, "TEXA:\n    AEM: %u\n    TA0: %u\n    TA1: %u\n\n", TEXA.aem(), TEXA.ta0(), TEXA.ta1());
    std::fprintf(f, "FOGCOL:\n    FCG: %u\n    FCB: %u\n    FCR: %u\n\n", FOGCOL.fcg(), FOGCOL.fcb(), FOGCOL.fcr());
    // The raw word is passed to dither() because the entries are signed. Each label DMrc pairs
    // with dither(d, r, c), and since the labels don't run in matrix order, a label and its
    // argument have to be moved together.
    const uint64_t d = DIMX.raw;
    std::fprintf(f,
                 "DIMX:\n    DM22: %d\n    DM23: %d\n    DM31: %d\n    DM02: %d\n    DM21: %d\n    DM12: %d\n"
                 "    DM03: %d\n    DM01: %d\n    DM33: %d\n    DM30: %d\n    DM11: %d\n    DM10: %d\n    DM20: %d\n"
                 "    DM32: %d\n    DM00: %d\n    DM13: %d\n\n",
                 dither(d, 2, 2), dither(d, 2, 3), dither(d, 3, 1), dither(d, 0, 2), dither(d, 2, 1), dither(d, 1, 2),
                 dither(d, 0, 3), dither(d, 0, 1), dither(d, 3, 3), dither(d, 3, 0), dither(d, 1, 1), dither(d, 1, 0),
                 dither(d, 2, 0), dither(d, 3, 2), dither(d, 0, 0), dither(d, 1, 3));
    std::fprintf(f, "DTHE:\n    DTHE: %u\n\n", DTHE.on());
    std::fprintf(f, "COLCLAMP:\n    CLAMP: %u\n\n", COLCLAMP.on());
    std::fprintf(f, "PABE:\n    PABE: %u\n\n", PABE.on());
    // SBP and DBP are printed as the fields hold them, in the same block units to which the
    // context dump scales FBP and ZBP. Values can therefore be compared directly across the
    // registers.
    const GIFRegBITBLTBUF b = BITBLTBUF;
    std::fprintf(f,
                 "BITBLTBUF:\n    SBW: %u\n    SBP: 0x%x\n    SPSM: %u # %s\n    DBW: %u\n    DPSM: %u # %s\n"
                 "    DBP: 0x%x\n\n",
                 b.sbw(), b.sbp(), b.spsm(), named(GSPsmName(b.spsm())), b.dbw(), b.dpsm(), named(GSPsmName(b.dpsm())),
                 b.dbp());
    std::fprintf(f, "TRXDIR:\n    XDIR: %u\n\n", TRXDIR.xdir());
    const GIFRegTRXPOS t = TRXPOS;
    std::fprintf(f, "TRXPOS:\n    DIRY: %u\n    SSAY: %u\n    SSAX: %u\n    DIRX: %u\n    DSAX: %u\n    DSAY: %u\n\n",
                 t.diry(), t.ssay(), t.ssax(), t.dirx(), t.dsax(), t.dsay());
    std::fprintf(f, "TRXREG:\n    RRH: %u\n    RRW: %u\n\n", TRXREG.rrh(), TRXREG.rrw());
}

// Appends to the file that GSDrawEnvironment::DumpText has just started, so both register sets
// share one context file. Called on its own with an existing path, it would add a second copy of
// the block.
void GSContextRegisters::DumpText(const std::string& path) const {
    FsUtil::ManagedFile managed = FsUtil::OpenManagedFile(path.c_str(), "a");
    std::FILE* f = managed.get();
    if (!f) return;
    // OFX is taken from the low word and OFY from the high word. Both are fixed point with four
    // fraction bits, so a raw 0x7000 (28672) prints as 1792.0000.
    std::fprintf(f, "XYOFFSET:\n    OFX: %.4f\n    OFY: %.4f\n\n", static_cast<uint32_t>(XYOFFSET.raw) / 16.0,
                 static_cast<uint32_t>(XYOFFSET.raw >> 32) / 16.0);
    // The accessors count from 0 within a register, whereas the labels count mip levels: tbp(0) is
    // level 1 here and level 4 in MIPTBP2 below.
    std::fprintf(
        f, "MIPTBP1:\n    TBP1: 0x%x\n    TBW1: %u\n    TBP2: 0x%x\n    TBW2: %u\n    TBP3: 0x%x\n    TBW3: %u\n\n",
        MIPTBP1.tbp(0), MIPTBP1.tbw(0), MIPTBP1.tbp(1), MIPTBP1.tbw(1), MIPTBP1.tbp(2), MIPTBP1.tbw(2));
    std::fprintf(
        f, "MIPTBP2:\n    TBP4: 0x%x\n    TBW4: %u\n    TBP5: 0x%x\n    TBW5: %u\n    TBP6: 0x%x\n    TBW6: %u\n\n",
        MIPTBP2.tbp(0), MIPTBP2.tbw(0), MIPTBP2.tbp(1), MIPTBP2.tbw(1), MIPTBP2.tbp(2), MIPTBP2.tbw(2));
    // TW and TH are printed as stored, which is as exponents: TW = 8 means a texture 256 texels
    // wide. DumpVertices does the conversion when it scales S and T.
    const GIFRegTEX0 t0 = TEX0;
    std::fprintf(f,
                 "TEX0:\n    TBP0: 0x%x\n    TBW: %u\n    PSM: 0x%x # %s\n    TW: %u\n    TH: %u\n    TCC: %u # %s\n"
                 "    TFX: %u # %s\n    CBP: 0x%x\n    CPSM: 0x%x # %s\n    CSM: %u\n    CSA: %u\n    CLD: %u\n\n",
                 t0.tbp0(), t0.tbw(), t0.psm(), named(GSPsmName(t0.psm())), t0.tw(), t0.th(), t0.tcc(),
                 named(GSTextureComponentsName(t0.tcc())), t0.tfx(), named(GSTextureFunctionName(t0.tfx())), t0.cbp(),
                 t0.cpsm(), named(GSPsmName(t0.cpsm())), t0.csm(), t0.csa(), t0.cld());
    // K goes through lodK() because it is a signed fixed-point field; printed raw, a negative bias
    // would look like a large positive one. The other fields are plain unsigned values.
    const GIFRegTEX1 t1 = TEX1;
    std::fprintf(f,
                 "TEX1:\n    LCM: %u # %s\n    MXL: %u\n    MMAG: %u # %s\n    MMIN: %u # %s\n    MTBA: %u\n"
                 "    L: %u\n    K: %.4f\n\n",
                 t1.lcm(), named(GSLodMethodName(t1.lcm())), t1.mxl(), t1.mmag(), named(GSMagFilterName(t1.mmag())),
                 t1.mmin(), named(GSMinFilterName(t1.mmin())), t1.mtba(), t1.l(), lodK(t1.k()));
    std::fprintf(f,
                 "CLAMP:\n    WMS: %u # %s\n    WMT: %u # %s\n    MINU: %u\n    MAXU: %u\n    MINV: %u\n"
                 "    MAXV: %u\n\n",
                 CLAMP.wms(), named(GSWrapModeName(CLAMP.wms())), CLAMP.wmt(), named(GSWrapModeName(CLAMP.wmt())),
                 CLAMP.minu(), CLAMP.maxu(), CLAMP.minv(), CLAMP.maxv());
    std::fprintf(f, "SCISSOR:\n    SCAX0: %u\n    SCAX1: %u\n    SCAY0: %u\n    SCAY1: %u\n\n", SCISSOR.scax0(),
                 SCISSOR.scax1(), SCISSOR.scay0(), SCISSOR.scay1());
    const GIFRegALPHA a = ALPHA;
    // This string ends with a single newline so that the equation printed next stays inside the
    // ALPHA block; the blank line that closes the block comes after the equation.
    std::fprintf(f, "ALPHA:\n    A: %u\n    B: %u\n    C: %u\n    D: %u\n    FIX: %u\n", a.a(), a.b(), a.c(), a.d(),
                 a.fix());
    // Spells out the blend equation. A = 0, B = 1, C = 0, D = 1 prints as (Cs - Cd) * As + Cd. C
    // needs the offset of 3 because its codes stand for alphas, not colours.
    std::fprintf(f, "    # => (%s - %s) * %s + %s\n\n", blendOperand(a.a()), blendOperand(a.b()),
                 blendOperand(3 + a.c()), blendOperand(a.d()));
    const GIFRegTEST t = TEST;
    std::fprintf(f,
                 "TEST:\n    ATE: %u\n    ATST: %u # %s\n    AREF: %u\n    AFAIL: %u # %s\n    DATE: %u\n"
                 "    DATM: %u # %s\n    ZTE: %u\n    ZTST: %u # %s\n\n",
                 t.ate(), t.atst(), named(GSAlphaTestName(t.atst())), t.aref(), t.afail(),
                 named(GSAlphaFailName(t.afail())), t.date(), t.datm(), named(GSDestAlphaModeName(t.datm())), t.zte(),
                 t.ztst(), named(GSDepthTestName(t.ztst())));
    std::fprintf(f, "FBA:\n    FBA: %u\n\n", FBA.fba());
    // FBP counts pages and a page holds 32 blocks, so the product is in the units of TBP0 and DBP:
    // an FBP of 0x46 prints as 0x8c0. ZBP below is scaled likewise, so a draw that samples its own
    // target is easy to spot.
    std::fprintf(f, "FRAME:\n    FBP: 0x%x # (*32)\n    FBW: %u\n    PSM: 0x%x # %s\n    FBMSK: 0x%x\n\n",
                 FRAME.fbp() * 32, FRAME.fbw(), FRAME.psm(), named(GSPsmName(FRAME.psm())), FRAME.fbmsk());
    std::fprintf(f, "ZBUF:\n    ZBP: 0x%x # (*32)\n    PSM: 0x%x # %s\n    ZMSK: %u\n\n", ZBUF.zbp() * 32, ZBUF.psm(),
                 named(GSPsmName(ZBUF.psm())), ZBUF.zmsk());
}

// Called by DrawBufferedPrimitives before the primitives are drawn, while currentEnv and
// currentContext still point at the batch's registers. Each flag selects one file, and the draw
// number at the front of the name keeps the files of a draw together.
void GSState::DumpDrawState(bool context, bool vertex, bool transfers) {
    const auto draw = static_cast<long long>(drawCounter);
    if (context && currentEnv && currentContext) {
        const std::string path = GSFormatDumpPath("%05lld_context.txt", draw);
        // The order matters: the first call truncates the file and the second appends to it.
        // Swapped, the context registers would be lost.
        currentEnv->DumpText(path);
        currentContext->DumpText(path);
    }
    if (vertex) DumpVertices(GSFormatDumpPath("%05lld_vertex.txt", draw));
    if (transfers) DumpTransferList(GSFormatDumpPath("%05lld_transfers.txt", draw));
}

// Writes the flush reason, the indexed vertices, the raw S, T and Q values where they are used,
// and last the vertex-trace summary. DrawBufferedPrimitives has already trimmed the texture
// coordinates by then, so the values listed are those the draw uses, not those the guest sent.
void GSState::DumpVertices(const std::string& path) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return;
    // The classic locale fixes the decimal point and leaves out digit grouping, so the output
    // reads the same whatever global locale the program has set.
    out.imbue(std::locale::classic());

    const GSDrawEnvironment* e = traceEnv ? traceEnv : currentEnv;
    // Without an environment, a zero PRIM turns texturing and fog off, and the sections below that
    // depend on them are left out.
    const GIFRegPRIM prim = e ? e->PRIM : GIFRegPRIM{0};
    const bool tme = prim.tme() != 0, fst = prim.fst() != 0, fge = prim.fge() != 0;
    // Stands in for a missing context so that ctx can be a reference. It is static and const
    // because its contents never change between dumps.
    static const GSContextRegisters kNoContext{};
    const GSContextRegisters& ctx = currentContext ? *currentContext : kNoContext;
    // Widened to signed 64 bits so that a vertex left of or above the offset gives a negative
    // difference instead of wrapping round as an unsigned number would.
    const auto ofx = static_cast<int64_t>(static_cast<uint32_t>(ctx.XYOFFSET.raw));
    const auto ofy = static_cast<int64_t>(static_cast<uint32_t>(ctx.XYOFFSET.raw >> 32));
    // Two to the power TW, so TW = 8 gives 256. Multiplying by it turns normalized S into texels.
    const float texWidth = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.tw()));
    const float texHeight = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.th()));
    const uint32_t primClass = vertexTrace.primClass;
    const int vpp = static_cast<int>(GSVerticesPerPrimClass(primClass));
    const GSVertexGuest* vertices = currentVertexBuffer ? currentVertexBuffer->vertices : nullptr;
    const uint16_t* indices = currentIndexBuffer ? currentIndexBuffer->indices : nullptr;
    // If either buffer is missing the count is 0: the vertex loops are skipped, but the headings
    // and the trace summary are still written.
    const uint32_t count = vertices && indices ? currentIndexBuffer->count : 0;

    // The helpers return the stream so that the next label can be chained on. Width applies to one
    // output only, but notation, precision and alignment persist, so each helper sets the ones it
    // depends on.
    const auto fixed = [&out](double value) -> std::ostream& {
        return out << std::fixed << std::setprecision(4) << std::right << std::setw(10) << value;
    };
    // Switches off the fixed notation left by the helper above but keeps its precision of 4. In
    // default notation that counts significant digits, so 1234.56 prints as 1235; the bit patterns
    // in vertex_stq carry the full value.
    const auto floating = [&out](double value) -> std::ostream& {
        return out << std::defaultfloat << std::right << std::setw(15) << value;
    };
    // Taking a 64-bit integer makes byte-sized fields such as colour channels print as numbers;
    // streamed directly, a byte would come out as a character.
    const auto integer = [&out](uint64_t value, int width) -> std::ostream& {
        return out << std::right << std::setw(width) << value;
    };
    // Separates primitives with an empty line. With three vertices each, the breaks come before
    // entries 3, 6, 9 and so on. Points get none, and the test on vpp also keeps a class with zero
    // vertices away from the modulo.
    const auto breakBefore = [&](uint32_t i) {
        if (vpp >= 2 && i > 0 && i % static_cast<uint32_t>(vpp) == 0) out << '\n';
    };

    out << "flush_reason: \"" << GSFlushReasonName(lastFlushReason);
    // dirtyRegisters is still set here because FlushPendingDraw clears it after drawing. With
    // another flush reason, it shows that registers were written as well and might have ended the
    // batch by themselves.
    if (lastFlushReason != GSFlushReason::ContextChange && dirtyRegisters != 0) out << " AND POSSIBLE CONTEXT CHANGE";
    out << "\"\n\n";

    const char* className = named(GSPrimClassName(primClass));
    out << "vertex: # " << className << '\n';
    for (uint32_t i = 0; i < count; ++i) {
        breakBefore(i);
        // Goes through the index buffer, so a vertex shared by two primitives is listed twice. The
        // number after # is the position in the index list, not the vertex number.
        const GSVertexGuest& v = vertices[indices[i]];
        out << "  - {X: ";
        // Window position in pixels: the offset is taken off first, then the four fraction bits. X
        // = 28656 with an offset of 28672 gives -16 / 16 = -1.0000.
        fixed(static_cast<float>(static_cast<int64_t>(v.XYZ.X) - ofx) / 16.0f) << ", Y: ";
        fixed(static_cast<float>(static_cast<int64_t>(v.XYZ.Y) - ofy) / 16.0f) << ", Z: ";
        integer(v.XYZ.Z, 10);
        if (tme) {
            out << ", U: ";
            // With FST set, U and V are already texel coordinates in sixteenths. Otherwise S and T
            // are divided by Q and scaled by the texture size: S = 0.5, Q = 1 and a width of 256
            // give 128.
            if (fst) {
                fixed(v.UV.U / 16.0f) << ", V: ";
                fixed(v.UV.V / 16.0f);
            } else {
                floating(texWidth * v.ST.S / v.RGBAQ.Q) << ", V: ";
                floating(texHeight * v.ST.T / v.RGBAQ.Q);
            }
        }
        out << ", R: ";
        integer(v.RGBAQ.R, 3) << ", G: ";
        integer(v.RGBAQ.G, 3) << ", B: ";
        integer(v.RGBAQ.B, 3) << ", A: ";
        integer(v.RGBAQ.A, 3);
        if (fge) {
            out << ", F: ";
            integer(v.FOG, 3);
        }
        out << "} # " << i << '\n';
    }
    out << '\n';

    // Lists S, T and Q before the division, and only for draws that use them. The hexadecimal
    // copies show differences in the low mantissa bits, such as those trimmed before the draw,
    // that the rounded decimals hide.
    if (tme && !fst) {
        out << "vertex_stq: # " << className << '\n';
        // Prints the float's exact pattern, 1.0 as 0x3f800000. Base, prefix and fill persist in
        // the stream, so they are put back at the end; otherwise the entry numbers and later
        // values would come out in hexadecimal.
        const auto bits = [&out](float value) -> std::ostream& {
            return out << std::hex << std::showbase << std::setfill('0') << std::right << std::setw(10)
                       << std::bit_cast<uint32_t>(value) << std::dec << std::noshowbase << std::setfill(' ');
        };
        for (uint32_t i = 0; i < count; ++i) {
            breakBefore(i);
            const GSVertexGuest& v = vertices[indices[i]];
            out << "  - {S: ";
            floating(v.ST.S) << ", T: ";
            floating(v.ST.T) << ", Q: ";
            floating(v.RGBAQ.Q) << ", Si: ";
            bits(v.ST.S) << ", Ti: ";
            bits(v.ST.T) << ", Qi: ";
            bits(v.RGBAQ.Q) << "} # " << i << '\n';
        }
        out << '\n';
    }

    const GSVertexTrace& tr = vertexTrace;
    // Pads the label to ten characters so that the opening braces line up. This leaves the stream
    // left-aligned, which is why the number helpers set right alignment again.
    const auto label = [&out](const char* text) { out << "  " << std::left << std::setw(10) << text << "{"; };
    out << "vertex_trace:\n";
    // Z comes from a float here, so above 2^24 it can differ in its low digits from the exact
    // integer in the vertex list. Element 3 of the same array holds fog and is printed separately
    // below.
    const auto xyz = [&](const char* text, const float(&p)[4]) {
        label(text);
        out << "X: ";
        fixed(p[0]) << ", Y: ";
        fixed(p[1]) << ", Z: ";
        integer(static_cast<uint64_t>(static_cast<int64_t>(p[2])), 10) << "}\n";
    };
    xyz("min_xyz: ", tr.minXyzf);
    xyz("max_xyz: ", tr.maxXyzf);
    if (tme) {
        // Two values are enough for fixed-point UV; otherwise Q follows as the third element. In
        // the STQ case, the first two minimums take in S / Q times the texture size from
        // DrawBufferedPrimitives, so compare them with the U and V columns and not with
        // vertex_stq.
        const auto uvq = [&](const char* text, const float(&p)[4]) {
            label(text);
            if (fst) {
                out << "U: ";
                fixed(p[0]) << ", V: ";
                fixed(p[1]) << "}\n";
            } else {
                out << "S: ";
                floating(p[0]) << ", T: ";
                floating(p[1]) << ", Q: ";
                floating(p[2]) << "}\n";
            }
        };
        uvq(fst ? "min_uv: " : "min_uvq: ", tr.minUvq);
        uvq(fst ? "max_uv: " : "max_uvq: ", tr.maxUvq);
    }
    const auto rgba = [&](const char* text, const int32_t(&c)[4]) {
        label(text);
        out << "R: ";
        integer(static_cast<uint64_t>(c[0]), 3) << ", G: ";
        integer(static_cast<uint64_t>(c[1]), 3) << ", B: ";
        integer(static_cast<uint64_t>(c[2]), 3) << ", A: ";
        integer(static_cast<uint64_t>(c[3]), 3) << "}\n";
    };
    rgba("min_rgba: ", tr.minRgba);
    rgba("max_rgba: ", tr.maxRgba);
    if (fge) {
        // Fog shares the position arrays as their fourth element, and is left out when the draw
        // doesn't use it.
        label("min_f: ");
        out << "F: ";
        integer(static_cast<uint64_t>(static_cast<int64_t>(tr.minXyzf[3])), 3) << "}\n";
        label("max_f: ");
        out << "F: ";
        integer(static_cast<uint64_t>(static_cast<int64_t>(tr.maxXyzf[3])), 3) << "}\n";
    }
    out << '\n';
    // The layout read here: bits 0 to 15 hold four bits per colour channel, 16 to 18 X, Y and Z,
    // 19 fog, 20 to 22 the texture coordinates. kEqualZ in the flush code is the same bit 18, so
    // the two must stay in step.
    const uint32_t eq = tr.equalFlags;
    const auto bit = [eq](unsigned b) { return (eq >> b) & 1; };
    label("eq_xyz: ");
    out << "X: " << bit(16) << ", Y: " << bit(17) << ", Z: " << bit(18) << "}\n";
    if (tme) {
        if (fst) {
            label("eq_uv: ");
            out << "U: " << bit(20) << ", V: " << bit(21) << "}\n";
        } else {
            label("eq_uvq: ");
            out << "U: " << bit(20) << ", V: " << bit(21) << ", Q: " << bit(22) << "}\n";
        }
    }
    // Channel c owns bits 4c to 4c + 3, so B, channel 2, is read from bits 8 to 11. A nonzero
    // group prints as 1.
    const auto channel = [eq](unsigned c) { return ((eq >> (4 * c)) & 0xF) != 0 ? 1 : 0; };
    label("eq_rgba: ");
    out << "R: " << channel(0) << ", G: " << channel(1) << ", B: " << channel(2) << ", A: " << channel(3) << "}\n";
    if (fge) {
        label("eq_f: ");
        out << "F: " << bit(19) << "}\n";
    }
}

// Walks the upload records and lists those that came just before this draw. The file is opened at
// the first match, so a draw without transfers leaves no empty file behind.
void GSState::DumpTransferList(const std::string& path) {
    std::ofstream out;
    bool first = true;
    for (const GSUploadRecord& r : uploads) {
        if (!belongsToDraw(r, drawCounter)) continue;
        if (first) {
            out.open(path, std::ios::out | std::ios::trunc);
            if (!out) return;
            out.imbue(std::locale::classic());
        } else {
            // An empty line goes between entries, not after the last one, which is why the first
            // entry takes the other branch.
            out << '\n';
        }
        first = false;
        const GIFRegBITBLTBUF b = r.bitbltbuf;
        // Restores decimal output straight away, since the buffer widths and the rectangle are
        // streamed as plain decimals between the addresses.
        const auto hex = [&out](uint32_t value) -> std::ostream& {
            return out << std::hex << std::showbase << value << std::dec << std::noshowbase;
        };
        out << "- type: " << transferKindName(r.kind) << '\n';
        out << "  BITBLTBUF: {";
        // The source half of BITBLTBUF has a meaning only for a move inside local memory, so
        // uploads and clears show the destination alone.
        if (r.kind == 1) {
            out << "SBP: ";
            hex(b.sbp()) << ", SBW: " << b.sbw() << ", SPSM: ";
            hex(b.spsm()) << ", ";
        }
        out << "DBP: ";
        hex(b.dbp()) << ", DBW: " << b.dbw() << ", DPSM: ";
        hex(b.dpsm()) << "} # ";
        if (r.kind == 1) out << named(GSPsmName(b.spsm())) << " -> ";
        out << named(GSPsmName(b.dpsm())) << '\n';
        out << "  rect: [" << r.rect.left << ", " << r.rect.top << ", " << r.rect.right << ", " << r.rect.bottom
            << "]\n";
    }
}

// Saves the destination area of each transfer that belongs to this draw. It runs at flush time and
// before DrawPrimitives, so where two transfers overlap, both images show the state after the
// later one.
void GSState::WriteTransferImages() {
    const auto draw = static_cast<long long>(drawCounter);
    int n = 0;
    for (const GSUploadRecord& r : uploads) {
        if (!belongsToDraw(r, drawCounter)) continue;
        const GIFRegBITBLTBUF b = r.bitbltbuf;
        const GSRect& rc = r.rect;
        // Uploads and clears are named after their destination; moves carry source and
        // destination, and get a different extension. The order of the arguments must follow the
        // format string in each branch.
        const std::string path =
            r.kind == 0 || r.kind == 3
                ? GSFormatDumpPath("%05lld_transfer%02d_%s_%04x_%d_%s_%d_%d_%d_%d.png", draw, n,
                                   transferKindName(r.kind), b.dbp(), b.dbw(), named(GSPsmName(b.dpsm())), rc.left,
                                   rc.top, rc.right, rc.bottom)
                : GSFormatDumpPath("%05lld_transfer%02d_GS_to_GS_%04x_%d_%s_%04x_%d_%s_%d_%d_%d_%d.bmp", draw, n,
                                   b.sbp(), b.sbw(), named(GSPsmName(b.spsm())), b.dbp(), b.dbw(),
                                   named(GSPsmName(b.dpsm())), rc.left, rc.top, rc.right, rc.bottom);
        // Right and bottom are exclusive, so their differences give the size: a rectangle 0, 0,
        // 64, 32 is saved as 64 by 32 pixels. The destination buffer is read in both cases.
        localMemory.SaveRegionImage(path, b.dbp(), b.dbw(), b.dpsm(), rc.right - rc.left, rc.bottom - rc.top, rc.left,
                                    rc.top);
        // Counts matching records only, so the images of a draw are numbered from 00 without gaps.
        ++n;
    }
}

// Rewrites the file on each call. The display registers are kept as raw 64-bit words and taken
// apart here with GSField<first bit, width>.
void GSPrivilegedRegisters::DumpText(const std::string& path) const {
    FsUtil::ManagedFile managed = FsUtil::OpenManagedFile(path.c_str(), "w");
    std::FILE* f = managed.get();
    if (!f) return;
    for (int c = 0; c < 2; ++c) {
        // A disabled circuit is left out altogether. The labels use the circuit index, so the
        // values of DISPFB1 and DISPLAY1 appear under the number 0.
        if (!circuitEnabled(c)) continue;
        const uint64_t fb = c == 0 ? DISPFB1 : DISPFB2;
        const uint64_t d = c == 0 ? DISPLAY1 : DISPLAY2;
        // The frame base is scaled from pages to blocks, as FBP is in the context dump, so a
        // displayed buffer can be matched with the draws that filled it.
        std::fprintf(f, "DISPFB%d: { BP: 0x%05x, BW: %u, PSM: %u, DBX: %u, DBY: %u }\n", c, GSField<0, 9>(fb) * 32,
                     GSField<9, 6>(fb), GSField<15, 5>(fb), GSField<32, 11>(fb), GSField<43, 11>(fb));
        std::fprintf(f, "DISPLAY%d: { DX: %u, DY: %u, DW: %u, DH: %u, MAGH: %u, MAGV: %u }\n", c, GSField<0, 12>(d),
                     GSField<12, 11>(d), GSField<32, 12>(d), GSField<44, 11>(d), GSField<23, 4>(d), GSField<27, 2>(d));
    }
    const uint64_t p = PMODE;
    std::fprintf(f, "PMODE: { EN1: %u, EN2: %u, CRTMD: %u, MMOD: %u, AMOD: %u, SLBG: %u, ALP: %u }\n", GSField<0, 1>(p),
                 GSField<1, 1>(p), GSField<2, 3>(p), GSField<5, 1>(p), GSField<6, 1>(p), GSField<7, 1>(p),
                 GSField<8, 8>(p));
    const uint64_t s = SMODE1;
    // The labels run alphabetically and not by bit position. The arguments are matched to them by
    // order alone, so a field has to be added at the same place in both lists.
    std::fprintf(f,
                 "SMODE1: { CLKSEL: %u, CMOD: %u, EX: %u, GCONT: %u, LC: %u, NVCK: %u, PCK2: %u, PEHS: %u, PEVS: %u, "
                 "PHS: %u, PRST: %u, PVS: %u, RC: %u, SINT: %u, SLCK: %u, SLCK2: %u, SPML: %u, T1248: %u, "
                 "VCKSEL: %u, VHP: %u, XPCK: %u }\n",
                 GSField<30, 2>(s), GSField<13, 2>(s), GSField<15, 1>(s), GSField<25, 1>(s), GSField<3, 7>(s),
                 GSField<32, 1>(s), GSField<19, 2>(s), GSField<28, 1>(s), GSField<29, 1>(s), GSField<26, 1>(s),
                 GSField<16, 1>(s), GSField<27, 1>(s), GSField<0, 3>(s), GSField<17, 1>(s), GSField<12, 1>(s),
                 GSField<33, 1>(s), GSField<21, 4>(s), GSField<10, 2>(s), GSField<34, 2>(s), GSField<36, 1>(s),
                 GSField<18, 1>(s));
    std::fprintf(f, "SMODE2: { INT: %u, FFMD: %u, DPMS: %u }\n", GSField<0, 1>(SMODE2), GSField<1, 1>(SMODE2),
                 GSField<2, 2>(SMODE2));
    // For registers that aren't split into fields here: prints the low word first, then the high
    // word.
    const auto words = [f](const char* name, uint64_t value) {
        std::fprintf(f, "%s: { U32_0: 0x%08x, U32_1: 0x%08x }\n", name, GSField<0, 32>(value), GSField<32, 32>(value));
    };
    words("SRFSH", SRFSH);
    words("SYNCH1", SYNCH1);
    words("SYNCH2", SYNCH2);
    const uint64_t v = SYNCV;
    // The six fields fill the word without a gap: 10 + 10 + 12 + 10 + 11 + 11 = 64 bits. VS, the
    // last one, starts at bit 53.
    std::fprintf(f, "SYNCV: { VBP: %u, VBPE: %u, VDP: %u, VFP: %u, VFPE: %u, VS: %u }\n", GSField<20, 12>(v),
                 GSField<32, 10>(v), GSField<42, 11>(v), GSField<0, 10>(v), GSField<10, 10>(v), GSField<53, 11>(v));
    words("CSR", CSR);
    std::fprintf(f, "BGCOLOR: { B: %u, G: %u, R: %u }\n", GSField<16, 8>(BGCOLOR), GSField<8, 8>(BGCOLOR),
                 GSField<0, 8>(BGCOLOR));
    const uint64_t e = EXTBUF;
    // BP is a 14-bit field that already counts blocks, so it isn't multiplied by 32 as the 9-bit
    // display base above is.
    std::fprintf(f, "EXTBUF: { BP: 0x%05x, BW: %u, FBIN: %u, WFFMD: %u, EMODA: %u, EMODC: %u, WDX: %u, WDY: %u }\n",
                 GSField<0, 14>(e), GSField<14, 6>(e), GSField<20, 2>(e), GSField<22, 1>(e), GSField<23, 2>(e),
                 GSField<25, 2>(e), GSField<32, 11>(e), GSField<43, 11>(e));
    const uint64_t x = EXTDATA;
    std::fprintf(f, "EXTDATA: { SX: %u, SY: %u, SMPH: %u, SMPV: %u, WW: %u, WH: %u }\n", GSField<0, 12>(x),
                 GSField<12, 11>(x), GSField<23, 4>(x), GSField<27, 2>(x), GSField<32, 12>(x), GSField<44, 11>(x));
    std::fprintf(f, "EXTWRITE: { EN: %u }\n", GSField<0, 1>(EXTWRITE));
}
