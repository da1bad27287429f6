// The sifman and sifcmd libraries and the completion of EE calls to guest RPC servers.
//
// SIF DMA, SIF commands and guest RPC servers are not served here: no sifman or sifcmd index is taken,
// so no server is ever registered, and an EE call completes with the zero result for the EE side's own
// services to answer.

#include "runtime/iop/IopSif.h"

namespace orun::iop::detail {

void IopSif::reset() {
    rpcServers.clear();
    nextTransferId = 1;
    initialised = false;
}

bool IopSif::dispatchSifmanImport(uint16_t, IopCpuState&) {
    return false;
}

bool IopSif::dispatchSifcmdImport(uint16_t, IopCpuState&) {
    return false;
}

IopRpcResult IopSif::serveGuestRpc(const IopRpcCall&, IopGuestExecutor&) {
    return {};
}

}  // namespace orun::iop::detail
