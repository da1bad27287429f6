// EE calls to RPC servers that guest IRX code registered: the send data goes into the server's buffer,
// the server function runs as a nested guest call, and its reply is copied back to the EE. The arcade
// board's memory module (RQIOPME) has its board reads and writes answered here on the host, and a board
// write that its guest server answered with status 0 saves a changed battery SRAM to disk.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/FsUtil.h"
#include "runtime/iop/IopSif.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kBoardRead = 2;
constexpr uint32_t kBoardWrite = 3;
constexpr uint32_t kBoardRequestBytes = 24;
constexpr uint32_t kBoardStatusBytes = 16;
constexpr uint32_t kBoardFirst = 0x4000'0000;
constexpr uint32_t kBoardLast = 0x4FFF'FFFF;
constexpr uint32_t kBoardOffsetMask = 0x0FFF'FFFF;
constexpr uint32_t kBoardMaxBytes = 0x20'0000;
constexpr uint32_t kBufferInIop = 1;  // bit 0 of the buffer word
constexpr uint32_t kStatusFailed = 14;
constexpr int32_t kResultFailed = -14;
constexpr uint32_t kBoardTraceLimit = 8;

bool arcadeRpcTraced() {
    // The environment is read once, on the first call; later changes have no effect.
    static const bool enabled = std::getenv("ZOR7_TRACE_ARCADE_RPC") != nullptr;
    return enabled;
}

bool boardMemoryTraced() {
    static const bool enabled = std::getenv("ZOR7_TRACE_BUFRAM") != nullptr;
    return enabled;
}

IopRpcResult servedResult(const IopRpcCall& call) {
    IopRpcResult result;
    result.handled = 1;
    result.replyAddress = call.receiveBuffer;
    result.signalIfNoWait = 1;
    result.signalAlways = 1;
    result.servedOnIop = 1;
    return result;
}

}  // namespace

// Tries the host's board-memory path first, then the guest function. An unknown server, or one
// without a function, gives the default result, and that check also precedes the board path.
IopRpcResult IopSif::serveGuestRpc(const IopRpcCall& call, IopGuestExecutor& executor) {
    const auto found = rpcServers.find(call.sid);
    if (found == rpcServers.end() || found->second.function == 0) return {};
    const IopRpcServer server = found->second;  // the server function may register or remove servers
    const bool tracing = arcadeRpcTraced() && (call.sid == kRqiopmeSid || call.sid == kRqjveSid);
    const auto info = [&](const std::string& line) { m_host.log(static_cast<int32_t>(IopLogLevel::Info), line); };

    // A request taken here never reaches the guest function; one that is refused falls through to
    // it.
    if (serveBoardMemory(call)) return servedResult(call);

    if (tracing)
        info(fmt::format("[IOP] arcade RPC 0x{:x} function={} request={} reply={}", call.sid, call.rpcNumber,
                         call.sendSize, call.receiveSize));

    if (call.sendSize != 0 && server.buffer != 0) {
        // The inner minimum keeps the subtraction from wrapping: a buffer at or beyond the end of
        // RAM gives length 0, and one 0x100 bytes below the end takes at most 0x100 bytes.
        const uint32_t length = std::min(call.sendSize, IopBus::kRamSize - std::min(server.buffer, IopBus::kRamSize));
        if (length != 0) {
            std::vector<uint8_t> bytes(length);
            if (m_host.readEeMemory(call.sendBuffer, bytes.data(), length))
                m_bus.writeBlock(server.buffer, bytes.data(), length);
        }
    }

    // The function receives the RPC number, its buffer and the full send size, even when the copy
    // above was cut short. Its v0 is the address of the reply.
    uint32_t reply = executor.callGuest(server.function, call.rpcNumber, server.buffer, call.sendSize, 0, server.gp);
    // A zero return selects the server's own buffer as the reply.
    if (reply == 0) reply = server.buffer;

    // Board writes that serveBoardMemory answered have already returned, so this sees only those
    // the guest server handled. The first reply word is its status, and nothing is saved unless
    // the SRAM changed.
    if (call.sid == kRqiopmeSid && call.rpcNumber == kBoardWrite && reply != 0 && m_bus.read32(reply) == 0 &&
        m_bus.sramDirty && m_bus.sramSavingAvailable())
        saveSram();

    if (tracing)
        info(fmt::format("[IOP] arcade RPC 0x{:x} function={} reply[0]={}", call.sid, call.rpcNumber,
                         static_cast<int32_t>(m_bus.read32(reply))));

    if (call.receiveBuffer != 0 && call.receiveSize != 0 && reply != 0) {
        const uint32_t r = reply & IopBus::kPhysicalMask;
        // A reply outside IOP RAM leaves the EE buffer as it was.
        if (r < IopBus::kRamSize) {
            const uint32_t length = std::min(call.receiveSize, IopBus::kRamSize - r);
            m_host.writeEeMemory(call.receiveBuffer, m_bus.ram() + r, length);
            // The EE always gets its full receive size: with the reply 16 bytes before the end of
            // RAM and 64 requested, 16 are copied and 48 zeroed.
            if (length < call.receiveSize) m_host.zeroEeMemory(call.receiveBuffer + length, call.receiveSize - length);
        }
    }
    return servedResult(call);
}

