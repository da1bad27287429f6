/*
 * Compares generated setup functions with SetupPrimC and inspects their machine code. Some tests
 * run a function on random primitives and compare whole local records, byte for byte; others only
 * read the code bytes or their disassembly, and so do not ask for an AVX2 host. Each function goes
 * into a shared code area that is reset for the next one, so it has to be run before another is
 * generated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/SW/GSSetupPrimCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSJitTestSupport.h"
#include "tests/moltra/GS/Renderers/SW/GSSetupPrimC.h"

namespace {

using F = GSScanlineField;
using isa_native::GSSetupPrimCodeGenerator;

constexpr size_t kMaxBytes = 8192;

// bytes is a copy and outlives further generation. function points into the code area itself and
// is good only until the next generate() call.
struct Generated {
    std::vector<uint8_t> bytes;
    GSSetupPrimFunction function;
};

// Generates the function of a key into the JIT code area.
class SetupJit {
public:
    SetupJit() { GSJitCodeArea::Reset(); }

    Generated generate(GSScanlineKey key) {
        GSJitCodeArea::Reset();
        uint8_t* code = GSJitCodeArea::WritePtr(kMaxBytes);
        // The generator gets the reduced setup key while SetupPrimC reads the full one, so a field
        // that setup needs but the reduction drops shows up as a difference between the two.
        GSSetupPrimCodeGenerator g(GSSetupPrimKeyOf(key.raw), code, kMaxBytes, gs_jit_test::features(2));
        g.EmitRoutine();
        EXPECT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
        return {std::vector<uint8_t>(code, code + g.getSize()), reinterpret_cast<GSSetupPrimFunction>(code)};
    }
};

// Switches on depth, fog, texture and interpolated colour together, the largest mix of parts these
// tests inspect as machine code.
GSScanlineKey fullTriangle() {
    GSScanlineKey k;
    k.set(F::Iip, 1).set(F::Tfx, 0).set(F::Tcc, 1).set(F::Fge, 1).set(F::Fwrite, 1).set(F::Zw, 1).set(F::Ztest, 1);
    k.set(F::Prim, 2);
    return k;
}

// A primitive with random gradients; the local record is filled with a pattern so that every byte the
// function leaves alone shows.
struct Primitive {
    explicit Primitive(std::mt19937& rng) {
        // Colours stay below 255 x 128 = 32640 and fit a signed 16-bit lane. Gradients reach 300
        // either way, so an 8-pixel colour step of 2400 fits too.
        std::uniform_real_distribution<float> grad(-300.0f, 300.0f), colour(0.0f, 255.0f * 128.0f);
        for (auto& v : vertices) {
            v.c = {colour(rng), colour(rng), colour(rng), colour(rng)};
            float fog = colour(rng) / 128.0f;
            std::memcpy(reinterpret_cast<uint8_t*>(&v.p) + 12, &fog, 4);  // a sprite's fog
            // Random bits instead of a random float: the depth is an integer, and any pattern has
            // to come through unchanged.
            const uint32_t depth = static_cast<uint32_t>(rng());
            std::memcpy(&v.t.f, &depth, 4);  // a sprite's depth
        }
        gradient.p.z = grad(rng) * 1000.0;
        gradient.t = {grad(rng) / 16, grad(rng) / 16, grad(rng) / 4096, grad(rng) / 64};
        gradient.c = {grad(rng), grad(rng), grad(rng), grad(rng)};
    }

    GSVertexSW vertices[3]{};
    GSVertexSW gradient{};
    // Permuted, so that code which took vertices by number without going through the index would
    // read the wrong one.
    uint16_t index[3] = {2, 0, 1};
};

// Both records get the same fill and the same constants pointer, so a memcmp over all their bytes
// differs only where the two functions wrote differently. The pointer leads into this object, so
// it must stay in place.
struct LocalPair {
    explicit LocalPair(GSScanlineKey key) {
        constants.key = key;
        std::memset(&reference, 0xA5, sizeof(reference));
        std::memset(&generated, 0xA5, sizeof(generated));
        reference.constants = &constants;
        generated.constants = &constants;
    }
    GSScanlineDrawConstants constants{};
    GSScanlineLocalData reference;
    GSScanlineLocalData generated;
};

TEST(GSSetupPrimCodeGenerator, WritesWhatTheReferenceWritesForEveryKeyClass) {
    GS_JIT_REQUIRE_AVX2();
    SetupJit jit;
    std::mt19937 rng(52);
    static constexpr struct { uint32_t tfx, tcc; } kTextures[] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {4, 0}};
    // Writing alone and testing alone must each be enough to switch the frame parts on, hence a
    // row for either; kDepths does the same for depth.
    static constexpr struct { uint32_t fwrite, ftest; } kFrames[] = {{0, 0}, {1, 0}, {0, 1}};
    static constexpr struct { uint32_t zw, ztest; } kDepths[] = {{0, 0}, {1, 0}, {0, 1}};
    size_t keys = 0;
    for (uint32_t prim = 0; prim < 4; ++prim)
        for (uint32_t iip = 0; iip < 2; ++iip)
            for (const auto& tex : kTextures)
                for (uint32_t fst = 0; fst < 2; ++fst)
                    for (uint32_t fge = 0; fge < 2; ++fge)
                        for (const auto& fb : kFrames)
                            for (const auto& zb : kDepths)
                                for (uint32_t notest = 0; notest < 2; ++notest) {
                                    GSScanlineKey key;
                                    key.set(F::Prim, prim).set(F::Iip, iip).set(F::Tfx, tex.tfx).set(F::Tcc, tex.tcc);
                                    key.set(F::Fst, fst).set(F::Fge, fge).set(F::Fwrite, fb.fwrite);
                                    key.set(F::Ftest, fb.ftest).set(F::Zw, zb.zw).set(F::Ztest, zb.ztest);
                                    key.set(F::Notest, notest);
                                    const Generated g = jit.generate(key);
                                    // One generated function runs on two primitives. The
                                    // generator's fixed seed makes a failing key and its input
                                    // repeatable.
                                    for (int round = 0; round < 2; ++round) {
                                        Primitive p(rng);
                                        LocalPair l(key);
                                        SetupPrimC(p.vertices, p.index, p.gradient, l.reference);
                                        g.function(p.vertices, p.index, p.gradient, l.generated);
                                        ASSERT_EQ(std::memcmp(&l.reference, &l.generated, sizeof(l.reference)), 0)
                                            << std::hex << "key " << key.raw;
                                    }
                                    ++keys;
                                }
    EXPECT_EQ(keys, 4u * 2 * 5 * 2 * 2 * 3 * 3 * 2);
}

TEST(GSSetupPrimCodeGenerator, ProloguesSaveOnlyTheRegistersTheKeyNeeds) {
    SetupJit jit;
    GSScanlineKey none;  // neither frame nor depth
    GSScanlineKey notest = fullTriangle();
    notest.set(F::Notest, 1);
    // The calling convention makes the function preserve xmm6 and up. Each saved register takes 16
    // bytes, and 8 more realign the stack after the return address: xmm6 to xmm12 need 7 x 16 + 8
    // = 120 = 0x78, three registers 56 = 0x38, one 24 = 0x18.
    const struct {
        const char* name;
        GSScanlineKey key;
        const char* sub;
        const char* lastSaved;
    } kCases[] = {{"full triangle", fullTriangle(), "sub    $0x78,%rsp", "%xmm12,0x60(%rsp)"},
                  {"no frame, no depth", none, "sub    $0x38,%rsp", "%xmm8,0x20(%rsp)"},
                  {"notest", notest, "sub    $0x18,%rsp", "%xmm6,(%rsp)"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Generated g = jit.generate(c.key);
        const std::string text = gs_jit_test::disassemble(g.bytes.data(), g.bytes.size());
        EXPECT_NE(text.find(c.sub), std::string::npos) << text;
        EXPECT_NE(text.find(c.lastSaved), std::string::npos) << text;
    }
    // Without frame and depth: sub, three saves, three reloads, add, vzeroupper and ret.
    const Generated g = jit.generate(none);
    const std::string text = gs_jit_test::disassemble(g.bytes.data(), g.bytes.size());
    size_t instructions = 0;
    // The colon and tab stand between address and instruction on each disassembled line, so
    // counting them counts instructions.
    for (size_t at = text.find(":\t"); at != std::string::npos; at = text.find(":\t", at + 1)) ++instructions;
    EXPECT_EQ(instructions, 10u) << text;
}

TEST(GSSetupPrimCodeGenerator, FullTriangleStaysFarBelowTheLimit) {
    SetupJit jit;
    const Generated g = jit.generate(fullTriangle());
    std::printf("full triangle setup function: %zu bytes\n", g.bytes.size());
    // Half of kMaxBytes, so a function that grows fails here well before it fills the space it is
    // given.
    EXPECT_LT(g.bytes.size(), 4096u);
}

// The bytes where two functions differ, as (offset, first byte, second byte).
std::vector<size_t> differingOffsets(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<size_t> out;
    EXPECT_EQ(a.size(), b.size());
    // A size mismatch is recorded without ending the test, so the loop stops at the shorter
    // vector.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) out.push_back(i);
    return out;
}

TEST(GSSetupPrimCodeGenerator, PrimitiveKindChangesOnlyTheFlatColourIndex) {
    SetupJit jit;
    GSScanlineKey key = fullTriangle();
    std::vector<std::vector<uint8_t>> iip, flat;
    for (uint32_t prim = 0; prim < 3; ++prim) {
        // With iip the colour comes from the gradients and no index is read, so prim must leave no
        // trace in the code. Prim 3 is not in the loop, because a sprite takes other branches.
        iip.push_back(jit.generate(GSScanlineKey(key).set(F::Prim, prim)).bytes);
        flat.push_back(jit.generate(GSScanlineKey(key).set(F::Prim, prim).set(F::Iip, 0)).bytes);
    }
    EXPECT_EQ(iip[0], iip[1]);
    EXPECT_EQ(iip[1], iip[2]);
    // mov eax, 2m before the read of index[m]: only that immediate differs.
    for (uint32_t prim = 1; prim < 3; ++prim) {
        const auto diff = differingOffsets(flat[0], flat[prim]);
        ASSERT_EQ(diff.size(), 1u);
        // Index entries are 16 bits wide, so entry m lies at byte 2m: 2 for prim 1, 4 for prim 2.
        EXPECT_EQ(flat[prim][diff[0]], 2 * prim);
    }
}

TEST(GSSetupPrimCodeGenerator, SpecialKeys) {
    GS_JIT_REQUIRE_AVX2();
    SetupJit jit;
    std::mt19937 rng(7);
    Primitive p(rng);

    // A depth-only sprite copies one word into flat_z and nothing else.
    {
        GSScanlineKey key;
        key.set(F::Prim, 3).set(F::Zw, 1).set(F::Ztest, 1);
        LocalPair l(key);
        jit.generate(key).function(p.vertices, p.index, p.gradient, l.generated);
        GSScanlineLocalData expected;
        std::memset(&expected, 0xA5, sizeof(expected));
        expected.constants = &l.constants;
        // index[1] is 0 in this primitive, so the expected word comes from vertex 0.
        std::memcpy(&expected.flat_z, &p.vertices[p.index[1]].t.f, 4);
        EXPECT_EQ(std::memcmp(&expected, &l.generated, sizeof(expected)), 0);
    }
    // Decal with the texture's alpha has no colour part; without it, it is modulate's code.
    {
        GSScanlineKey decal = fullTriangle();
        decal.set(F::Tfx, 1).set(F::Tcc, 1);
        GSScanlineKey noColour = decal;
        noColour.set(F::Iip, 0);
        // Changing iip would alter any colour code, so equal bytes show that there is none.
        EXPECT_EQ(jit.generate(decal).bytes, jit.generate(noColour).bytes) << "no colour part either way";
        EXPECT_EQ(jit.generate(GSScanlineKey(decal).set(F::Tcc, 0)).bytes,
                  jit.generate(GSScanlineKey(decal).set(F::Tfx, 0).set(F::Tcc, 0)).bytes);
    }
    // The fog step rounds while the lane offsets truncate.
    {
        GSScanlineKey key;
        key.set(F::Prim, 2).set(F::Fwrite, 1).set(F::Fge, 1).set(F::Tfx, 4);
        Primitive fog(rng);
        fog.gradient.t.f = 0.2f;
        LocalPair l(key);
        jit.generate(key).function(fog.vertices, fog.index, fog.gradient, l.generated);
        // 0.2 x 8 = 1.6 rounds to 2, while lane 7 gets 0.2 x 7 = 1.4, cut to 1.
        EXPECT_EQ(l.generated.step8.f, 2u);
        EXPECT_EQ(l.generated.skip[0].f[14], 1);
        EXPECT_EQ(l.generated.skip[0].f[15], 1);
    }
}

TEST(GSSetupPrimCodeGeneratorDeathTest, GenerationStopsBelowAvx2) {
    uint8_t buffer[64];
    // The constructor itself ends the process, before any routine is emitted, so a small local
    // buffer is enough and the shared code area is not needed.
    EXPECT_EXIT(GSSetupPrimCodeGenerator(0, buffer, sizeof(buffer), gs_jit_test::features(1)),
                testing::ExitedWithCode(1),
                "GSSetupPrimCodeGenerator::GSSetupPrimCodeGenerator: used AVX instruction in SSE code");
}

}  // namespace
