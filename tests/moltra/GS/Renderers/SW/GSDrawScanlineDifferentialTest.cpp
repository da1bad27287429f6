// Generated scanline functions against the C routine that stands in for them (DrawScanlineC, or, for the
// edge function of an antialiased draw, DrawEdgeScanlineC with the draw's own key in the constants, as the
// renderer calls it): seeded random keys, random spans, frame, depth, texture levels, palette and
// interpolants; both must leave GS local memory byte for byte the same, and the generated function must hand
// back the registers its caller keeps. Four threads run at once, each with its own memory and local record.
// CORVANE_SCANLINE_SEEDS=n runs n seeds per thread instead of the fixed list.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moltra/GS/GSSwizzle.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSJitTestSupport.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using F = GSScanlineField;
using isa_native::GSDrawScanline;
using isa_native::GSDrawScanlineCodeGenerator;

class Random {
public:
    explicit Random(uint64_t seed) : m_s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        m_s ^= m_s << 13;
        m_s ^= m_s >> 7;
        m_s ^= m_s << 17;
        return m_s;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    int32_t range(int32_t lo, int32_t hi) {
        return static_cast<int32_t>(int64_t{lo} +
                                    static_cast<int64_t>(next() % static_cast<uint64_t>(int64_t{hi} - lo + 1)));
    }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

private:
    uint64_t m_s;
};

constexpr uint32_t kFramePsms[3] = {psm::C_32, psm::C_24, psm::C_16};
constexpr uint32_t kDepthPsms[3] = {psm::Z_32, psm::Z_24, psm::Z_16};

// The row and column tables of every pair of formats, from the one GS local memory a process may have.
struct FormatTables {
    const GSFrameDepthOffsets* rec[3][3];
    explicit FormatTables(GSLocalMemory& mem) {
        for (int f = 0; f < 3; ++f)
            for (int z = 0; z < 3; ++z)
                rec[f][z] = &mem.FrameDepthPixelOffsets(gs_sw_test::kFbp | gs_sw_test::kFbw << 16 | kFramePsms[f] << 24,
                                                        gs_sw_test::kZbp | kDepthPsms[z] << 24);
    }
};

// One thread's draw: its own memory image (with room for a group read past the end), constants and local
// record.
struct Worker {
    explicit Worker(const FormatTables& t)
        : tables(t),
          memory(kGSMemoryBytes + 4096),
          before(kGSMemoryBytes),
          expected(kGSMemoryBytes),
          texels(kTextureTexels * 2),
          palette(256) {}

    void setFormats(uint32_t fpsm, uint32_t zpsm) {
        c().row_offsets = tables.rec[fpsm][zpsm]->rows;
        c().column_offsets = tables.rec[fpsm][zpsm]->columns;
        c().local_memory = memory.data();
        c().frame_mask = gs_sw_test::SpanBuilder::unstoredBits(kFramePsms[fpsm]);
        c().depth_mask = gs_sw_test::SpanBuilder::unstoredBits(kDepthPsms[zpsm]);
        key.set(F::Fpsm, fpsm).set(F::Zpsm, zpsm);
    }
    void flatColor(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
        for (int j = 0; j < 8; ++j) {
            local.flat_rb[2 * j] = static_cast<int16_t>(r);
            local.flat_rb[2 * j + 1] = static_cast<int16_t>(b);
            local.flat_ga[2 * j] = static_cast<int16_t>(g);
            local.flat_ga[2 * j + 1] = static_cast<int16_t>(a);
        }
    }
    GSScanlineDrawConstants& c() { return data.draw_constants; }

    const FormatTables& tables;
    isa_native::GSRasterizerData data;
    GSScanlineLocalData local{};
    GSVertexSW scan{};
    GSScanlineKey key{};
    // Room for every index of a 1024 x 1024 texture, and of each mip level after it (level i has 1024 >> i
    // rows) in the second half.
    static constexpr size_t kTextureTexels = 1024 * 1024;
    static constexpr int kLevels = 7;
    std::vector<uint8_t> memory, before, expected;
    std::vector<uint32_t> texels, palette;
    gs_jit_test::MappedCode code;
    gs_jit_test::CallHarness harness;
};

