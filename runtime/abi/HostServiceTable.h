#pragma once

// The host side of the host-service table: how services are bound into it by their list names, the
// name of every slot, and the stand-in body of slots whose service the host does not provide. The table
// corvane hands to the guest module is built in runtime/core (HostServiceBindings.h).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/abi/GuestModuleAbi.h"

// A service of the stub-name or kernel-call list, bound by its list name.
struct HostServiceBinding {
    std::string_view name;
    RecompiledFunction function;
};

// Builds a table: core[slot] for the core slots, each binding at the slot of its name in its list,
// and the unimplemented-service body of its own slot everywhere else (also for null entries).
// Throws std::invalid_argument for a binding whose name is not in its list.
HostServiceTable buildHostServiceTable(std::span<const HostServiceEntry> core,
                                       std::span<const HostServiceBinding> stubs,
                                       std::span<const HostServiceBinding> kernelCalls);

// The service name of a slot ("hostSyscall", "sceCdRead", "CreateThread"); empty for slot 700 on.
std::string_view hostServiceName(uint32_t slot);

// The body of every slot whose service the host does not provide: reports the slot on standard error and
// throws std::runtime_error naming it, which ends the guest thread that called it.
[[noreturn]] void reportUnimplementedHostService(uint32_t slot);
