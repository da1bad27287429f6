// Kernel services that set up a program's environment and answer questions about the machine: the main-thread
// stack and the heap, memory size, TLB set-up, a start-up word search, boot-mode records, TLS blocks, a guest
// copy, the syscall vector lookup and thread exit handlers.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/ClampedCopy.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

constexpr uint32_t kGuestAlignment = 16;
constexpr uint32_t kHeapCeiling = 0x1F0'0000;  // the heap stays below the callback stack area
constexpr uint32_t kDefaultHeapBase = 0x10'0000;
constexpr uint32_t kCallbackAreaStart = 0x1F0'0000;
// What the stack at the top of RDRAM leaves to the callback stacks at least: 32 invocation stacks.
constexpr uint32_t kCallbackStackRoom = 0x8'0000;
constexpr uint32_t kTopStackPointer = kRdramSize - 16;  // the first stack slot below the end of RDRAM

// The probe layout that the fixed-layout switch selects.
constexpr uint32_t kProbeGp = 0x20'E970;
constexpr uint32_t kProbeStack = 0x1F8'0000, kProbeStackSize = 0x8'0000;
constexpr uint32_t kProbeHeapStart = 0x82'F800, kProbeHeapLimit = 0x84'0000;
constexpr uint32_t kDefaultMainStackRequest = 0x10'0000;

constexpr uint32_t kBootModeArea = 0x1F3'0000, kBootModeAreaSize = 0x1000, kBootModeRecordSize = 16;
constexpr uint32_t kTlsArea = 0x1F2'0000, kTlsBlockSize = 256, kTlsBlocks = 256;
constexpr uint32_t kSyscallVector = 0x8001'1F80;
constexpr size_t kGuestCStringLimit = 252;

constexpr uint32_t alignDown(uint32_t value) {
    return value & ~(kGuestAlignment - 1);
}

struct BootModeTable {
    std::mutex mutex;
    bool built = false;
    uint32_t cursor = 0;
    std::unordered_map<uint8_t, uint32_t> records;
};

BootModeTable& bootModeTable() {
    static BootModeTable table;
    return table;
}

struct TlsCounter {
    std::mutex mutex;
    uint32_t next = 0;
};

TlsCounter& tlsCounter() {
    static TlsCounter counter;
    return counter;
}

