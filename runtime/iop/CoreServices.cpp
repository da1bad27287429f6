#include "runtime/iop/CoreServices.h"

namespace orun::iop::detail {

IopRpcResult McservService::handleRpc(const IopRpcCall&) {
    return {};
}

IopRpcResult DbcmanService::handleRpc(const IopRpcCall&) {
    return {};
}

IopRpcResult LibSdService::handleRpc(const IopRpcCall&) {
    return {};
}

}  // namespace orun::iop::detail
