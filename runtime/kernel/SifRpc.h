#pragma once
// State shared by the SIF RPC registry calls and SifCallRpc. Internal to runtime/kernel.

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ps2_syscalls {

inline constexpr uint32_t kClientRecordBytes = 40;
inline constexpr uint32_t kServerRecordBytes = 68;
inline constexpr uint32_t kQueueRecordBytes = 24;
inline constexpr uint32_t kIopSideServerMarker = 0x1FFF'FFF0;  // client word 36: the server lives on the IOP
inline constexpr uint32_t kChainStepLimit = 1024;

// Client record words.
inline constexpr uint32_t kClientPacket = 0, kClientPacketId = 4, kClientSemaphore = 8, kClientMode = 12,
                          kClientRpcNumber = 16, kClientServerBuffer = 20, kClientServerCbuffer = 24,
                          kClientEndFunction = 28, kClientEndParameter = 32, kClientServer = 36;
// Server record words.
inline constexpr uint32_t kServerSid = 0, kServerFunction = 4, kServerBuffer = 8, kServerSize = 12,
                          kServerCfunction = 16, kServerCbuffer = 20, kServerClient = 28, kServerPacket = 32,
                          kServerRpcNumber = 36, kServerReceiveBuffer = 40, kServerReceiveSize = 44,
                          kServerReplyMode = 48, kServerReplyId = 52, kServerLink = 56, kServerNext = 60,
                          kServerQueue = 64;
// Queue record words.
inline constexpr uint32_t kQueueThread = 0, kQueueFirstServer = 8, kQueueNext = 20;

struct SifRpcClientEntry {
    bool busy = false;
    uint32_t rpcNumber = 0;
    uint32_t sid = 0;
};

struct SifRpcServerEntry {
    uint32_t sid = 0;
    uint32_t serverAddress = 0;
};

// One per process; only the first SifInitRpc resets it.
struct SifRpcRegistry {
    std::mutex mutex;
    bool initialized = false;
    uint32_t nextPacketId = 0;
    std::unordered_map<uint32_t, SifRpcClientEntry> clients;  // by client record address
    std::unordered_map<uint32_t, SifRpcServerEntry> servers;  // by sid
    uint32_t queueListHead = 0;
};

SifRpcRegistry& sifRpcRegistry();

}  // namespace ps2_syscalls
