// The program table: the search for a start PC's program by the micro-memory bytes it was compiled from, the
// per-PC block sets, invalidation after micro-memory writes and the usage queries.

#include <algorithm>
#include <cstring>

#include "common/Console.h"
#include "vu/VuRec.h"
#include "vu/VuUnits.h"

namespace {

// Maps a VU start PC and pipeline state to compiled code, compiling on a miss. The run entry and
// register jumps share one search: the slot table answers at once, otherwise the slot's programs
// are compared with current micro memory, and only then is a new program made. Inside the chosen
// program, blocks are told apart by PC and entry state. Invalidation empties the slot table but
// keeps the programs, so code that returns to micro memory is found again by its bytes.
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;
constexpr uint32_t kPairBytes = 8;

// The mask wraps the PC into the unit's micro memory before the division: on VU0, 0x1010 & 0xFF8 =
// 0x010, which is slot 2.
uint32_t startSlotOf(const VuProgramCache& vu, uint32_t pc) {
    return (pc & kVuUnitConstants[vu.index].startPcMask) / kPairBytes;
}

void logProgramCreated(const VuProgramCache& vu, const VuCompiledProgram& program, size_t listLength) {
    const double used = static_cast<double>(vu.writePtr - vu.codeStart);
    const double room = static_cast<double>(vu.codeLimit - vu.codeStart);
    // The list length is taken before the new program is pushed, hence the + 1.
    ConsoleDevColorf(kVuUnitConstants[vu.index].logColor,
                     "microVU%d: Cached Prog = [%03d] [PC=%04x] [List=%02d] (Cache=%3.3f%%) [%3.1fmb]",
                     static_cast<int>(vu.index), program.number, program.startSlot * kPairBytes,
                     static_cast<int>(listLength + 1), room > 0 ? used / room * 100.0 : 0.0, used / kBytesPerMegabyte);
}

VuCompiledProgram* createProgram(VuProgramCache& vu, uint32_t slot) {
    // Value-initialization matters: the null blockSets entries are what recVuBlockSetAt and
    // recVuFreeProgram test.
    auto* program = new VuCompiledProgram{};
    program->codeRanges = new std::deque<VuCodeRange>();
    program->number = vu.programCount++;
    program->startSlot = slot;
    return program;
}

// Finds the block or compiles it, in the current program.
const uint8_t* fetchBlock(VuProgramCache& vu, uint32_t pc, const VuPipelineState& state) {
    // Works on vu.currentProgram, so callers set that first.
    VuBlockSet& set = recVuBlockSetAt(*vu.currentProgram, pc);
    if (VuCompiledBlock* block = recVuSearchBlockSet(vu, set, state)) return block->entry;
    return recVuCompileBlock(vu, pc, state);
}

const uint8_t* searchProgram(VuProgramCache& vu, uint32_t slot, uint32_t pc, const VuPipelineState& state) {
    ++vu.programSearches;
    VuStartSlotEntry& entry = vu.slotTable[slot];
    // A filled entry is used without comparing bytes. This holds because recVuInvalidate clears
    // the table. The block set is looked up again because the PC need not belong to the start
    // slot.
    if (entry.program) {
        vu.currentProgram = entry.program;
        entry.blocks = &recVuBlockSetAt(*entry.program, pc);
        return fetchBlock(vu, pc, state);
    }

    VuSlotPrograms& list = *vu.lists[slot];
    const uint8_t* const image = recVuRegisters(vu.index).microMem;
    for (auto it = list.begin(); it != list.end(); ++it) {
        VuCompiledProgram* const program = *it;
        if (!recVuProgramMatches(*program, image)) continue;
        // Clearing the flag arms recVuInvalidate again; left at 1, the next invalidation would
        // return early and keep the entry filled below.
        vu.invalidated = 0;
        vu.currentProgram = program;
        entry = {&recVuBlockSetAt(*program, pc), program};
        // The erase invalidates the iterator, so the loop must end here; the program pointer was
        // copied out beforehand.
        list.erase(it);
        list.push_front(program);
        return fetchBlock(vu, pc, state);
    }

    VuCompiledProgram* const program = createProgram(vu, slot);
    logProgramCreated(vu, *program, list.size());
    vu.invalidated = 0;
    vu.currentProgram = program;
    const uint8_t* const code = fetchBlock(vu, pc, state);
    entry = {&recVuBlockSetAt(*program, pc), program};
    list.push_front(program);
    return code;
}

void freeBlockList(VuCompiledBlock* block) {
    while (block) {
        VuCompiledBlock* const next = block->next;
        delete[] block->targetCache;
        delete block;
        block = next;
    }
}

// Fixes the VU at compile time, so the exported entries take only the target and the block.
template <uint32_t Vu>
const uint8_t* jumpSearch(uint32_t targetPc, VuCompiledBlock* from) {
    return recVuJumpSearch(recVuProgramCache(Vu), targetPc, from);
}

}  // namespace

