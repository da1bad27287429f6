// The upper-op support routines and the FMAC compile forms, emitted, run on VU1's register block and
// compared with host arithmetic under the VU's MXCSR word (rounding toward zero, denormals flushed).

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Aligned to 16 bytes because the tests use Movaps, which faults on an unaligned address. Having
// four in a row also lets a test watch the neighbours of the one it writes.
alignas(16) VuQuad g_quads[4];
uint32_t g_statusOut = 0;  // generated code reaches statics, not the heap

// The address is built into the generated code, so the quad must stay where it is until that code
// has run.
EmitterMemRef quadRef(const VuQuad& q) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(&q));
}

// Packs the fields where the VU encoding keeps them: dest from bit 21, ft from 16, fs from 11, fd
// from 6 and the broadcast component in the low two bits. For example (0xF, 2, 1, 3) gives
// 0x01E208C0. The rest of the opcode stays zero, since the tests call the compile forms directly.
uint32_t fmacCode(int mask, int ft, int fs, int fd, int broadcast = 0) {
    return static_cast<uint32_t>(mask << 21 | ft << 16 | fs << 11 | fd << 6 | broadcast);
}

// Host arithmetic under the VU's MXCSR word; the operands pass through volatile so nothing is folded at
// compile time under another rounding.
float hostOp(float a, float b, char op) {
    const MqvuMxcsrScope vuMxcsr(kMqvuVuMxcsr);
    volatile float x = a, y = b;
    // Any character other than plus or minus means multiply.
    switch (op) {
        case '+':
            return x + y;
        case '-':
            return x - y;
        default:
            return x * y;
    }
}

int32_t vuOrderKey(float f) {
    const int32_t bits = static_cast<int32_t>(floatBits(f));
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}
// Equal keys mean equal bits, so it does not matter which operand a tie returns.
float vuMax(float a, float b) {
    return vuOrderKey(a) > vuOrderKey(b) ? a : b;
}
float vuMin(float a, float b) {
    return vuOrderKey(b) > vuOrderKey(a) ? a : b;
}

// Lets a test emit one support routine or FMAC form on its own. A test fills the registers, asks
// for flags through setFlagUse, calls runOp and then reads the register block, macInstances[2] and
// statusOut.
class VuRecOpTest : public VuRecTest {
protected:
    void SetUp() override {
        VuRecTest::SetUp();
        for (VuQuad& q : g_quads) q = {};
        // The position and compile state are set before pair() is used, because it finds its
        // record through vu1().
        vu1().compile.pcWord = 1;
        vu1().compile.state = {};
        pair() = {};
    }
    VuInstructionInfo& pair() { return recVuCurrentPair(vu1()); }
    VuRegAllocator& alloc() { return *vu1().allocator; }
    // Fixes the flag instances the tests look at: status is read from instance 0 and written to
    // instance 1, held in r12d and r13d, while the MAC word goes to macInstances[2]. The arguments
    // only say whether each is updated.
    void setFlagUse(bool status, bool mac) {
        pair().statusUse = {status, true, 1, 0, 0, false, false};
        pair().macUse = {mac, false, 2, 0, 0, false, false};
    }
    // Emits `body` for the op word `code` between an allocator reset and a flush; r12d enters with
    // `status0`, and r13d (status instance 1) comes back in statusOut.
    void runOp(uint32_t code, const std::function<void()>& body, uint32_t status0 = 0) {
        vu1().code = code;
        m_jit.run([&] {
            alloc().resetAllocator(false);
            emitMovImm(r12d, static_cast<int32_t>(status0));
            // A marker that survives when the body emits no status update, so tests can tell an
            // untouched status from a zero one.
            emitMovImm(r13d, 0x0BAD0000);
            body();
            // Results may still sit in host registers here. The flush writes them back to the
            // register block, without which the checks would read old values.
            alloc().flushRegisters(true);
            emitMov(EmitterMemRef::absolute(reinterpret_cast<uint64_t>(&g_statusOut), 4), r13d);
        });
        // The generated code can only store to the static, so the value is copied to the fixture
        // after the run.
        statusOut = g_statusOut;
    }

