// The guest's SIF RPC bookkeeping calls: binding clients, registering servers, server queues and the
// busy poll. The guest-visible records in guest memory and the host registry are kept in step; calls
// find their server through the registry (see SifCallRpc.cpp).

#include <fmt/format.h>

#include <cstring>

#include "common/LogHistory.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/PS2IopHostAdapter.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/kernel/SifRpc.h"

namespace ps2_syscalls {
namespace {

// Runs the SIF RPC set-up calls on two kinds of state: records in guest memory, reached by address
// and word offset, and the host registry, guarded by one mutex. Binding and registering may come
// in either order: SifBindRpc looks its sid up among the servers, and SifRegisterRpc completes the
// clients already bound to its sid. Queues form a chain from queueListHead, and servers a chain
// from a queue's first-server word. SifInitRpc belongs before the others, as its first run clears
// the registry. A null record pointer means address 0 or a range that guestRangePointer refused.
uint8_t* guestRecord(uint8_t* rdram, uint32_t address, uint32_t size) {
    return address == 0 ? nullptr : guestRangePointer(rdram, address, size);
}

uint32_t wordAt(const uint8_t* record, uint32_t offset) {
    return loadWord(record + offset);
}

void setWord(uint8_t* record, uint32_t offset, uint32_t value) {
    storeWord(record + offset, value);
}

// Reads an argument beyond the four passed in registers; without guest memory it counts as 0.
uint32_t stackWord(uint8_t* rdram, const R5900Context& ctx, uint32_t offset) {
    return rdram ? readGuestStackArgument(rdram, ctx, offset) : 0;
}

}  // namespace

SifRpcRegistry& sifRpcRegistry() {
    static SifRpcRegistry registry;
    return registry;
}

void SifInitRpc(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SifRpcRegistry& registry = sifRpcRegistry();
    const std::lock_guard hold(registry.mutex);
    // A later call finds the flag set and leaves clients, servers and queues as they are, so a
    // repeated init does not lose them.
    if (!registry.initialized) {
        registry.clients.clear();
        registry.servers.clear();
        registry.nextPacketId = 1;
        PS2IopHostAdapter::resetEeScratchCursors();
        registry.queueListHead = 0;
        registry.initialized = true;
        writeRuntimeLogLine("[SifInitRpc] Initialized\n");
    }
    setReturn(*ctx, 0);
}

void SifBindRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const uint32_t clientAddress = argU32(*ctx, 0);
    const uint32_t sid = argU32(*ctx, 1);
    uint8_t* client = guestRecord(rdram, clientAddress, kClientRecordBytes);
    if (!client) {
        setReturn(*ctx, -1);
        return;
    }
    // Clears 24 bytes, the words at 16 to 36, so the server word is 0 unless a server is found
    // below. The words at 0 to 12 are set one by one.
    std::memset(client + kClientRpcNumber, 0, kClientRecordBytes - kClientRpcNumber);
    setWord(client, kClientPacket, 0);
    setWord(client, kClientSemaphore, 0xFFFF'FFFF);
    setWord(client, kClientMode, argU32(*ctx, 2));

    uint32_t serverAddress = 0;
    {
        SifRpcRegistry& registry = sifRpcRegistry();
        const std::lock_guard hold(registry.mutex);
        // Drawn under the mutex, so two binds cannot get the same id.
        setWord(client, kClientPacketId, registry.nextPacketId++);
        if (const auto it = registry.servers.find(sid); it != registry.servers.end())
            serverAddress = it->second.serverAddress;
        // Recorded even when no server is known yet, because SifRegisterRpc goes through these
        // entries to complete the client later. Binding the same record again overwrites its
        // entry, busy flag included.
        registry.clients[clientAddress] = {false, 0, sid};
    }
    if (serverAddress != 0) {
        const uint8_t* server = guestRecord(rdram, serverAddress, kServerRecordBytes);
        setWord(client, kClientServer, serverAddress);
        setWord(client, kClientServerBuffer, server ? wordAt(server, kServerBuffer) : 0);
        setWord(client, kClientServerCbuffer, server ? wordAt(server, kServerCbuffer) : 0);
    } else if (!runtime || (runtime->iopSystem() && runtime->iopSystem()->hasRpcServer(sid))) {
        // The marker takes the place of a guest server's address, and is also written when there
        // is no runtime to ask. With no server on either side the word stays 0 while the call
        // still returns 0, so the server word, not the return value, shows whether a server was
        // found.
        setWord(client, kClientServer, kIopSideServerMarker);
    }
    setReturn(*ctx, 0);
}

void SifRegisterRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t serverAddress = argU32(*ctx, 0);
    const uint32_t sid = argU32(*ctx, 1);
    const uint32_t function = argU32(*ctx, 2);
    const uint32_t buffer = argU32(*ctx, 3);
    const uint32_t cfunction = stackWord(rdram, *ctx, 16);
    const uint32_t cbuffer = stackWord(rdram, *ctx, 20);
    const uint32_t queueAddress = stackWord(rdram, *ctx, 24);
    uint8_t* server = guestRecord(rdram, serverAddress, kServerRecordBytes);
    if (!server) {
        setReturn(*ctx, -1);
        return;
    }
    setWord(server, kServerSid, sid);
    setWord(server, kServerFunction, function);
    setWord(server, kServerBuffer, buffer);
    setWord(server, kServerSize, 0);
    setWord(server, kServerCfunction, cfunction);
    setWord(server, kServerCbuffer, cbuffer);
    // Clears the 32 bytes from 24 to 55, among them the client, packet and reply words; the words
    // from 56 on are set one by one.
    std::memset(server + 24, 0, kServerLink - 24);
    setWord(server, kServerLink, 0);
    setWord(server, kServerNext, 0);
    setWord(server, kServerQueue, queueAddress);