const uint8_t* recVuLocateProgram(VuProgramCache& vu, uint32_t startPc, uint32_t cycles) {
    const VuUnitConstants& constants = kVuUnitConstants[vu.index];
    // Only a warning: the PC is masked below, so 0x1008 on VU0 runs from 0x008.
    if (startPc > constants.startPcLimit)
        ConsoleDevWarningf("microVU%x Warning: startPC = 0x%x, cycles = 0x%x", vu.index, startPc, cycles);
    vu.cyclesLeft = static_cast<int32_t>(cycles);
    vu.runBudget = cycles;
    // The search may compile, so the emitter's base address and write position must be set before
    // it.
    emitSetBaseAddress(reinterpret_cast<uint64_t>(&mqvuEeState()) + kMqvuEmitterBaseOffset);
    emitSetWritePtr(vu.writePtr);

    const uint32_t pc = startPc & constants.startPcMask;
    // The start slot comes from the stored start PC, masked like the PC: a start beyond micro memory wraps
    // into the table.
    const uint32_t slot = startSlotOf(vu, recVuRegisters(vu.index).startPc);
    return searchProgram(vu, slot, pc, vu.lastState);
}

const uint8_t* recVuJumpSearch(VuProgramCache& vu, uint32_t targetPc, VuCompiledBlock* from) {
    // Stored so that a later recVuLocateProgram derives its slot from this target.
    recVuRegisters(vu.index).startPc = targetPc;
    const uint32_t slot = startSlotOf(vu, targetPc);
    if (from->targetCache) {
        const VuTargetCacheEntry& cached = from->targetCache[slot];
        // The cached entry counts only while the slot table still names the same program, so an
        // invalidation disables it without touching the blocks. The null test stops an unfilled
        // cache entry from matching a cleared slot.
        if (cached.program && cached.program == vu.slotTable[slot].program) return cached.entry;
    }
    const uint8_t* const code =
        searchProgram(vu, slot, targetPc & kVuUnitConstants[vu.index].startPcMask, from->exitState);
    // Zeroed, so unfilled slots have a null program. The cache can belong to the block because
    // every search from it uses the same exitState.
    if (!from->targetCache) from->targetCache = new VuTargetCacheEntry[kVuMaxPcSlots]();
    // Read after the search, which has filled the slot's entry.
    from->targetCache[slot] = {vu.slotTable[slot].program, code};
    return code;
}

extern "C" __attribute__((ms_abi)) const uint8_t* recVuJumpSearch0(uint32_t targetPc, VuCompiledBlock* from) {
    return jumpSearch<0>(targetPc, from);
}

extern "C" __attribute__((ms_abi)) const uint8_t* recVuJumpSearch1(uint32_t targetPc, VuCompiledBlock* from) {
    return jumpSearch<1>(targetPc, from);
}

VuBlockSet& recVuBlockSetAt(VuCompiledProgram& program, uint32_t pc) {
    // Dividing gives the pair index and the modulo keeps it inside the array: 0x4008 / 8 = 2049,
    // which wraps to 1.
    VuBlockSet*& set = program.blockSets[(pc / kPairBytes) % kVuMaxPcSlots];
    if (!set) set = new VuBlockSet();
    return *set;
}

VuCompiledBlock* recVuSearchBlockSet(VuProgramCache& vu, VuBlockSet& set, const VuPipelineState& state) {
    // States with exactFlags need all 96 bytes equal; the others compare only the eight-byte key.
    if (state.exactFlags != 0) {
        VuCompiledBlock* previous = nullptr;
        for (VuCompiledBlock* block = set.exactHead; block; previous = block, block = block->next) {
            if (vu.compareState(&state, &block->pState) != 0) continue;
            if (previous) {  // move to the front
                // With A, B, C and a match on C, B becomes the tail and the order is C, A, B.
                previous->next = block->next;
                if (set.exactTail == block) set.exactTail = previous;
                block->next = set.exactHead;
                set.exactHead = block;
            }
            return block;
        }
        return nullptr;
    }
    // The skipped bits 0x3002 are bit 1 of exactFlags and bits 4-5 of flagCounts, so states
    // differing only there share a block. The lookup also holds exact blocks, and one with only
    // bit 1 set can match here.
    const uint64_t care = vu.compile.skipUnusedFlags ? ~kVuSkippedFlagKeyBits : ~uint64_t{0};
    const uint64_t key = state.key();
    for (const VuBlockLookup& entry : set.lookup)
        if (((entry.key ^ key) & care) == 0) return entry.block;
    return nullptr;
}

