#pragma once

// The contract between corvane and the guest module (zor7-guest.dll): the host-service table the
// host hands over, the image record the module fills, the address-slot table and the form of
// every recompiled function. Header-only, so guest modules include it without linking the runtime.
// All integers are little-endian; the records are read by offset on both sides.

#include <cstddef>
#include <cstdint>

#include "runtime/abi/R5900Context.h"

class PS2Runtime;

// Every recompiled guest function, and every host service in slots 26 to 699. Arguments and
// results travel in the context; the runtime pointer is opaque to guest code.
using RecompiledFunction = void (*)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// A slot of the host-service table. Core slots (0 to 25) have their own signatures; the caller
// converts the entry to the slot's real type before calling it.
using HostServiceEntry = void (*)();

inline constexpr char kGuestModuleFileName[] = "zor7-guest.dll";
inline constexpr char kAttachGuestExport[] = "zor7AttachGuest";

inline constexpr uint32_t kHostServiceTableVersion = 1;
inline constexpr uint32_t kGuestContextSize = 1648;  // sizeof(R5900Context)
inline constexpr uint32_t kGuestContextPcOffset = 0x200;
inline constexpr uint32_t kGuestContextFprOffset = 0x5E4;
static_assert(sizeof(R5900Context) == kGuestContextSize);
static_assert(offsetof(R5900Context, pc) == kGuestContextPcOffset);
static_assert(offsetof(R5900Context, fpr) == kGuestContextFprOffset);

inline constexpr uint32_t kCoreServiceCount = 26;   // slots 0 to 25
inline constexpr uint32_t kFirstStubSlot = 26;      // SDK library services, in stub-name order
inline constexpr uint32_t kStubServiceCount = 553;  // the stub-name list without its second sceSifLoadElfPart
inline constexpr uint32_t kFirstKernelCallSlot = kFirstStubSlot + kStubServiceCount;  // 579
inline constexpr uint32_t kKernelCallCount = 121;
inline constexpr uint32_t kHostServiceCount = kFirstKernelCallSlot + kKernelCallCount;  // 700

// The stub-name list holds "sceSifLoadElfPart" twice; its later entry has no slot of its own and
// is served by the slot of the earlier one.
inline constexpr uint32_t kDuplicateStubEntry = 405;
inline constexpr uint32_t kDuplicatedStubEntry = 97;

// The core services, by slot. Their arguments and results are the runtime's own (see
// runtime/abi/HostServiceTable.h for the host side); every other slot is a RecompiledFunction.
enum HostServiceSlot : uint32_t {
    kSlotDispatchBranch = 0,
    kSlotAddCycles = 1,
    kSlotWaitTimerCount = 2,
    kSlotWaitVSyncTicks = 3,
    kSlotRaiseException = 4,
    kSlotClearContextWord = 5,
    kSlotSyscall = 6,
    kSlotVu0CallMicro = 7,          // VCALLMS
    kSlotVu0CallMicroRegister = 8,  // VCALLMSR
    kSlotLoad128 = 9,
    kSlotStore128 = 10,
    kSlotThrowError = 11,
    kSlotRead8 = 12,
    kSlotWrite8 = 13,
    kSlotRead16 = 14,
    kSlotWrite16 = 15,
    kSlotRead32 = 16,
    kSlotWrite32 = 17,
    kSlotRead64 = 18,
    kSlotWrite64 = 19,
    kSlotBreak = 20,
    kSlotTrap = 21,
    kSlotTlbRead = 22,          // TLBR
    kSlotTlbWriteIndexed = 23,  // TLBWI
    kSlotTlbWriteRandom = 24,   // TLBWR
    kSlotTlbProbe = 25,         // TLBP
};

