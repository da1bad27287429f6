#pragma once
// The three IOP modules the game binds over SIF RPC that the host answers itself, without IOP code: the
// memory-card server (its requests run the EE's memory-card calls through IopHost::runMcCommand, so both
// share one card state), dbcman (the version check) and the sound library's remote interface (handed to
// IopHost::sdRemote). The IOP system creates them in this order; a server that IOP code registered for the
// same id answers first.

#include <cstdint>
#include <mutex>

#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopService.h"

namespace orun::iop::detail {

class McservService final : public IopService {
public:
    explicit McservService(IopHost& host) : m_host(host) {}
    std::string name() const override { return "MCSERV"; }
    std::vector<uint32_t> sids() const override { return {0x8000'0400, 0x8000'0480}; }
    std::vector<std::string_view> moduleNames() const override { return {"mcserv", "xmcserv"}; }
    // Clears the unknown-call count, then runs sceMcInit.
    void reset() override;
    // Every call is answered: the result word (or the initialise words) goes to the receive buffer.
    IopRpcResult handleRpc(const IopRpcCall& call) override;
    void collectStats(std::vector<IopServiceStat>& stats) override;

private:
    int32_t serve(const IopRpcCall& call, bool& initialise, bool& mcservScheme);
    void noteUnknownCall(const IopRpcCall& call);

    IopHost& m_host;
    std::mutex m_mutex;
    uint32_t m_unknownCallLogs = 0;  // since the last reset, at most 32
};

class DbcmanService final : public IopService {
public:
    explicit DbcmanService(IopHost& host) : m_host(host) {}
    std::string name() const override { return "dbcman"; }
    std::vector<uint32_t> sids() const override { return {0x8000'1300}; }
    std::vector<std::string_view> moduleNames() const override { return {"dbcman", "dbcm", "dbcmserv"}; }
    void reset() override;
    IopRpcResult handleRpc(const IopRpcCall& call) override;
    void collectStats(std::vector<IopServiceStat>& stats) override;

private:
    IopHost& m_host;
    std::mutex m_mutex;
    uint32_t m_unknownCallLogs = 0;
    uint64_t m_versionQueries = 0;
    uint64_t m_failedVersionReplies = 0;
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
