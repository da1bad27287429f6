/*
 * Builds the table through which guest code calls host functions by slot number, and turns slot
 * numbers back into names. The builder first fills the whole table with reporting functions, then
 * lays the supplied bindings over them: core entries by position, library and kernel entries by
 * looking up their names in the two included lists. A call to a slot left unbound ends in the
 * reporter, which prints the slot and its name and throws.
 */
#include "runtime/abi/HostServiceTable.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/ErrorLine.h"

namespace {

// Both lists are shared with rekastscan through names/*.txt: their order fixes the slot numbers.
constexpr std::string_view kStubNameList[] = {
#include "names/stub_names.inc"
};
constexpr std::string_view kKernelCallNameList[] = {
#include "names/kernel_calls.inc"
};
// One entry more than there are slots, because the repeated name at entry 405 gets none.
static_assert(std::size(kStubNameList) == kStubServiceCount + 1);
static_assert(std::size(kKernelCallNameList) == kKernelCallCount);

// Indexed by slot, so the order must follow HostServiceSlot; slots 7 and 8 share a name.
constexpr std::string_view kCoreServiceNames[kCoreServiceCount] = {
    "hostDispatchBranch", "hostAddCycles",      "hostWaitTimerCount",
    "hostWaitVSyncTicks", "hostRaiseException", "hostClearContextWord",
    "hostSyscall",        "hostVu0CallMicro",   "hostVu0CallMicro",
    "hostLoad128",        "hostStore128",       "hostThrowError",
    "hostRead8",          "hostWrite8",         "hostRead16",
    "hostWrite16",        "hostRead32",         "hostWrite32",
    "hostRead64",         "hostWrite64",        "hostBreak",
    "hostTrap",           "hostTlbRead",        "hostTlbWriteIndexed",
    "hostTlbWriteRandom", "hostTlbProbe",
};

// A service call carries no slot number, so each slot gets its own instantiation that knows its
// number.
template <uint32_t Slot>
void unimplementedService(uint8_t*, R5900Context*, PS2Runtime*) {
    reportUnimplementedHostService(Slot);
}

template <uint32_t... Slots>
constexpr std::array<RecompiledFunction, sizeof...(Slots)> makeUnimplementedServices(
    std::integer_sequence<uint32_t, Slots...>) {
    return {&unimplementedService<Slots>...};
}
constexpr auto kUnimplementedServices =
    makeUnimplementedServices(std::make_integer_sequence<uint32_t, kHostServiceCount>{});

HostServiceEntry asEntry(RecompiledFunction function) {
    return reinterpret_cast<HostServiceEntry>(function);
}

// The first match wins, so the repeated name resolves to entry 97, slot 123. Entry 406 lands in
// slot 431, one lower than its position suggests.
uint32_t slotOfStub(std::string_view name) {
    for (uint32_t entry = 0; entry < std::size(kStubNameList); ++entry)
        if (kStubNameList[entry] == name) return stubServiceSlot(entry);
    throw std::invalid_argument(fmt::format("'{}' is not in the stub-name list", name));
}

uint32_t slotOfKernelCall(std::string_view name) {
    for (uint32_t entry = 0; entry < std::size(kKernelCallNameList); ++entry)
        if (kKernelCallNameList[entry] == name) return kernelCallSlot(entry);
    throw std::invalid_argument(fmt::format("'{}' is not in the kernel-call list", name));
}

}  // namespace

HostServiceTable buildHostServiceTable(std::span<const HostServiceEntry> core,
                                       std::span<const HostServiceBinding> stubs,
                                       std::span<const HostServiceBinding> kernelCalls) {
    HostServiceTable table{};
    table.version = kHostServiceTableVersion;
    table.contextSize = kGuestContextSize;
    table.pcOffset = kGuestContextPcOffset;
    table.fprOffset = kGuestContextFprOffset;
    // Must run before the bindings, so that a missing or null one leaves the reporter in its slot.
    for (uint32_t slot = 0; slot < kHostServiceCount; ++slot)
        table.services[slot] = asEntry(kUnimplementedServices[slot]);
    for (uint32_t slot = 0; slot < core.size() && slot < kCoreServiceCount; ++slot)
        if (core[slot]) table.services[slot] = core[slot];
    // An unknown name throws only when its function is set; a later binding of the same name
    // replaces the earlier one.
    for (const auto& binding : stubs)
        if (binding.function) table.services[slotOfStub(binding.name)] = asEntry(binding.function);
    for (const auto& binding : kernelCalls)
        if (binding.function) table.services[slotOfKernelCall(binding.name)] = asEntry(binding.function);
    return table;
}

std::string_view hostServiceName(uint32_t slot) {
    if (slot < kCoreServiceCount) return kCoreServiceNames[slot];
    if (slot < kFirstKernelCallSlot) {
        // Reverses stubServiceSlot: slot 430 is entry 404, while slot 431 gives 405 and steps over
        // the repeated name to 406.
        const uint32_t entry = slot - kFirstStubSlot;
        return kStubNameList[entry < kDuplicateStubEntry ? entry : entry + 1];
    }
    if (slot < kHostServiceCount) return kKernelCallNameList[slot - kFirstKernelCallSlot];
    return {};
}

void reportUnimplementedHostService(uint32_t slot) {
    const std::string_view name = hostServiceName(slot);
    printErrorLine("Warning: Unimplemented host service called. slot={} name={}", slot, name);
    std::fflush(stderr);
    throw std::runtime_error(fmt::format("Unimplemented host service called: {} (slot {})", name, slot));
}