// A key that follows the renderer's key rules, and the builder's formats to match.
GSScanlineKey randomKey(Random& r, Worker& b) {
    const uint32_t fpsm = r.below(3), zpsm = r.below(3);
    b.key = {};
    b.setFormats(fpsm, zpsm);
    GSScanlineKey& k = b.key;
    k.set(F::Tfx, GSScanlineKey::kTfxNone);
    const bool textured = r.chance(60);
    const bool notest = r.chance(10);
    const bool edge = !notest && r.chance(10);
    const uint32_t prim = edge ? r.range(1, 2) : r.below(4);
    k.set(F::Prim, prim).set(F::Iip, prim != 3 && r.chance(60));

    k.set(F::Fwrite, r.chance(85));
    k.set(F::Zw, r.chance(50));
    if (!notest && r.chance(60)) k.set(F::Ztest, 1).set(F::Ztst, r.range(2, 3));
    if (prim != 3) k.set(F::Zoverflow, r.chance(30)).set(F::Zclamp, r.chance(30));
    if (!notest) {
        k.set(F::Atst, r.below(8)).set(F::Afail, r.below(4));
        if (fpsm != 1) k.set(F::Date, r.chance(25)).set(F::Datm, r.chance(50));
    } else {
        k.set(F::Atst, 1).set(F::Notest, 1);
    }
    k.set(F::Ftest, k.atst() != 1 || k.date());
    if (!k.fwrite() && !k.ftest() && !k.zw() && !k.ztest()) k.set(F::Fwrite, 1);

    if (k.fwrite()) {
        k.set(F::Abe, r.chance(50));
        if (k.abe()) {
            uint32_t a = r.below(3), bb = r.below(3);
            k.set(F::BlendA, a).set(F::BlendB, bb).set(F::BlendC, r.below(3)).set(F::BlendD, r.below(3));
            k.set(F::Pabe, r.chance(20));
        }
        if (prim != 3 && r.chance(15)) k.set(F::Aa1, 1).set(F::Edge, edge);
        k.set(F::Fge, r.chance(30)).set(F::Cclamp, r.chance(50)).set(F::Fba, r.chance(20));
        if (fpsm == 2) k.set(F::Dthe, r.chance(50));
    }
    if (edge && !k.aa1()) k.set(F::Aa1, 1).set(F::Edge, 1);
    if (textured && k.fb()) {
        k.set(F::Tfx, r.below(4)).set(F::Tcc, r.chance(50)).set(F::Tlu, r.chance(30)).set(F::Ltf, r.chance(50));
        k.set(F::Wms, r.below(4)).set(F::Wmt, r.below(4)).set(F::Tw, r.below(8));
        if (r.chance(40)) k.set(F::Mmin, r.range(1, 2)).set(F::Lcm, r.chance(30));
        // Sprites without mip levels always have integer coordinates; integer coordinates with mip levels
        // always take the fixed level.
        k.set(F::Fst, (prim == 3 && k.mmin() == 0) || r.chance(40));
        if (k.fst() && k.mmin() != 0) k.set(F::Lcm, 1);
    }
    const bool readsDest = k.date() || k.abe() || k.aa1() || b.c().frame_mask != 0;
    if (r.chance(30) && k.fwrite()) b.c().frame_mask = static_cast<uint32_t>(r.next()) | b.c().frame_mask;
    k.set(F::Rfb, (k.fb() && (readsDest || b.c().frame_mask != 0)) || (k.fb() && r.chance(30)));
    if (k.zb() && r.chance(20)) b.c().depth_mask |= static_cast<uint32_t>(r.next());
    return k;
}

void fillRandom(uint8_t* p, size_t n, Random& r) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = r.next();
        std::memcpy(p + i, &v, 8);
    }
}