// Returns false when the request does not have the expected shape, which hands it to the guest
// server. A failed transfer still counts as answered, because the status words report it.
bool IopSif::serveBoardMemory(const IopRpcCall& call) {
    if (call.sid != kRqiopmeSid || (call.rpcNumber != kBoardRead && call.rpcNumber != kBoardWrite) ||
        call.sendSize != kBoardRequestBytes || call.receiveSize < kBoardStatusBytes)
        return false;
    uint32_t words[kBoardRequestBytes / 4];
    if (!m_host.readEeMemory(call.sendBuffer, words, sizeof words)) return false;
    // Word 2 is the board address, word 4 the buffer and word 5 the length. Capping the length
    // here also bounds the allocation below at 2 MiB.
    if (words[2] < kBoardFirst || words[2] > kBoardLast || words[3] != 1 || words[5] > kBoardMaxBytes) return false;

    const uint32_t length = words[5];
    // Board address 0x40001000 becomes offset 0x1000.
    const uint32_t offset = words[2] & kBoardOffsetMask;
    // Bit 0 is a flag and not part of the address: 0x00100001 means IOP address 0x100000.
    const uint32_t buffer = words[4] & ~kBufferInIop;
    const bool inIop = (words[4] & kBufferInIop) != 0;
    const uint32_t iopBuffer = buffer & IopBus::kPhysicalMask;
    // Added in 64 bits so the sum cannot wrap; the direct copy from RAM below relies on this
    // check.
    const bool iopRangeValid = uint64_t{iopBuffer} + length <= IopBus::kRamSize;
    std::vector<uint8_t> bytes(length);
    bool transferred = false;
    if (call.rpcNumber == kBoardWrite) {
        bool have = false;
        if (inIop) {
            if (iopRangeValid) {
                std::memcpy(bytes.data(), m_bus.ram() + iopBuffer, length);
                have = true;
            }
        } else {
            have = m_host.readEeMemory(buffer, bytes.data(), length);
        }
        // The board is written only after the whole source was read, so a failed read changes
        // nothing there.
        transferred = have && m_bus.writeBoardMemory(offset, bytes.data(), length);
    } else if (m_bus.readBoardMemory(offset, bytes.data(), length)) {
        transferred =
            inIop ? m_bus.writeBlock(buffer, bytes.data(), length) : m_host.writeEeMemory(buffer, bytes.data(), length);
    }

    if (boardMemoryTraced()) {
        // Reads and writes are counted separately, so each direction logs up to 8 lines.
        uint32_t& lines = m_boardTraceLines[call.rpcNumber == kBoardWrite ? 1 : 0];
        if (lines < kBoardTraceLimit) {
            ++lines;
            m_host.log(static_cast<int32_t>(IopLogLevel::Info),
                       fmt::format("[ZOR7] RQRAM RPC {} board=0x{:x} buffer=0x{:x} bytes={} transferred={}",
                                   call.rpcNumber == kBoardWrite ? "write" : "read", offset, buffer, length,
                                   transferred ? 1 : 0));
        }
    }

    // The request array is reused for the 16-byte reply: status 0 or 14, then the byte count or
    // -14. Words 2 and 3 go back as they were received.
    words[0] = transferred ? 0 : kStatusFailed;
    words[1] = transferred ? length : static_cast<uint32_t>(kResultFailed);
    return m_host.writeEeMemory(call.receiveBuffer, words, kBoardStatusBytes);
}

// Writes the image beside the save file, then renames it over the save, so a failed write never leaves
// a torn save behind.
void IopSif::saveSram() {
    // Appending to the full path keeps the temporary in the save's directory, so the rename stays
    // within one directory.
    std::filesystem::path temporary = m_bus.sramPath;
    temporary += ".tmp";
    bool written = false;
    if (FsUtil::ManagedFile file = FsUtil::OpenManagedFile(temporary.c_str(), "wb")) {
        written = std::fwrite(m_bus.sram.data(), 1, m_bus.sram.size(), file.get()) == m_bus.sram.size() &&
                  std::fflush(file.get()) == 0 && !std::ferror(file.get());
        // Closing can still report a write error, so it counts towards success. It stands first in
        // the expression to run even after a failed write, and release() stops the managed handle
        // from closing the file a second time.
        written = std::fclose(file.release()) == 0 && written;
    }
    if (!written || std::rename(temporary.c_str(), m_bus.sramPath.c_str()) != 0) {
        std::error_code ignored;
        // The error_code overload does not throw on a filesystem error, for instance when the
        // temporary could not be created.
        std::filesystem::remove(temporary, ignored);
        m_host.log(static_cast<int32_t>(IopLogLevel::Warning), "[ZOR7 SRAM] Could not save arcade data to disk");
        return;
    }
    // Cleared only after the rename succeeded; a failed save keeps the flag, so a later board
    // write that the guest answers with status 0 tries again.
    m_bus.sramDirty = false;
    std::fputs("[ZOR7 SRAM] Saved arcade data to disk\n", stderr);
}

}  // namespace orun::iop::detail
