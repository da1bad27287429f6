// The TLB instructions of the guest's COP0, on the entry list PS2Memory translates through.
#include "runtime/ee/PS2Memory.h"

#include <algorithm>

namespace {

// Moves TLB entries between the COP0 registers and the entry list, and searches that list for an
// address. Indexed reads and writes pick their entry through indexedEntry, which raises an
// exception for an index past the list; the random write picks its own slot. A probe leaves its
// result in Index, where a following indexed read or write finds it.
constexpr uint32_t kIndexMask = 0x3F;
constexpr uint32_t kIndexProbeFailure = 0x8000'0000;
constexpr uint32_t kPageMaskBits = 0x1FF'E000;
constexpr uint32_t kEntryHiVpn = 0xFFFF'F000;
constexpr uint32_t kEntryLoPfnShift = 6;
constexpr uint32_t kEntryLoValid = 0x2;
constexpr uint32_t kEntryLoKeptOnRead = 0xFC00'003D;  // G, D, C and the bits above the PFN
constexpr uint32_t kPfnMask = 0xF'FFFF;

// The entry Index names, or null after raising the reserved-instruction exception.
template <typename Tlb>
auto indexedEntry(R5900Context& ctx, Tlb& tlb) -> decltype(&tlb[0]) {
    // The probe-failure bit is masked off here, so after a failed probe the old index still
    // selects an entry.
    const uint32_t i = ctx.cop0Index & kIndexMask;
    if (i >= tlb.size()) {
        ctx.raiseException(R5900Context::kExcReservedInstruction, false);
        return nullptr;
    }
    return &tlb[i];
}

void writeEntry(const R5900Context& ctx, TlbEntry& entry) {
    entry.virtualPage = ctx.cop0EntryHi & kEntryHiVpn;
    entry.pageFrame = (ctx.cop0EntryLo0 >> kEntryLoPfnShift) & kPfnMask;
    entry.valid = (ctx.cop0EntryLo0 & kEntryLoValid) ? 1 : 0;
    entry.pageMask = ctx.cop0PageMask & kPageMaskBits;
}

}  // namespace

void tlbRead(R5900Context& ctx, const std::vector<TlbEntry>& tlb) {
    const TlbEntry* entry = indexedEntry(ctx, tlb);
    if (entry == nullptr) return;
    // The low 12 bits are not held in the entry and keep their register value.
    ctx.cop0EntryHi = entry->virtualPage | (ctx.cop0EntryHi & 0xFFF);
    ctx.cop0EntryLo0 = (ctx.cop0EntryLo0 & kEntryLoKeptOnRead) | ((entry->pageFrame & kPfnMask) << kEntryLoPfnShift) |
                       (entry->valid ? kEntryLoValid : 0);
    ctx.cop0PageMask = entry->pageMask & kPageMaskBits;
}

void tlbWriteIndexed(R5900Context& ctx, std::vector<TlbEntry>& tlb) {
    if (TlbEntry* entry = indexedEntry(ctx, tlb)) writeEntry(ctx, *entry);
}

void tlbWriteRandom(R5900Context& ctx, std::vector<TlbEntry>& tlb) {
    const auto count = static_cast<uint32_t>(tlb.size());
    // An empty list has to leave here: the modulo would divide by zero and count - 1 would wrap.
    if (count == 0) {
        ctx.raiseException(R5900Context::kExcReservedInstruction, false);
        return;
    }
    const uint32_t wired = std::min(ctx.cop0Wired, count - 1);
    // Slots below Wired are never replaced: with 48 entries, Wired 8 and Random 50, 50 % 48 = 2 is
    // raised to 8, and Random then restarts at 47.
    const uint32_t slot = std::max(ctx.cop0Random % count, wired);
    writeEntry(ctx, tlb[slot]);
    ctx.cop0Index = (ctx.cop0Index & ~kIndexMask) | slot;
    ctx.cop0Random = slot > wired ? slot - 1 : count - 1;
}

void tlbProbe(R5900Context& ctx, const std::vector<TlbEntry>& tlb) {
    for (uint32_t i = 0; i < tlb.size(); ++i) {
        const TlbEntry& entry = tlb[i];
        if (!entry.valid) continue;
        // Address bits set in the entry's page mask, and the low 12 bits, take no part in the
        // comparison.
        const uint32_t mask = ~((entry.pageMask & kPageMaskBits) | 0xFFF);
        if ((entry.virtualPage & mask) == (ctx.cop0EntryHi & mask)) {
            // The lowest matching entry wins; storing it also clears the failure bit.
            ctx.cop0Index = (ctx.cop0Index & 0x7FFF'FFC0) | i;
            return;
        }
    }
    ctx.cop0Index |= kIndexProbeFailure;
}
