// Emitted forms read back from binutils' disassembly: the clamps of the SSE operation tables and the clamped
// division by clamp level; and the generated pipeline-state routines in both widths, run.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/VectorIsa.h"
#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;

namespace {

using Lines = std::vector<std::string>;

// Every test here follows one path: pick a clamp level, emit an operation through the tables or a
// clamp helper, and compare the disassembled text. The emitted code is never run, so the registers
// need no particular values.
class VuRecClampTest : public VuRecTest {
protected:
    // Read as SSE text: the layer's initialisation may have turned the AVX encodings on.
    void SetUp() override {
        VuRecTest::SetUp();
        // Comes after the base SetUp so that its setting is the last one made; TearDown drops it
        // in the reverse order.
        m_sse.emplace(false);
    }
    void TearDown() override {
        m_sse.reset();
        VuRecTest::TearDown();
    }
    // Starts from the fixture's configuration each time, so nothing carries over from an earlier
    // level. The allocator reset drops old register bindings, so call this before bind().
    void setLevel(int level, bool iBitFromMemory = false) {
        MqvuConfig config = recompilerConfig();
        config.vu1ClampMode = level;
        config.iBitFromMemory = iBitFromMemory;
        mqvuApplyConfig(config);
        vu1().allocator->resetAllocator(false);
    }
    Lines scalarAdd(EmitterReg to, EmitterReg from) {
        return disassembleEmitted(
            [&] { vuSseOpTables().scalar[0](vu1(), to, from, EmitterReg::empty(), EmitterReg::empty()); });
    }
    // Binds a register the way an op would, emitting its load out of the way.
    EmitterReg bind(int loadVf) {
        EmitterReg reg;
        disassembleEmitted([&] { reg = vu1().allocator->bindVfReg(loadVf, -1, 0, true); });
        return reg;
    }
    std::optional<ScopedAvx> m_sse;
};

// True when the lines clamp `reg` ("minss xmm1,..." or "pminsd xmm1,...").
bool clamps(const Lines& lines, const std::string& reg) {
    // The match is anchored at the line start, so only the destination counts, and the comma keeps
    // "xmm1" from matching "xmm15". Looking for the minimum half of a clamp is enough: minss at
    // level 2, pminsd at level 3.
    for (const std::string& line : lines)
        if (line.rfind("minss " + reg + ",", 0) == 0 || line.rfind("pminsd " + reg + ",", 0) == 0) return true;
    return false;
}

TEST_F(VuRecClampTest, LevelZeroIsTheBareOperation) {
    setLevel(0);
    EXPECT_EQ(scalarAdd(xmm1, xmm2), (Lines{"addss xmm1,xmm2"}));
    EXPECT_EQ(disassembleEmitted(
                  [&] { vuSseOpTables().packed[2](vu1(), xmm3, xmm4, EmitterReg::empty(), EmitterReg::empty()); }),
              (Lines{"mulps xmm3,xmm4"}));
    EXPECT_TRUE(disassembleEmitted([&] { recVuClampOverflow(vu1(), xmm1, 0xF, false); }).empty());
    EXPECT_TRUE(disassembleEmitted([&] { recVuClampSigned(vu1(), xmm1, 0x8, true); }).empty());
}

TEST_F(VuRecClampTest, LevelTwoClampsBothOperandsAndTheResult) {
    setLevel(2);
    const Lines lines = scalarAdd(xmm1, xmm2);
    EXPECT_EQ(mnemonics(lines), (Lines{"minss", "maxss", "minss", "maxss", "addss", "minss", "maxss"}));
    // An ASSERT, because the indexing below would run past the end of a shorter list. Operand
    // clamps sit at 0-1 and 2-3, the operation at 4, the result's clamp at 5-6.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("minss xmm1,", 0), 0u);
    EXPECT_EQ(lines[2].rfind("minss xmm2,", 0), 0u);
    EXPECT_EQ(lines[4], "addss xmm1,xmm2");
    EXPECT_EQ(lines[5].rfind("minss xmm1,", 0), 0u);
    EXPECT_EQ(mnemonics(disassembleEmitted(
                  [&] { vuSseOpTables().packed[1](vu1(), xmm1, xmm2, EmitterReg::empty(), EmitterReg::empty()); })),
              (Lines{"minps", "maxps", "minps", "maxps", "subps", "minps", "maxps"}));
}

TEST_F(VuRecClampTest, LevelThreeClampsOperandsKeepingTheSignAndNotTheResult) {
    setLevel(3);
    const Lines lines = scalarAdd(xmm1, xmm2);
    // These compare float bits as integers. To pminsd negative patterns are already below a
    // positive bound and pass unchanged; to pminud positive patterns are below a bound with the
    // sign bit set. So a negative NaN stays negative, whereas minss would replace it with its
    // second operand.
    EXPECT_EQ(mnemonics(lines), (Lines{"pminsd", "pminud", "pminsd", "pminud", "addss"}));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("pminsd xmm1,", 0), 0u);
    EXPECT_EQ(lines[2].rfind("pminsd xmm2,", 0), 0u);
}