    {
        SifRpcRegistry& registry = sifRpcRegistry();
        const std::lock_guard hold(registry.mutex);
        // A queue address of 0 gives no record, so the server is registered by sid without joining
        // a queue.
        if (uint8_t* queue = guestRecord(rdram, queueAddress, kQueueRecordBytes)) {
            uint32_t current = wordAt(queue, kQueueFirstServer);
            if (current == 0) {
                setWord(queue, kQueueFirstServer, serverAddress);
            } else {
                // The links live in guest memory and could form a loop; the step limit ends such a
                // walk, which would otherwise hold the mutex for good.
                for (uint32_t step = 0; step < kChainStepLimit; ++step) {
                    uint8_t* link = guestRecord(rdram, current, kServerRecordBytes);
                    if (!link) break;
                    const uint32_t next = wordAt(link, kServerLink);
                    if (next == 0) {
                        setWord(link, kServerLink, serverAddress);
                        break;
                    }
                    if (next == serverAddress) break;
                    current = next;
                }
            }
        }
        registry.servers[sid] = {sid, serverAddress};
        // Clients that bound this sid earlier, before it had a server or while another one held
        // it, are pointed to this server.
        for (const auto& [clientAddress, entry] : registry.clients) {
            if (entry.sid != sid) continue;
            if (uint8_t* client = guestRecord(rdram, clientAddress, kClientRecordBytes)) {
                setWord(client, kClientServer, serverAddress);
                setWord(client, kClientServerBuffer, buffer);
                setWord(client, kClientServerCbuffer, cbuffer);
            }
        }
    }
    writeRuntimeLogLine(fmt::format("[SifRegisterRpc] sid=0x{:x} sd=0x{:x}", sid, serverAddress));
    setReturn(*ctx, 0);
}

void SifCheckStatRpc(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SifRpcRegistry& registry = sifRpcRegistry();
    const std::lock_guard hold(registry.mutex);
    const auto it = registry.clients.find(argU32(*ctx, 0));
    // A client record that was never bound counts as not busy.
    setReturn(*ctx, it != registry.clients.end() && it->second.busy ? 1 : 0);
}

void SifSetRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t queueAddress = argU32(*ctx, 0);
    uint8_t* queue = guestRecord(rdram, queueAddress, kQueueRecordBytes);
    if (!queue) {
        setReturn(*ctx, -1);
        return;
    }
    setWord(queue, kQueueThread, argU32(*ctx, 1));
    // Clears the words from 4 to 20, among them the first server and the next queue, so the queue
    // starts without servers.
    std::memset(queue + 4, 0, kQueueRecordBytes - 4);

    SifRpcRegistry& registry = sifRpcRegistry();
    const std::lock_guard hold(registry.mutex);
    if (registry.queueListHead == 0) {
        registry.queueListHead = queueAddress;
    } else {
        uint32_t current = registry.queueListHead;
        // The walk also stops on reaching this queue, so a queue already at the head of the list
        // is not linked to itself.
        for (uint32_t step = 0; step < kChainStepLimit && current != queueAddress; ++step) {
            uint8_t* record = guestRecord(rdram, current, kQueueRecordBytes);
            if (!record) break;
            const uint32_t next = wordAt(record, kQueueNext);
            if (next == 0) {
                setWord(record, kQueueNext, queueAddress);
                break;
            }
            current = next;
        }
    }
    setReturn(*ctx, 0);
}

void SifRemoveRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t queueAddress = argU32(*ctx, 0);
    uint32_t result = 0;
    if (queueAddress != 0) {
        SifRpcRegistry& registry = sifRpcRegistry();
        const std::lock_guard hold(registry.mutex);
        const uint8_t* queue = guestRecord(rdram, queueAddress, kQueueRecordBytes);
        // Read before unlinking, since the predecessor or the list head will point to it. With
        // queues 1, 2 and 3 in the chain, removing 2 makes the next word of 1 name 3.
        const uint32_t successor = queue ? wordAt(queue, kQueueNext) : 0;
        if (registry.queueListHead == queueAddress) {
            registry.queueListHead = successor;
            result = queueAddress;
        } else if (registry.queueListHead != 0 && rdram) {
            uint32_t current = registry.queueListHead;
            for (uint32_t step = 0; step < kChainStepLimit; ++step) {
                uint8_t* record = guestRecord(rdram, current, kQueueRecordBytes);
                if (!record) break;
                const uint32_t next = wordAt(record, kQueueNext);
                if (next == queueAddress) {
                    setWord(record, kQueueNext, successor);
                    result = queueAddress;
                    break;
                }
                if (next == 0) break;
                current = next;
            }
        }
    }
    // Answers the queue's address if it was unlinked, else 0.
    setReturn(*ctx, static_cast<int32_t>(result));
}

void SifRemoveRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t serverAddress = argU32(*ctx, 0);
    uint8_t* queue = guestRecord(rdram, argU32(*ctx, 1), kQueueRecordBytes);
    if (!rdram || !queue || serverAddress == 0) {
        setReturn(*ctx, 0);
        return;
    }
    SifRpcRegistry& registry = sifRpcRegistry();
    const std::lock_guard hold(registry.mutex);
    // The word that holds the server's address: the queue's first-server word, then a server's link.
    uint8_t* holder = queue + kQueueFirstServer;
    bool found = loadWord(holder) == serverAddress;
    // Holding a pointer to the word, not to the record, lets one store unlink the first server and
    // a later one alike. A word of 0 gives no record, which ends the walk at the end of the chain.
    for (uint32_t step = 0; !found && step < kChainStepLimit; ++step) {
        uint8_t* link = guestRecord(rdram, loadWord(holder), kServerRecordBytes);
        if (!link) break;
        holder = link + kServerLink;
        found = loadWord(holder) == serverAddress;
    }
    if (!found) {
        setReturn(*ctx, 0);
        return;
    }
    uint8_t* server = guestRecord(rdram, serverAddress, kServerRecordBytes);
    storeWord(holder, server ? wordAt(server, kServerLink) : 0);
    if (server) setWord(server, kServerLink, 0);
    setReturn(*ctx, static_cast<int32_t>(serverAddress));
}

}  // namespace ps2_syscalls
