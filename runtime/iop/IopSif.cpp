// The sifman and sifcmd libraries: SIF DMA from IOP RAM to the EE, SIF commands to the EE, and the
// registration of RPC servers that EE calls reach (served in IopGuestRpc.cpp).

#include "runtime/iop/IopSif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace orun::iop::detail {

namespace {

constexpr uint32_t kDescriptorBytes = 16;
constexpr uint32_t kMaxDescriptors = 32;
constexpr uint32_t kMinCommandBytes = 16;
constexpr uint32_t kMaxCommandBytes = 112;
constexpr int32_t kLastTransferId = 0x7FFF'FFFF;
constexpr int32_t kRefused = -1;
constexpr int32_t kDmaComplete = -1;  // every transfer has finished by the time its status is asked
// Byte offsets of the words that sifcmd index 17 writes into the guest's server-data record.
constexpr uint32_t kServerDataSid = 32;
constexpr uint32_t kServerDataFunction = 40;
constexpr uint32_t kServerDataBuffer = 44;

}  // namespace

void IopSif::reset() {
    rpcServers.clear();
    nextTransferId = 1;
    initialised = false;
}

int32_t IopSif::takeTransferId() {
    const int32_t id = nextTransferId;
    // Wraps to 1, not 0, because sifDma and sendCommand return 0 for failure.
    nextTransferId = id == kLastTransferId ? 1 : id + 1;
    return id;
}

// ---- sifman ----

bool IopSif::dispatchSifmanImport(uint16_t index, IopCpuState& s) {
    int32_t result = 0;
    switch (index) {
        case 4:
        case 5:
            initialised = true;
            break;
        case 7:
            result = sifDma(s.gpr[kGprA0], s.gpr[kGprA1]);
            break;
        case 8:
            result = kDmaComplete;
            break;
        case 29:
            result = initialised ? 1 : 0;
            break;
        // Every other sifman index is taken as well and answers 0.
        default:
            break;
    }
    setReturnValue(s, result);
    return true;
}

int32_t IopSif::sifDma(uint32_t descriptors, uint32_t count) {
    const uint32_t table = descriptors & IopBus::kPhysicalMask;
    // Accepts 1 to 32 descriptors whose whole table lies in IOP RAM; the 64-bit sum cannot wrap.
    if (descriptors == 0 || count < 1 || count > kMaxDescriptors ||
        uint64_t{table} + uint64_t{count} * kDescriptorBytes > IopBus::kRamSize)
        return 0;

    struct Transfer {
        uint32_t source;
        uint32_t destination;
        uint32_t size;
    };
    std::vector<Transfer> transfers;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = table + i * kDescriptorBytes;
        // The size is read as signed, so a zero or negative one skips its descriptor instead of
        // failing the batch.
        const auto size = static_cast<int32_t>(m_bus.read32(at + 8));
        if (size <= 0) continue;
        // The source is masked because it later serves as an offset into the RAM block; the
        // destination is an EE address and passes unchanged.
        const Transfer t{m_bus.read32(at) & IopBus::kPhysicalMask, m_bus.read32(at + 4), static_cast<uint32_t>(size)};
        // One bad source refuses the whole batch, and nothing has been sent yet.
        if (!m_bus.isWritten(t.source, t.size)) return 0;
        transfers.push_back(t);
    }
    // Every destination is checked before anything is written.
    std::vector<uint8_t> probe;
    for (const Transfer& t : transfers) {
        // The check is a trial read into a scratch buffer, which leaves EE memory as it was.
        probe.resize(t.size);
        if (!m_host.readEeMemory(t.destination, probe.data(), t.size)) return 0;
    }
    for (const Transfer& t : transfers)
        if (!m_host.writeEeMemory(t.destination, m_bus.ram() + t.source, t.size)) return 0;
    // A batch whose descriptors were all skipped still gets an id, since 0 would report failure.
    return takeTransferId();
}

// ---- sifcmd ----