    JitHarness m_jit;
    uint32_t statusOut = 0;
};

// ---------------------------------------------------------------------------------------------------------
// FTOI and ITOF

int32_t hostFtoi(float value, float scale) {
    const MqvuMxcsrScope vuMxcsr(kMqvuVuMxcsr);
    // A scale of 0 marks FTOI0, which converts the value as it is.
    const float scaled = scale == 0 ? value : hostOp(value, scale, '*');
    // As signed integers, the bits of positive floats from 2^31 up, infinity included, exceed
    // 0x4EFFFFFF. Negative floats have the top bit set and never pass this test; for those below
    // range the host conversion itself yields 0x80000000, the saturated minimum.
    if (static_cast<int32_t>(floatBits(scaled)) > 0x4EFFFFFF) return 0x7FFFFFFF;
    return _mm_cvttss_si32(_mm_set_ss(scaled));
}

TEST_F(VuRecOpTest, FtoiSaturatesAndTruncates) {
    struct Case {
        int which;  // FTOI0/4/12/15
        VuQuad in;
    };
    // Mixes truncation toward zero, overflow on both sides, infinities, a denormal and values that
    // reach the limit only after scaling.
    const Case cases[] = {
        {0, {{-3.5f, 3.99f, 1e10f, -1e10f}}},
        {4, {{134217728.0f, 1.5f, -0.03f, 2.0e-39f}}},  // 2^27 * 16 = 2^31
        {12, {{-1.0f, 0.5f, 524288.0f, kInf}}},
        {15, {{-kInf, 65535.99f, 1.0f / 32768, -0.0f}}},
    };
    // Indexed like the recompiler's scale table: entry 0 is the unscaled form.
    const float scales[] = {0, 16.0f, 4096.0f, 32768.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        regs1().vf[1] = c.in;
        regs1().vf[2] = {{7, 7, 7, 7}};
        const int index = c.which == 0 ? 0 : c.which == 4 ? 1 : c.which == 12 ? 2 : 3;
        // The second argument picks the pass: 1 emits code, while 0 only analyses.
        runOp(fmacCode(0xF, 2, 1, 0), [&] { recVuFtoi(vu1(), 1, recVuFtoiScale(index)); });
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_EQ(regs1().vf[2].s[lane], hostFtoi(c.in.f[lane], scales[index])) << lane;
    }
    // Checks the host oracle itself against known results, so that an error there cannot quietly
    // agree with the emitted code.
    EXPECT_EQ(hostFtoi(134217728.0f, 16.0f), 0x7FFFFFFF);
    EXPECT_EQ(hostFtoi(-3.5f, 0), -3);
}

TEST_F(VuRecOpTest, ItofConvertsAndScalesTheMaskedLanes) {
    regs1().vf[1] = {{0, 0, 0, 0}};
    regs1().vf[1].s[0] = 16;
    regs1().vf[1].s[1] = -3;
    regs1().vf[1].s[2] = 0x7FFFFFFF;
    regs1().vf[1].s[3] = 4096;
    regs1().vf[2] = {{7, 7, 7, 7}};
    // Mask 0xA selects x and z, so 16 / 16 gives 1.0 in x, while the sources in y and w must not
    // reach the result.
    runOp(fmacCode(0xA, 2, 1, 0), [&] { recVuItof(vu1(), 1, recVuItofScale(1)); });  // ITOF4, x and z
    EXPECT_EQ(regs1().vf[2].f[0], 1.0f);
    EXPECT_EQ(regs1().vf[2].f[1], 7.0f);
    EXPECT_EQ(regs1().vf[2].f[2], 2147483520.0f / 16);  // 2^31 - 1 rounds toward zero to 0x4EFFFFFF
    EXPECT_EQ(regs1().vf[2].f[3], 7.0f);
}

