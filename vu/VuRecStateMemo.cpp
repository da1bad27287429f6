// The VU1 program state memo: which program each start slot resolved to, remembered per micro-memory image
// and put back when that image returns with nothing compiled in between, so that its programs start
// without a list search.

#include <algorithm>

#include "vu/VuRec.h"
#include "vu/VuUnits.h"

namespace {

// Must be a power of two, because bucketOf masks with the count minus one. Doubling in insert
// keeps it one.
constexpr size_t kInitialBuckets = 8;
// A start slot covers one 8-byte instruction pair, so slot 3 begins at byte 24.
constexpr uint32_t kPairBytes = 8;

// Clearing the entries frees the nodes, so last must be reset with them. The scratch list is left
// untouched.
void emptyMemo(VuProgramStateMemo& memo) {
    memo.entries.clear();
    memo.last = nullptr;
    memo.recordedWritePtr = nullptr;
    memo.recordedProgramCount = 0;
}

// The pairs saved for the image that was in memory before the write.
void saveDetached(VuProgramStateMemo& memo, const VuProgramCache& vu) {
    // A different write pointer means code was emitted since the pairs were saved, so the detached
    // table replaces them. With an equal pointer both sets are valid, and they are merged, as this
    // visit may have used fewer slots than an earlier one.
    VuMemoEntry& last = *memo.last;
    if (last.savedWritePtr != vu.writePtr) {
        last.pairs = memo.scratch;
        last.savedWritePtr = vu.writePtr;
        return;
    }
    if (memo.scratch.empty()) return;
    const auto known = [&](const VuMemoPair& pair) {
        // The binary search relies on the pairs being sorted by slot, which the ascending scan in
        // recVuClearRange provides.
        const auto it = std::lower_bound(last.pairs.begin(), last.pairs.end(), pair.slot,
                                         [](const VuMemoPair& p, uint16_t slot) { return p.slot < slot; });
        return it != last.pairs.end() && it->slot == pair.slot && it->program == pair.program;
    };
    if (std::all_of(memo.scratch.begin(), memo.scratch.end(), known)) return;
    std::vector<VuMemoPair> merged;
    merged.reserve(last.pairs.size() + memo.scratch.size());
    auto old = last.pairs.begin();
    // Merges two sorted lists. Saved slots 2 and 5 with detached slots 5 and 9 give 2, 5 and 9,
    // with 5 taken from the detached list.
    for (const VuMemoPair& fresh : memo.scratch) {
        for (; old != last.pairs.end() && old->slot < fresh.slot; ++old) merged.push_back(*old);
        if (old != last.pairs.end() && old->slot == fresh.slot) ++old;  // the detached pair wins
        merged.push_back(fresh);
    }
    merged.insert(merged.end(), old, last.pairs.end());
    last.pairs = std::move(merged);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The map

VuMemoMap::VuMemoMap() : m_buckets(kInitialBuckets, nullptr) {}

VuMemoMap::~VuMemoMap() {
    clear();
}

size_t VuMemoMap::bucketOf(const VuMemoKey& key, size_t bucketCount) {
    return static_cast<size_t>(key.low ^ (key.high * 0x9E3779B97F4A7C15)) & (bucketCount - 1);
}

VuMemoEntry* VuMemoMap::find(const VuMemoKey& key) {
    for (Node* node = m_buckets[bucketOf(key, m_buckets.size())]; node; node = node->next)
        if (node->key == key) return &node->entry;
    return nullptr;
}

// Does not look for an existing key, so call find first. The ninth entry grows the table from 8 to
// 16 buckets, and this has to happen before the bucket reference is taken.
VuMemoEntry& VuMemoMap::insert(const VuMemoKey& key) {
    if (m_size + 1 > m_buckets.size()) rehash(m_buckets.size() * 2);
    Node*& head = m_buckets[bucketOf(key, m_buckets.size())];
    head = new Node{key, VuMemoEntry{}, head};
    ++m_size;
    return head->entry;
}

// Relinks the nodes instead of copying them, so pointers to entries, such as the memo's last, stay
// valid when the table grows.
void VuMemoMap::rehash(size_t bucketCount) {
    std::vector<Node*> buckets(bucketCount, nullptr);
    for (Node* node : m_buckets) {
        while (node) {
            Node* const next = node->next;
            Node*& head = buckets[bucketOf(node->key, bucketCount)];
            node->next = head;
            head = node;
            node = next;
        }
    }
    m_buckets = std::move(buckets);
}

void VuMemoMap::clear() {
    for (Node*& head : m_buckets) {
        while (head) {
            Node* const next = head->next;
            delete head;
            head = next;
        }
    }
    m_buckets.assign(kInitialBuckets, nullptr);
    m_size = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The memo

VuProgramStateMemo& recVuStateMemo() {
    // The options are read once, on the first call.
    static VuProgramStateMemo memo(mqvuStateMemoOptions());
    return memo;
}

void recVuClearStateMemo() {
    emptyMemo(recVuStateMemo());
}

// Detaches all start slots, files them under the previous image, then looks up the current one and
// reattaches its programs if they are still valid.
void recVuClearRange(uint32_t, uint32_t) {
    VuProgramCache& vu = recVuProgramCache(1);
    VuProgramStateMemo& memo = recVuStateMemo();
    if (!memo.enabled) {
        recVuInvalidate(vu);
        return;
    }

    // A program table reset since `last` was recorded freed the programs its pairs name.
    if (memo.last && (vu.writePtr < memo.recordedWritePtr || vu.programCount < memo.recordedProgramCount))
        emptyMemo(memo);

    memo.scratch.clear();
    // Two program words make one slot. Going upward leaves the scratch list sorted, as
    // saveDetached requires.
    for (uint32_t slot = 0; slot < vu.programWords / 2; ++slot) {
        VuStartSlotEntry& entry = vu.slotTable[slot];
        if (!entry.program) continue;
        memo.scratch.push_back({static_cast<uint16_t>(slot), entry.program});
        entry = {};
    }
    if (memo.last) saveDetached(memo, vu);

    vu.lastState = VuPipelineState{};
    vu.invalidated = 0;
    // A full memo is emptied as a whole. This comes before the lookup, so the entry pointer found
    // below cannot dangle.
    if (memo.entries.size() >= VuProgramStateMemo::kMaxEntries) emptyMemo(memo);

    const uint8_t* const image = recVuRegisters(1).microMem;
    // The key comes from micro memory as it stands at this call.
    const VuMemoKey key = recVuHashMicro(image);
    VuMemoEntry* entry = memo.entries.find(key);
    // An equal write pointer shows that nothing was compiled since the pairs were saved. With
    // verify on, a program that does not match the image is skipped and its slot stays empty.
    if (entry && entry->savedWritePtr == vu.writePtr) {
        for (const VuMemoPair& pair : entry->pairs) {
            if (memo.verify && !recVuProgramMatches(*pair.program, image)) continue;
            vu.slotTable[pair.slot] = {&recVuBlockSetAt(*pair.program, pair.slot * kPairBytes), pair.program};
        }
    } else if (entry) {
        // The image is known, but code was compiled in the meantime, so its old pairs are dropped
        // and the slots start empty.
        entry->pairs.clear();
        entry->savedWritePtr = vu.writePtr;
    } else {
        entry = &memo.entries.insert(key);
        entry->savedWritePtr = vu.writePtr;
    }
    // The next call files its detached slots under this entry, and detects a table reset by a
    // write pointer or program count lower than these.
    memo.last = entry;
    memo.recordedWritePtr = vu.writePtr;
    memo.recordedProgramCount = vu.programCount;
}
