#pragma once
// The three IOP modules the game binds over SIF RPC that the host answers itself: the memory-card server,
// dbcman and the sound library's remote interface. The IOP system creates them in this order.
//
// Their calls are not served here yet: every handleRpc answers "not handled", so the SIF side completes
// the call itself.

#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopService.h"

namespace orun::iop::detail {

class McservService final : public IopService {
public:
    explicit McservService(IopHost& host) : m_host(host) {}
    std::string name() const override { return "MCSERV"; }
    std::vector<uint32_t> sids() const override { return {0x8000'0400, 0x8000'0480}; }
    std::vector<std::string_view> moduleNames() const override { return {"mcserv", "xmcserv"}; }
    IopRpcResult handleRpc(const IopRpcCall& call) override;

private:
    IopHost& m_host;
};

class DbcmanService final : public IopService {
public:
    explicit DbcmanService(IopHost& host) : m_host(host) {}
    std::string name() const override { return "dbcman"; }
    std::vector<uint32_t> sids() const override { return {0x8000'1300}; }
    std::vector<std::string_view> moduleNames() const override { return {"dbcman", "dbcm", "dbcmserv"}; }
    IopRpcResult handleRpc(const IopRpcCall& call) override;

private:
    IopHost& m_host;
};

class LibSdService final : public IopService {
public:
    explicit LibSdService(IopHost& host) : m_host(host) {}
    std::string name() const override { return "libsd"; }
    std::vector<uint32_t> sids() const override { return {0x8000'0701}; }
    std::vector<std::string_view> moduleNames() const override { return {"libsd"}; }
    IopRpcResult handleRpc(const IopRpcCall& call) override;

private:
    IopHost& m_host;
};

}  // namespace orun::iop::detail