TEST_F(VuRecOpTest, FtoiAnalysisReadsFsAndWritesFtWithLatencyFour) {
    // Mask 0xC reads x and y, whose remaining waits are 2 and 3. The stall has to cover the longer
    // one, hence 3.
    vu1().code = fmacCode(0xC, 2, 1, 0);
    vu1().compile.state.vfWait[1] = 0x0032;  // x 2, y 3
    // The analysis pass fills in the pair record and emits nothing, so it can be given no scale.
    recVuFtoi(vu1(), 0, nullptr);
    EXPECT_EQ(pair().stall, 3);
    EXPECT_EQ(pair().upperVfReads[0].reg, 1);
    EXPECT_EQ(pair().upperVfWrite.reg, 2);
    EXPECT_EQ(pair().upperVfWrite.x, 4);
    EXPECT_EQ(pair().upperVfWrite.z, 0);
    // One nibble per lane with x lowest: the written lanes x and y each get a latency of 4, z and
    // w get none.
    EXPECT_EQ(vu1().compile.latency.upperVf, 0x0044);
}

// ---------------------------------------------------------------------------------------------------------
// Masked store and merge

TEST_F(VuRecOpTest, StoreWritesExactlyTheMaskedFields) {
    const VuQuad source = {{1.0f, 2.0f, 3.0f, 4.0f}};
    for (int mask = 0; mask < 16; ++mask) {
        for (const bool laneZero : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mask " << mask << " laneZero " << laneZero);
            g_quads[0] = source;
            // Quad 2 is the target; quads 1 and 3 are guards that show a store reaching outside
            // its sixteen bytes.
            for (int i = 1; i < 4; ++i) g_quads[i] = {{-1.0f, -1.0f, -1.0f, -1.0f}};
            m_jit.run([&] {
                emitSimdLoad(SimdMoveOp::Movaps, xmm3, quadRef(g_quads[0]));
                recVuStoreVf(xmm3, quadRef(g_quads[2]), mask, laneZero);
                // Reads the source register back into quad 0 to see what the store did to it.
                emitSimdStore(SimdMoveOp::Movaps, quadRef(g_quads[0]), xmm3);
            });
            // A mask of 0 stores all four lanes, just as 15 does.
            const bool all = mask == 0 || mask == 15;
            const bool single = recVuSingleLane(mask);
            for (int lane = 0; lane < 4; ++lane) {
                const bool written = all || (mask & (8 >> lane));
                // The lane-zero flag counts only for single-lane masks, where the value to store
                // already sits in lane 0. For wider masks it has no effect.
                const float value = single && laneZero ? source.f[0] : source.f[lane];
                EXPECT_EQ(g_quads[2].f[lane], written ? value : -1.0f) << lane;
                EXPECT_EQ(g_quads[1].f[lane], -1.0f);
                EXPECT_EQ(g_quads[3].f[lane], -1.0f);
            }
            // Storing y, z or w alone from its own lane spreads that field over the whole
            // register, so a caller must not expect the other lanes to survive. x is already in
            // lane 0 and needs no such step.
            if (single && !laneZero && mask != 8) {
                const int field = mask == 4 ? 1 : mask == 2 ? 2 : 3;
                for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(g_quads[0].f[lane], source.f[field]);
            }
        }
    }
}

