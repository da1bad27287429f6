// The SIF below RPC: command handlers and IOP-to-EE command dispatch, commands with extra data for
// IOP RAM, the SIF registers and command buffers, SIF DMA between EE memory and IOP RAM, and the IOP
// heap calls.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/PS2IopHostAdapter.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/kernel/SifCommandState.h"

namespace {

using ps2_syscalls::iopRamOffset;
using ps2_syscalls::SifRuntime;
using ps2_syscalls::sifRuntime;

// Moves data between EE memory and IOP RAM within the calling service, and queues guest handlers
// for commands coming from the IOP. Transfers go through a host-side byte vector, with the guest
// range checked whole before it is touched. sceSifSetDma and sceSifGetOtherData also announce each
// transfer to the IOP system before and after the move. Both sceSifSendCmd forms share
// sendCommandExtra and differ in what they return. dispatchSifCommand takes its handler from the
// shared command state under that state's mutex, then hands a heap copy of the packet to the
// scheduler.
constexpr uint32_t kMinCommandPacket = 16;
constexpr uint32_t kMaxCommandPacket = 112;
constexpr uint32_t kCommandBlockAlignment = 16;
constexpr uint32_t kMaxDmaDescriptors = 32;
constexpr uint32_t kDmaDescriptorBytes = 16;
// Largest single transfer, 32 MiB inclusive. It is signed because guest sizes are read as signed,
// and zero or negative ones are sorted out separately.
constexpr int32_t kMaxDmaBytes = 0x200'0000;
constexpr int kDmacRow = 1;
constexpr int32_t kSifDmaCause = 5;
constexpr uint32_t kPcmTapCaller = 0x0016'ABD0;  // the game's stream-upload call site
constexpr int kOversizedReportBudget = 32;
constexpr int kSendCmdLogBudget = 5;
constexpr uint32_t kReceiveRecordFields = 16;  // +16 source, +20 destination, +24 size

// size bytes of EE memory from address; false when they do not all lie in the memory the address starts in.
bool copyFromGuest(uint8_t* rdram, uint32_t address, uint32_t size, std::vector<uint8_t>& out) {
    // The vector takes the new size even when the copy then fails, so its contents count only if
    // the result is true.
    out.resize(size);
    if (size == 0) return true;
    const uint8_t* whole = guestRangePointer(rdram, address, size);
    if (!whole) return false;
    std::memcpy(out.data(), whole, size);
    return true;
}

// All or nothing: a range that does not fit leaves guest memory unchanged. An empty vector
// succeeds without looking at the address.
bool copyToGuest(uint8_t* rdram, uint32_t address, const std::vector<uint8_t>& bytes) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    if (size == 0) return true;
    uint8_t* whole = guestRangePointer(rdram, address, size);
    if (!whole) return false;
    std::memcpy(whole, bytes.data(), size);
    return true;
}

// The extra data of a command into IOP RAM: 1 when there is nothing to move or it was moved, else 0.
int32_t sendCommandExtra(uint8_t* rdram, R5900Context& ctx, SifRuntime* runtime) {
    // The command's extra data is described by a3 (source) and stack offsets 16 (destination) and
    // 20 (size).
    const uint32_t destination = readGuestStackArgument(rdram, ctx, 16);
    const uint32_t size = readGuestStackArgument(rdram, ctx, 20);
    const uint32_t source = argU32(ctx, 3);
    if (size == 0 || source == 0 || destination == 0) return 1;
    const std::optional<uint32_t> offset = iopRamOffset(destination, size);
    if (!offset) return 0;
    // The EE bytes are fetched before the IOP lock is taken, so a bad source range is refused
    // without involving the IOP.
    std::vector<uint8_t> bytes;
    if (!copyFromGuest(rdram, source, size, bytes)) return 0;
    if (!runtime || !runtime->iopSystem()) return 0;
    orun::iop::IopSystem& iop = *runtime->iopSystem();
    const orun::iop::IopSystem::Lock hold = iop.lock();
    std::memcpy(iop.bus().ram() + *offset, bytes.data(), size);
    // The memcpy writes straight into the RAM array, so the bus has to be told which range
    // changed.
    iop.bus().markWritten(*offset, size);
    return 1;
}