// Interpolants of the span and the local record, as a setup would leave them for the key.
void randomSpan(Random& r, Worker& b, int16_t dither[64]) {
    GSScanlineDrawConstants& c = b.c();
    for (uint32_t& v : c.alpha_ref) v = r.below(256);
    c.alpha_ref[1] = c.alpha_ref[2] = c.alpha_ref[3] = c.alpha_ref[0];
    for (uint16_t& v : c.blend_fix) v = static_cast<uint16_t>(r.below(256) << 7);
    for (int i = 1; i < 8; ++i) c.blend_fix[i] = c.blend_fix[0];
    c.fog_rb = r.below(256) | r.below(256) << 16;
    c.fog_ga = r.below(256);
    for (int i = 0; i < 64; ++i) dither[i] = static_cast<int16_t>(r.range(-4, 3));
    for (int row = 0; row < 4; ++row)
        for (int i = 0; i < 8; ++i) dither[row * 16 + 8 + i] = dither[row * 16 + i];
    c.dither_rows = dither;

    GSScanlineLocalData& l = b.local;
    const GSScanlineKey k = b.key;
    const bool textured = k.tfx() != GSScanlineKey::kTfxNone;
    for (uint32_t& v : b.texels) v = static_cast<uint32_t>(r.next());
    for (uint32_t& v : b.palette) v = static_cast<uint32_t>(r.next());
    for (int level = 0; level < Worker::kLevels; ++level) {
        const size_t at = level == 0 ? 0 : 2 * Worker::kTextureTexels - (2 * Worker::kTextureTexels >> level);
        c.texture_levels[level] = reinterpret_cast<const uint8_t*>(b.texels.data() + at);
    }
    c.palette = b.palette.data();
    // Per axis (u in words 0-3, v in 4-7): bounds inside the texture, or a mask and an OR value.
    const int sizeLog2[2] = {static_cast<int>(k.tw()) + 3, 10};
    const uint32_t modes[2] = {k.wms(), k.wmt()};
    for (int axis = 0; axis < 2; ++axis) {
        const int size = 1 << sizeLog2[axis];
        uint16_t lo, hi;
        if (modes[axis] == 1 || modes[axis] == 2) {
            // A plain clamp starts at 0; a region anywhere in the texture.
            lo = modes[axis] == 1 ? 0 : static_cast<uint16_t>(r.below(size));
            hi = static_cast<uint16_t>(r.range(lo, size - 1));
        } else {
            lo = static_cast<uint16_t>((1u << r.range(0, sizeLog2[axis])) - 1);
            // A plain repeat ORs nothing in.
            hi = modes[axis] == 0 ? 0 : static_cast<uint16_t>(r.below(size) & ~lo);
        }
        const bool repeats = modes[axis] == 0 || modes[axis] == 3;
        for (int i = 0; i < 4; ++i) {
            c.uv_min[4 * axis + i] = lo;
            c.uv_max[4 * axis + i] = hi;
            c.uv_wrap_mask[4 * axis + i] = repeats ? 0xFFFF : 0;
            c.uv_clamp_mask[4 * axis + i] = repeats ? 0 : 0xFFFF;
        }
        c.uv_bounds[axis] = lo;
        c.uv_bounds[2 + axis] = hi;
    }
    // Under a plain repeat in u, each level repeats its column 0 in the column after the texture where the
    // rows have room for it, as the texture cache keeps its copies: column (mask >> level) + 1.
    if (k.wms() == 0 && !k.tlu()) {
        const size_t pitch = size_t{8} << k.tw();
        for (int level = 0; level < Worker::kLevels; ++level) {
            const size_t column = static_cast<size_t>(c.uv_min[0] >> level) + 1;
            if (column >= pitch) continue;
            const size_t at = level == 0 ? 0 : 2 * Worker::kTextureTexels - (2 * Worker::kTextureTexels >> level);
            const size_t texels = Worker::kTextureTexels >> level;
            for (size_t row = at; row + pitch <= at + texels; row += pitch) b.texels[row + column] = b.texels[row];
        }
    }
    // Levels of detail: the renderer's scale -(2^16 << L), any offset and a largest level of at most 6 (less
    // a step with two levels, so that the next level exists); or a fixed level with any fraction.
    const uint32_t lastLevel = k.mmin() == 2 ? 5 : 6;
    const float lodScale = -static_cast<float>(65536 << r.below(4));
    const int32_t maxLevel = r.range(1, 6) * 65536 - (k.mmin() == 2 ? 1 : 0);
    for (int j = 0; j < 8; ++j) {
        c.lod_scale[j] = lodScale;
        c.lod_bias[j] = static_cast<float>(r.range(-65536, 8 * 65536));
        c.max_level[j] = static_cast<float>(maxLevel);
    }
    const int32_t fixedLevel = r.range(0, lastLevel);
    for (int32_t& l : c.fixed_level) l = fixedLevel;
    for (uint16_t& f : c.fixed_level_frac) f = static_cast<uint16_t>(r.next());
    const int16_t colourRange = textured ? 256 * 128 - 1 : 255;
    const double z0 = k.zoverflow() ? r.range(0, 0x7FFFFFFF) * 2.0 : r.range(0, 0x7FFFFFFF);
    const int32_t dz = r.range(-3000, 3000), dr = r.range(-300, 300), dg = r.range(-300, 300);
    const int32_t db = r.range(-300, 300), da = r.range(-300, 300), df = r.range(-400, 400);
    b.scan.p.z = z0 + 300000.0;
    b.scan.c = {float(r.below(256 * 128)), float(r.below(256 * 128)), float(r.below(256 * 128)),
                float(r.below(256 * 128))};
    b.scan.t.f = float(r.below(256 * 128));
    const uint32_t coverage = r.below(0x10000);
    std::memcpy(&b.scan.p.x, &coverage, 4);
    for (int s = 0; s < 8; ++s) {
        GSScanlineSkip& e = l.skip[s];
        for (int j = 0; j < 8; ++j) {
            e.z[j] = float((j - s) * dz);
            e.rb[2 * j] = static_cast<int16_t>((j - s) * dr);
            e.rb[2 * j + 1] = static_cast<int16_t>((j - s) * db);
            e.ga[2 * j] = static_cast<int16_t>((j - s) * dg);
            e.ga[2 * j + 1] = static_cast<int16_t>((j - s) * da);
            e.f[2 * j] = e.f[2 * j + 1] = static_cast<int16_t>((j - s) * df);
        }
    }
    l.step8.z = 8.0 * dz;
    l.step8.c_rb = static_cast<uint16_t>(8 * dr) | static_cast<uint32_t>(static_cast<uint16_t>(8 * db)) << 16;
    l.step8.c_ga = static_cast<uint16_t>(8 * dg) | static_cast<uint32_t>(static_cast<uint16_t>(8 * da)) << 16;
    l.step8.f = static_cast<uint16_t>(8 * df);
    l.flat_z = static_cast<uint32_t>(r.next());
    l.flat_f = r.below(256 * 128);
    b.flatColor(r.range(0, colourRange), r.range(0, colourRange), r.range(0, colourRange), r.range(0, colourRange));
    // Texture coordinates that reach from two textures before to two after, 16.16 with fst.
    const float su = float(8 << k.tw()), sv = 1024.0f;
    const float q = k.fst() ? 1.0f : 0.5f + r.below(1000) / 500.0f;
    const float ds = (r.range(-20000, 20000) / 10000.0f) * (k.fst() ? 65536.0f : q);
    // A sprite's t is constant along its spans.
    const float dt = k.sprite() ? 0.0f : (r.range(-20000, 20000) / 10000.0f) * (k.fst() ? 65536.0f : q);
    // With mip levels q changes faster, so that the pixels of a span take different levels.
    const float dq = k.fst() ? 0.0f : r.range(-100, 100) / (k.mmin() != 0 ? 20000.0f : 100000.0f);
    const float scale = k.fst() ? 65536.0f : q;
    b.scan.t.s = r.range(-2 * int(su), 3 * int(su)) * scale;
    b.scan.t.t = r.range(-2 * int(sv), 3 * int(sv)) * scale;
    b.scan.t.q = q;
    for (int s = 0; s < 8; ++s)
        for (int j = 0; j < 8; ++j) {
            GSScanlineSkip& e = l.skip[s];
            if (k.fst()) {
                e.s.i[j] = static_cast<int32_t>((j - s) * ds);
                e.t.i[j] = static_cast<int32_t>((j - s) * dt);
            } else {
                e.s.f[j] = (j - s) * ds;
                e.t.f[j] = (j - s) * dt;
            }
            e.q[j] = (j - s) * dq;
        }
    if (k.fst()) {
        l.step8.stq.i[0] = static_cast<int32_t>(8 * ds);
        l.step8.stq.i[1] = static_cast<int32_t>(8 * dt);
    } else {
        l.step8.stq.f[0] = 8 * ds;
        l.step8.stq.f[1] = 8 * dt;
        l.step8.stq.f[2] = 8 * dq;
    }
}