TEST_F(VuRecOpTest, MergeTakesTheMaskedLanesAndEmitsNothingWhenNothingMoves) {
    // The length of the disassembly is used to prove that nothing was emitted, which a check of
    // the values alone could not show.
    const auto bytes = [](const std::function<void()>& emit) { return disassembleEmitted(emit).size(); };
    EXPECT_EQ(bytes([] { recVuMergeLanes(xmm1, xmm2, 0, false); }), 0u);
    EXPECT_EQ(bytes([] { recVuMergeLanes(xmm1, xmm1, 0x5, false); }), 0u);
    EXPECT_EQ(bytes([] { recVuMergeLanes(xmm1, xmm1, 0x4, true); }), 0u);

    const VuQuad dst = {{1, 2, 3, 4}};
    const VuQuad src = {{10, 20, 30, 40}};
    for (int mask = 1; mask < 16; ++mask) {
        for (const bool laneZero : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mask " << mask << " laneZero " << laneZero);
            g_quads[0] = dst;
            g_quads[1] = src;
            m_jit.run([&] {
                emitSimdLoad(SimdMoveOp::Movaps, xmm4, quadRef(g_quads[0]));
                emitSimdLoad(SimdMoveOp::Movaps, xmm5, quadRef(g_quads[1]));
                recVuMergeLanes(xmm4, xmm5, mask, laneZero);
                emitSimdStore(SimdMoveOp::Movaps, quadRef(g_quads[0]), xmm4);
            });
            // As in the store, taking the value from lane 0 applies only when a single lane is
            // merged.
            const bool fromLaneZero = laneZero && recVuSingleLane(mask);
            for (int lane = 0; lane < 4; ++lane) {
                const bool taken = mask & (8 >> lane);
                EXPECT_EQ(g_quads[0].f[lane], taken ? (fromLaneZero ? src.f[0] : src.f[lane]) : dst.f[lane]);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Flags

struct LaneFlags {
    uint32_t sign = 0, zero = 0;  // MAC order: x = 8 ... w = 1
};
// Works out the expected flags from the raw bits, so the sign of -0.0 and of a NaN counts as well.
// For -0.0, 1.0, -1.0e-40, -3.0 the signs are 0xB and the zeros 0xA.
LaneFlags oracleFlags(const VuQuad& q) {
    LaneFlags flags;
    for (int lane = 0; lane < 4; ++lane) {
        const uint32_t bits = q.u[lane];
        const bool exponentZero = (bits & 0x7F800000) == 0;  // zero or denormal, read as zero
        if (bits & 0x80000000) flags.sign |= 8u >> lane;
        if (exponentZero) flags.zero |= 8u >> lane;
    }
    return flags;
}

// Swaps x with w and y with z, so 0xA becomes 0x5.
uint32_t reversed4(uint32_t bits) {
    return (bits & 8) >> 3 | (bits & 4) >> 1 | (bits & 2) << 1 | (bits & 1) << 3;
}

TEST_F(VuRecOpTest, FlagsMatchTheSignAndZeroOfEveryMaskedLane) {
    const VuQuad inputs[] = {{{-0.0f, 1.0f, -1.0e-40f, -3.0f}}, {{0.0f, -kInf, kNan, 1.0e-40f}}};
    // Sets bits both in the part that is kept and in the part that is replaced, so the test sees
    // each rule at work.
    constexpr uint32_t kPreviousStatus = 0x0003FFF0;
    for (const VuQuad& input : inputs) {
        const LaneFlags expected = oracleFlags(input);
        for (int mask = 1; mask < 16; ++mask) {
            for (const bool mac : {true, false}) {
                SCOPED_TRACE(testing::Message() << "mask " << mask << " mac " << mac);
                setFlagUse(true, mac);
                g_quads[0] = input;
                // Must still be there afterwards when no MAC update was asked for.
                vu1().macInstances[2] = 0xDEAD;
                runOp(
                    fmacCode(mask, 0, 0, 0),
                    [&] {
                        // A temporary bound to no VF register, so the flush in runOp has nothing
                        // of it to write back.
                        const EmitterReg result = alloc().bindVfReg(-1, -1, 0, true);
                        emitSimdLoad(SimdMoveOp::Movaps, result, quadRef(g_quads[0]));
                        recVuFlagsFromResult(vu1(), result, EmitterReg::empty(), EmitterReg::empty(), false);
                        alloc().clearNeeded(result);
                    },
                    kPreviousStatus);
                // Signs go in bits 4 to 7 and zeros in bits 0 to 3, limited to the lanes in the
                // mask.
                const uint32_t macBits = (expected.sign & mask) << 4 | (expected.zero & mask);
                // Without a MAC update the status bits keep the lanes' order (x in bit 0).
                const uint32_t statusBits =
                    mac ? macBits : reversed4(expected.sign & mask) << 4 | reversed4(expected.zero & mask);
                EXPECT_EQ(vu1().macInstances[2], mac ? macBits : 0xDEADu);
                // New bits are added to the low byte, which accumulates, and replace what bits 8
                // to 17 held. With the first input, mask 15 and a MAC update, 0xF0 remains of the
                // old word and 0xBA is new, which gives 0xBAFA.
                EXPECT_EQ(statusOut, (kPreviousStatus & 0xFFFC00FF) | statusBits | statusBits << 8);
            }
        }
    }
}

TEST_F(VuRecOpTest, SingleLaneFlagsFromLaneZeroLandOnTheirField) {
    for (const int mask : {8, 4, 2, 1}) {
        SCOPED_TRACE(mask);
        setFlagUse(false, true);
        // -0.0 raises both sign and zero, while the 5.0 in the other lanes would raise neither if
        // one of them were read by mistake.
        g_quads[0] = {{-0.0f, 5.0f, 5.0f, 5.0f}};  // the field's value sits in lane 0
        runOp(fmacCode(mask, 0, 0, 0), [&] {
            const EmitterReg result = alloc().bindVfReg(-1, -1, 0, true);
            emitSimdLoad(SimdMoveOp::Movaps, result, quadRef(g_quads[0]));
            recVuFlagsFromResult(vu1(), result, EmitterReg::empty(), EmitterReg::empty(), true);
            alloc().clearNeeded(result);
        });
        // Both flags must move from lane 0 to the named field: mask 4 gives 0x44.
        EXPECT_EQ(vu1().macInstances[2], static_cast<uint32_t>(mask << 4 | mask));
        EXPECT_EQ(statusOut, 0x0BAD0000u);  // no status update asked for
    }
}

// ---------------------------------------------------------------------------------------------------------
// FMAC forms

TEST_F(VuRecOpTest, SubtractingARegisterFromItselfGivesPositiveZeroAndZeroFlags) {
    for (const int mask : {0xF, 0x8, 0x4, 0x5}) {
        SCOPED_TRACE(mask);
        // Plain host subtraction would turn the infinities and the NaN into NaN, so the zeros
        // expected below show that equal source registers are handled apart.
        regs1().vf[1] = {{kInf, kNan, -kInf, 5.0f}};
        regs1().vf[2] = {{7, 7, 7, 7}};
        setFlagUse(true, true);
        runOp(fmacCode(mask, 1, 1, 2), [&] { recVuFmacBasic(vu1(), 1, 1, 1, false, 0); });
        for (int lane = 0; lane < 4; ++lane) {
            if (mask & (8 >> lane))
                EXPECT_EQ(regs1().vf[2].u[lane], 0u) << lane;
            else
                EXPECT_EQ(regs1().vf[2].f[lane], 7.0f) << lane;
        }
        // Every written lane is zero and positive, so only the zero bits appear, and they match
        // the mask. Status starts at 0 here and gets them in both of its parts.
        EXPECT_EQ(vu1().macInstances[2], static_cast<uint32_t>(mask));
        EXPECT_EQ(statusOut, static_cast<uint32_t>(mask | mask << 8));
    }
}

TEST_F(VuRecOpTest, MaxAndMiniComputeInVuOrderAndTouchNoFlags) {
    // The lanes cover cases where VU order matters: zeros of opposite sign, two negatives, a NaN
    // that ranks above 3.0, and an infinity.
    const VuQuad a = {{-0.0f, -1.0f, 3.0f, -kInf}};
    const VuQuad b = {{0.0f, -2.0f, kNan, 1.0f}};
    struct Case {
        const char* what;
        int opCase;
        int mask;
        int broadcast;
    };
    const Case cases[] = {{"register", 1, 0xF, 0},
                          {"register, y only", 1, 0x4, 0},
                          {"broadcast w", 2, 0xF, 3},
                          {"broadcast y, z only", 2, 0x2, 1}};
    for (const Case& c : cases) {
        for (const int opType : {3, 4}) {
            SCOPED_TRACE(testing::Message() << c.what << (opType == 3 ? " MAX" : " MINI"));
            regs1().vf[1] = a;
            regs1().vf[2] = b;
            regs1().vf[3] = {{7, 7, 7, 7}};
            pair() = {};
            vu1().code = fmacCode(c.mask, 2, 1, 3, c.broadcast);
            // Runs the analysis pass first, which must leave the status update unset for MAX and
            // MINI.
            recVuFmacBasic(vu1(), 0, c.opCase, opType, false, 0);
            EXPECT_FALSE(pair().statusUse.updates);
            setFlagUse(true, true);  // even when asked, no flag code is emitted
            vu1().macInstances[2] = 0xDEAD;
            runOp(vu1().code, [&] { recVuFmacBasic(vu1(), 1, c.opCase, opType, false, 0); });
            for (int lane = 0; lane < 4; ++lane) {
                // In the broadcast form every lane is compared with the same component of ft, for
                // example w = 1.0 in the third case.
                const float other = c.opCase == 2 ? b.f[c.broadcast] : b.f[lane];
                const float expected = opType == 3 ? vuMax(a.f[lane], other) : vuMin(a.f[lane], other);
                if (c.mask & (8 >> lane))
                    EXPECT_EQ(regs1().vf[3].u[lane], floatBits(expected)) << lane;
                else
                    EXPECT_EQ(regs1().vf[3].f[lane], 7.0f) << lane;
            }
            EXPECT_EQ(vu1().macInstances[2], 0xDEADu);
            EXPECT_EQ(statusOut, 0x0BAD0000u);
        }
    }
}

TEST_F(VuRecOpTest, PartialMaddaKeepsTheOtherAccLanes) {
    regs1().acc = {{1, 2, 3, 4}};
    regs1().vf[1] = {{2, 3, 4, 5}};
    regs1().vf[2] = {{10, 20, 30, 40}};
    setFlagUse(true, true);
    runOp(fmacCode(0xA, 2, 1, 0), [&] { recVuFmacAccumulate(vu1(), 1, 1, 0, 0); });
    // 1 + 2 * 10 in x, and 3 + 4 * 30 in z below. Lanes y and w are outside mask 0xA and keep
    // their old ACC values.
    EXPECT_EQ(regs1().acc.f[0], 21.0f);
    EXPECT_EQ(regs1().acc.f[1], 2.0f);
    EXPECT_EQ(regs1().acc.f[2], 123.0f);
    EXPECT_EQ(regs1().acc.f[3], 4.0f);
    EXPECT_EQ(vu1().macInstances[2], 0u);  // x and z positive, not zero
}

TEST_F(VuRecOpTest, SingleComponentFormsWorkInLaneZeroAndRestoreTheirLanes) {
    const VuQuad acc = {{1.5f, 2.25f, 3.0f, 4.0f}};
    const VuQuad fs = {{0.1f, -3.3f, 0.7f, 9.0f}};
    const VuQuad ft = {{100.0f, 20.7f, 30.0f, 40.0f}};
    const VuQuad sentinel = {{7, 7, 7, 7}};
    struct Case {
        const char* what;
        std::function<void()> emit;
        bool toAcc;
        float expectedY;
    };
    // Rounded on its own before ACC is added or subtracted, because the VU does not fuse the two
    // steps. About -68.31, so the accumulating forms end up on different sides of zero.
    const float product = hostOp(fs.f[1], ft.f[1], '*');
    // Each entry gives the emitter call, whether the result lands in ACC, and the value expected
    // in y, worked out in the same order of steps.
    const Case cases[] = {
        {"ADDA.y", [&] { recVuFmacBasic(vu1(), 1, 1, 0, true, 0); }, true, hostOp(fs.f[1], ft.f[1], '+')},
        {"SUB.y", [&] { recVuFmacBasic(vu1(), 1, 1, 1, false, 0); }, false, hostOp(fs.f[1], ft.f[1], '-')},
        {"MADDA.y", [&] { recVuFmacAccumulate(vu1(), 1, 1, 0, 0); }, true, hostOp(acc.f[1], product, '+')},
        {"MSUBA.y", [&] { recVuFmacAccumulate(vu1(), 1, 1, 1, 0); }, true, hostOp(acc.f[1], product, '-')},
        {"MADD.y", [&] { recVuFmacMulAdd(vu1(), 1, 1, 0); }, false, hostOp(product, acc.f[1], '+')},
        {"MSUB.y", [&] { recVuFmacMulSub(vu1(), 1, 1, 0); }, false, hostOp(acc.f[1], product, '-')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        regs1().acc = acc;
        regs1().vf[1] = fs;
        regs1().vf[2] = ft;
        regs1().vf[3] = sentinel;
        setFlagUse(true, true);
        // Only y is written, so the value has to be brought to lane 0 for the work and put back in
        // its field afterwards.
        runOp(fmacCode(0x4, 2, 1, 3), c.emit);
        const VuQuad& result = c.toAcc ? regs1().acc : regs1().vf[3];
        const VuQuad& untouched = c.toAcc ? acc : sentinel;
        EXPECT_EQ(result.f[1], c.expectedY);
        for (const int lane : {0, 2, 3}) EXPECT_EQ(result.f[lane], untouched.f[lane]) << lane;
        // Forms that only read ACC must leave it whole, with its lanes in their original order,
        // even if they moved them while working.
        if (!c.toAcc) {
            for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(regs1().acc.f[lane], acc.f[lane]) << lane;
        }
        // 0x40 is the sign bit of y. None of the six results is zero, so no zero bit is expected.
        EXPECT_EQ(vu1().macInstances[2], c.expectedY < 0 ? 0x40u : 0u);
    }
}

TEST_F(VuRecOpTest, OrderedMaxMinPutsNegativeZeroBelowPositiveZero) {
    struct Case {
        float a, b;
        float max, min;
    };
    // Both orders of the two zeros are needed, since a plain host maximum or minimum treats them
    // as equal and returns its second operand. The last case checks two negatives.
    const Case cases[] = {{-0.0f, 0.0f, 0.0f, -0.0f}, {0.0f, -0.0f, 0.0f, -0.0f}, {-1.0f, -2.0f, -1.0f, -2.0f}};
    for (const Case& c : cases) {
        for (const bool isMin : {false, true}) {
            for (const bool oneLane : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << (isMin ? " min" : " max")
                                                << (oneLane ? " lane 0" : " four lanes"));
                g_quads[0] = {{c.a, c.a, c.a, c.a}};
                g_quads[1] = {{c.b, c.b, c.b, c.b}};
                m_jit.run([&] {
                    alloc().resetAllocator(false);
                    // Both operands come from the allocator, so it knows they are in use if the
                    // routine takes registers of its own; no scratch registers are passed in.
                    const EmitterReg to = alloc().bindVfReg(-1, -1, 0, true);
                    const EmitterReg from = alloc().bindVfReg(-1, -1, 0, true);
                    emitSimdLoad(SimdMoveOp::Movaps, to, quadRef(g_quads[0]));
                    emitSimdLoad(SimdMoveOp::Movaps, from, quadRef(g_quads[1]));
                    if (oneLane)
                        recVuOrderedMaxMin1(vu1(), to, from, EmitterReg::empty(), isMin);
                    else
                        recVuOrderedMaxMin4(vu1(), to, from, EmitterReg::empty(), EmitterReg::empty(), isMin);
                    emitSimdStore(SimdMoveOp::Movaps, quadRef(g_quads[2]), to);
                });
                const float expected = isMin ? c.min : c.max;
                // The single form promises a result in lane 0 only. Bits are compared because -0.0
                // == 0.0 holds for floats.
                for (int lane = 0; lane < (oneLane ? 1 : 4); ++lane)
                    EXPECT_EQ(g_quads[2].u[lane], floatBits(expected)) << lane;
            }
        }
    }
}

TEST_F(VuRecOpTest, ComponentStoreAddressesEachComponentFromTheFirst) {
    g_quads[0] = {{-1, -1, -1, -1}};
    m_jit.run([&] {
        emitMovImm(edx, 0x1234);
        // The reference names the quad's first component. The arguments of store are byte offsets
        // from there, so 4 reaches lane 1 and 12 reaches lane 3.
        VuComponentStore store(quadRef(g_quads[0]), edx);
        store.store(4);
        store.store(12);
    });
    EXPECT_EQ(g_quads[0].u[1], 0x1234u);
    EXPECT_EQ(g_quads[0].u[3], 0x1234u);
    // Lanes 0 and 2 keep their values, which shows that each store writes four bytes and that
    // setting up the helper writes nothing.
    EXPECT_EQ(g_quads[0].f[0], -1.0f);
    EXPECT_EQ(g_quads[0].f[2], -1.0f);
}

}  // namespace
