// The program table: programs found by the bytes they were compiled from, the block lookup by pipeline state,
// the start-PC wrap and the creation log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;

namespace {

// Gives the program a compiled range over [start, end) of the image now in micro memory.
void addRange(VuCompiledProgram& program, int32_t start, int32_t end) {
    program.codeRanges->push_front({start, end});
    // The snapshot keeps each byte at its micro memory offset, so a later match can compare both
    // images at the same index. The end must not lie below the start, because the difference is
    // cast to size_t and a negative one would become a huge length.
    std::memcpy(program.snapshot + start, mqvuVu1MicroMem() + start, static_cast<size_t>(end - start));
}

// Overwrites only as many bytes as the list holds; whatever earlier writes left after them stays
// in micro memory.
void writeMicro(uint32_t offset, std::vector<uint8_t> bytes) {
    mqvuWriteVu1Micro(offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A compare routine that counts its calls and compares the way the generated one does.
int g_compareCalls = 0;
// The function is stored in compareState, so its calling convention must fit that pointer type. It
// returns 0 for equal states and 1 otherwise.
__attribute__((ms_abi)) uint32_t countingCompare(const VuPipelineState* a, const VuPipelineState* b) {
    ++g_compareCalls;
    return std::memcmp(a, b, sizeof *a) != 0;
}

TEST_F(VuRecTest, ProgramsWithOneStartShareAListAndAreFoundByTheirBytes) {
    recVuStateMemo().enabled = false;  // plain invalidation: every start walks the list
    writeMicro(0, {1, 2, 3, 4, 5, 6, 7, 8});
    startAt(0);
    ASSERT_EQ(vu1().lists[0]->size(), 1u);
    VuCompiledProgram* first = vu1().lists[0]->front();
    // A program without ranges matches any image, so without this range the next start would find
    // the first program again instead of creating a second.
    addRange(*first, 0, 8);

    writeMicro(0, {9, 9, 9, 9, 5, 6, 7, 8});
    startAt(0);
    ASSERT_EQ(vu1().lists[0]->size(), 2u);
    VuCompiledProgram* second = vu1().lists[0]->front();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->number, 1);
    addRange(*second, 0, 8);

    // Bytes 4 to 7 still hold 5, 6, 7, 8 from the write before, so the image is 1 to 8 again and
    // equals the first program's snapshot over its whole range.
    writeMicro(0, {1, 2, 3, 4});
    uint8_t* const writePtr = vu1().writePtr;
    startAt(0);
    EXPECT_EQ(vu1().programCount, 2);
    EXPECT_EQ(vu1().writePtr, writePtr);  // nothing compiled
    EXPECT_EQ(vu1().currentProgram, first);
    // New programs go in at the front, so the order was second, first; the hit moves the matching
    // program ahead.
    EXPECT_EQ(*vu1().lists[0], (VuSlotPrograms{first, second}));
    EXPECT_EQ(vu1().slotTable[0].program, first);
    EXPECT_EQ(vu1().invalidated, 0);
}

TEST(VuRecProgramMatch, RangesDecide) {
    std::vector<uint8_t> image(kVuSnapshotBytes, 0);
    auto* program = new VuCompiledProgram{};
    program->codeRanges = new std::deque<VuCodeRange>();
    EXPECT_TRUE(recVuProgramMatches(*program, image.data()));  // no ranges: any image

    image[0x100] = 0xAA;
    image[0x200] = 0xBB;
    program->codeRanges->push_front({0x100, 0x108});
    std::memcpy(program->snapshot, image.data(), image.size());
    struct Case {
        const char* why;
        size_t offset;
        uint8_t value;
        bool matches;
    };
    const Case cases[] = {{"a byte outside the ranges", 0x200, 0x00, true},
                          {"the range's last byte", 0x107, 0x01, false},
                          {"the byte at the range's end", 0x108, 0x01, true},
                          {"the range's first byte", 0x100, 0x00, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case starts from a fresh copy, so one changed byte alone decides the result.
        std::vector<uint8_t> changed = image;
        changed[c.offset] = c.value;
        EXPECT_EQ(recVuProgramMatches(*program, changed.data()), c.matches);
    }
    // The valid range still matches this unchanged image, so the mismatch can only come from the
    // reversed one.
    program->codeRanges->push_front({8, 4});  // a range that ends before it starts
    EXPECT_FALSE(recVuProgramMatches(*program, image.data()));
    // The deque hangs on a raw pointer inside the program, so it has to be deleted while the
    // program can still be read.
    delete program->codeRanges;
    delete program;
}

TEST_F(VuRecTest, StartBeyondMicroMemoryWarnsAndWrapsIntoSlotZero) {
    testing_support::LogCapture log;
    // 0x4005 lies 5 bytes past the 0x4000 bytes of VU1 micro memory. Wrapped, it falls inside the
    // first 8-byte instruction pair, hence slot 0 and pc 0.
    unit1().SetEntryPc(0x4005);
    recVuVpuStat() |= kVpuStatVu1Busy;
    // A nonzero value beforehand makes the later check for 0 prove that the run wrote the
    // register.
    regs1().vi[kViTpc].u[0] = 0x77;
    {
        const MqvuMxcsrScope vuMxcsr(kMqvuVuMxcsr);
        vu1().startFunc(0x4005, 0x20);
    }
    EXPECT_TRUE(log.Contains("microVU1 Warning: startPC = 0x4005, cycles = 0x20"));
    ASSERT_EQ(vu1().lists[0]->size(), 1u);
    EXPECT_EQ(vu1().slotTable[0].program, vu1().lists[0]->front());
    EXPECT_EQ(regs1().vi[kViTpc].u[0], 0u);  // the block ran from pc 0
    EXPECT_TRUE(log.Contains("microVU1: Cached Prog = [000] [PC=0000] [List=01] (Cache=0.000%) [0.0mb]"));
}

TEST_F(VuRecTest, CreationLineCountsTheNewProgramInItsList) {
    testing_support::LogCapture log;
    recVuStateMemo().enabled = false;
    writeMicro(0, {1});
    startAt(0);
    addRange(*vu1().lists[0]->front(), 0, 8);
    writeMicro(0, {2});
    startAt(0);
    const std::vector<std::string> lines = log.Lines();
    const auto created = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        // Program numbers start at 0, so the second program is 001, while the list count already
        // includes it. Only the prefix is compared, because the cache usage after it depends on
        // how much code was emitted.
        return line.rfind("microVU1: Cached Prog = [001] [PC=0000] [List=02] (Cache=", 0) == 0;
    });
    EXPECT_NE(created, lines.end());
}

// Puts the counting compare routine into VU1 for the length of a test and frees the blocks the
// test added. The lookup table holds the blocks of both the simple and the exact list, so walking
// it once reaches each of them.
class VuRecBlockSetTest : public VuRecTest {
protected:
    void SetUp() override {
        VuRecTest::SetUp();
        m_savedCompare = vu1().compareState;
        vu1().compareState = countingCompare;
        g_compareCalls = 0;
    }
    void TearDown() override {
        vu1().compareState = m_savedCompare;
        for (VuBlockLookup& entry : m_set.lookup) delete entry.block;
        VuRecTest::TearDown();
    }
    // The candidate lives only for this call. The result is either a block already in the set that
    // fits the state, or a new one that stays valid until TearDown.
    VuCompiledBlock* add(const VuPipelineState& state, const uint8_t* entry) {
        VuCompiledBlock candidate{};
        candidate.pState = state;
        candidate.entry = entry;
        return recVuFindOrAddBlock(&m_set, &vu1(), &candidate);
    }
    // Value initialization zeroes the remaining fields, so two states differ only where the
    // arguments do. A nonzero exactFlags sends the block to the exact list, zero to the simple
    // one.
    static VuPipelineState stateWith(uint8_t exactFlags, uint8_t flagCounts, uint8_t qWait = 0) {
        VuPipelineState state{};
        state.exactFlags = exactFlags;
        state.flagCounts = flagCounts;
        state.qWait = qWait;
        return state;
    }

