#include "runtime/core/GuestDispatch.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/core/GamePatches.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"

namespace {

constexpr uint32_t kTraceLength = 64;
constexpr int32_t kMissingTargetReportBudget = 16;
constexpr uint32_t kLastPeekableWord = 0x1FF'FFFC;

// The last 64 addresses with a running count of appends: the trace has wrapped once the count reaches 64. The
// ring holds twice that, so the slot after the newest 64 is never shown: the dispatcher writes a call's target
// there as it starts, before it knows the call goes ahead, and the append then only counts it.
constexpr uint32_t kRingSlots = 2 * kTraceLength;
struct PcTrace {
    std::array<uint32_t, kRingSlots> ring{};
    uint64_t appended = 0;
    bool wrapped() const { return appended >= kTraceLength; }
    uint32_t& nextSlot() { return ring[appended % kRingSlots]; }
};
// Initial-exec: the runtime is part of the executable, so the trace is found from the thread pointer without a
// call to the dynamic TLS lookup.
[[gnu::tls_model("initial-exec")]] thread_local PcTrace t_trace;

// An append in two halves: the address written to the unshown slot, and counted. The dispatcher writes it early,
// off the path the call waits on, and counts it once the call goes ahead. Nothing may append between the two.
inline void stagePc(uint32_t pc) {
    t_trace.nextSlot() = pc;
}
inline void countStagedPc() {
    ++t_trace.appended;
}
// appendPcTrace's body, inlined into the dispatcher.
inline void recordPc(uint32_t pc) {
    stagePc(pc);
    countStagedPc();
}

std::mutex g_reportMutex;

bool inCodeRegion(const PS2Memory* memory, uint32_t pc) {
    if (!memory) return false;
    for (const auto& region : memory->codeRegions)
        if (region.start <= pc && pc < region.end) return true;
    return false;
}

// Four words of guest memory at an RDRAM offset, without segment masking; readable only when all four are.
struct PeekedBlock {
    bool readable = true;
    std::array<uint32_t, 4> words{};
};
PeekedBlock peekBlock(const uint8_t* rdram, uint32_t address) {
    PeekedBlock block;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t at = uint64_t{address} + 4 * i;
        if (rdram && at <= kLastPeekableWord)
            std::memcpy(&block.words[i], rdram + at, 4);
        else
            block.readable = false;
    }
    return block;
}

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

std::string_view branchKindName(uint32_t kind) {
    switch (kind) {
        case kBranchDirectJump:
            return "DirectJump";
        case kBranchDirectCall:
            return "DirectCall";
        case kBranchIndirectJump:
            return "IndirectJump";
        case kBranchIndirectCall:
            return "IndirectCall";
        case kBranchReturn:
            return "Return";
        default:
            return "Unknown";
    }
}

void appendPcTrace(uint32_t pc) {
    recordPc(pc);
}

std::string formatPcTrace() {
    const PcTrace& trace = t_trace;
    const uint32_t count = trace.wrapped() ? kTraceLength : static_cast<uint32_t>(trace.appended);
    if (count == 0) return "(empty)";
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i) text += " -> ";
        text += fmt::format("0x{:x}", trace.ring[(trace.appended - count + i) % kRingSlots]);
    }
    return text;
}

void clearPcTrace() {
    t_trace = {};
}

namespace {

// The slot of a call target: null unless the target is 4-aligned, inside the table's range and filled. Rotating
// the offset right by two moves a misalignment into the top bits, so one comparison tests both.
inline RecompiledFunction callTarget(const AddressSlotTable& slots, uint32_t target) {
    const uint32_t index = std::rotr(target - kGuestCodeStart, 2);
    return index < kAddressSlotCount ? slots.slots[index] : nullptr;
}

inline bool isCall(uint32_t kind) {
    return (kind | 2) == kBranchIndirectCall;  // 1 or 3
}

// The call itself once it is charged and its function found, and its result. Traced: the patches asked for their
// line after the call.
template <bool kTraced, bool kStaged = false>
inline bool callFunction(const GuestBranchContext& env, uint8_t* rdram, R5900Context* ctx, RecompiledFunction function,
                         uint32_t target, uint32_t source, uint32_t returnAddress, uint32_t kind) {
    if constexpr (kStaged)
        countStagedPc();
    else
        recordPc(target);
    const uint64_t generation = env.scheduler.yieldCount();
    function(rdram, ctx, env.runtime);
    if constexpr (kTraced)
        env.patches->afterCall({rdram, ctx, target, source, returnAddress, kind, env.scheduler.currentTick()});
    if (env.stopRequested.load(std::memory_order_relaxed)) [[unlikely]]
        return false;
    const uint32_t pc = ctx->pc;
    if (pc == 0 || env.scheduler.yieldCount() != generation) [[unlikely]]
        return false;
    if (pc == target) {
        ctx->pc = returnAddress;
        return true;
    }
    return pc == returnAddress;
}

// After the patch step (ctx pc is the target). Jumps and returns: charged, reported when the target has no
// function, continued at the target by the caller of the guest code. Calls: charged, then called, or reported
// when the target has no function and with policy 1 continued as a jump into the missing address.
template <bool kTraced>
inline bool dispatchAfterPatches(const GuestBranchContext& env, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                 uint32_t source, uint32_t returnAddress, uint32_t kind, const char* label) {
    if (env.scheduler.advanceCycles(kEeCyclesPerDispatch)) return false;
    const RecompiledFunction function = callTarget(env.slots, target);
    if (!isCall(kind)) {
        if (!function) reportMissingBranchTarget(env, rdram, *ctx, target, source, kind, label);
        ctx->pc = target;
        return false;
    }
    if (!function) {
        reportMissingBranchTarget(env, rdram, *ctx, target, source, kind, label);
        if (env.missingTargetPolicy == 1) ctx->pc = target;
        return false;
    }
    return callFunction<kTraced>(env, rdram, ctx, function, target, source, returnAddress, kind);
}

// Every dispatch but the common call: a jump or return, a missing target, or a charge with more to do than count.
[[gnu::noinline]] bool dispatchFully(const GuestBranchContext& env, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                     uint32_t source, uint32_t returnAddress, uint32_t kind, const char* label) {
    return dispatchAfterPatches<false>(env, rdram, ctx, target, source, returnAddress, kind, label);
}

// A dispatch whose target a call-site patch may match: the patch step first.
[[gnu::noinline]] bool dispatchThroughPatches(const GuestBranchContext& env, uint8_t* rdram, R5900Context* ctx,
                                              uint32_t target, uint32_t source, uint32_t returnAddress, uint32_t kind,
                                              const char* label) {
    switch (
        env.patches->beforeDispatch({rdram, ctx, target, source, returnAddress, kind, env.scheduler.currentTick()})) {
        case PatchVerdict::FinishTrue:
            return true;
        case PatchVerdict::FinishFalse:
            return false;
        case PatchVerdict::TraceAfterCall:
            return dispatchAfterPatches<true>(env, rdram, ctx, target, source, returnAddress, kind, label);
        case PatchVerdict::Continue:
            break;
    }
    return dispatchAfterPatches<false>(env, rdram, ctx, target, source, returnAddress, kind, label);
}

}  // namespace