struct Span {
    int pixels, left, top;
};

Span randomShape(Random& r, GSScanlineKey k) {
    if (k.notest()) {
        const int groups = r.range(1, 8);
        return {groups * 8, 8 * r.range(0, 255 - groups), r.range(0, 511)};
    }
    if (k.edge()) {
        const int left = r.range(0, 2047);
        return {r.range(1, 8 - left % 8), left, r.range(0, 511)};
    }
    const int pixels = r.range(1, 64);
    return {pixels, r.range(0, 2048 - pixels), r.range(0, 511)};
}

// Runs one seed; an empty result when both drew the same.
std::string runSeed(uint64_t seed, Worker& b) {
    gs_jit_test::MappedCode& code = b.code;
    std::vector<uint8_t>& before = b.before;
    std::vector<uint8_t>& expected = b.expected;
    Random r(seed);
    GSScanlineKey key = randomKey(r, b);
    int16_t dither[64];
    // An edge function draws for an antialiased draw, whose constants hold the draw's own key (edge clear,
    // zw as the draw has it); the function's key is that key's edge key.
    GSScanlineKey drawn = key;
    if (key.edge()) {
        drawn.set(F::Edge, 0);
        key.raw = GSEdgeKeyOf(drawn.raw);
    }
    b.c().key = drawn;
    randomSpan(r, b, dither);
    GSDrawScanline::InitLocalForDraw(b.data, b.local);
    const Span span = randomShape(r, key);

    GSDrawScanlineCodeGenerator g(key.raw, code.data(), 8192, gs_jit_test::features(2, false));
    g.EmitRoutine();
    if (GSNewCodeGenerator::TakeEncoderError() != 0) return "encoder error";
    const auto generated = reinterpret_cast<GSDrawScanlineFunction>(code.data());

    fillRandom(b.memory.data(), kGSMemoryBytes, r);
    std::memcpy(before.data(), b.memory.data(), before.size());
    const GSScanlineLocalData local = b.local;
    const GSVertexSW scan = b.scan;
    DrawScanlineCFor(key.raw)(span.pixels, span.left, span.top, b.scan, b.local);
    std::memcpy(expected.data(), b.memory.data(), expected.size());
    std::memcpy(b.memory.data(), before.data(), before.size());
    b.local = local;
    b.scan = scan;
    // Through the harness, which also sees whether the function kept the caller's registers.
    const uint64_t args[5] = {static_cast<uint64_t>(span.pixels), static_cast<uint64_t>(span.left),
                              static_cast<uint64_t>(span.top), reinterpret_cast<uintptr_t>(&b.scan),
                              reinterpret_cast<uintptr_t>(&b.local)};
    const std::string changed = b.harness.call(reinterpret_cast<const void*>(generated), args);
    if (!changed.empty())
        return "seed " + std::to_string(seed) + ": changed " + changed + "\n" +
               GSDrawScanline::DescribeScanlineKey(key.raw);
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != b.memory.data()[i]) {
            char where[160];
            std::snprintf(where, sizeof(where),
                          "seed %llu span %d at (%d, %d): byte 0x%zx is 0x%02X, C 0x%02X (was 0x%02X)\n",
                          static_cast<unsigned long long>(seed), span.pixels, span.left, span.top, i,
                          b.memory.data()[i], expected[i], before[i]);
            return where + GSDrawScanline::DescribeScanlineKey(key.raw) +
                   (key.edge() ? "\nthe draw's key " + GSDrawScanline::DescribeScanlineKey(drawn.raw) : "");
        }
    return {};
}

