/*
 * Generates scanline functions for chosen keys and checks the machine code by its bytes or
 * disassembly, by calling it through a harness that watches the registers, or by reading the
 * registers a probe stores at a given stage. A SpanBuilder holds the key, the scan and the local
 * data of a draw. The key must be copied into the constants and the local data initialised before
 * generated code runs, which Probe does on each run and the other tests do by hand. The tests
 * roughly follow a group of eight pixels: span setup, depth test, frame read, then the step to the
 * next group.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSJitTestSupport.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using F = GSScanlineField;
using gs_jit_test::ProbeDump;
using gs_jit_test::ProbeStage;
using isa_native::GSDrawScanlineCodeGenerator;

// The size limit handed to each generator here, so a buffer passed as code must have room for this
// many bytes.
constexpr size_t kMaxBytes = 8192;

// The scanline function of the key, at code.
GSDrawScanlineFunction generate(GSScanlineKey key, uint8_t* code, size_t* size = nullptr) {
    // The generator is only needed while emitting. The returned pointer is the buffer itself, so
    // it stays valid until something else is generated into the same buffer.
    GSDrawScanlineCodeGenerator g(key.raw, code, kMaxBytes, gs_jit_test::features(2));
    g.EmitRoutine();
    EXPECT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
    if (size) *size = g.getSize();
    return reinterpret_cast<GSDrawScanlineFunction>(code);
}

// Runs a probe of the builder's key over a span and returns the registers it stored.
class Probe {
public:
    // The builder is kept by reference and must outlive the probe. Tests use this to change the
    // key, the scan or the skip entries and call run again on the same object.
    explicit Probe(gs_sw_test::SpanBuilder& b) : m_b(b) {}

    // Generates afresh on each call, because the key decides which code is emitted. The key goes
    // into the constants before InitLocalForDraw, so that the local data is prepared for the key
    // being probed. The returned reference is to the one dump this object owns: the next run
    // overwrites it, so a caller must finish its checks on one result before asking for another.
    const ProbeDump& run(ProbeStage stage, int pixels, int left, int top = 0) {
        m_b.c().key = m_b.key;
        isa_native::GSDrawScanline::InitLocalForDraw(m_b.data, m_b.local);
        // Cleared so that a field the probe does not store reads as 0 instead of as a leftover
        // from the previous run.
        std::memset(m_dump.get(), 0, sizeof(ProbeDump));
        gs_jit_test::ScanlineRegisterProbe probe(m_b.key.raw, m_code.data(), kMaxBytes);
        // The dump's address goes in at generation time, since the scanline signature has no
        // parameter for it. The dump must therefore stay where it is until the call below has
        // returned.
        probe.EmitProbe(stage, m_dump.get());
        EXPECT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
        reinterpret_cast<GSDrawScanlineFunction>(m_code.data())(pixels, left, top, m_b.scan, m_b.local);
        return *m_dump;
    }

    uint8_t* code() { return m_code.data(); }

private:
    gs_sw_test::SpanBuilder& m_b;
    gs_jit_test::MappedCode m_code;
    std::unique_ptr<ProbeDump> m_dump = std::make_unique<ProbeDump>();
};

// A triangle that writes depth and tests it with "greater or equal" (Ztst 2), without a texture
// and without a frame write. Tests copy it and change single fields, so a change here reaches most
// of the depth tests.
GSScanlineKey depthKey() {
    GSScanlineKey k;
    k.set(F::Zw, 1).set(F::Ztest, 1).set(F::Ztst, 2).set(F::Prim, 2).set(F::Tfx, 4);
    return k;
}

// --- The frame of the function ---

TEST(GSDrawScanlineCodeGenerator, FunctionsKeepCalleeSavedRegistersAndEndWithVzeroupperRet) {
    GS_JIT_REQUIRE_AVX2();
    gs_jit_test::CallHarness harness;
    gs_jit_test::MappedCode code;
    const GSScanlineKey base = depthKey();
    const struct {
        const char* name;
        GSScanlineKey key;
    } kKeys[] = {
        {"depth", base},
        {"depth greater, 24-bit", GSScanlineKey(base).set(F::Ztst, 3).set(F::Zpsm, 1)},
        {"overflow, clamp", GSScanlineKey(base).set(F::Zoverflow, 1).set(F::Zclamp, 1)},
        {"constant depth", GSScanlineKey(base).set(F::Zequal, 1)},
        {"gouraud, fog, frame read",
         GSScanlineKey().set(F::Fwrite, 1).set(F::Iip, 1).set(F::Fge, 1).set(F::Rfb, 1).set(F::Tfx, 4).set(F::Prim, 2)},
        {"texture stq", GSScanlineKey().set(F::Fwrite, 1).set(F::Tfx, 0).set(F::Prim, 2)},
        {"sprite fixed-point bilinear",
         GSScanlineKey().set(F::Fwrite, 1).set(F::Tfx, 0).set(F::Fst, 1).set(F::Ltf, 1).set(F::Prim, 3).set(F::Zw, 1)},
        {"notest", GSScanlineKey(base).set(F::Notest, 1).set(F::Fwrite, 1)},
        {"edge", GSScanlineKey().set(F::Fwrite, 1).set(F::Edge, 1).set(F::Tfx, 4).set(F::Prim, 1)},
        {"16-bit dithered", GSScanlineKey().set(F::Fwrite, 1).set(F::Fpsm, 2).set(F::Dthe, 1).set(F::Tfx, 4)},
    };
    // One code buffer serves each key in turn; every function is called before the next one is
    // generated over it.
    for (const auto& k : kKeys) {
        SCOPED_TRACE(k.name);
        gs_sw_test::SpanBuilder b;
        b.key = k.key;
        b.c().key = k.key;
        if (k.key.tfx() != GSScanlineKey::kTfxNone) b.texture(0);  // every texel index wraps to 0
        isa_native::GSDrawScanline::InitLocalForDraw(b.data, b.local);
        b.scan.p.z = 1000.0;
        size_t size = 0;
        const GSDrawScanlineFunction f = generate(k.key, code.data(), &size);
        // Guards the comparison below, which would start before the buffer if fewer than four
        // bytes had been emitted. The four bytes are vzeroupper (C5 F8 77) and ret (C3).
        ASSERT_GE(size, 4u);
        EXPECT_EQ(std::memcmp(code.data() + size - 4, "\xC5\xF8\x77\xC3", 4), 0);
        // A notest function builds no lane mask, so its span has to consist of whole groups: 16
        // pixels from x 8. The others get 13 pixels from x 3, which end at x 15 and so run through
        // a partly masked group, 3 to 7, and a full one, 8 to 15.
        const int pixels = k.key.notest() ? 16 : 13;
        // The arguments in the order of the scanline function: pixels, left, top, scan, local. The
        // two references are passed as addresses. An empty string from the harness means that it
        // found nothing to report.
        const uint64_t args[5] = {static_cast<uint64_t>(pixels), k.key.notest() ? 8u : 3u, 2,
                                  reinterpret_cast<uintptr_t>(&b.scan), reinterpret_cast<uintptr_t>(&b.local)};
        EXPECT_EQ(harness.call(reinterpret_cast<const void*>(f), args), "");
    }
}

// In the Microsoft x64 convention the first four arguments travel in registers and the fifth, here
// the local data, on the stack. The depth 777 comes from the scan and is stored through the local
// pointer, so finding it in scratch shows that both the fourth and the fifth argument arrived. The
// depth test is off, so the result does not depend on what the depth buffer holds.
TEST(GSDrawScanlineCodeGenerator, TheFifthArgumentArrivesThroughAnMsAbiPointer) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key = depthKey().set(F::Ztest, 0);
    b.c().key = b.key;
    isa_native::GSDrawScanline::InitLocalForDraw(b.data, b.local);
    b.scan.p.z = 777.0;
    gs_jit_test::MappedCode code;
    const GSDrawScanlineFunction f = generate(b.key, code.data());
    f(8, 0, 0, b.scan, b.local);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.local.scratch.depth_low[j], 777.0);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(b.local.scratch.source_depth[j], 777u);
}

// The jump a key the C selection chooses is drawn with.
class JumpToC : public GSDrawScanlineCodeGenerator {
public:
    // Emits nothing but the jump, so that getSize is the length of the jump itself and the bytes
    // can be compared from the start of the buffer.
    JumpToC(uint8_t* code, uint64_t key) : GSDrawScanlineCodeGenerator(key, code, kMaxBytes, gs_jit_test::features(2)) {
        EmitJumpToC();
    }
};

// An edge function jumps to the routine that draws with the edge key, not the draw's own.
TEST(GSDrawScanlineCodeGenerator, TheJumpToTheCRoutineOfTheKeyIsRel32InReachElseThroughRax) {
    GSScanlineKey edge;
    edge.set(GSScanlineField::Aa1, 1).set(GSScanlineField::Edge, 1);
    const std::pair<uint64_t, GSDrawScanlineFunction> cases[] = {{0, &DrawScanlineC}, {edge.raw, &DrawEdgeScanlineC}};
    for (const auto& [key, routine] : cases) {
        SCOPED_TRACE(key);
        uint8_t* nearCode = gs_jit_test::nearCode();
        gs_jit_test::MappedCode far;
        const void* target = reinterpret_cast<const void*>(routine);
        // The short form can only be checked when a buffer near the program is available;
        // otherwise this block is skipped and the long form is still tested.
        if (nearCode && gs_jit_test::withinRel32(nearCode, target)) {
            JumpToC g(nearCode, key);
            ASSERT_EQ(g.getSize(), 5u);
            EXPECT_EQ(nearCode[0], 0xE9);
            int32_t rel;
            std::memcpy(&rel, nearCode + 1, 4);
            // A rel32 displacement counts from the end of the instruction, and the instruction is
            // one opcode byte and four displacement bytes long, hence the 5.
            EXPECT_EQ(nearCode + 5 + rel, target);
        }
        // The long form is chosen by distance, so a mapping that happened to lie within reach
        // would make the size check below fail for the wrong reason.
        ASSERT_FALSE(gs_jit_test::withinRel32(far.data(), target)) << "the mapping landed near the program";
        JumpToC g(far.data(), key);
        // Two opcode bytes (48 B8, mov rax), eight bytes of address and two bytes for jmp rax (FF
        // E0) make 12.
        ASSERT_EQ(g.getSize(), 12u);
        uint64_t imm;
        std::memcpy(&imm, far.data() + 2, 8);
        EXPECT_EQ(far.data()[0], 0x48);
        EXPECT_EQ(far.data()[1], 0xB8);
        EXPECT_EQ(imm, reinterpret_cast<uintptr_t>(target));
        EXPECT_EQ(far.data()[10], 0xFF);
        EXPECT_EQ(far.data()[11], 0xE0);
    }
}

// The same key is generated with and without bit 58, and only the first byte is compared with CC,
// the int3 opcode. The code is not called, since executing the breakpoint would stop the test
// program.
TEST(GSDrawScanlineCodeGenerator, KeyBit58StartsTheFunctionWithABreakpoint) {
    gs_jit_test::MappedCode code;
    const GSScanlineKey textured = GSScanlineKey().set(F::Fwrite, 1).set(F::Tfx, 0).set(F::Prim, 2).set(F::Mmin, 2);
    for (const bool breakpoint : {false, true}) {
        SCOPED_TRACE(breakpoint);
        GSDrawScanlineCodeGenerator g(textured.raw | (breakpoint ? uint64_t{1} << 58 : 0), code.data(), kMaxBytes,
                                      gs_jit_test::features(2));
        g.EmitRoutine();
        EXPECT_GT(g.getSize(), 12u) << "a generated pipeline, not a jump";
        EXPECT_EQ(code.data()[0] == 0xCC, breakpoint);
    }
}

TEST(GSDrawScanlineCodeGenerator, TheConstantTableIsReachedByRipOrByAddress) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key = depthKey();
    Probe farProbe(b);
    // Register 14 holds the address of the constant table. Three pixels from x 13 lie in the group
    // that starts at x 8, so lanes 0 to 4 are outside the span and the mask is 0x1F.
    EXPECT_EQ(farProbe.run(ProbeStage::SpanSetup, 3, 13).gpr[14],
              reinterpret_cast<uintptr_t>(&isa_native::ScanlineConstantTable));
    EXPECT_EQ(farProbe.run(ProbeStage::SpanSetup, 3, 13).excludedLanes(), 0x1Fu);

    uint8_t* nearCode = gs_jit_test::nearCode();
    if (!nearCode || !gs_jit_test::withinRel32(nearCode, &isa_native::ScanlineConstantTable))
        GTEST_SKIP() << "the code area is out of reach of the program";
    auto dump = std::make_unique<ProbeDump>();
    // Built by hand because Probe generates into its own mapping. This part calls no
    // InitLocalForDraw itself: it relies on the far probe's runs above having prepared b.local for
    // the same key.
    gs_jit_test::ScanlineRegisterProbe probe(b.key.raw, nearCode, kMaxBytes);
    probe.EmitProbe(ProbeStage::SpanSetup, dump.get());
    const std::string text = gs_jit_test::disassemble(nearCode, probe.getSize());
    EXPECT_NE(text.find("lea    0x"), std::string::npos) << text;
    EXPECT_NE(text.find("(%rip),%r14"), std::string::npos) << text;
    reinterpret_cast<GSDrawScanlineFunction>(nearCode)(3, 13, 0, b.scan, b.local);
    EXPECT_EQ(dump->gpr[14], reinterpret_cast<uintptr_t>(&isa_native::ScanlineConstantTable));
    EXPECT_EQ(dump->excludedLanes(), 0x1Fu);
}

// --- Span setup and stepping ---

TEST(GSDrawScanlineCodeGenerator, SpanSetupMasksTheLanesOutsideTheSpan) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key = depthKey();
    Probe probe(b);
    // The counter is the number of pixels left after the first group, with the skipped lanes
    // counted in: pixels + left % 8 - 8. For 4 pixels from x 10 that is 4 + 2 - 8 = -2. The span
    // then covers lanes 2 to 5, so lanes 0, 1, 6 and 7 are excluded, which gives 0xC3. A counter
    // of zero or less means that the first group is also the last.
    static constexpr struct {
        int left, pixels;
        uint32_t excluded;
        int32_t counter;
    } kCases[] = {{13, 3, 0x1F, 0}, {8, 2, 0xFC, -6}, {10, 4, 0xC3, -2}, {0, 20, 0x00, 12}, {16, 8, 0x00, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.pixels);
        const ProbeDump& d = probe.run(ProbeStage::SpanSetup, c.pixels, c.left);
        EXPECT_EQ(d.excludedLanes(), c.excluded);
        EXPECT_EQ(static_cast<int32_t>(d.gpr[1]), c.counter);
        // The skip entry of left modulo 8, and the column table at the group's first pixel.
        EXPECT_EQ(d.gpr[2], reinterpret_cast<uintptr_t>(&b.local.skip[c.left % 8]));
        // The column table has one entry for four pixels, so the group's first pixel is divided by
        // 4: x 13 belongs to the group at 8 and gives entry 2.
        EXPECT_EQ(d.gpr[7], reinterpret_cast<uintptr_t>(&b.c().column_offsets[(c.left & ~7) / 4]));
    }
}

TEST(GSDrawScanlineCodeGenerator, StepMovesTheMaskToTheLanesPastTheEnd) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key = depthKey();
    Probe probe(b);
    // The values after one step, when another 8 has been taken off the counter. Eleven pixels from
    // x 0 leave 3 after the first group and -5 after the step, so three lanes remain in the span
    // and lanes 3 to 7 are masked, 0xF8. Nineteen pixels from x 5 give 19 + 5 - 8 = 16, then 8,
    // and the second group is full.
    static constexpr struct {
        int left, pixels;
        uint32_t excluded;
        int32_t counter;
    } kCases[] = {{0, 11, 0xF8, -5}, {5, 19, 0x00, 8}, {0, 16, 0x00, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.pixels);
        const ProbeDump& d = probe.run(ProbeStage::Step, c.pixels, c.left);
        EXPECT_EQ(d.excludedLanes(), c.excluded);
        EXPECT_EQ(static_cast<int32_t>(d.gpr[1]), c.counter);
        // A step moves on by eight pixels, which is two entries of the column table.
        EXPECT_EQ(d.gpr[7], reinterpret_cast<uintptr_t>(&b.c().column_offsets[(c.left & ~7) / 4 + 2]));
    }
    // notest builds no mask at all.
    b.key.set(F::Notest, 1);
    probe.run(ProbeStage::Step, 16, 0);
    // Probe does not hand out the size of what it emitted, so the same function is generated again
    // into its buffer to learn how much to disassemble. This copy is not called, so its dump can
    // be a local that is never filled.
    gs_jit_test::ScanlineRegisterProbe g(b.key.raw, probe.code(), kMaxBytes);
    ProbeDump unused;
    g.EmitProbe(ProbeStage::Step, &unused);
    EXPECT_EQ(gs_jit_test::disassemble(probe.code(), g.getSize()).find("vpmovsxbd"), std::string::npos);
}

TEST(GSDrawScanlineCodeGenerator, SpanSetupStartsTheDepth) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    // The span starts at x 13, which is lane 5 of its group, so the offsets are relative to that
    // lane: lane 5 gets exactly 1000.5 and lane 0 gets 1000.5 - 12.5 = 988.
    for (int j = 0; j < 8; ++j) b.local.skip[5].z[j] = static_cast<float>(j - 5) * 2.5f;
    b.key = depthKey();
    b.scan.p.z = 1000.5;
    Probe probe(b);
    const ProbeDump& d = probe.run(ProbeStage::SpanSetup, 3, 13);
    // Eight doubles need two registers. Lanes 0 to 3 go to scratch.depth_low and lanes 4 to 7 stay
    // in register 8, which is why the offsets in the second loop are j + 4 - 5 = j - 1.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.local.scratch.depth_low[j], 1000.5 + (j - 5) * 2.5) << j;
    for (int j = 0; j < 4; ++j) EXPECT_EQ(d.lane64f(8, j), 1000.5 + (j - 1) * 2.5) << j;

    // A constant depth is the span's, truncated; 2^32 - 1 stays 0xFFFFFFFF.
    b.key.set(F::Zequal, 1);
    static constexpr struct {
        double z;
        uint32_t depth;
    } kConstant[] = {{12345.9, 12345}, {4294967295.0, 0xFFFFFFFFu}, {2147483648.5, 0x80000000u}};
    for (const auto& c : kConstant) {
        b.scan.p.z = c.z;
        const ProbeDump& e = probe.run(ProbeStage::SpanSetup, 3, 13);
        for (int j = 0; j < 8; ++j) EXPECT_EQ(static_cast<uint32_t>(e.lane32(8, j)), c.depth) << c.z;
    }
}

TEST(GSDrawScanlineCodeGenerator, SpanSetupStartsTheFog) {
    GS_JIT_REQUIRE_AVX2();
    // A sprite's fog comes from flat_f, not from the span.
    gs_sw_test::SpanBuilder s;
    s.key.set(F::Fwrite, 1).set(F::Fge, 1).set(F::Prim, 3).set(F::Tfx, 4);
    s.local.flat_f = 0x1234;
    // A value different from flat_f, so that code which read the span's fog for a sprite would be
    // noticed.
    s.scan.t.f = 99.0f;
    Probe sprite(s);
    const ProbeDump& f = sprite.run(ProbeStage::SpanSetup, 8, 0);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(f.lane16(9, j), 0x1234);
    // A triangle's: the span's fog plus the skip entry's.
    s.key.set(F::Prim, 2);
    // Each pixel has two neighbouring 16-bit lanes with the same fog, so j / 2 is the pixel
    // number: pixel 3 expects 102 in lanes 6 and 7.
    for (int j = 0; j < 16; ++j) s.local.skip[0].f[j] = static_cast<int16_t>(j / 2);
    const ProbeDump& g = sprite.run(ProbeStage::SpanSetup, 8, 0);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(g.lane16(9, j), 99 + j / 2);
}

TEST(GSDrawScanlineCodeGenerator, DecalWithTextureAlphaLeavesTheColourRegistersAlone) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key.set(F::Fwrite, 1).set(F::Tfx, 1).set(F::Tcc, 1).set(F::Iip, 1).set(F::Prim, 2);
    b.c().key = b.key;
    isa_native::GSDrawScanline::InitLocalForDraw(b.data, b.local);
    gs_jit_test::MappedCode code;
    auto dump = std::make_unique<ProbeDump>();
    gs_jit_test::ScanlineRegisterProbe probe(b.key.raw, code.data(), kMaxBytes);
    probe.EmitProbe(ProbeStage::SpanSetup, dump.get());
    // The harness is used instead of Probe because it puts known bytes into the registers before
    // the call. If setup leaves registers 6, 13 and 14 alone, the dump shows these bytes: byte 0
    // of register 13 must be 0xC0 + 21 = 0xD5.
    gs_jit_test::CallHarness harness;
    const uint64_t args[5] = {8, 0, 0, reinterpret_cast<uintptr_t>(&b.scan), reinterpret_cast<uintptr_t>(&b.local)};
    EXPECT_EQ(harness.call(code.data(), args), "");
    // The harness's canaries: byte i of xmm(6 + r) is 0xC0 + 3r + i.
    for (const int reg : {6, 13, 14})
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(dump->ymm[reg][i], static_cast<uint8_t>(0xC0 + 3 * (reg - 6) + i)) << reg;

    // Modulate interpolates: the span's colour plus the skip entry's, red with blue and green with alpha.
    b.key.set(F::Tfx, 0);
    b.scan.c = {100.0f, 20.0f, 30.0f, 40.0f};
    for (int j = 0; j < 16; ++j) b.local.skip[0].rb[j] = static_cast<int16_t>(j);
    Probe colour(b);
    const ProbeDump& d = colour.run(ProbeStage::SpanSetup, 8, 0);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(d.lane16(13, 2 * j), 100 + 2 * j);
        EXPECT_EQ(d.lane16(13, 2 * j + 1), 30 + 2 * j + 1);
        EXPECT_EQ(d.lane16(14, 2 * j), 20);
        EXPECT_EQ(d.lane16(14, 2 * j + 1), 40);
        // Register 5 is the working copy of red and blue, which has to start equal to the
        // interpolated value kept in register 13.
        EXPECT_EQ(d.lane16(5, 2 * j), d.lane16(13, 2 * j));
    }
}

// --- Depth test, frame address and pixel read ---

// The source depths of a group whose lanes all have the span's depth.
std::vector<uint32_t> sourceDepths(GSScanlineKey key, double z) {
    gs_sw_test::SpanBuilder b;
    b.key = key;
    b.scan.p.z = z;
    Probe probe(b);
    const ProbeDump& d = probe.run(ProbeStage::DepthTest, 8, 0);
    std::vector<uint32_t> out;
    for (int j = 0; j < 8; ++j) out.push_back(static_cast<uint32_t>(d.lane32(0, j)));
    return out;
}

TEST(GSDrawScanlineCodeGenerator, DepthConversionsAndClamps) {
    GS_JIT_REQUIRE_AVX2();
    const GSScanlineKey zw = depthKey().set(F::Ztest, 0);
    const GSScanlineKey overflow = GSScanlineKey(zw).set(F::Zoverflow, 1);
    // With the overflow field the conversion covers the unsigned 32-bit range and truncates.
    // Without it the conversion is a signed one, which yields 0x80000000 for anything it cannot
    // represent, so 3e9 and 2^31 give the same result. The clamp then limits the value to the
    // largest depth of the format: 2^32 - 1 becomes 0xFFFFFF for 24 bits and 0xFFFF for 16 bits,
    // while 77 passes unchanged.
    const struct {
        const char* name;
        GSScanlineKey key;
        double z;
        uint32_t depth;
    } kCases[] = {
        {"overflow, 2^32 - 1", overflow, 4294967295.0, 0xFFFFFFFFu},
        {"overflow, 2^31 + 0.7", overflow, 2147483648.7, 0x80000000u},
        {"overflow, small", overflow, 1234.9, 1234u},
        {"plain, 2^31", zw, 2147483648.0, 0x80000000u},
        {"plain, 3e9", zw, 3e9, 0x80000000u},
        {"plain, small", zw, 1234.9, 1234u},
        {"clamp 32-bit", GSScanlineKey(overflow).set(F::Zclamp, 1), 4294967295.0, 0xFFFFFFFFu},
        {"clamp 24-bit", GSScanlineKey(overflow).set(F::Zclamp, 1).set(F::Zpsm, 1), 4294967295.0, 0xFFFFFFu},
        {"clamp 16-bit", GSScanlineKey(overflow).set(F::Zclamp, 1).set(F::Zpsm, 2), 4294967295.0, 0xFFFFu},
        {"clamp 16-bit, small", GSScanlineKey(overflow).set(F::Zclamp, 1).set(F::Zpsm, 2), 77.0, 77u},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const uint32_t d : sourceDepths(c.key, c.z)) EXPECT_EQ(d, c.depth);
    }
}

TEST(GSDrawScanlineCodeGenerator, ConstantDepthAgreesWithDrawScanlineC) {
    GS_JIT_REQUIRE_AVX2();
    // The generated code is checked at its source depth register, the C++ draw at the depth
    // buffer. Both must give 0xFFFFFFFF for 2^32 - 1, the top of the range.
    GSScanlineKey key = depthKey().set(F::Ztest, 0).set(F::Zequal, 1).set(F::Atst, 1);
    for (const uint32_t d : sourceDepths(key, 4294967295.0)) EXPECT_EQ(d, 0xFFFFFFFFu);
    gs_sw_test::SpanBuilder b;
    b.key = key;
    b.scan.p.z = 4294967295.0;
    b.draw(8, 0, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b.depth(x, 0), 0xFFFFFFFFu);
}

TEST(GSDrawScanlineCodeGenerator, DepthTemporariesAreStoredOnlyWhenTheWriteNeedsThem) {
    GS_JIT_REQUIRE_AVX2();
    static constexpr struct {
        uint32_t zw, ztest, zpsm;
        bool source, dest;
    } kCases[] = {{1, 1, 0, true, true},
                  {1, 1, 1, true, true},
                  {1, 1, 2, true, false},
                  {1, 0, 0, true, false},
                  {0, 1, 0, false, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.zw << c.ztest << c.zpsm);
        gs_sw_test::SpanBuilder b(psm::C_32, c.zpsm == 0 ? psm::Z_32 : c.zpsm == 1 ? psm::Z_24 : psm::Z_16);
        b.key.set(F::Zw, c.zw).set(F::Ztest, c.ztest).set(F::Ztst, 2).set(F::Prim, 2).set(F::Tfx, 4);
        // A fill pattern that neither 500 nor 103 can be mistaken for, so a slot that still holds
        // 0xA5A5A5A5 was not written.
        std::memset(&b.local.scratch, 0xA5, sizeof(b.local.scratch));
        b.scan.p.z = 500.0;
        // Each pixel gets its own stored depth, so lane 3 must show 103 and a value from the wrong
        // lane would not match.
        for (int x = 0; x < 8; ++x) b.setDepth(x, 0, 100 + x);
        Probe probe(b);
        probe.run(ProbeStage::DepthTest, 8, 0);
        EXPECT_EQ(b.local.scratch.source_depth[3] == 500u, c.source);
        EXPECT_EQ(b.local.scratch.dest_depth[3] == 103u, c.dest);
        if (!c.source) {
            EXPECT_EQ(b.local.scratch.source_depth[3], 0xA5A5A5A5u);
        }
        if (!c.dest) {
            EXPECT_EQ(b.local.scratch.dest_depth[3], 0xA5A5A5A5u);
        }
    }
}

TEST(GSDrawScanlineCodeGenerator, DepthTestFoldsFailingLanesIntoTheMask) {
    GS_JIT_REQUIRE_AVX2();
    // Stored depth 0x90000000 would be negative in a signed comparison and let source 1000 pass;
    // compared as unsigned it is larger and all eight lanes fail. In the 24-bit cases 0xFF000010
    // counts as 0x10 = 16, equal to the source, so "greater or equal" passes and "greater" fails.
    static constexpr struct {
        const char* name;
        uint32_t zpsm, ztst;
        double source;
        uint32_t stored;
        uint32_t excluded;
    } kCases[] = {
        {"equal, greater", 0, 3, 1000.0, 1000, 0xFF},
        {"equal, greater or equal", 0, 2, 1000.0, 1000, 0x00},
        {"unsigned order above 2^31", 0, 2, 1000.0, 0x90000000u, 0xFF},
        {"below, greater or equal", 0, 2, 1000.0, 999, 0x00},
        {"24-bit ignores the top byte", 1, 2, 16.0, 0xFF000010u, 0x00},
        {"24-bit greater", 1, 3, 16.0, 0xFF000010u, 0xFF},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        gs_sw_test::SpanBuilder b(psm::C_32, c.zpsm == 0 ? psm::Z_32 : psm::Z_24);
        b.key.set(F::Zw, 1).set(F::Ztest, 1).set(F::Ztst, c.ztst).set(F::Prim, 2).set(F::Tfx, 4);
        b.scan.p.z = c.source;
        for (int x = 0; x < 8; ++x) b.setDepth(x, 0, c.stored);
        Probe probe(b);
        const ProbeDump& d = probe.run(ProbeStage::DepthTest, 8, 0);
        EXPECT_EQ(d.excludedLanes(), c.excluded);
        // A group that fails everywhere leaves for "step".
        EXPECT_EQ(d.fellThrough, c.excluded == 0xFF ? 0u : 1u);
    }
}

TEST(GSDrawScanlineCodeGenerator, FrameAndDepthAddressesWrapAndPixelsAreRead) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key.set(F::Zw, 1).set(F::Fwrite, 1).set(F::Rfb, 1).set(F::Tfx, 4).set(F::Prim, 2);
    b.c().frame_mask = 0xFF00FF00u;
    b.c().depth_mask = 0x0000FFFFu;
    for (int x = 0; x < 8; ++x) b.setFrame(x, 1, 0x01010101u * (x + 1));
    Probe probe(b);
    // The span is on row 1, so the row as well as the column takes part in the address. Register 2
    // holds the pixels read, registers 3 and 4 the frame and depth masks.
    const ProbeDump& d = probe.run(ProbeStage::FrameRead, 8, 0, 1);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(static_cast<uint32_t>(d.lane32(2, j)), 0x01010101u * (j + 1)) << j;
        EXPECT_EQ(static_cast<uint32_t>(d.lane32(3, j)), 0xFF00FF00u);
        EXPECT_EQ(static_cast<uint32_t>(d.lane32(4, j)), 0x0000FFFFu);
    }

    // Row bases near the top of local memory: the sums wrap at 0x1FFFFF.
    GSFrameDepthOffsets::Pair rows[2] = {{0, 0}, {0x1FFFF0, 0x1FFFF8}};
    // The frame address is 0x1FFFF0 + 0x20 = 0x200010, which wraps to 0x10. The depth address is
    // 0x1FFFF8 + 0x10 = 0x200008, which wraps to 0x08. Different sums also show that the two
    // halves of a pair are not mixed up.
    GSFrameDepthOffsets::Pair columns[2] = {{0x20, 0x10}, {0, 0}};
    b.c().row_offsets = rows;
    b.c().column_offsets = columns;
    b.key.set(F::Rfb, 0);
    const ProbeDump& w = probe.run(ProbeStage::FrameRead, 8, 0, 1);
    EXPECT_EQ(w.gpr[3], 0x10u);  // rbx, the frame address
    EXPECT_EQ(w.gpr[8], 0x08u);  // r8, the depth address
}

TEST(GSDrawScanlineCodeGeneratorDeathTest, GenerationStopsBelowAvx2) {
    // The constructor ends the process before anything is emitted, so a small buffer that cannot
    // be executed is enough.
    uint8_t buffer[64];
    EXPECT_EXIT(GSDrawScanlineCodeGenerator(0, buffer, sizeof(buffer), gs_jit_test::features(1)),
                testing::ExitedWithCode(1),
                "GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator: used AVX instruction in SSE code");
}

}  // namespace

namespace {

TEST(GSDrawScanlineCodeGenerator, TextureCoordinatesStartAndStep) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key.set(F::Fwrite, 1).set(F::Tfx, 0).set(F::Prim, 2);
    b.scan.t = {10.0f, 20.0f, 1.0f, 0.0f};
    // Only entry 3 is filled because the span starts at x 3. The three coordinates get different
    // slopes and steps, so an exchange of s, t and q would show.
    for (int j = 0; j < 8; ++j) {
        b.local.skip[3].s.f[j] = 0.5f * j;
        b.local.skip[3].t.f[j] = 0.25f * j;
        b.local.skip[3].q[j] = 0.125f * j;
    }
    b.local.step8.stq.f[0] = 4.0f;
    b.local.step8.stq.f[1] = 2.0f;
    b.local.step8.stq.f[2] = 1.0f;
    Probe probe(b);
    const ProbeDump& d = probe.run(ProbeStage::Step, 16, 3);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(d.lane32f(10, j), 10.0f + 0.5f * j + 4.0f) << j;
        EXPECT_EQ(d.lane32f(11, j), 20.0f + 0.25f * j + 2.0f) << j;
        EXPECT_EQ(d.lane32f(12, j), 1.0f + 0.125f * j + 1.0f) << j;
    }

    // Fixed point: s and t are integers; a sprite without mip levels keeps t and takes its vertical weight
    // from the top four fraction bits once.
    b.key.set(F::Fst, 1).set(F::Prim, 3).set(F::Ltf, 1);
    // t is 7 and a fraction of 0xA000, whose top four bits are 0xA, the expected vertical weight.
    // The step for t below is deliberately not zero: a t that stays put shows that the step was
    // left out, not that it added nothing.
    b.scan.t = {65536.0f * 5, 65536.0f * 7 + 0xA000, 0.0f, 0.0f};
    for (int j = 0; j < 8; ++j) b.local.skip[0].s.i[j] = 0x10000 * j;
    b.local.step8.stq.i[0] = 0x80000;
    b.local.step8.stq.i[1] = 0x40000;
    const ProbeDump& f = probe.run(ProbeStage::Step, 16, 0);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(f.lane32(10, j), 0x10000 * (5 + j) + 0x80000) << j;
        EXPECT_EQ(f.lane32(11, j), 0x10000 * 7 + 0xA000) << "t is not stepped";
    }
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.local.scratch.texel_frac_v[j], 0xA) << j;
}

TEST(GSDrawScanlineCodeGenerator, GouraudColourStepsAndSticksAtZero) {
    GS_JIT_REQUIRE_AVX2();
    gs_sw_test::SpanBuilder b;
    b.key.set(F::Fwrite, 1).set(F::Tfx, 4).set(F::Iip, 1).set(F::Prim, 2);
    b.scan.c = {100.0f, 300.0f, 50.0f, 20.0f};
    // Red falls by 60 a group, blue by 10; green rises by 400, alpha by 1.
    b.local.step8.c_rb = static_cast<uint16_t>(-60) | static_cast<uint32_t>(static_cast<uint16_t>(-10)) << 16;
    b.local.step8.c_ga = 400u | 1u << 16;
    Probe probe(b);
    const ProbeDump& d = probe.run(ProbeStage::Step, 16, 0);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(d.lane16(13, 2 * j), 40);
        EXPECT_EQ(d.lane16(13, 2 * j + 1), 40);
        EXPECT_EQ(d.lane16(14, 2 * j), 700) << "no upper clamp";
        EXPECT_EQ(d.lane16(14, 2 * j + 1), 21);
        EXPECT_EQ(d.lane16(6, 2 * j), 700) << "the working colour follows";
    }
    // Red would reach 30 - 60 = -30 and blue 5 - 10 = -5; both stop at 0 instead of turning
    // negative.
    b.scan.c = {30.0f, 0.0f, 5.0f, 0.0f};
    const ProbeDump& z = probe.run(ProbeStage::Step, 16, 0);
    EXPECT_EQ(z.lane16(13, 0), 0);
    EXPECT_EQ(z.lane16(13, 1), 0);
}

}  // namespace
