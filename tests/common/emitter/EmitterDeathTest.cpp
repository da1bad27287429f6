// Contract violations end the process through the assertion reporter: one line on standard error, exit 1.

#include <gtest/gtest.h>

#include "common/emitter/Emitter.h"
#include "tests/common/emitter/EmitterTestSupport.h"

using namespace emitter_test;

TEST(EmitterDeathTest, SseFormThatWouldDestroyItsSecondSource) {
    const ScopedAvx mode(false);
    EXPECT_EXIT(
        {
            emitSetWritePtr(scratch().data());
            emitSimd(SimdOp::Psubd, xmm1, xmm2, xmm1);
        },
        testing::ExitedWithCode(1),
        "^common/emitter/simd:120: x86Emitter::EmitSIMDImpl: SSE4 auto mov would destroy the second source!\n$");
}

TEST(EmitterDeathTest, AddressOutOfEveryReachIsNotTruncated) {
    // 16 GiB past the code, with no base address: only a 64-bit form reaches it.
    const uint64_t far = reinterpret_cast<uint64_t>(scratch().data()) + (uint64_t{16} << 30);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "^common/emitter/EmitterCore:[0-9]+: emitAbsoluteAddress: address 0x%llx is out of reach of the "
                  "code and the base address; use emitLoadFarAddress or emitFarAddressOperand\n$",
                  static_cast<unsigned long long>(far));
    EXPECT_EXIT(
        {
            emitSetWritePtr(scratch().data());
            emitMov(eax, EmitterMemRef::absolute(far, 4));
        },
        testing::ExitedWithCode(1), expected);
}

TEST(EmitterDeathTest, SseVariableBlendNeedsItsMaskInXmm0) {
    const ScopedAvx mode(false);
    EXPECT_EXIT(
        {
            emitSetWritePtr(scratch().data());
            emitSimdBlendv(SimdOp::Blendvps, xmm1, xmm1, xmm2, xmm3);
        },
        testing::ExitedWithCode(1),
        "^common/emitter/EmitterSimd:[0-9]+: emitSimdBlendv: an SSE4 variable blend takes its mask in xmm0\n$");
}

TEST(EmitterEncoding, FormsTheContractsAllow) {
    // The same operands that stop the SSE forms are fine where nothing is destroyed.
    {
        const ScopedAvx mode(true);
        EXPECT_EQ(hex(emitted([] { emitSimd(SimdOp::Psubd, xmm1, xmm2, xmm1); })), "C5 E9 FA C9");
        EXPECT_EQ(hex(emitted([] { emitSimdBlendv(SimdOp::Blendvps, xmm1, xmm1, xmm2, xmm3); })), "C4 E3 71 4A CA 30");
    }
    const ScopedAvx mode(false);
    // A far address with a base address near it, and a low address, are both reached.
    const uint64_t far = reinterpret_cast<uint64_t>(scratch().data()) + (uint64_t{16} << 30);
    {
        const ScopedBaseAddress base(far - 0x100);
        EXPECT_EQ(hex(emitted([far] { emitMov(eax, EmitterMemRef::absolute(far, 4)); })), "8B 83 00 01 00 00");
    }
    EXPECT_EQ(hex(emitted([] { emitMov(eax, EmitterMemRef::absolute(0xFFFF'FFFF'FFFF'F000, 4)); })),
              "8B 04 25 00 F0 FF FF");
}