TEST(GSDrawScanlineDifferential, GeneratedFunctionsDrawWhatDrawScanlineCDraws) {
    GS_JIT_REQUIRE_AVX2();
    int seedsPerThread = 60;
    if (const char* n = std::getenv("CORVANE_SCANLINE_SEEDS")) seedsPerThread = std::atoi(n);
    constexpr int kThreads = 4;
    GSLocalMemory mem;
    const FormatTables tables(mem);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto b = std::make_unique<Worker>(tables);
            for (int i = 0; i < seedsPerThread && failures[t].empty(); ++i)
                failures[t] = runSeed(uint64_t(t) * 1000003 + i, *b);
        });
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

// The edge functions of antialiased lines and triangles, for draws that write depth and draws that do not:
// the seeds whose keys are edge keys, until each of the four kinds has been drawn four times.
TEST(GSDrawScanlineDifferential, EdgesOfAntialiasedLinesAndTrianglesWithAndWithoutDepth) {
    GS_JIT_REQUIRE_AVX2();
    GSLocalMemory mem;
    const FormatTables tables(mem);
    auto b = std::make_unique<Worker>(tables);
    int drawn[2][2] = {};  // line or triangle; the draw writes depth or not
    for (uint64_t seed = 0; seed < 100000; ++seed) {
        Random peek(seed);
        const GSScanlineKey k = randomKey(peek, *b);
        if (!k.edge() || drawn[k.prim() - 1][k.zw()] == 4) continue;
        ++drawn[k.prim() - 1][k.zw()];
        ASSERT_EQ(runSeed(seed, *b), "");
        if (drawn[0][0] + drawn[0][1] + drawn[1][0] + drawn[1][1] == 16) break;
    }
    EXPECT_EQ(drawn[0][0] + drawn[0][1] + drawn[1][0] + drawn[1][1], 16);
}