// The PCM tap: every stream upload of the game's stream call site, appended to the file named by
// ZOR7_TAP_STREAM_PCM and flushed at once, since the process ends without closing it.
void tapStreamUpload(SifRuntime* runtime, const R5900Context& ctx, uint32_t source, uint32_t destination,
                     const std::vector<uint8_t>& bytes) {
    // Both statics are set once: the variable is read on the first upload, and the file is opened,
    // and emptied, on the first one from the matching call site. A failed open is not tried again.
    static const char* const path = readEnvPath("ZOR7_TAP_STREAM_PCM");
    if (!path || ctx.gpr[kGprRa].u32[0] != kPcmTapCaller) return;
    static std::FILE* const file = std::fopen(path, "wb");
    if (!file) return;
    const uint32_t tick = runtime ? static_cast<uint32_t>(runtime->scheduler()->currentTick()) : 0;
    // Each record is a 16-byte header of four 32-bit words followed by the data, so a 2048-byte
    // upload adds 2064 bytes. The last word is the length a reader needs to find the next record.
    const uint32_t header[4] = {tick, source, destination, static_cast<uint32_t>(bytes.size())};
    std::fwrite(header, sizeof header, 1, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
}

// Bound with a null context, as no guest register state goes with a DMA notice. The binding has to
// stay alive until notifySifDma returns.
void notify(SifRuntime* runtime, uint8_t* rdram, const SifDmaNotice& notice) {
    if (!runtime || !runtime->iopSystem() || !runtime->iopHostAdapter()) return;
    const auto binding = runtime->iopHostAdapter()->bindEeCaller(nullptr, rdram);
    runtime->iopSystem()->notifySifDma(notice);
}

// Hands out 1, 2, 3 and so on, and skips 0 when the counter wraps, because sceSifSetDma returns 0
// for failure.
uint32_t nextDmaTransferId() {
    static std::mutex mutex;
    static uint32_t counter = 0;
    const std::lock_guard hold(mutex);
    if (counter == 0) {
        counter = 2;
        return 1;
    }
    return counter++;
}

}  // namespace

namespace ps2_syscalls {

// For 0xA0010000 and length 0x1000 the offset is 0x10000. For 0x1FFF00 and length 0x200 just 0x100
// bytes remain, so there is no result.
std::optional<uint32_t> iopRamOffset(uint32_t address, uint64_t length) {
    constexpr uint32_t kIopRamSize = 0x20'0000;
    const bool mapped = address < kIopRamSize || (address >= 0x8000'0000 && address - 0x8000'0000 < kIopRamSize) ||
                        (address >= 0xA000'0000 && address - 0xA000'0000 < kIopRamSize);
    const uint32_t offset = address & 0x1FFF'FFFF;
    // mapped is tested first: it guarantees an offset below the RAM size, so the subtraction
    // cannot wrap.
    if (!mapped || length > kIopRamSize - offset) return std::nullopt;
    return offset;
}

}  // namespace ps2_syscalls