TEST_F(VuRecClampTest, WhichRegistersAreClamped) {
    struct Case {
        const char* what;
        int loadVf;  // -1: xmm15
        bool iBitFromMemory;
        bool clamped;
    };
    const Case cases[] = {
        {"I register, embedded immediates", kVuIReg, false, false},
        {"I register, immediates read at run time", kVuIReg, true, true},
        {"copy of VF0", 0, true, false},
        {"VF3", 3, false, true},
        {"xmm15 (Q and P)", -1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setLevel(2, c.iBitFromMemory);
        const EmitterReg subject = c.loadVf < 0 ? xmm15 : bind(c.loadVf);
        // The subject is still held, so VF4 gets a different register and its own clamps cannot be
        // mistaken for the subject's.
        const EmitterReg other = bind(4);
        const std::string name = "xmm" + std::to_string(subject.id);
        // The subject is the destination, so at level 2 a false here rules out the clamp of the
        // result as well as that of the operand.
        EXPECT_EQ(clamps(scalarAdd(subject, other), name), c.clamped);
    }
}

TEST_F(VuRecClampTest, ClampedDivisionWithoutTheExtraClampIsAPlainDivss) {
    for (const int level : {0, 1}) {
        SCOPED_TRACE(level);
        setLevel(level);
        EXPECT_EQ(disassembleEmitted([&] { recVuClampedOp(vu1(), xmm1, xmm2, EmitterReg::empty()); }),
                  (Lines{"divss xmm1,xmm2"}));
    }
    setLevel(2);
    EXPECT_EQ(mnemonics(disassembleEmitted([&] { recVuClampedOp(vu1(), xmm1, xmm2, EmitterReg::empty()); })),
              (Lines{"minss", "maxss", "minss", "maxss", "divss", "minss", "maxss"}));
    setLevel(3);
    EXPECT_EQ(mnemonics(disassembleEmitted([&] { recVuClampedOp(vu1(), xmm1, xmm2, EmitterReg::empty()); })),
              (Lines{"pminsd", "pminud", "pminsd", "pminud", "divss"}));
}

// ---------------------------------------------------------------------------------------------------------
// Pipeline-state routines

class VuRecStateRoutineTest : public VuRecTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        VuRecTest::SetUp();
        const CpuVectorFeatures cpu = readCpuVectorFeatures();
        // The skip leaves SetUp before anything is saved or emitted. Wide code needs both the
        // processor's AVX2 and the operating system's support for the AVX register state.
        if (GetParam() && !(cpu.avx2 && cpu.osAvxState)) GTEST_SKIP() << "the processor has no AVX2";
        m_savedCompare = vu1().compareState;
        m_savedCopy = vu1().copyState;
        // The routines go into the fixture's own region, which dies with it; the saved pointers
        // must therefore be back in place before the next test.
        emitSetWritePtr(m_region.data());
        recVuEmitStateComparer(vu1(), GetParam());
        recVuEmitStateCopier(vu1(), GetParam());
        // Called with the source in rax: a stub that takes it from the first argument.
        m_copy = reinterpret_cast<CopyEntry>(emitWritePtr());
        emitMov(rax, rcx);
        // A jump, not a call: the stack stays as the caller left it, so the copier returns
        // straight to the caller of m_copy.
        emitJumpTo(kCondAlways, vu1().copyState);
        // Puts the emitter back at the unit's own code position, so later code does not land in
        // m_region.
        emitSetWritePtr(vu1().writePtr);
    }
    void TearDown() override {
        // Still null when SetUp skipped; restoring then would overwrite valid pointers with null.
        if (m_savedCompare) {
            vu1().compareState = m_savedCompare;
            vu1().copyState = m_savedCopy;
        }
        VuRecTest::TearDown();
    }
    using CopyEntry = void(__attribute__((ms_abi)) *)(const VuPipelineState* source);

    CodeRegion m_region{4096};
    VuStateCompare m_savedCompare = nullptr;
    uint8_t* m_savedCopy = nullptr;
    CopyEntry m_copy = nullptr;
};

VuPipelineState patterned() {
    VuPipelineState state;
    auto* bytes = reinterpret_cast<uint8_t*>(&state);
    // Since 7 is odd, no value repeats within 256 bytes: byte 0 is 3, byte 16 is 115, byte 32 is
    // 227. A block copied to the wrong place therefore shows.
    for (size_t i = 0; i < sizeof state; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return state;
}

TEST_P(VuRecStateRoutineTest, CompareSeesEveryByte) {
    const VuPipelineState a = patterned();
    VuPipelineState b = a;
    EXPECT_EQ(vu1().compareState(&a, &b), 0u);
    // Offsets at the edges of 32-byte blocks: first and last byte of the first, start of the
    // second, first and last of the third. Resetting b each round leaves exactly one bit
    // different.
    for (const size_t offset : {size_t{0}, size_t{31}, size_t{32}, size_t{64}, size_t{95}}) {
        SCOPED_TRACE(offset);
        b = a;
        reinterpret_cast<uint8_t*>(&b)[offset] ^= 0x10;
        EXPECT_NE(vu1().compareState(&a, &b), 0u);
    }
}

TEST_P(VuRecStateRoutineTest, CopyFillsLastStateWithTheSource) {
    const VuPipelineState source = patterned();
    // A filler unlike the pattern, so that a match can only come from the copy.
    std::memset(&vu1().lastState, 0xEE, sizeof vu1().lastState);
    m_copy(&source);
    EXPECT_EQ(std::memcmp(&vu1().lastState, &source, sizeof source), 0);
}

INSTANTIATE_TEST_SUITE_P(BothWidths, VuRecStateRoutineTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Wide" : "Sse"; });

}  // namespace