TEST(GSDrawScanlineDifferential, FmaOnlyWithItsFlagNoEvexAndGatherOnlyWithOneLevelAndNoPalette) {
    GS_JIT_REQUIRE_AVX2();
    GSLocalMemory mem;
    const FormatTables tables(mem);
    auto b = std::make_unique<Worker>(tables);
    for (uint64_t seed = 0; seed < 60; ++seed) {
        Random r(seed);
        const GSScanlineKey key = randomKey(r, *b);
        SCOPED_TRACE(GSDrawScanline::DescribeScanlineKey(key.raw));
        const bool textured = key.fb() && key.tfx() != GSScanlineKey::kTfxNone;
        // The level of detail from q: the only use of FMA, and per-pixel levels read lane by lane.
        const bool perLaneLevels = textured && key.mmin() != 0 && !key.lcm();
        for (const bool fma : {false, true}) {
            GSDrawScanlineCodeGenerator g(key.raw, b->code.data(), 8192, gs_jit_test::features(2, fma));
            g.EmitRoutine();
            const std::string text = gs_jit_test::disassemble(b->code.data(), g.getSize());
            ASSERT_NE(text.find("vzeroupper"), std::string::npos) << "no generated function";
            EXPECT_EQ(text.find("vfmadd") != std::string::npos, fma && perLaneLevels) << "fma " << fma;
            EXPECT_EQ(text.find("(bad)"), std::string::npos);
            for (const char* evex : {"{evex}", "%zmm", "%k1", "{%k"})
                EXPECT_EQ(text.find(evex), std::string::npos) << evex;
            EXPECT_EQ(text.find("vpgatherdd") != std::string::npos, textured && !key.tlu() && !perLaneLevels);
        }
    }
}

}  // namespace
