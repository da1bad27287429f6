#pragma once
// The host-service table corvane hands to the guest module: the core services of this folder and
// every kernel call and SDK service the host provides, bound by their list names.

#include <array>

#include "runtime/abi/HostServiceTable.h"

// The table the guest module receives: built once, on first use.
const HostServiceTable& hostServiceTable();

// The 26 core services, by slot (CoreServiceSlots.cpp).
std::array<HostServiceEntry, kCoreServiceCount> coreHostServices();