    VuBlockSet m_set;
    VuStateCompare m_savedCompare = nullptr;
    // Only the addresses matter here, as distinct entry pointers.
    const uint8_t m_code[4] = {};
};

TEST_F(VuRecBlockSetTest, SimpleSearchReadsTheKeyOfEveryBlockAndNeverCompares) {
    vu1().compile.skipUnusedFlags = false;
    VuCompiledBlock* exact = add(stateWith(2, 0), m_code);  // MAC instances must match
    VuCompiledBlock* simple = add(stateWith(0, 0x10), m_code + 1);
    EXPECT_EQ(m_set.exactHead, exact);
    EXPECT_EQ(m_set.simpleHead, simple);
    EXPECT_EQ(m_set.exactCount, 1u);
    EXPECT_EQ(m_set.simpleCount, 1u);
    ASSERT_EQ(m_set.lookup.size(), 2u);
    g_compareCalls = 0;

    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(0, 0x10)), simple);
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(0, 0)), nullptr);
    // With the flag skip, the exact block's key answers a state that differs only in the MAC bits.
    vu1().compile.skipUnusedFlags = true;
    // Both blocks fit now, since the simple one's 0x10 lies within the ignored bits 0x30; the
    // block added first is returned.
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(0, 0)), exact);
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(0, 0x30)), exact);
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(0, 0x14)), nullptr);  // a status count differs
    EXPECT_EQ(g_compareCalls, 0);
}

