// The register allocator, its emitted loads, stores and merges run on VU1's register block.

#include <gtest/gtest.h>

#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;

namespace {

// Binds VF and VI registers through VU1's allocator while code is being emitted, then runs that
// code and checks both sides. The lambda given to m_jit.run executes at emit time, so slot records
// and write pointers copied inside it show the allocator's bookkeeping; the emitted loads and
// stores take effect after the lambda has returned. Results come out through g_out, or through
// regs1() once flushRegisters has emitted the write-backs. Each sequence begins with
// resetAllocator, so no earlier binding can satisfy a bind.
alignas(16) VuQuad g_out[4];

// Movaps faults on an address that is not a multiple of 16, hence the alignas on g_out.
EmitterMemRef outQuad(int i) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(&g_out[i]));
}

class VuRecRegAllocTest : public VuRecTest {
protected:
    void SetUp() override {
        VuRecTest::SetUp();
        for (VuQuad& q : g_out) q = {};
        // Every lane gets its own value, so a result names its source: 72 can only be VF7.z (7 *
        // 10 + 2).
        for (int i = 0; i < 32; ++i)
            for (int c = 0; c < 4; ++c) regs1().vf[i].f[c] = static_cast<float>(i * 10 + c);
        regs1().vf[0] = {{0, 0, 0, 1.0f}};
    }
    VuRegAllocator& alloc() { return *vu1().allocator; }
    JitHarness m_jit;
};

TEST_F(VuRecRegAllocTest, SecondReadOfAVfUsesTheSameRegisterWithoutALoad) {
    EmitterReg first, second;
    uint8_t* afterFirst = nullptr;
    uint8_t* afterSecond = nullptr;
    m_jit.run([&] {
        alloc().resetAllocator(false);
        first = alloc().bindVfReg(5, -1, 0, true);
        alloc().clearNeeded(first);
        // Taken after clearNeeded, so the two pointers enclose the second bind alone; equal
        // pointers mean it emitted no byte.
        afterFirst = emitWritePtr();
        second = alloc().bindVfReg(5, -1, 0, true);
        afterSecond = emitWritePtr();
        emitSimdStore(SimdMoveOp::Movaps, outQuad(0), second);
        alloc().clearNeeded(second);
    });
    EXPECT_EQ(first, second);
    EXPECT_EQ(afterSecond, afterFirst);
    EXPECT_EQ(alloc().xmmSlot(first.id).vfNumber, 5);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(g_out[0].f[c], regs1().vf[5].f[c]);
}

TEST_F(VuRecRegAllocTest, PartialWriteBesideACleanCopyMergesIntoIt) {
    alignas(16) static const VuQuad one = {{1.0f, 1.0f, 1.0f, 1.0f}};
    EmitterReg clean, partial;
    VuXmmSlot partialSlot{}, cleanAfter{}, partialAfter{};
    m_jit.run([&] {
        alloc().resetAllocator(false);
        clean = alloc().bindVfReg(5, -1, 0, true);
        alloc().clearNeeded(clean);
        // Mask bit 8 is x, held in lane 0. The clean copy still has all four lanes, so this write
        // needs a register of its own until it is released.
        partial = alloc().bindVfReg(5, 5, 8, true);
        partialSlot = alloc().xmmSlot(partial.id);
        emitSimd(SimdOp::Addss, partial, partial, EmitterMemRef::absolute(reinterpret_cast<uint64_t>(&one)));
        alloc().clearNeeded(partial);
        // Releasing the partial write triggers the merge: the clean copy's slot becomes the fully
        // written one (mask 15) and the partial slot is freed.
        cleanAfter = alloc().xmmSlot(clean.id);
        partialAfter = alloc().xmmSlot(partial.id);
        alloc().flushRegisters(true);
    });
    EXPECT_NE(partial, clean);
    EXPECT_EQ(partialSlot.vfNumber, 5);
    EXPECT_EQ(partialSlot.writeMask, 8);
    EXPECT_EQ(cleanAfter.vfNumber, 5);
    EXPECT_EQ(cleanAfter.writeMask, 15);
    EXPECT_EQ(partialAfter.vfNumber, -1);
    // x is 50 + 1; y is 51 because that was its seeded value, and w keeps 53, so the merge
    // replaced lane 0 alone.
    EXPECT_EQ(regs1().vf[5].f[0], 51.0f);
    EXPECT_EQ(regs1().vf[5].f[1], 51.0f);
    EXPECT_EQ(regs1().vf[5].f[3], 53.0f);
}

TEST_F(VuRecRegAllocTest, ModifiedFullCopyOfVf0IsNeverAReadSource) {
    EmitterReg modified, read, cleanA, cleanB;
    m_jit.run([&] {
        alloc().resetAllocator(false);
        modified = alloc().bindVfReg(0, 0, 15, true);  // a private copy of VF0, written as a whole
        // Bound while the written copy is still held; sharing its register would let the reader
        // see changes meant for the private copy.
        read = alloc().bindVfReg(0, -1, 0, true);
        alloc().clearNeeded(read);
        alloc().clearNeeded(modified);
        cleanA = alloc().bindVfReg(0, -1, 0, true);
        alloc().clearNeeded(cleanA);
        cleanB = alloc().bindVfReg(0, -1, 0, true);
        alloc().clearNeeded(cleanB);
        alloc().flushRegisters(true);
    });
    EXPECT_NE(read, modified);
    EXPECT_EQ(cleanA, cleanB);  // a clean copy is reused
    EXPECT_EQ(regs1().vf[0].f[3], 1.0f);
}

