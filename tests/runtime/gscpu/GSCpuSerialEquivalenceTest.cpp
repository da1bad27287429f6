// Drawing in bands on any number of raster threads, directly or on the GS thread, leaves local memory and the
// texture page cache exactly as one thread drawing every primitive in order does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <variant>

#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using namespace gscpu_test;

// Where the scene's buffers lie, in pages: frames and depth buffers of 256 x 256 pixels, textures of 128 x 128.
struct FrameBuffer {
    // Counted in 8 KB pages. A 256 x 256 buffer takes 32 pages in a 32- or 24-bit format and 16 in
    // a 16-bit one, so the bases in the two tables below leave no overlap: the last depth buffer
    // ends at page 315.
    uint32_t fbp;
    uint8_t psm;
};
constexpr FrameBuffer kFrames[] = {{0, kPsmCt32}, {64, kPsmCt24}, {128, kPsmCt16}, {160, kPsmCt16S}};
constexpr FrameBuffer kDepths[] = {{200, kPsmZ32}, {240, kPsmZ24}, {280, kPsmZ16}, {300, kPsmZ16S}};
struct Texture {
    // Counted in 256-byte blocks, 32 to a page, unlike fbp above; hence the * 32 in the table.
    uint32_t tbp0;
    uint8_t tbw;
    uint8_t psm;
};
constexpr Texture kTextures[] = {{400 * 32, 2, kPsmCt32},
                                 {420 * 32, 2, kPsmT8},
                                 {430 * 32, 2, kPsmT4},
                                 {440 * 32, 2, kPsmCt16},
                                 {460 * 32, 2, kPsmCt24}};
// Page 500 lies past the textures, and no draw, clear or transfer in a scene reaches it, so the
// palettes keep the random bytes that fillMemory put there.
constexpr uint32_t kClutBlock = 500 * 32;

struct ClutOp {
    GsTex0 tex0;
    GsTexClut texclut;
};
struct TransferOp {
    GsTransferRegisters regs;
    std::vector<uint8_t> data;  // sent in two pieces
};
struct ClearOp {
    GSContext context;
    uint32_t colour;
};
struct TextureFlushOp {};
using Op = std::variant<GsPrimitiveRecord, ClutOp, TransferOp, ClearOp, TextureFlushOp>;

// Turns a seed into a list of operations. Each choice draws from the one m_rng, so adding or
// reordering a draw changes the whole rest of the scene. Compilers may also order the draws within
// one expression differently, which does no harm because the reference and the tested backends
// replay the same list.
class SceneGenerator {
public:
    explicit SceneGenerator(uint32_t seed) : m_rng(seed) {}

    // The state changes are rare beside the primitives: 2000 primitives bring about 33 CLUT loads,
    // 17 flushes, 20 transfers and 8 clears.
    std::vector<Op> scene(size_t primitives) {
        std::vector<Op> ops;
        for (size_t i = 0; i < primitives; ++i) {
            if (chance(60)) ops.emplace_back(clut());
            if (chance(120)) ops.emplace_back(TextureFlushOp{});
            if (chance(100)) ops.emplace_back(transfer());
            if (chance(250)) ops.emplace_back(clear());
            ops.emplace_back(primitive());
        }
        return ops;
    }

private:
    // Gives 0 to n - 1; n must not be zero.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(m_rng() % n); }
    bool chance(uint32_t oneIn) { return below(oneIn) == 0; }
    // Steps by 1/16 pixel, the GS's vertex precision, and never returns hi: (-16, 272) yields -16
    // to 271.9375.
    float coordinate(float lo, float hi) {
        return lo + static_cast<float>(below(static_cast<uint32_t>((hi - lo) * 16))) / 16;
    }

