#pragma once
// The disc as IOP code reads it through the cdvdman library: an ISO-9660 volume made from the host's
// disc folder, with the library's own small state (error code, callback, event flag).

#include <cstdint>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopKernel.h"

namespace orun::iop::detail {

struct CdvdCallback {
    uint32_t function = 0;  // 0: none
    uint32_t gp = 0;
};

// A callback to run after the current import returns.
struct CdvdPendingCallback {
    uint32_t function = 0;
    uint32_t gp = 0;
    int32_t reason = 0;
    bool pending = false;
};

class VirtualDisc {
public:
    VirtualDisc(IopHost& host, IopBus& bus, IopKernel& kernel) : m_host(host), m_bus(bus), m_kernel(kernel) {}

    // The cdvdman library: answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller);
    // Closes every host file the disc keeps open; the library state stays.
    void closeHostFiles();

    CdvdCallback callback;
    CdvdPendingCallback pendingCallback;

private:
    IopHost& m_host;
    IopBus& m_bus;
    IopKernel& m_kernel;
};

}  // namespace orun::iop::detail
