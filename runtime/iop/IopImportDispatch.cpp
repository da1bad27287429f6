// The IOP kernel libraries behind the import stubs: which host library answers a trapped call, the
// fallback to a guest module's export library, and the small libraries answered here (heaplib, modload,
// mcman's card-presence check, sifman's transfer with a completion callback).

#include <fmt/format.h>

#include "common/TextUtil.h"
#include "runtime/iop/IopEmulator.h"

namespace orun::iop::detail {

namespace {

constexpr int32_t kErrAccess = -13;
constexpr int32_t kRefused = -1;
constexpr uint32_t kHeapIdBytes = 16;
constexpr uint32_t kHeapAlignment = 16;
constexpr uint16_t kIomanFirmwareVersion = 0x102;
constexpr uint16_t kMcmanVersion = 0x203;
constexpr uint16_t kMcmanDetectCard = 21;
constexpr uint16_t kSifmanTransfer = 7;
constexpr uint16_t kSifmanTransferWithCallback = 32;
constexpr uint16_t kModloadIndex = 13;
constexpr const char* kCardMarkers[2] = {"mc0:/.orun-mounted", "mc1:/.orun-mounted"};

}  // namespace

// Tries the library names in order. The result tells the caller whether the host answered, a guest
// function is to run instead, or nobody took the call.
int32_t IopEmulator::Impl::dispatchImport(const IopImport& import, IopCpuState& s) {
    const uint16_t index = import.index;
    const auto is = [&](std::string_view name) { return TextUtil::EqualsIgnoringCase(import.library, name); };
    // The two ways to end differ for a declined index: orFallback looks for a guest module's
    // export, while orReturn reports it as not handled straight away.
    const auto orFallback = [&](bool handled) { return handled ? kImportHandled : passToGuestExport(import, s); };
    const auto orReturn = [](bool handled) { return handled ? kImportHandled : kImportNotHandled; };

    if (is("sysmem")) return orFallback(sysmem.dispatchImport(index, s));
    if (is("cdvdman")) {
        if (!cdvdman.dispatchImport(index, s)) return passToGuestExport(import, s);
        // A call may leave a completion callback behind. It is queued for kCallbackDelay later
        // instead of being run inside the call, and the flag is cleared so that it is queued once.
        if (CdvdPendingCallback& pending = cdvdman.pendingCallback; pending.pending) {
            pending.pending = false;
            addTimedCallback(clock + kCallbackDelay,
                             {pending.function, pending.gp, static_cast<uint32_t>(pending.reason)});
        }
        return kImportHandled;
    }
    if (is("loadcore")) return orFallback(loadcore.dispatchImport(index, s));

    // Applies to calls made inside a nested guest call while no thread is current. It has to come
    // before the kernel libraries below answer; sysmem, cdvdman and loadcore calls have already
    // returned by this point.
    if (!kernel.current && guestCallDepth != 0) waitOutsideThread(import.library, index, s);

    if (is("thbase") || is("threadman")) return orReturn(kernel.dispatchThreadImport(index, s, clock));
    if (is("thsemap")) return orReturn(kernel.dispatchSemaphoreImport(index, s));
    if (is("thevent")) return orReturn(kernel.dispatchEventFlagImport(index, s));
    if (is("sifcmd")) return orReturn(sif.dispatchSifcmdImport(index, s));
    if (is("intrman")) return orFallback(intrman.dispatchImport(index, s));
    if (is("modload")) {
        if (index != kModloadIndex) return passToGuestExport(import, s);
        setReturnValue(s, 0);
        return kImportHandled;
    }
    if (is("ioman")) return dispatchIoman(import, s);
    if (is("mcman")) return dispatchMcman(import, s);
    if (is("sifman")) {
        if (index == kSifmanTransferWithCallback) return dispatchSifmanTransfer(s);
        return orReturn(sif.dispatchSifmanImport(index, s));
    }
    if (is("vblank")) return orFallback(vblank.dispatchImport(index, s, clock));
    if (is("timrman")) return orFallback(timers.dispatchImport(index, s, clock));
    if (is("dmacman")) {
        // The result is ignored, so every dmacman index counts as handled. Interrupt requests are
        // drained before returning to the guest.
        dmacman.dispatchImport(index, s);
        drainInterruptRequests();
        return kImportHandled;
    }
    if (is("stdio")) return orFallback(stdio.dispatchImport(index, s));
    if (is("sysclib")) return orReturn(sysclib.dispatchImport(index, s));
    if (is("heaplib")) return orFallback(dispatchHeaplib(index, s));
    return passToGuestExport(import, s);
}

int32_t IopEmulator::Impl::passToGuestExport(const IopImport& import, IopCpuState& s) {
    // An address of 0 means that no guest module exports this library, version and index.
    if (const uint32_t function = exports.exportedFunction(import.library, import.version, import.index)) {
        // The guest function runs in place of the stub and returns to the importer's ra.
        s.pc = function;
        // Drops a branch still pending from the stub, so that it cannot replace the pc just set.
        s.branchPending = false;
        return kImportToGuest;
    }
    log(IopLogLevel::Warning, fmt::format("[IOP] unhandled import {}:{} version=0x{:x} pc=0x{:x}", import.library,
                                          import.index, import.version, s.pc));
    // The guest carries on with 0 in v0 rather than whatever the register held before.
    setReturnValue(s, 0);
    return kImportNotHandled;
}

// Guest device registration comes first, whatever the version. The host's firmware files answer
// only for version 0x102 and only when no guest module exports the same function, so a loaded
// ioman module takes precedence; what remains goes to the guest export.
int32_t IopEmulator::Impl::dispatchIoman(const IopImport& import, IopCpuState& s) {
    if (ioman.dispatchDeviceImport(import.index, s, *this)) return kImportHandled;
    if (import.version == kIomanFirmwareVersion &&
        exports.exportedFunction("ioman", import.version, import.index) == 0 &&
        ioman.dispatchFirmwareImport(import.index, s))
        return kImportHandled;
    return passToGuestExport(import, s);
}

int32_t IopEmulator::Impl::dispatchMcman(const IopImport& import, IopCpuState& s) {
    // Only index 21 of version 0x203 is answered here, and a guest mcman that exports it wins.
    if (import.version != kMcmanVersion || import.index != kMcmanDetectCard ||
        exports.exportedFunction("mcman", import.version, import.index) != 0)
        return passToGuestExport(import, s);
    const auto port = static_cast<int32_t>(s.gpr[kGprA0]);
    const auto slot = static_cast<int32_t>(s.gpr[kGprA1]);
    int32_t result = kErrAccess;
    // The port test also keeps the index into kCardMarkers in range; any other port or slot keeps
    // the access error.
    if ((port == 0 || port == 1) && slot == 0) {
        if (const std::string marker = host.resolveModulePath(kCardMarkers[port]); !marker.empty()) {
            // A card counts as present when its marker file can be opened. The contents do not
            // matter, so the handle is closed at once.
            if (const uint64_t handle = host.openHostFile(marker); handle != 0) {
                host.closeHostFile(handle);
                result = 0;
            }
        }
    }
    // Logs the first call and then only a result that differs from the last one, so that repeated
    // polling does not fill the log.
    if (!cardDetectLogged || result != lastCardDetectResult) {
        log(IopLogLevel::Info, fmt::format("[IOP] McDetectCard2 port={} slot={} result={}", port, slot, result));
        cardDetectLogged = true;
        lastCardDetectResult = result;
    }
    setReturnValue(s, result);
    return kImportHandled;
}

// sifman 32: a SIF DMA (a0 descriptors, a1 count) whose completion function a2 runs with argument a3
// 128 cycles later.
int32_t IopEmulator::Impl::dispatchSifmanTransfer(IopCpuState& s) {
    // Both are read before the transfer runs, since that call is handed the registers and writes
    // its answer to v0.
    const uint32_t function = s.gpr[kGprA2];
    const uint32_t argument = s.gpr[kGprA3];
    // The callback is queued only if the transfer was taken, left a non-zero v0 and came with a
    // function. The caller gets the transfer's own v0.
    if (sif.dispatchSifmanImport(kSifmanTransfer, s) && s.gpr[kGprV0] != 0 && function != 0)
        addTimedCallback(clock + kCallbackDelay, {function, s.gpr[kGprGp], argument});
    return kImportHandled;
}

// heaplib: heaps are plain IOP heap blocks.
bool IopEmulator::Impl::dispatchHeaplib(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    switch (index) {
        case 4:  // create a heap: its id is a 16-byte block
            // The block serves only as a unique non-zero id, and nothing is stored in it here; v0
            // is 0 when the heap is full.
            s.gpr[kGprV0] = bus.allocate(kHeapIdBytes, kHeapAlignment);
            return true;
        case 5:  // delete a heap
            // Releases just the id block. Blocks allocated through the heap stay until each is
            // freed by index 7.
            if (a0 != 0) bus.free(a0);
            setReturnValue(s, 0);
            return true;
        case 6:  // allocate from a heap (any heap is the IOP heap)
            s.gpr[kGprV0] = bus.allocate(a1, kHeapAlignment);
            return true;
        case 7:  // free a block
            setReturnValue(s, bus.free(a1) ? 0 : kRefused);
            return true;
        case 8:
            // This is the largest single gap, not the total free space, and a0 is not consulted.
            s.gpr[kGprV0] = bus.largestFreeBlock();
            return true;
        case 11:
            setReturnValue(s, 0);
            return true;
        case 15: {  // the size of the block holding a0
            int32_t size = kRefused;
            // The address may lie anywhere inside the block, and blocks do not overlap, so at most
            // one matches. The size is the rounded one: a 20-byte request reports 32. The start
            // test guards the unsigned subtraction.
            for (const IopHeapBlock& block : bus.heapBlocks())
                if (a0 >= block.start && a0 - block.start < block.size) size = static_cast<int32_t>(block.size);
            setReturnValue(s, size);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orun::iop::detail