    GSContext target() {
        GSContext c;
        const FrameBuffer& f = kFrames[below(4)];
        const FrameBuffer& z = kDepths[below(4)];
        c.fbp = f.fbp;
        c.psm = f.psm;
        c.fbw = 4;
        c.zbp = z.fbp;
        c.zpsm = z.psm;
        c.zmsk = chance(4) ? 1 : 0;
        if (chance(2)) {
            c.scax1 = c.scay1 = 255;
        } else {
            c.scax0 = static_cast<uint16_t>(below(64));
            c.scay0 = static_cast<uint16_t>(below(64));
            // The scissor's far edges are inclusive and never fall before the near ones: from
            // scax0 = 10 the result is 10 to 255, the frame's last column.
            c.scax1 = static_cast<uint16_t>(c.scax0 + below(256 - c.scax0));
            c.scay1 = static_cast<uint16_t>(c.scay0 + below(256 - c.scay0));
        }
        if (chance(8)) {
            // Whole pixels in 1/16 units. primitive() adds the same offset to its vertices, so
            // shapes still land around the frame.
            c.ofx = static_cast<uint16_t>(16 * below(16));
            c.ofy = static_cast<uint16_t>(16 * below(16));
        }
        if (chance(10)) c.fbmsk = m_rng() & 0xFF00'F0F0;
        c.fba = chance(6) ? 1 : 0;
        // Bits 17 and 18 hold the depth test: 0 (never) one time in eight, otherwise always,
        // greater-or-equal or greater. The low bits, set one time in five, enable the alpha test
        // with a random comparison, reference value and fail action.
        c.test = uint64_t{chance(8) ? 0 : 1 + below(3)} << 17 |
                 (chance(5) ? (1 | below(8) << 1 | below(256) << 4 | below(4) << 12) : 0);
        return c;
    }