TEST_F(VuRecBlockSetTest, FlagSkipLetsStatesThatDifferInMacBitsShareABlock) {
    vu1().compile.skipUnusedFlags = true;
    VuCompiledBlock* first = add(stateWith(0, 0x00), m_code);
    EXPECT_EQ(add(stateWith(0, 0x30), m_code + 1), first);
    EXPECT_EQ(m_set.lookup.size(), 1u);
    vu1().compile.skipUnusedFlags = false;
    // The same state is added again with only the switch changed: the bits 0x30 count now, so the
    // first block no longer fits.
    EXPECT_NE(add(stateWith(0, 0x30), m_code + 1), first);
    EXPECT_EQ(m_set.lookup.size(), 2u);
}

TEST_F(VuRecBlockSetTest, ExactSearchComparesWholeStatesAndMovesTheMatchToTheFront) {
    VuCompiledBlock* a = add(stateWith(1, 0, 1), m_code);
    VuCompiledBlock* b = add(stateWith(1, 0, 2), m_code + 1);
    VuCompiledBlock* c = add(stateWith(1, 0, 3), m_code + 2);
    g_compareCalls = 0;
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(1, 0, 2)), b);
    // Misses while adding leave the list as a, b, c, so the search compares a, then b, and stops.
    EXPECT_EQ(g_compareCalls, 2);
    EXPECT_EQ(m_set.exactHead, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, stateWith(1, 0, 3)), c);
    EXPECT_EQ(m_set.exactHead, c);
    // The list went from b, a, c to c, b, a. Taking out the last block must move the tail back to
    // a and clear its next pointer.
    EXPECT_EQ(m_set.exactTail, a);
    EXPECT_EQ(a->next, nullptr);
    // A state differing in a byte beyond the key is another block.
    VuPipelineState late = stateWith(1, 0, 1);
    late.vfWait[31] = 0x100;
    EXPECT_EQ(recVuSearchBlockSet(vu1(), m_set, late), nullptr);
}

TEST_F(VuRecTest, JumpSearchStartsAProgramAtTheTargetAndCachesIt) {
    startAt(0);
    VuCompiledBlock* from = vu1().compile.block;
    ASSERT_NE(from, nullptr);
    const MqvuMxcsrScope vuMxcsr(kMqvuVuMxcsr);
    // The jump search may compile, which emits at the emitter's position, so that is set to the
    // program cache's write pointer first; the advanced position is stored back at the end.
    emitSetWritePtr(vu1().writePtr);
    const uint8_t* target = recVuJumpSearch1(0x80, from);
    EXPECT_EQ(regs1().startPc, 0x80u);
    ASSERT_NE(from->targetCache, nullptr);
    // The cache has one entry per 8-byte pair: 0x80 / 8 = 0x10.
    EXPECT_EQ(from->targetCache[0x10].entry, target);
    EXPECT_EQ(from->targetCache[0x10].program, vu1().slotTable[0x10].program);
    const int32_t programs = vu1().programCount;
    EXPECT_EQ(recVuJumpSearch1(0x80, from), target);
    EXPECT_EQ(vu1().programCount, programs);
    vu1().writePtr = emitWritePtr();
}

}  // namespace