namespace ps2_stubs {

// Queues the handler and returns without waiting for it. The packet stays the caller's and may be
// reused at once; the heap copy belongs to the queued invocation, whose continuation frees it.
bool dispatchSifCommand(SifRuntime& runtime, uint32_t id, const uint8_t* packet, uint32_t size) {
    uint8_t* rdram = runtime.memory().rdram;
    if (!rdram || !packet || size < kMinCommandPacket || size > kMaxCommandPacket) return false;
    CommandHandler handler;
    {
        SifCommandState& state = commandState();
        const std::lock_guard hold(state.mutex);
        const auto it = state.handlers.find(id);
        if (it == state.handlers.end() || it->second.handler == 0) return false;
        // Copied out so that the state mutex is released before guest memory is allocated and the
        // invocation queued.
        handler = it->second;
    }
    if (!runtime.hasRecompiledFunction(handler.handler)) return false;
    const uint32_t block = runtime.guestMalloc(size, kCommandBlockAlignment);
    if (block == 0) return false;
    uint8_t* host = guestRangePointer(rdram, block, size);
    if (!host) {
        runtime.guestFree(block);
        return false;
    }
    std::memcpy(host, packet, size);
    // Building or queueing the frame can throw. The block is then freed here, as no continuation
    // will run to do it.
    try {
        EeInvocationFrame frame;
        frame.kind = EeInvocationFrame::Kind::SifCommand;
        frame.tag = id;
        frame.context = runtime.mainContext();
        frame.context.pc = handler.handler;
        // The handler receives the packet copy in register 4 and its registered argument,
        // sign-extended, in register 5.
        setGprLow64(frame.context, 4, block);
        setGprLow64(frame.context, 5,
                    static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(handler.argument))));
        setGprLow64(frame.context, 6, 0);
        setGprLow64(frame.context, 7, 0);
        setGprLow64(frame.context, kGprSp, 0);
        setGprLow64(frame.context, kGprRa, 0);
        // The runtime is captured by reference and so must outlive the queued invocation.
        frame.continuation = [&runtime, block](const R5900Context&, R5900Context&) { runtime.guestFree(block); };
        runtime.scheduler()->queueInvocation(std::move(frame));
    } catch (const std::exception&) {
        runtime.guestFree(block);
        return false;
    }
    return true;
}

void sceSifSendCmd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    setReturn(*ctx, sendCommandExtra(rdram, *ctx, sif));
}

// Works in two passes: the first checks every descriptor, the second moves the data. A list with
// one bad entry is therefore refused before anything is written or announced.
void sceSifSetDma(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    struct Transfer {
        uint32_t source, destination;
        int32_t size;
    };
    const uint32_t descriptors = argU32(*ctx, 0);
    const uint32_t count = argU32(*ctx, 1);
    if (descriptors == 0 || count == 0 || count > kMaxDmaDescriptors) {
        setReturn(*ctx, 0);
        return;
    }
    std::vector<Transfer> transfers;
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t* d = guestRangePointer(rdram, descriptors + kDmaDescriptorBytes * j, kDmaDescriptorBytes);
        if (!d) {
            setReturn(*ctx, 0);
            return;
        }
        // Three words are used: source, destination and size at offsets 0, 4 and 8. Sizes of zero
        // or less are skipped without failing the list, so sizes 0x100, 0 and 0x80 give two
        // transfers.
        const Transfer t{loadWord(d), loadWord(d + 4), static_cast<int32_t>(loadWord(d + 8))};
        if (t.size <= 0) continue;
        if (t.size > kMaxDmaBytes || !sif || !sif->iopSystem() ||
            !isGuestRangeMappable(rdram, t.source, static_cast<uint32_t>(t.size)) ||
            !iopRamOffset(t.destination, static_cast<uint32_t>(t.size))) {
            setReturn(*ctx, 0);
            return;
        }
        transfers.push_back(t);
    }
    std::vector<uint8_t> bytes;
    for (const Transfer& t : transfers) {
        const uint32_t size = static_cast<uint32_t>(t.size);
        // The second field is 0 before the move and 1 after it; the first is 0 for this direction
        // and 1 for sceSifGetOtherData. The early notice must precede the write, while IOP RAM
        // still holds its old bytes.
        notify(sif, rdram, {0, 0, t.source, t.destination, size});
        if (!copyFromGuest(rdram, t.source, size, bytes) || !sif->writeIopMemory(t.destination, bytes.data(), size)) {
            setReturn(*ctx, 0);
            return;
        }
        tapStreamUpload(sif, *ctx, t.source, t.destination, bytes);
        notify(sif, rdram, {0, 1, t.source, t.destination, size});
    }
    // Raised once for the whole list, after the last transfer, so a handler finds all the data in
    // place.
    if (sif && sif->scheduler()) sif->scheduler()->dispatchInterruptCause(kDmacRow, kSifDmaCause);
    setReturn(*ctx, static_cast<int32_t>(nextDmaTransferId()));
}