    // Runs of primitives share a target, as a game's draw lists do, so that batches grow.
    GsPrimitiveRecord primitive() {
        // m_run starts at zero, so the first call picks a target. Clears call target() themselves
        // and leave the current run's m_target alone.
        if (m_run == 0) {
            m_target = target();
            m_run = 1 + below(80);
        }
        --m_run;
        GsPrimitiveRecord r;
        r.context = m_target;
        // Replaces the whole test word for this primitive only, so the state changes within a run
        // while the frame stays the same.
        if (chance(6)) r.context.test = uint64_t{1 + below(3)} << 17;
        r.prim.type = static_cast<uint8_t>(below(7));
        r.prim.iip = chance(2) ? 1 : 0;
        // Points take one vertex, lines, line strips and sprites two, and the three triangle types
        // three.
        r.vertexCount = r.prim.type == 0 ? 1 : (r.prim.type <= 2 || r.prim.type == 6) ? 2 : 3;
        const float cx = coordinate(-16, 272), cy = coordinate(-16, 272);
        const float reach = chance(6) ? 128.0f : 40.0f;
        for (uint32_t i = 0; i < r.vertexCount; ++i) {
            GsVertex& v = r.vertices[i];
            v.x = cx + coordinate(-reach, reach) + static_cast<float>(r.context.ofx >> 4);
            v.y = cy + coordinate(-reach, reach) + static_cast<float>(r.context.ofy >> 4);
            // Depths span 24 bits, more than the 16-bit depth formats can hold.
            v.z = static_cast<double>(m_rng() & 0xFF'FFFF);
            const uint32_t rgba = m_rng();
            v.r = static_cast<uint8_t>(rgba);
            v.g = static_cast<uint8_t>(rgba >> 8);
            v.b = static_cast<uint8_t>(rgba >> 16);
            v.a = static_cast<uint8_t>(below(0x100));
            // In 1/16 texel, up to 131.9375, so some coordinates pass the 128-texel edge and bring
            // the wrap mode into play.
            v.u = static_cast<uint16_t>(below(128 * 16 + 64));
            v.v = static_cast<uint16_t>(below(128 * 16 + 64));
            v.q = 0.5f + static_cast<float>(below(100)) / 50;
            // Multiplied by q so that s / q ends up between 0 and 1.199, again a little past the
            // edge.
            const float s = static_cast<float>(below(1200)) / 1000 * v.q,
                        t = static_cast<float>(below(1200)) / 1000 * v.q;
            std::memcpy(&v.s, &s, 4);
            std::memcpy(&v.t, &t, 4);
            v.fog = static_cast<uint8_t>(m_rng());
        }
        if (chance(3)) {
            r.prim.abe = 1;
            // Each two-bit selector stays within 0 to 2, as 3 is reserved; the fixed alpha goes in
            // from bit 32.
            r.context.alpha = uint64_t{below(256)} << 32 | below(3) | below(3) << 2 | below(3) << 4 | below(3) << 6;
        }
        r.prim.fge = chance(6) ? 1 : 0;
        r.fogcol = {0x10, 0x80, 0xF0};
        r.colclamp = chance(2) ? 1 : 0;
        r.pabe = chance(8) ? 1 : 0;
        r.textureWidth = r.textureHeight = 1;
        if (chance(2)) texture(r);
        return r;
    }

    void texture(GsPrimitiveRecord& r) {
        r.prim.tme = 1;
        r.prim.fst = chance(2) ? 1 : 0;
        GsTex0& t = r.context.tex0;
        // Kinds 0 to 4 index kTextures. The later tests override the earlier: 5 is possible only
        // on the 24-bit frame at page 64, and 7 on any frame.
        uint32_t kind = below(5);
        if (r.context.fbp == 64 && chance(2)) kind = 5;
        if (chance(40)) kind = 7;
        if (kind < 5) {
            const Texture& tex = kTextures[kind];
            t.tbp0 = tex.tbp0;
            t.tbw = tex.tbw;
            t.psm = tex.psm;
        } else if (kind < 7) {
            // Texels in the upper bytes of the 24-bit frame the primitive draws into.
            t.tbp0 = 64 * 32;
            t.tbw = 4;
            // These formats live in bits 24 to 31 of each word, which a CT24 frame doesn't write:
            // the primitive reads and draws the same pages but different bits.
            const uint8_t high[] = {kPsmT8H, kPsmT4HL, kPsmT4HH};
            t.psm = high[below(3)];
        } else {
            // A texture inside the primitive's own frame pages.
            t.tbp0 = r.context.fbp * 32;
            // Here the texels are the very pixels being drawn, so the result depends on the order
            // of drawing.
            t.tbw = 4;
            t.psm = r.context.psm;
        }
        t.tw = t.th = 7;
        r.textureWidth = r.textureHeight = 128;
        t.tcc = chance(2) ? 1 : 0;
        t.tfx = static_cast<uint8_t>(below(4));
        t.cbp = kClutBlock;
        t.cpsm = kPsmCt32;
        r.texa = {static_cast<uint8_t>(below(256)), static_cast<uint8_t>(below(2)), static_cast<uint8_t>(below(256))};
        r.context.clamp = below(2) | below(2) << 2;
        r.bilinear = chance(3) ? 1 : 0;
    }

    ClutOp clut() {
        ClutOp op;
        op.tex0.psm = chance(2) ? kPsmT8 : kPsmT4;
        // Four blocks are 1024 bytes, one palette of 256 32-bit entries, so the second palette
        // directly follows the first.
        op.tex0.cbp = kClutBlock + (chance(2) ? 0 : 4);
        op.tex0.cpsm = kPsmCt32;
        op.tex0.cld = 1;
        return op;
    }

    TransferOp transfer() {
        TransferOp op;
        GsTransferRegisters& r = op.regs;
        const bool intoFrame = chance(3);
        if (intoFrame) {
            r.dbp = 0;
            r.dbw = 4;
            r.dpsm = kPsmCt32;
        } else {
            const Texture& tex = kTextures[below(5)];
            r.dbp = tex.tbp0;
            r.dbw = tex.tbw;
            r.dpsm = tex.psm;
        }
        // With the sizes below, a rectangle ends by column 126 and row 119, inside the 128 x 128
        // textures.
        r.dsax = static_cast<uint16_t>(below(96));
        r.dsay = static_cast<uint16_t>(below(96));
        r.rrw = static_cast<uint16_t>(8 + below(24));
        r.rrh = static_cast<uint16_t>(1 + below(24));
        // Replaces the destination chosen above but keeps its position and size. It returns with
        // data empty, which replay() takes to mean that there is nothing to send.
        if (chance(4)) {
            r.xdir = 2;  // a copy out of the CT32 frame
            r.sbp = 0;
            r.sbw = 4;
            r.spsm = kPsmCt32;
            r.ssax = static_cast<uint16_t>(below(128));
            r.ssay = static_cast<uint16_t>(below(128));
            r.dir = static_cast<uint8_t>(below(4));
            r.dpsm = kPsmCt32;
            r.dbp = 400 * 32;
            r.dbw = 2;
            return op;
        }
        r.xdir = 0;
        // Four bytes a pixel whatever the format, so narrower formats are sent more than their
        // rectangle needs.
        op.data.resize(uint32_t{r.rrw} * r.rrh * 4);
        for (uint8_t& b : op.data) b = static_cast<uint8_t>(m_rng());
        return op;
    }

    ClearOp clear() {
        ClearOp op;
        op.context = target();
        op.colour = m_rng();
        return op;
    }

    std::mt19937 m_rng;
    GSContext m_target;
    uint32_t m_run = 0;
};

// The caller reads memory directly once this returns, so the Sync has to stay last.
void replay(GSCpuBackend& b, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        if (const auto* prim = std::get_if<GsPrimitiveRecord>(&op)) {
            b.DrawPrimitive(*prim);
        } else if (const auto* clut = std::get_if<ClutOp>(&op)) {
            b.LoadClut(clut->tex0, clut->texclut);
        } else if (const auto* transfer = std::get_if<TransferOp>(&op)) {
            b.BeginTransfer(transfer->regs);
            // The size is a multiple of 4, so this is odd and cuts a 16- or 32-bit pixel in two:
            // 32 bytes go as 17 and 15. For empty data it would be 1 and the second length would
            // wrap, hence the check below.
            const size_t half = transfer->data.size() / 2 + 1;
            if (!transfer->data.empty()) {
                b.WriteTransfer(transfer->data.data(), static_cast<uint32_t>(half));
                b.WriteTransfer(transfer->data.data() + half, static_cast<uint32_t>(transfer->data.size() - half));
            }
        } else if (const auto* clear = std::get_if<ClearOp>(&op)) {
            b.ClearFramebuffer(clear->context, clear->colour);
        } else {
            b.TextureFlush();
        }
    }
    b.Sync(4);
}