bool dispatchGuestBranch(const GuestBranchContext& env, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                         uint32_t source, uint32_t returnAddress, uint32_t kind, const char* label) {
    ctx->pc = target;
    stagePc(target);
    if (env.patches && env.patches->mayApply(target)) [[unlikely]]
        return dispatchThroughPatches(env, rdram, ctx, target, source, returnAddress, kind, label);
    // The common call: a filled slot and a charge that only counts.
    if (!isCall(kind)) [[unlikely]]
        return dispatchFully(env, rdram, ctx, target, source, returnAddress, kind, label);
    const RecompiledFunction function = callTarget(env.slots, target);
    if (!function || !env.scheduler.chargeQuietly(kEeCyclesPerDispatch)) [[unlikely]]
        return dispatchFully(env, rdram, ctx, target, source, returnAddress, kind, label);
    return callFunction<false, true>(env, rdram, ctx, function, target, source, returnAddress, kind);
}

RecompiledFunction lookupRecompiledFunction(const AddressSlotTable& slots, const PS2Memory* memory, uint32_t pc) {
    appendPcTrace(pc);
    if (hasRecompiledFunction(slots, pc)) return slots.lookup(pc);
    printErrorLine(
        "Error: No exact recompiled function for guest PC 0x{:x} tableBase=0x{:x} tableEnd=0x{:x} "
        "codeRegion={} trace={}",
        pc, kGuestCodeStart, kGuestCodeEnd, yesNo(inCodeRegion(memory, pc)), formatPcTrace());
    return nullptr;
}

void reportMissingBranchTarget(const GuestBranchContext& env, uint8_t* rdram, R5900Context& ctx, uint32_t target,
                               uint32_t source, uint32_t kind, const char* label) {
    const int32_t n = env.missingTargetReportCount.fetch_add(1);
    if (n < kMissingTargetReportBudget) {
        const auto reg = [&](int i) { return ctx.gpr[i].u32[0]; };
        const uint32_t a0 = reg(4), s0 = reg(16);
        const PeekedBlock a0Block = peekBlock(rdram, a0);
        const PeekedBlock s0Block = peekBlock(rdram, s0);
        PeekedBlock record{false, {}}, vtable{false, {}};
        if (s0Block.readable && s0Block.words[1] != 0) record = peekBlock(rdram, s0Block.words[1]);
        if (a0Block.readable && a0Block.words[0] != 0) vtable = peekBlock(rdram, a0Block.words[0]);
        const auto block = [](std::string_view name, std::string_view prefix, const PeekedBlock& b) {
            return fmt::format(" {}Readable={} {}[0]=0x{:x} {}[4]=0x{:x} {}[8]=0x{:x} {}[c]=0x{:x}", name,
                               yesNo(b.readable), prefix, b.words[0], prefix, b.words[1], prefix, b.words[2], prefix,
                               b.words[3]);
        };
        std::string line = fmt::format(
            "[guest-branch:missing-target] kind={} op={} source=0x{:x} target=0x{:x} pc=0x{:x} ra=0x{:x} sp=0x{:x} "
            "gp=0x{:x} a0=0x{:x} a1=0x{:x} a2=0x{:x} a3=0x{:x} s0=0x{:x} s1=0x{:x} v0=0x{:x} v1=0x{:x}",
            branchKindName(kind), label ? label : "<unknown>", source, target, ctx.pc, reg(31), reg(29), reg(28), a0,
            reg(5), reg(6), reg(7), s0, reg(17), reg(2), reg(3));
        line += block("a0", "a0", a0Block);
        line += block("s0", "s0", s0Block);
        line += block("record", "record", record);
        line += block("vtable", "vtbl", vtable);
        line += fmt::format(" codeRegion={} policy={} trace={}", yesNo(inCodeRegion(env.memory, target)),
                            env.missingTargetPolicy, formatPcTrace());
        std::lock_guard lock(g_reportMutex);
        printErrorLine("{}", line);
    }
    ctx.pc = target;
}
