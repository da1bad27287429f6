/*
 * Checks the machine code that the generator's wrappers write, byte for byte, at each vector
 * level. A case pairs a lambda that emits code with the expected bytes; the lambda runs on a
 * generator over a small stack buffer, and the written bytes are compared as hex text. The same
 * lambda serves the SSE and the VEX form, since only the features record differs. The death tests
 * cover the refusals: an instruction above the level, and a function larger than its buffer, both
 * end the process with exit code 1.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/SW/GSFunctionMap.h"
#include "moltra/GS/Renderers/SW/GSNewCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSJitTestSupport.h"

namespace {

using namespace Xbyak::util;
using gs_jit_test::features;

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    // Room for a space, two digits and the terminating zero, the longest piece written per byte.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// Returns only the getSize() bytes that were written, not the whole buffer. The encoder error is
// taken here because an emitter that fails to encode would otherwise show up only as a puzzling
// difference in bytes. A case has to fit in 64 bytes.
std::string emitted(uint8_t level, const std::function<void(GSNewCodeGenerator&)>& emit) {
    uint8_t buffer[64] = {};
    GSNewCodeGenerator g(sizeof(buffer), buffer, features(level));
    emit(g);
    EXPECT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
    return hex(buffer, g.getSize());
}

// Expected bytes are GNU as's for the SSE text and for the VEX text with the destination repeated.
struct FormCase {
    // Goes into the failure trace only; nothing is assembled from it.
    const char* text;
    std::function<void(GSNewCodeGenerator&)> emit;
    const char* sse;
    const char* vex;
};

TEST(GSNewCodeGenerator, TwoFormWrappersEmitSseWithoutAvxAndVexWithIt) {
    const std::vector<FormCase> kCases = {
        {"movaps xmm1, xmm2", [](auto& g) { g.movaps(xmm1, xmm2); }, "0f 28 ca", "c5 f8 28 ca"},
        {"movaps [rax], xmm1", [](auto& g) { g.movaps(g.ptr[rax], xmm1); }, "0f 29 08", "c5 f8 29 08"},
        {"movdqa xmm1, [rax]", [](auto& g) { g.movdqa(xmm1, g.ptr[rax]); }, "66 0f 6f 08", "c5 f9 6f 08"},
        {"movdqa [rax], xmm1", [](auto& g) { g.movdqa(g.ptr[rax], xmm1); }, "66 0f 7f 08", "c5 f9 7f 08"},
        {"movq xmm1, xmm2", [](auto& g) { g.movq(xmm1, xmm2); }, "f3 0f 7e ca", "c5 fa 7e ca"},
        {"movq xmm1, [rax]", [](auto& g) { g.movq(xmm1, g.ptr[rax]); }, "f3 0f 7e 08", "c5 fa 7e 08"},
        {"movq [rax], xmm1", [](auto& g) { g.movq(g.ptr[rax], xmm1); }, "66 0f d6 08", "c5 f9 d6 08"},
        {"movd xmm1, eax", [](auto& g) { g.movd(xmm1, eax); }, "66 0f 6e c8", "c5 f9 6e c8"},
        {"movd xmm1, [rax]", [](auto& g) { g.movd(xmm1, g.ptr[rax]); }, "66 0f 6e 08", "c5 f9 6e 08"},
        {"movd eax, xmm1", [](auto& g) { g.movd(eax, xmm1); }, "66 0f 7e c8", "c5 f9 7e c8"},
        {"movd [rax], xmm1", [](auto& g) { g.movd(g.ptr[rax], xmm1); }, "66 0f 7e 08", "c5 f9 7e 08"},
        {"movhps [rax], xmm1", [](auto& g) { g.movhps(g.ptr[rax], xmm1); }, "0f 17 08", "c5 f8 17 08"},
        {"movhps xmm1, [rax]", [](auto& g) { g.movhps(xmm1, g.ptr[rax]); }, "0f 16 08", "c5 f0 16 08"},
        {"pextrd eax, xmm1, 2", [](auto& g) { g.pextrd(eax, xmm1, 2); }, "66 0f 3a 16 c8 02", "c4 e3 79 16 c8 02"},
        {"cvttps2dq xmm1, xmm2", [](auto& g) { g.cvttps2dq(xmm1, xmm2); }, "f3 0f 5b ca", "c5 fa 5b ca"},
        {"cvtps2pd xmm1, xmm2", [](auto& g) { g.cvtps2pd(xmm1, xmm2); }, "0f 5a ca", "c5 f8 5a ca"},
        {"cvttpd2dq xmm1, xmm2", [](auto& g) { g.cvttpd2dq(xmm1, xmm2); }, "66 0f e6 ca", "c5 f9 e6 ca"},
        {"addps xmm1, xmm2", [](auto& g) { g.addps(xmm1, xmm2); }, "0f 58 ca", "c5 f0 58 ca"},
        {"addpd xmm1, xmm2", [](auto& g) { g.addpd(xmm1, xmm2); }, "66 0f 58 ca", "c5 f1 58 ca"},
        {"subps xmm1, xmm2", [](auto& g) { g.subps(xmm1, xmm2); }, "0f 5c ca", "c5 f0 5c ca"},
        {"mulps xmm1, xmm2", [](auto& g) { g.mulps(xmm1, xmm2); }, "0f 59 ca", "c5 f0 59 ca"},
        {"psubd xmm1, xmm2", [](auto& g) { g.psubd(xmm1, xmm2); }, "66 0f fa ca", "c5 f1 fa ca"},
        {"psubw xmm1, xmm2", [](auto& g) { g.psubw(xmm1, xmm2); }, "66 0f f9 ca", "c5 f1 f9 ca"},
        {"pmaxsw xmm1, xmm2", [](auto& g) { g.pmaxsw(xmm1, xmm2); }, "66 0f ee ca", "c5 f1 ee ca"},
        {"pminsw xmm1, xmm2", [](auto& g) { g.pminsw(xmm1, xmm2); }, "66 0f ea ca", "c5 f1 ea ca"},
        {"pcmpgtd xmm1, xmm2", [](auto& g) { g.pcmpgtd(xmm1, xmm2); }, "66 0f 66 ca", "c5 f1 66 ca"},
        {"pand xmm1, xmm2", [](auto& g) { g.pand(xmm1, xmm2); }, "66 0f db ca", "c5 f1 db ca"},
        {"pandn xmm1, xmm2", [](auto& g) { g.pandn(xmm1, xmm2); }, "66 0f df ca", "c5 f1 df ca"},
        {"packusdw xmm1, xmm2", [](auto& g) { g.packusdw(xmm1, xmm2); }, "66 0f 38 2b ca", "c4 e2 71 2b ca"},
        {"packssdw xmm1, xmm2", [](auto& g) { g.packssdw(xmm1, xmm2); }, "66 0f 6b ca", "c5 f1 6b ca"},
        {"packuswb xmm1, xmm2", [](auto& g) { g.packuswb(xmm1, xmm2); }, "66 0f 67 ca", "c5 f1 67 ca"},
        {"punpcklwd xmm1, xmm2", [](auto& g) { g.punpcklwd(xmm1, xmm2); }, "66 0f 61 ca", "c5 f1 61 ca"},
        {"psrld xmm1, 3", [](auto& g) { g.psrld(xmm1, 3); }, "66 0f 72 d1 03", "c5 f1 72 d1 03"},
        {"psrlw xmm1, 3", [](auto& g) { g.psrlw(xmm1, 3); }, "66 0f 71 d1 03", "c5 f1 71 d1 03"},
        {"pslld xmm1, 3", [](auto& g) { g.pslld(xmm1, 3); }, "66 0f 72 f1 03", "c5 f1 72 f1 03"},
        {"psrad xmm1, 3", [](auto& g) { g.psrad(xmm1, 3); }, "66 0f 72 e1 03", "c5 f1 72 e1 03"},
        {"psrad xmm1, xmm2", [](auto& g) { g.psrad(xmm1, xmm2); }, "66 0f e2 ca", "c5 f1 e2 ca"},
        {"pshufd xmm1, xmm2, 0x1b", [](auto& g) { g.pshufd(xmm1, xmm2, 0x1B); }, "66 0f 70 ca 1b", "c5 f9 70 ca 1b"},
        {"pshufhw xmm1, xmm2, 0x1b", [](auto& g) { g.pshufhw(xmm1, xmm2, 0x1B); }, "f3 0f 70 ca 1b", "c5 fa 70 ca 1b"},
        {"pshuflw xmm1, xmm2, 0x1b", [](auto& g) { g.pshuflw(xmm1, xmm2, 0x1B); }, "f2 0f 70 ca 1b", "c5 fb 70 ca 1b"},
        {"shufps xmm1, xmm2, 0x1b", [](auto& g) { g.shufps(xmm1, xmm2, 0x1B); }, "0f c6 ca 1b", "c5 f0 c6 ca 1b"},
        {"pblendvb xmm1, xmm2, xmm0", [](auto& g) { g.pblendvb(xmm1, xmm2, xmm0); }, "66 0f 38 10 ca",
         "c4 e3 71 4c ca 00"},
        {"pmovmskb eax, xmm1", [](auto& g) { g.pmovmskb(eax, xmm1); }, "66 0f d7 c1", "c5 f9 d7 c1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Level 0 has no AVX and must give the legacy encoding; level 1 must give the VEX encoding
        // for the same call.
        EXPECT_EQ(emitted(0, c.emit), c.sse);
        EXPECT_EQ(emitted(1, c.emit), c.vex);
    }
}

// The SSE forms overwrite their first operand, so the compound emitters need other steps there.
// BlendReversed blends into xmm2 and copies the result to xmm1, which destroys xmm2, while the VEX
// form leaves xmm2 intact; callers must not count on xmm2 afterwards. SplitWordsToBytes leaves the
// low byte of each word in xmm1 and the high byte in xmm2: 0x1234 becomes 0x0034 and 0x0012.
TEST(GSNewCodeGenerator, CompoundEmittersFollowTheFormRules) {
    // LerpWords computes xmm2 + (xmm1 - xmm2) * xmm3. Its last argument 1 becomes a left shift by
    // 2, and the multiply keeps the high 16 bits, so a factor of 16384 stands for one. With 100,
    // 20 and 8192: 80 << 2 is 320, times 8192 >> 16 is 40, plus 20 gives 60.
    const std::vector<FormCase> kCases = {
        {"BlendReversed xmm1, xmm2, xmm0", [](auto& g) { g.BlendReversed(xmm1, xmm2, xmm0); },
         "66 0f 38 10 d1 66 0f 6f ca", "c4 e3 69 4c c9 00"},
        {"SplitWordsToBytes xmm1, xmm2, xmm3", [](auto& g) { g.SplitWordsToBytes(xmm1, xmm2, xmm3); },
         "66 0f 6f cb 66 0f 6f d3 66 0f 71 f1 08 66 0f 71 d1 08 66 0f 71 d2 08",
         "c5 f1 71 f3 08 c5 e9 71 d3 08 c5 f1 71 d1 08"},
        {"LerpWords xmm1, xmm2, xmm3, 1", [](auto& g) { g.LerpWords(xmm1, xmm2, xmm3, 1); },
         "66 0f f9 ca 66 0f 71 f1 02 66 0f e5 cb 66 0f fd ca", "c5 f1 f9 ca c5 f1 71 f1 02 c5 f1 e5 cb c5 f1 fd ca"},
        {"SkipIfAllMasked xmm1",
         [](auto& g) {
             Xbyak::Label step;
             g.SkipIfAllMasked(xmm1, step);
             // The label is bound right behind the jump, so the four displacement bytes at the end
             // of the expected text are zero.
             g.L(step);
         },
         "66 0f d7 c1 3d ff ff 00 00 0f 84 00 00 00 00", "c5 f9 d7 c1 3d ff ff 00 00 0f 84 00 00 00 00"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(emitted(0, c.emit), c.sse);
        EXPECT_EQ(emitted(1, c.emit), c.vex);
    }
    // A 256-bit mask compares all 32 bits.
    EXPECT_EQ(emitted(2,
                      [](auto& g) {
                          // With all 32 bits set the mask equals -1, which fits a sign-extended
                          // byte, hence the short compare 83 f8 ff instead of the form with a
                          // 32-bit constant used for 0xffff.
                          Xbyak::Label step;
                          g.SkipIfAllMasked(ymm15, step);
                          g.L(step);
                      }),
              "c4 c1 7d d7 c7 83 f8 ff 0f 84 00 00 00 00");
}

// The first three bytes are vzeroupper, which clears the upper ymm halves so that SSE code run
// after the return pays no transition penalty; c3 is ret.
TEST(GSNewCodeGenerator, EveryFunctionEndsWithVzeroupperAndRet) {
    EXPECT_EQ(emitted(2, [](auto& g) { g.EmitReturn(); }), "c5 f8 77 c3");
}

// AVX and AVX2 follow from the level, but FMA is passed through unchanged: the first case reports
// it even though AVX is off. Code that wants FMA therefore has to look at the level as well.
TEST(GSNewCodeGenerator, FlagsFollowTheFeaturesRecord) {
    static constexpr struct {
        uint8_t level;
        bool fma, avx, avx2;
    } kCases[] = {{0, true, false, false}, {1, false, true, false}, {2, true, true, true}};
    for (const auto& c : kCases) {
        uint8_t buffer[16];
        GSNewCodeGenerator g(sizeof(buffer), buffer, features(c.level, c.fma));
        EXPECT_EQ(g.AvxEnabled(), c.avx);
        EXPECT_EQ(g.Avx2Enabled(), c.avx2);
        EXPECT_EQ(g.FmaEnabled(), c.fma);
    }
}

// Has no result because the emitter is expected to end the process. If it returns instead, the
// surrounding EXPECT_EXIT fails.
void emitAt(uint8_t level, bool fma, const std::function<void(GSNewCodeGenerator&)>& emit) {
    uint8_t buffer[64];
    GSNewCodeGenerator g(sizeof(buffer), buffer, features(level, fma));
    emit(g);
}

TEST(GSNewCodeGeneratorDeathTest, InstructionsAboveTheLevelEndTheProcess) {
    // The source line in the message is matched as a pattern, so moving code in the generator does
    // not break these tests.
    const char* kPrefix = "GS/Renderers/SW/GSNewCodeGenerator:[0-9]+: ";
    EXPECT_EXIT(emitAt(0, true, [](auto& g) { g.vshufps(xmm1, xmm2, xmm3, 0); }), testing::ExitedWithCode(1),
                std::string(kPrefix) + "GSNewCodeGenerator::vshufps: used AVX instruction in SSE code");
    // No SSE fallback even when the destination is the first source.
    EXPECT_EXIT(emitAt(0, true, [](auto& g) { g.vshufps(xmm1, xmm1, xmm3, 0); }), testing::ExitedWithCode(1),
                std::string(kPrefix) + "GSNewCodeGenerator::vshufps: used AVX instruction in SSE code");
    // Level 1 allows AVX but not AVX2, and the refusal uses the same wording as for plain SSE.
    EXPECT_EXIT(emitAt(1, true, [](auto& g) { g.vpbroadcastd(ymm1, xmm2); }), testing::ExitedWithCode(1),
                std::string(kPrefix) + "GSNewCodeGenerator::vpbroadcastd: used AVX instruction in SSE code");
    // The level alone is not enough here: AVX2 is on, and the missing FMA flag causes the refusal.
    EXPECT_EXIT(emitAt(2, false, [](auto& g) { g.vfmadd213ps(ymm1, ymm2, ymm3); }), testing::ExitedWithCode(1),
                std::string(kPrefix) + "GSNewCodeGenerator::vfmadd213ps: used AVX instruction in SSE code");
    // A return needs vzeroupper, so it is refused at level 0 too. The message names the shared
    // check instead of an instruction.
    EXPECT_EXIT(emitAt(0, true, [](auto& g) { g.EmitReturn(); }), testing::ExitedWithCode(1),
                std::string(kPrefix) + "GSNewCodeGenerator::requireAVX: used AVX instruction in SSE code");
}

// A generator whose function does not fit its buffer.
struct OversizedGenerator : GSNewCodeGenerator {
    // Ignores the size the map offers and claims 16 bytes, so the 32 one-byte nops below overflow
    // however much room the code area has.
    OversizedGenerator(uint64_t, uint8_t* code, size_t) : GSNewCodeGenerator(16, code, features(2)) {}
    void EmitRoutine() {
        for (int i = 0; i < 32; ++i) nop();
    }
};

TEST(GSNewCodeGeneratorDeathTest, AnEncoderErrorEndsTheProcessNamingTheMapAndKey) {
    // Runs inside the death test's child process, so the rewound area and the failed function do
    // not reach the other tests.
    auto generate = [] {
        GSJitCodeArea::Reset();
        GSCodeGeneratorFunctionMap<OversizedGenerator, uint64_t, void (*)()> map("GSDrawScanline");
        map.Lookup(0xAB);
    };
    EXPECT_EXIT(generate(), testing::ExitedWithCode(1),
                "GSCodeGeneratorFunctionMap::LookupOrGenerate: GSDrawScanline: key 00000000000000AB: encoder error");
}

}  // namespace