// The size must be a multiple of 4, or the last copy would run past the end.
void fillMemory(std::vector<uint8_t>& vram, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < vram.size(); i += 4) {
        const uint32_t v = rng();
        std::memcpy(&vram[i], &v, 4);
    }
}

TEST(GSCpuSerialEquivalence, EveryThreadCountAndModeDrawsWhatOneThreadDraws) {
    for (uint32_t seed : {1u, 2u}) {
        const std::vector<Op> ops = SceneGenerator(seed).scene(2000);
        AttachedBackend reference;
        fillMemory(reference.vram, seed);
        // One thread without SetThreaded sets the standard; the first pass below repeats that
        // setup and so also shows that a replay is repeatable.
        reference.backend.SetRasterThreadOverride(1);
        replay(reference.backend, ops);

        for (bool threaded : {false, true}) {
            for (uint32_t threads : {1u, 2u, 8u, 16u}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << threads << " threads"
                                                << (threaded ? ", threaded" : ", direct"));
                AttachedBackend f;
                fillMemory(f.vram, seed);
                f.backend.SetRasterThreadOverride(threads);
                if (threaded) f.backend.SetThreaded(true);
                replay(f.backend, ops);
                // Finds an offset rather than comparing the vectors whole, so that a failure
                // points at a buffer: byte 524300 / 8192 is page 64, the CT24 frame.
                size_t firstDifference = 0;
                while (firstDifference < f.vram.size() && f.vram[firstDifference] == reference.vram[firstDifference])
                    ++firstDifference;
                EXPECT_EQ(firstDifference, f.vram.size()) << "first differing byte";
                const TexturePageCache& a = f.backend.PageCache();
                const TexturePageCache& b = reference.backend.PageCache();
                EXPECT_EQ(a.page, b.page);
                EXPECT_EQ(a.copyValid, b.copyValid);
                // The copies are compared only when both are valid; a disagreement about validity
                // has already failed above.
                if (a.copyValid && b.copyValid) {
                    EXPECT_EQ(std::memcmp(a.copy, b.copy, kGsPageBytes), 0);
                }
            }
        }
    }
}

}  // namespace