bool IopSif::dispatchSifcmdImport(uint16_t index, IopCpuState& s) {
    if (index < 4 || index > 29) return false;
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t a2 = s.gpr[kGprA2];
    const uint32_t a3 = s.gpr[kGprA3];
    // Arguments from the fifth on lie on the caller's stack from sp + 16. They are read only by
    // the cases that take them.
    const auto stackWord = [&](uint32_t offset) { return m_bus.read32(s.gpr[kGprSp] + offset); };
    int32_t result = 0;
    switch (index) {
        case 12:
        case 13:
            result = sendCommand(a0, a1, a2, a3, stackWord(16), static_cast<int32_t>(stackWord(20)));
            break;
        case 17: {
            IopRpcServer server;
            server.sid = a1;
            server.serverData = a0;
            server.function = a2;
            server.gp = s.gpr[kGprGp];
            server.buffer = a3;
            server.cfunction = stackWord(16);
            server.cbuffer = stackWord(20);
            server.queue = stackWord(24);
            server.ownerPriority = m_kernel.current ? m_kernel.current->priority : -1;
            // Keyed by sid, so registering a sid again replaces its earlier server.
            rpcServers[a1] = server;
            if (a1 == kRqiopmeSid)
                m_host.log(static_cast<int32_t>(IopLogLevel::Info), "[IOP] RQIOPME registered RPC 0x76500001");
            if (a1 == kRqjveSid)
                m_host.log(static_cast<int32_t>(IopLogLevel::Info), "[IOP] RQJVE registered RPC 0x76500003");
            // The record mirrors the sid, function and buffer for guest code that reads it; a null
            // record is allowed and skipped.
            if (a0 != 0) {
                m_bus.write32(a0 + kServerDataSid, a1);
                m_bus.write32(a0 + kServerDataFunction, a2);
                m_bus.write32(a0 + kServerDataBuffer, a3);
            }
            // Returns the record's address, so this case sets v0 itself and bypasses the common
            // result.
            s.gpr[kGprV0] = a0;
            return true;
        }
        case 19:
            s.gpr[kGprV0] = a0;
            return true;
        case 22:  // the server thread sleeps; calls are served by running the server function for it
            if (IopThread* thread = m_kernel.current) {
                thread->state = IopThreadState::Sleeping;
                // Ends the slice, so the thread does not run on while marked as sleeping. v0 is
                // still set to 0 below, and without a current thread the call just returns 0.
                s.stopSlice = true;
            }
            break;
        case 23: {  // fetch EE data into IOP RAM
            const auto size = static_cast<int32_t>(a3);
            // Nothing to fetch counts as success and returns 0.
            if (size <= 0) break;
            // A range beyond IOP RAM could not be stored: refused before a buffer is made for it.
            if (uint64_t{a2 & IopBus::kPhysicalMask} + static_cast<uint32_t>(size) > IopBus::kRamSize) {
                result = kRefused;
                break;
            }
            // The data passes through a host buffer, so a failed EE read leaves IOP RAM unchanged.
            std::vector<uint8_t> bytes(static_cast<uint32_t>(size));
            result =
                m_host.readEeMemory(a1, bytes.data(), bytes.size()) && m_bus.writeBlock(a2, bytes.data(), bytes.size())
                    ? 0
                    : kRefused;
            break;
        }
        case 24:
            // The map is keyed by sid but the guest passes the record's address, hence the scan.
            // It must stop after the erase, which invalidates the iterator. A record that is not
            // found also returns 0.
            for (auto it = rpcServers.begin(); it != rpcServers.end(); ++it) {
                if (it->second.serverData != a0) continue;
                rpcServers.erase(it);
                break;
            }
            break;
        default:
            break;
    }
    setReturnValue(s, result);
    return true;
}

int32_t IopSif::sendCommand(uint32_t id, uint32_t packet, uint32_t size, uint32_t extraSource,
                            uint32_t extraDestination, int32_t extraSize) {
    // The minimum of 16 bytes leaves room for the 12-byte header written below, and the maximum
    // keeps the copy inside the array.
    if (packet == 0 || size < kMinCommandBytes || size > kMaxCommandBytes || !m_bus.isWritten(packet, size)) return 0;
    // The header goes into a copy, so the guest's own packet stays as it was.
    std::array<uint8_t, kMaxCommandBytes> bytes{};
    std::memcpy(bytes.data(), m_bus.ram() + (packet & IopBus::kPhysicalMask), size);
    // The extra data is written before the command is posted, so it is already in EE memory when
    // the command arrives. If that write fails, no command is sent.
    if (extraSize > 0) {
        const uint32_t length = static_cast<uint32_t>(extraSize);
        if (extraSource == 0 || extraDestination == 0 || !m_bus.isWritten(extraSource, length) ||
            !m_host.writeEeMemory(extraDestination, m_bus.ram() + (extraSource & IopBus::kPhysicalMask), length))
            return 0;
    } else {
        // A negative size would otherwise spill its sign bits into the header's upper 24 bits.
        extraSize = 0;
    }
    // The packet size fits the low byte, as it is at most 112, and the extra size sits above it:
    // 32 and 256 give 0x20 | 0x10000 = 0x10020. These three words replace whatever the guest had
    // at the start of its packet.
    const uint32_t header[3] = {size | (static_cast<uint32_t>(extraSize) << 8), extraDestination, id};
    std::memcpy(bytes.data(), header, sizeof header);
    m_host.postSifCommand(id, bytes.data(), size);
    return takeTransferId();
}

}  // namespace orun::iop::detail