VuCompiledBlock* recVuFindOrAddBlock(VuBlockSet* blockSet, VuProgramCache* vu, VuCompiledBlock* candidate) {
    // An equivalent block wins over the candidate, whose entry is then not recorded.
    if (VuCompiledBlock* found = recVuSearchBlockSet(*vu, *blockSet, candidate->pState)) return found;
    const bool exact = candidate->pState.exactFlags != 0;
    auto* node = new VuCompiledBlock{};
    node->next = nullptr;
    node->pState = candidate->pState;
    node->exitState = candidate->exitState;
    node->entry = candidate->entry;
    // Copies the pointer, not the table; freeBlockList later deletes it through this node.
    node->targetCache = candidate->targetCache;
    VuCompiledBlock*& head = exact ? blockSet->exactHead : blockSet->simpleHead;
    VuCompiledBlock*& tail = exact ? blockSet->exactTail : blockSet->simpleTail;
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
    ++(exact ? blockSet->exactCount : blockSet->simpleCount);
    blockSet->lookup.push_back({node, node->pState.key()});
    return node;
}

bool recVuProgramMatches(const VuCompiledProgram& program, const uint8_t* image) {
    // Only bytes the program depends on are compared, so changes elsewhere in micro memory don't
    // prevent a match. A program with no ranges matches any image.
    for (const VuCodeRange& range : *program.codeRanges) {
        // A range still open has end -1 and is refused here, before the casts to size_t.
        if (range.start < 0 || range.end < range.start) return false;
        const size_t end = std::min<size_t>(static_cast<size_t>(range.end), kVuSnapshotBytes);
        const size_t start = std::min<size_t>(static_cast<size_t>(range.start), end);
        if (std::memcmp(image + start, program.snapshot + start, end - start) != 0) return false;
    }
    return true;
}

void recVuInvalidate(VuProgramCache& vu) {
    // Repeated writes cost nothing until a search has filled the table again.
    if (vu.invalidated == 1) return;
    vu.invalidated = 1;
    vu.lastState = VuPipelineState{};
    // One entry per 8-byte pair: VU0's 1024 words give 512 slots.
    std::fill_n(vu.slotTable, vu.programWords / 2, VuStartSlotEntry{});
}

extern "C" __attribute__((ms_abi)) void recVuResetLastState0() {
    VuProgramCache& vu = recVuProgramCache(0);
    // With the flag set, recVuInvalidate has already reset the state.
    if (vu.invalidated == 0) vu.lastState = VuPipelineState{};
}

extern "C" __attribute__((ms_abi)) void recVuResetLastState1() {
    VuProgramCache& vu = recVuProgramCache(1);
    if (vu.invalidated == 0) vu.lastState = VuPipelineState{};
    vu.kickQwords = 0;  // the program's last kick has gone out: the next program waits for nothing
}

// Leaves the slot lists, slotTable and currentProgram alone, so the caller must drop any pointers
// to the program held there.
void recVuFreeProgram(VuProgramCache& vu, VuCompiledProgram* program) {
    for (uint32_t i = 0; i < vu.programWords / 2; ++i) {
        VuBlockSet*& set = program->blockSets[i];
        if (!set) continue;
        // The two lists together own each block once; the lookup vector only refers to them.
        freeBlockList(set->exactHead);
        freeBlockList(set->simpleHead);
        delete set;
        set = nullptr;
    }
    delete program->codeRanges;
    delete program;
}

void recVuCacheUsage(uint32_t vu, uint64_t& usedBytes, uint32_t& programs) {
    const VuProgramCache& cache = recVuProgramCache(vu ? 1 : 0);
    usedBytes = static_cast<uint64_t>(cache.writePtr - cache.codeStart);
    // Counts programs created; recVuFreeProgram does not lower it.
    programs = static_cast<uint32_t>(cache.programCount);
}

// Moves only the limit; code already emitted and the write position stay as they are.
void recVuSetCacheEnd(uint32_t vu, uint8_t* end) {
    recVuProgramCache(vu ? 1 : 0).codeLimit = end;
}
