// The table corvane hands the guest module: every service the host provides, bound by its list name. Kept
// apart from the table builder, so that code which only names slots does not link every service.

#include "runtime/core/HostServiceBindings.h"

#include <array>
#include <span>
#include <vector>

#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/stubs/SdkServices.h"

namespace {

// Slots not named here answer with the unimplemented-service body; the core slots are CoreServiceSlots.cpp's.
std::vector<HostServiceBinding> join(std::span<const HostServiceBinding> a, std::span<const HostServiceBinding> b) {
    std::vector<HostServiceBinding> all(a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

}  // namespace

const HostServiceTable& hostServiceTable() {
    static const HostServiceTable table =
        buildHostServiceTable(coreHostServices(), join(ps2_stubs::sdkServiceBindings(), ps2_stubs::sifStubBindings()),
                              join(ps2_syscalls::kernelCallBindings(), ps2_syscalls::sifKernelCallBindings()));
    return table;
}