// The forms of the core services, by slot (the guest module converts the table entry to these).
namespace core_service {
using DispatchBranch = bool (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                uint32_t source, uint32_t returnAddress, uint32_t kind, const char* label);
using AddCycles = bool (*)(PS2Runtime* runtime, uint64_t cycles);
using WaitTimerCount = bool (*)(PS2Runtime* runtime, uint64_t timer, uint32_t ticks);
using WaitVSyncTicks = void (*)(PS2Runtime* runtime, uint32_t ticks, uint32_t resumePc);  // does not return
using RaiseException = void (*)(void* ignored, R5900Context* ctx, uint32_t code);
using ClearContextWord = uint64_t (*)(void* ignored, R5900Context* ctx);
using Syscall = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t code);
using Vu0CallMicro = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
using Load128 = uint8_t* (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint8_t* result);
using Store128 = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                          const uint8_t* bytes);
using ThrowError = void (*)(const char* message);  // does not return
template <typename T>
using Read = T (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
template <typename T>
using Write = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, T value);
using Instruction = void (*)(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);  // BREAK, traps, TLB
}  // namespace core_service

// The slot of an SDK library service, by its entry in the stub-name list.
constexpr uint32_t stubServiceSlot(uint32_t stubEntry) {
    if (stubEntry == kDuplicateStubEntry) stubEntry = kDuplicatedStubEntry;
    return stubEntry < kDuplicateStubEntry ? kFirstStubSlot + stubEntry : kFirstStubSlot + stubEntry - 1;
}
// The slot of an EE kernel call, by its entry in the kernel-call list.
constexpr uint32_t kernelCallSlot(uint32_t kernelEntry) {
    return kFirstKernelCallSlot + kernelEntry;
}

// One constant record in the host program, passed to the guest by address. The slot count is
// not stored: both sides know it.
struct HostServiceTable {
    uint32_t version;
    uint32_t contextSize;
    uint32_t pcOffset;
    uint32_t fprOffset;
    HostServiceEntry services[kHostServiceCount];

    // A slot's entry in its real type, e.g. service<RecompiledFunction>(kernelCallSlot(5)).
    template <typename Fn>
    Fn service(uint32_t slot) const {
        return reinterpret_cast<Fn>(services[slot]);
    }
};
static_assert(offsetof(HostServiceTable, services) == 16);
static_assert(sizeof(HostServiceTable) == 16 + 8 * kHostServiceCount);

// The guest address range that recompiled code may occupy: one slot per 4-byte address.
inline constexpr uint32_t kGuestCodeStart = 0x140000;
inline constexpr uint32_t kGuestCodeEnd = 0x840000;
inline constexpr uint32_t kAddressSlotCount = (kGuestCodeEnd - kGuestCodeStart) / 4;  // 0x1C0000
static_assert(kAddressSlotCount == 0x1C0000);

// Filled by the attach export; the host zeroes it before the call.
struct GuestImage {
    uint32_t start;                   // guest address of the first slot
    uint32_t end;                     // guest address one past the last slot
    uint32_t count;                   // number of code pointers
    uint32_t reserved;                // not read
    const RecompiledFunction* slots;  // entry i belongs to start + 4 * i; null: no function starts there
};
static_assert(offsetof(GuestImage, slots) == 16 && sizeof(GuestImage) == 24);

// The host's process-wide map from guest pc to recompiled code, indexed by (pc - 0x140000) / 4.
struct AddressSlotTable {
    RecompiledFunction slots[kAddressSlotCount];

    static constexpr bool covers(uint32_t pc) { return pc >= kGuestCodeStart && pc < kGuestCodeEnd; }
    // The function that starts at pc, or null (also for a pc outside the covered range).
    RecompiledFunction lookup(uint32_t pc) const { return covers(pc) ? slots[(pc - kGuestCodeStart) / 4] : nullptr; }
};

// The attach export every guest module defines: it keeps the host's table and fills the image.
// A false result means the module refuses this host.
using AttachGuestFunction = bool (*)(const HostServiceTable* host, GuestImage* image);
extern "C" __attribute__((visibility("default"))) bool zor7AttachGuest(const HostServiceTable* host, GuestImage* image);