void buildBootModeTable(BootModeTable& table, uint8_t* rdram) {
    struct Mode {
        uint8_t mode;
        uint32_t header;
    };
    constexpr Mode kModes[] = {{1, 0x0001'0000}, {3, 0x0103'0000}, {4, 0x0004'0000},
                               {5, 0x0105'0000}, {6, 0x0006'0000}, {7, 0x0007'0000}};
    table.cursor = 0;
    table.records.clear();
    for (const Mode& mode : kModes) {
        uint32_t address = 0;
        if (table.cursor + kBootModeRecordSize <= kBootModeAreaSize) {
            address = kBootModeArea + table.cursor;
            table.cursor += kBootModeRecordSize;
            zeroGuestBytesClamped(rdram, address, kBootModeRecordSize, ClampUser::KernelServices);
            if (uint8_t* record = guestRangePointer(rdram, address, 8)) {
                storeWord(record, mode.header);
                storeWord(record + 4, 0);
            } else {
                address = 0;
            }
        }
        table.records[mode.mode] = address;
    }
    table.built = true;
}

}  // namespace

namespace {

// SetupThread's refusal: the main stack would leave no room for the stacks of interrupt handlers and callbacks.
void refuseMainStack(R5900Context& ctx, uint32_t low, uint32_t high, const EeStackArea& area) {
    uint32_t start = 0, end = 0;
    if (area.mutex && area.start && area.end) {
        std::lock_guard lock(*area.mutex);
        start = *area.start;
        end = *area.end;
    }
    printErrorLine("SetupThread error: stack 0x{:x}-0x{:x} leaves no room for handler stacks in 0x{:x}-0x{:x}", low,
                   high, start, end);
    setReturn(ctx, -1);
}

// The lowest base a stack at the top of RDRAM may have: the callback area's start plus the callbacks' room.
uint64_t topStackFloor(const EeStackArea& area) {
    uint64_t start = kCallbackAreaStart;
    if (area.mutex && area.start) {
        std::lock_guard lock(*area.mutex);
        start = *area.start;
    }
    return ((start + kGuestAlignment - 1) & ~uint64_t{kGuestAlignment - 1}) + kCallbackStackRoom;
}

}  // namespace

void SetupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    const uint32_t gp = argU32(*ctx, 0), stack = argU32(*ctx, 1);
    const int32_t requested = argS32(*ctx, 2);
    if (gp != 0) ctx->gpr[kGprGp].s64[0] = static_cast<int32_t>(gp);
    const uint32_t currentGp = ctx->gpr[kGprGp].u32[0];
    const EeStackArea area = kernel.callbackStackArea();

    if (gp == kProbeGp && readEnvPresence("ZOR7_IOPRP_PROBE") && stack == 0xFFFF'FFFF &&
        static_cast<uint32_t>(requested) == kDefaultMainStackRequest) {
        if (!noteGuestStackRange(area, kProbeStack, kRdramSize))
            return refuseMainStack(*ctx, kProbeStack, kRdramSize, area);
        scheduler.setCurrentThreadStack(kProbeStack, kProbeStackSize, currentGp);
        setReturn(*ctx, static_cast<int32_t>(kTopStackPointer));
        if (readEnvPresence("ZOR7_TRACE_HEAP"))
            printErrorLine("[ZOR7 heap] main stack=0x{:x}..0x{:x} sp=0x{:x}", kProbeStack, kRdramSize,
                           kTopStackPointer);
        return;
    }

    uint32_t size = requested > 0 ? static_cast<uint32_t>(requested) : 0;
    uint32_t result, base;
    if (stack == 0xFFFF'FFFF) {
        // A stack at the top of RDRAM. Its pointer is the top of the range, as for every other request, and the
        // range is what is reserved for it: it stops where it would leave the callback stacks below it less than
        // their room, and a size of none or all of RDRAM takes as much as that allows. The handler frames are
        // carved below it, so they never meet the main thread's own frames.
        const uint64_t floor = topStackFloor(area);
        const uint64_t wanted = size > 0 && size < kRdramSize ? alignDown(kRdramSize - size) : 0;
        const uint64_t low = std::max(wanted, floor);
        if (low + kInvocationStackSize > kRdramSize ||
            !noteGuestStackRange(area, static_cast<uint32_t>(low), kRdramSize))
            return refuseMainStack(*ctx, static_cast<uint32_t>(std::min<uint64_t>(low, kRdramSize)), kRdramSize, area);
        base = static_cast<uint32_t>(low);
        size = kRdramSize - base;
        result = kTopStackPointer;
    } else if (stack == 0) {
        result = alignDown(ctx->gpr[kGprSp].u32[0]);
        base = 0;
    } else {
        result = alignDown(requested > 0 ? stack + static_cast<uint32_t>(requested) : stack);
        base = stack;
        // The range as RDRAM offsets; a stack in the scratchpad does not meet the area.
        if (size >= 1 && size <= kRdramSize - 1 && !isScratchpadAddress(stack)) {
            const uint32_t low = guest_address::rdramOffset(stack);
            const uint32_t high = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{low} + size, kRdramSize));
            if (!noteGuestStackRange(area, low, high)) return refuseMainStack(*ctx, low, high, area);
        }
    }
    scheduler.setCurrentThreadStack(base, static_cast<int32_t>(size), currentGp);
    setReturn(*ctx, static_cast<int32_t>(result));
}

void SetupHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t start = alignDown(argU32(*ctx, 0) + kGuestAlignment - 1);
    const uint32_t size = argU32(*ctx, 1);
    uint64_t limit = kHeapCeiling;
    if (size != 0 && size != 0xFFFF'FFFF) limit = std::min<uint64_t>(uint64_t{start} + size, kHeapCeiling);
    if (limit <= start) limit = kHeapCeiling;
    if (ctx->gpr[kGprGp].u32[0] == kProbeGp && readEnvPresence("ZOR7_IOPRP_PROBE") && start == kProbeHeapStart) {
        limit = std::min<uint64_t>(limit, kProbeHeapLimit);
        if (readEnvPresence("ZOR7_TRACE_HEAP"))
            printErrorLine("[ZOR7 heap] runtime arena=0x{:x}..0x{:x}", start, static_cast<uint32_t>(limit));
    }
    KernelRuntime* kernel = kernelRuntime(runtime);
    if (!kernel) return setReturn(*ctx, static_cast<int32_t>(start));
    uint32_t base = start >= kRdramSize ? start & (kRdramSize - 1) : start;
    base = std::min(base, kHeapCeiling);
    base = alignDown(base + kGuestAlignment - 1);
    kernel->setupGuestHeap(base, kDefaultHeapBase, static_cast<uint32_t>(limit));
    setReturn(*ctx, static_cast<int32_t>(kernel->guestHeapStart()));
}

void EndOfHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime* kernel = kernelRuntime(runtime);
    if (!kernel) return setReturn(*ctx, static_cast<int32_t>(kHeapCeiling));
    setReturn(*ctx, static_cast<int32_t>(kernel->guestHeapEnd()));
}

void GetMemorySize(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, static_cast<int32_t>(kRdramSize));
}

void InitTLB(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    std::vector<TlbEntry>& tlb = requireKernel(runtime).memory().tlb;
    for (TlbEntry& entry : tlb) entry = TlbEntry{};
    ctx->cop0Index = 0;
    ctx->cop0Random = tlb.empty() ? 0 : static_cast<uint32_t>(tlb.size() - 1);
    ctx->cop0EntryLo0 = ctx->cop0EntryLo1 = ctx->cop0Context = ctx->cop0PageMask = ctx->cop0EntryHi = 0;
    setReturn(*ctx, 0);
}

void findWordInRange(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const auto physicalOf = [](uint32_t word) {
        return word >= 0x8000'0000 && word < 0xC000'0000 ? word & 0x1FFF'FFFF : word;
    };
    const uint32_t value = argU32(*ctx, 2), wanted = physicalOf(value);
    const uint64_t start = (uint64_t{argU32(*ctx, 0)} + 3) & ~uint64_t{3};
    const uint64_t end = argU32(*ctx, 1) & ~3u;
    if (!rdram || start >= end) return setReturn(*ctx, 0);
    for (uint64_t address = start; address < end; address += 4) {
        const uint8_t* word = guestRangePointer(rdram, static_cast<uint32_t>(address), 4);
        if (!word) break;
        const uint32_t w = loadWord(word);
        if (w == value || physicalOf(w) == wanted) return setReturn(*ctx, static_cast<int32_t>(address));
    }
    setReturn(*ctx, 0);
}

void QueryBootMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    BootModeTable& table = bootModeTable();
    std::lock_guard lock(table.mutex);
    if (!table.built) buildBootModeTable(table, rdram);
    const auto found = table.records.find(static_cast<uint8_t>(argU32(*ctx, 0) & 0xFF));
    setReturn(*ctx, static_cast<int32_t>(found == table.records.end() ? 0 : found->second));
}

void GetThreadTLS(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeThread* thread = scheduler.currentThread();
    if (!thread) return setReturn(*ctx, 0);
    if (thread->tlsAddress == 0 && rdram) {
        uint32_t block;
        {
            TlsCounter& counter = tlsCounter();
            std::lock_guard lock(counter.mutex);
            block = counter.next++ % kTlsBlocks;
        }
        thread->tlsAddress = kTlsArea + block * kTlsBlockSize;
        zeroGuestBytesClamped(rdram, thread->tlsAddress, kTlsBlockSize, ClampUser::KernelServices);
    }
    setReturn(*ctx, rdram ? static_cast<int32_t>(thread->tlsAddress) : 0);
}

void Copy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t length = argU32(*ctx, 2);
    if (rdram && length != 0) {
        // Both ranges must lie inside one memory each; a copy that would run past the end copies nothing.
        uint8_t* destination = guestRangePointer(rdram, argU32(*ctx, 0), length);
        const uint8_t* source = guestRangePointer(rdram, argU32(*ctx, 1), length);
        if (destination && source) std::memmove(destination, source, length);
    }
    setReturn(*ctx, 0);
}

void GetEntryAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint8_t* word = guestRangePointer(rdram, kSyscallVector + 4 * argU32(*ctx, 0), 4);
    setReturn(*ctx, word ? static_cast<int32_t>(loadWord(word)) : 0);
}

void RegisterExitHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handler = argU32(*ctx, 0);
    if (handler == 0) return setReturn(*ctx, -1);
    KernelRuntime& kernel = requireKernel(runtime);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    kernel.addThreadExitHandler(scheduler.getCurrentThreadId(), ExitHandler{handler, argU32(*ctx, 1)});
    setReturn(*ctx, 0);
}

std::string readGuestCString(uint8_t* rdram, uint32_t address) {
    std::string text;
    if (!rdram || address == 0) return text;
    for (size_t i = 0; i < kGuestCStringLimit; ++i) {
        const char c = static_cast<char>(rdram[(address + i) & (kRdramSize - 1)]);
        if (c == '\0') break;
        text.push_back(c);
    }
    return text;
}

}  // namespace ps2_syscalls