// Needs no look at the transfer id: sceSifSetDma has finished copying by the time it returns, and
// a negative status means the transfer is over.
void sceSifDmaStat(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, -1);
}

void sceSifGetOtherData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    static int oversizedReports = 0;
    const uint32_t record = argU32(*ctx, 0);
    const uint32_t source = argU32(*ctx, 1);
    const uint32_t destination = argU32(*ctx, 2);
    const int32_t size = argS32(*ctx, 3);
    // Nothing to move counts as success, with no notice sent and the receive record left alone.
    if (size <= 0) {
        setReturn(*ctx, 0);
        return;
    }
    if (size > kMaxDmaBytes) {
        // The guest gets -1 each time, but only the first 32 rejections are printed.
        if (oversizedReports < kOversizedReportBudget) {
            ++oversizedReports;
            printErrorLine("sceSifGetOtherData rejected oversized transfer size=0x{:x}", size);
        }
        setReturn(*ctx, -1);
        return;
    }
    const uint32_t length = static_cast<uint32_t>(size);
    notify(sif, rdram, {1, 0, source, destination, length});
    std::vector<uint8_t> bytes(length);
    // The order matters: both ranges are tested before the IOP read, and EE memory is written
    // last, so a failure leaves the destination as it was. In that case the notice sent before the
    // move has no closing one.
    const bool moved = sif && sif->probeIopRange(source, length) && isGuestRangeMappable(rdram, destination, length) &&
                       sif->readIopMemory(source, bytes.data(), length) && copyToGuest(rdram, destination, bytes);
    if (!moved) {
        setReturn(*ctx, -1);
        return;
    }
    // Filling in the receive record is optional: if its range does not translate, the transfer
    // still succeeds.
    if (uint8_t* fields = guestRangePointer(rdram, record + kReceiveRecordFields, 12)) {
        storeWord(fields, source);
        storeWord(fields + 4, destination);
        storeWord(fields + 8, length);
    }
    notify(sif, rdram, {1, 1, source, destination, length});
    setReturn(*ctx, 0);
}

void sceSifAllocIopHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    setReturn(*ctx, sif ? static_cast<int32_t>(sif->iopAllocate(argU32(*ctx, 0))) : 0);
}

// Same allocator as sceSifAllocIopHeap, but the size is the second argument.
void sceSifAllocSysMemory(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    setReturn(*ctx, sif ? static_cast<int32_t>(sif->iopAllocate(argU32(*ctx, 1))) : 0);
}

void sceSifFreeIopHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    setReturn(*ctx, sif && sif->iopFree(argU32(*ctx, 0)) ? 0 : -1);
}

void sceSifFreeSysMemory(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    sceSifFreeIopHeap(rdram, ctx, runtime);
}

void sceSifSetIopAddr(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, argS32(*ctx, 1));
}

}  // namespace ps2_stubs

namespace ps2_syscalls {

// Unlike the form in ps2_stubs, this one drops the result of the copy and reports 1 even when the
// extra data could not be placed.
void sceSifSendCmd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SifRuntime* const sif = sifRuntime(runtime);
    static int logLines = 0;
    const uint32_t destination = rdram ? readGuestStackArgument(rdram, *ctx, 16) : 0;
    sendCommandExtra(rdram, *ctx, sif);
    if (logLines < kSendCmdLogBudget) {
        ++logLines;
        writeRuntimeLogLine(fmt::format("[sceSifSendCmd] cid=0x{:x} packet=0x{:x} psize=0x{:x} extra=0x{:x}\n",
                                        argU32(*ctx, 0), argU32(*ctx, 1), argU32(*ctx, 2), destination));
    }
    setReturn(*ctx, 1);
}

}  // namespace ps2_syscalls