TEST_F(VuRecRegAllocTest, WriteToVi0GetsAZeroedRegisterThatIsNeverStored) {
    // Both values are nonzero so that a load of VI0, a copy of VI3 or a store to VI0 would each
    // show up in the checks.
    regs1().vi[0].u[0] = 0x1234;
    regs1().vi[3].u[0] = 0x77;
    EmitterReg r;
    VuGprSlot slot{};
    m_jit.run([&] {
        alloc().resetAllocator(false);
        r = alloc().bindViReg(3, 0);
        slot = alloc().gprSlot(r.id);
        // Has to precede the 0x5555 move: it captures the register as the bind left it, while the
        // move plants a value that must never reach VI0.
        emitMov(outQuad(0).sized(4), r);
        emitMovImm(r, 0x5555);
        alloc().clearNeeded(r);
        alloc().flushRegisters(true);
    });
    EXPECT_EQ(slot.viNumber, -1);
    EXPECT_EQ(slot.modified, 0);
    EXPECT_EQ(g_out[0].u[0], 0u);
    EXPECT_EQ(regs1().vi[0].u[0], 0x1234u);
}

TEST_F(VuRecRegAllocTest, ViReadsWritesAndBackups) {
    regs1().vi[1].u[0] = 0x8001;
    regs1().vi[2].u[0] = 0x0042;
    // Cleared so that 0x42 can only come from the backup the emitted code makes.
    vu1().oldViValue = 0;
    m_jit.run([&] {
        alloc().resetAllocator(false);
        // VI2 = VI1 + 1, keeping VI2's old value for a branch that reads it.
        const EmitterReg dst = alloc().bindViReg(1, 2, true);
        emitAlu(AluOp::Add, dst, 1);
        alloc().clearNeeded(dst);
        // A sign-extended read of VI1.
        alloc().readViInto(ecx, 1, true);
        emitMov(outQuad(0).sized(4), ecx);
        alloc().flushRegisters(true);
    });
    EXPECT_EQ(regs1().vi[2].u[0] & 0xFFFF, 0x8002u);
    EXPECT_EQ(vu1().oldViValue, 0x42u);
    EXPECT_EQ(g_out[0].u[0], 0xFFFF8001u);
    EXPECT_EQ(regs1().vi[1].u[0], 0x8001u);
}

TEST_F(VuRecRegAllocTest, IRegisterFillsFourLanesOrLaneZero) {
    regs1().vi[kViI].f[0] = 2.5f;
    m_jit.run([&] {
        alloc().resetAllocator(false);
        const EmitterReg four = alloc().bindVfReg(kVuIReg, 0, 0xF, true);
        const EmitterReg one = alloc().bindVfReg(kVuIReg, 0, 0x8, true);
        const EmitterReg read = alloc().bindVfReg(kVuIReg, -1, 0, true);
        emitSimdStore(SimdMoveOp::Movaps, outQuad(0), four);
        emitSimdStore(SimdMoveOp::Movaps, outQuad(1), one);
        emitSimdStore(SimdMoveOp::Movaps, outQuad(2), read);
        alloc().flushRegisters(true);
    });
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(g_out[0].f[c], 2.5f) << c;
        EXPECT_EQ(g_out[1].f[c], c == 0 ? 2.5f : 0.0f) << c;
        EXPECT_EQ(g_out[2].f[c], 2.5f) << c;
    }
}

TEST_F(VuRecRegAllocTest, SingleComponentCopyOnWriteSitsInLaneZero) {
    m_jit.run([&] {
        alloc().resetAllocator(false);
        const EmitterReg clean = alloc().bindVfReg(7, -1, 0, true);
        alloc().clearNeeded(clean);
        // Mask 2 is z. The single value is moved to lane 0, where scalar instructions work, and
        // the flush puts it back into z of VF8 without touching the other lanes.
        const EmitterReg z = alloc().bindVfReg(7, 8, 2, true);  // VF8.z from VF7.z
        emitSimdStore(SimdMoveOp::Movaps, outQuad(0), z);
        alloc().clearNeeded(z);
        alloc().flushRegisters(true);
    });
    EXPECT_EQ(g_out[0].f[0], 72.0f);
    EXPECT_EQ(regs1().vf[8].f[2], 72.0f);
    EXPECT_EQ(regs1().vf[8].f[0], 80.0f);  // untouched
    EXPECT_EQ(regs1().vf[8].f[3], 83.0f);
}

TEST_F(VuRecRegAllocTest, LeastRecentlyUsedSlotIsTakenWhenAllHoldValues) {
    m_jit.run([&] {
        alloc().resetAllocator(false);
        for (int vf = 1; vf <= VuRegAllocator::kXmmSlots; ++vf) alloc().clearNeeded(alloc().bindVfReg(vf, -1, 0, true));
        alloc().clearNeeded(alloc().bindVfReg(1, -1, 0, true));  // VF1 used again: VF2 is now the oldest
        // Slots fill in order from 0, so slot 1 is the one holding VF2.
        EXPECT_EQ(alloc().pickXmmSlot(-1), 1);
    });
}

using VuRecRegAllocDeathTest = VuRecRegAllocTest;

// No bind is released and none names a VF that could be shared, so the loop asks for one register
// more than there are slots.
TEST_F(VuRecRegAllocDeathTest, RunningOutOfRegistersIsACompilerFault) {
    // The threadsafe style starts the test again in a new process instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alloc().resetAllocator(false);
            for (int i = 0; i <= VuRegAllocator::kXmmSlots; ++i) alloc().bindVfReg(-1, -1, 0, true);
        },
        testing::ExitedWithCode(1), "vu/VuRecRegAlloc:.*VuRegAllocator::pickXmmSlot");
}

}  // namespace
