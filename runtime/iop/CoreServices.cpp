/*
 * Answers RPC calls for a memory-card server, a version query and a sound interface on the host
 * side. A memory-card call goes through handleRpc to serve, which looks the function number up in
 * one table, reads the request form the row names, turns it into a host command and hands back a
 * single result word for handleRpc to write into the caller's receive buffer. The number also
 * tells which of two numbering schemes the caller uses, and that changes the initialise reply and
 * the information record. Mutexes guard only the log and query counters and are released before
 * calls into the host.
 */
#include "runtime/iop/CoreServices.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

namespace orun::iop::detail {
namespace {

// Result word for an unknown function number or a request that cannot be read; other results of
// the host's commands pass through unchanged.
constexpr int32_t kMcservErrorResult = -5;
constexpr uint32_t kLogLimit = 32;  // lines per service between resets

// ---- The memory-card server ----

// The request types of IopHost::runMcCommand.
enum class McType : int32_t {
    // request() casts these values straight into the command, so they must keep their numbers when
    // entries are added or moved; 9 has no entry here.
    Init = 0,
    GetInfo = 1,
    Open = 2,
    Close = 3,
    Seek = 4,
    Read = 5,
    Write = 6,
    Flush = 7,
    Chdir = 8,
    SetFileInfo = 10,
    Delete = 11,
    Format = 12,
    Unformat = 13,
    Mkdir = 14,
};

// What serve does for a table row. This is separate from McType because the two do not map one to
// one: OpenOrMkdir becomes one of two commands depending on the mode, while Zero and EntSpace are
// answered without asking the host.
enum class McAction {
    Init,
    GetInfo,
    OpenOrMkdir,
    Close,
    Seek,
    Read,
    Write,
    Flush,
    Chdir,
    Zero,
    SetFileInfo,
    Delete,
    Format,
    Unformat,
    EntSpace
};
// Decides how much of the send buffer serve reads before it acts: nothing, 48 bytes or 0x414
// bytes.
enum class McForm { None, Short, Long };

// One operation under its number in each scheme, so both schemes share the same handling in serve.
struct McservFunction {
    uint32_t mcserv;   // 0: none
    uint32_t xmcserv;  // 0: none
    McForm form;
    McAction action;
};

// No number appears in both columns, so the number alone identifies the scheme: 2 and 0x71 both
// open a file, but only 2 selects the mcserv replies. A new row must keep the columns disjoint,
// because the first match wins.
constexpr McservFunction kMcservFunctions[] = {
    {0xFE, 0x70, McForm::None, McAction::Init},      {1, 0x78, McForm::Short, McAction::GetInfo},
    {2, 0x71, McForm::Long, McAction::OpenOrMkdir},  {3, 0x72, McForm::Short, McAction::Close},
    {4, 0x75, McForm::Short, McAction::Seek},        {5, 0x73, McForm::Short, McAction::Read},
    {6, 0x74, McForm::Short, McAction::Write},       {10, 0x7A, McForm::Short, McAction::Flush},
    {12, 0x7B, McForm::Long, McAction::Chdir},       {13, 0x76, McForm::Long, McAction::Zero},
    {14, 0x7C, McForm::Long, McAction::SetFileInfo}, {15, 0x79, McForm::Long, McAction::Delete},
    {16, 0x77, McForm::Short, McAction::Format},     {17, 0x80, McForm::Short, McAction::Unformat},
    {18, 0, McForm::Long, McAction::EntSpace},       {20, 0, McForm::Short, McAction::Zero},
};

// The short request form: 48 bytes of little-endian words, then the head bytes of a write.
constexpr uint32_t kShortRequestBytes = 48;
// The word at 0x14 has two uses: Seek reads it as the origin, Write as the number of head bytes.
constexpr size_t kShortDescriptor = 0x00, kShortPort = 0x04, kShortSlot = 0x08, kShortCount = 0x0C, kShortOffset = 0x10,
                 kShortOrigin = 0x14, kShortBuffer = 0x18, kShortInfo = 0x1C;
constexpr uint32_t kShortHeadBytes = 0x20;
// Head bytes start at 0x20, so 16 of them end exactly at the 48-byte request size.
constexpr int32_t kMaxHeadBytes = 16;

// The long request form: port, slot, mode, the fourth Chdir argument and a path of up to 1024 bytes.
constexpr uint32_t kLongRequestBytes = 0x414;
constexpr size_t kLongPort = 0x00, kLongSlot = 0x04, kLongMode = 0x08, kLongChdirBuffer = 0x10;
// The path starts at 0x14, and 0x14 + 1024 gives the 0x414 bytes of the whole form.
constexpr uint32_t kLongName = 0x14;
constexpr int32_t kOpenModeMkdir = 0x40;

// Bytes the information record of a GetInfo or Read gets zeroed, by scheme.
constexpr uint32_t kMcservInfoBytes = 192, kXmcservInfoBytes = 64;
// Lies inside the 192-byte mcserv record but beyond the 64-byte xmcserv one, which is why GetInfo
// passes it in the first scheme only.
constexpr uint32_t kMcservInfoFormatOffset = 0x90;

constexpr uint32_t kInitReplyWords[] = {0x205, 0x206};  // after the result, in the mcserv scheme
constexpr int32_t kEntSpace = 1024;

// Copies the bytes because a byte array has no guaranteed word alignment; offset + 4 must not
// exceed N, which is not checked.
template <size_t N>
int32_t wordAt(const std::array<uint8_t, N>& bytes, size_t offset) {
    int32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Sets mcservScheme only on a match; for an unknown number the caller's value stays. The tests
// against 0 keep a call with function number 0 from matching the rows that have no xmcserv number.
std::optional<McservFunction> findMcservFunction(uint32_t function, bool& mcservScheme) {
    for (const McservFunction& f : kMcservFunctions) {
        if (f.mcserv != 0 && f.mcserv == function) {
            mcservScheme = true;
            return f;
        }
        if (f.xmcserv != 0 && f.xmcserv == function) {
            mcservScheme = false;
            return f;
        }
    }
    return std::nullopt;
}

// Arguments a command does not use go to the host as 0.
int32_t request(IopHost& host, McType type, int32_t a0 = 0, int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0,
                int32_t a4 = 0) {
    return host.runMcCommand({static_cast<int32_t>(type), {a0, a1, a2, a3, a4}});
}

// N, taken from the array, is the smallest send size accepted; a longer request is fine and only
// its first N bytes are read. On false the contents of bytes must not be used.
template <size_t N>
bool readRequest(IopHost& host, const IopRpcCall& call, std::array<uint8_t, N>& bytes) {
    return call.sendBuffer != 0 && call.sendSize >= N && host.readEeMemory(call.sendBuffer, bytes.data(), N);
}

// Command arguments are signed words, so the address keeps its bits but may turn negative:
// 0x80000010 becomes -2147483632.
int32_t asAddress(uint32_t address) {
    return static_cast<int32_t>(address);
}

}  // namespace

// The lock covers only the counter, so the host command runs without m_mutex held.
void McservService::reset() {
    {
        const std::lock_guard hold(m_mutex);
        m_unknownCallLogs = 0;
    }
    request(m_host, McType::Init);
}

// Counts and logs up to kLogLimit calls; after that the count stays at 32 until reset. The slot is
// claimed under the lock, so concurrent callers cannot exceed the limit, and the message is
// formatted after release.
void McservService::noteUnknownCall(const IopRpcCall& call) {
    {
        const std::lock_guard hold(m_mutex);
        if (m_unknownCallLogs >= kLogLimit) return;
        ++m_unknownCallLogs;
    }
    m_host.log(static_cast<int32_t>(IopLogLevel::Warning),
               fmt::format("MCSERV unknown RPC sid=0x{:x} function=0x{:x} send=0x{:x} size=0x{:x}", call.sid,
                           call.rpcNumber, call.sendBuffer, call.sendSize));
}

// Returns the result word for one call. initialise is set only for the form without a request, and
// mcservScheme follows the matching table column; handleRpc needs both to shape the reply.
int32_t McservService::serve(const IopRpcCall& call, bool& initialise, bool& mcservScheme) {
    const std::optional<McservFunction> function = findMcservFunction(call.rpcNumber, mcservScheme);
    if (!function) {
        noteUnknownCall(call);
        return kMcservErrorResult;
    }
    if (function->form == McForm::None) {
        initialise = true;
        return request(m_host, McType::Init);
    }

    if (function->form == McForm::Long) {
        std::array<uint8_t, kLongRequestBytes> in;
        // Runs before the action is looked at, so even the actions with a fixed answer return -5
        // when the request is too short.
        if (!readRequest(m_host, call, in)) return kMcservErrorResult;
        const int32_t port = wordAt(in, kLongPort), slot = wordAt(in, kLongSlot);
        // The host gets the path as an EE address inside the send buffer, not as the local copy in
        // the array.
        const int32_t name = asAddress(call.sendBuffer + kLongName);
        switch (function->action) {
            case McAction::OpenOrMkdir: {
                const int32_t mode = wordAt(in, kLongMode);
                // The mkdir bit outweighs the other mode bits: mode 0x42 makes a folder, and the
                // mode is not passed on.
                if (mode & kOpenModeMkdir) return request(m_host, McType::Mkdir, port, slot, name);
                return request(m_host, McType::Open, port, slot, name, mode);
            }
            case McAction::Chdir:
                return request(m_host, McType::Chdir, port, slot, name, wordAt(in, kLongChdirBuffer));
            case McAction::SetFileInfo:
                return request(m_host, McType::SetFileInfo, port, slot, name);
            case McAction::Delete:
                return request(m_host, McType::Delete, port, slot, name);
            case McAction::EntSpace:
                return kEntSpace;
            default:
                return 0;
        }
    }

    std::array<uint8_t, kShortRequestBytes> in;
    if (!readRequest(m_host, call, in)) return kMcservErrorResult;
    const int32_t descriptor = wordAt(in, kShortDescriptor);
    const int32_t port = wordAt(in, kShortPort), slot = wordAt(in, kShortSlot);
    // A negative count is treated as 0 for reads and writes.
    const int32_t count = std::max(wordAt(in, kShortCount), 0);
    const int32_t buffer = wordAt(in, kShortBuffer);
    const auto info = static_cast<uint32_t>(wordAt(in, kShortInfo));
    const uint32_t infoBytes = mcservScheme ? kMcservInfoBytes : kXmcservInfoBytes;
    switch (function->action) {
        case McAction::GetInfo: {
            if (info == 0) return request(m_host, McType::GetInfo, port, slot);
            // Must come before the command, since clearing afterwards would wipe what the host
            // stored in the record.
            m_host.zeroEeMemory(info, infoBytes);
            const int32_t formatAddress = mcservScheme ? asAddress(info + kMcservInfoFormatOffset) : 0;
            return request(m_host, McType::GetInfo, port, slot, asAddress(info), asAddress(info + 4), formatAddress);
        }
        case McAction::Close:
            return request(m_host, McType::Close, descriptor);
        case McAction::Flush:
            return request(m_host, McType::Flush, descriptor);
        case McAction::Seek:
            return request(m_host, McType::Seek, descriptor, wordAt(in, kShortOffset), wordAt(in, kShortOrigin));
        case McAction::Read:
            // The record is only cleared for a read; its address is not passed to the host.
            if (info != 0) m_host.zeroEeMemory(info, infoBytes);
            return request(m_host, McType::Read, descriptor, buffer, count);
        case McAction::Write: {
            // A write may carry its first 1 to 16 bytes in the request itself, followed by count
            // bytes at buffer. With head 5 and count 100, two writes run in that order and the
            // result is 105 when both complete. Any other head value means a single write from
            // buffer.
            const int32_t head = wordAt(in, kShortOrigin);
            if (head < 1 || head > kMaxHeadBytes) return request(m_host, McType::Write, descriptor, buffer, count);
            const int32_t first =
                request(m_host, McType::Write, descriptor, asAddress(call.sendBuffer + kShortHeadBytes), head);
            // Stops here so that the main part is not written after the head failed.
            if (first < 0) return first;
            const int32_t second = request(m_host, McType::Write, descriptor, buffer, count);
            return second < 0 ? second : first + second;
        }
        case McAction::Format:
            return request(m_host, McType::Format, port, slot);
        case McAction::Unformat:
            return request(m_host, McType::Unformat, port, slot);
        default:
            return 0;
    }
}

// Unknown and unreadable calls are marked handled too, with -5 as their reply word. Only an
// initialise call in the mcserv scheme gets three words; the xmcserv one gets the result alone.
IopRpcResult McservService::handleRpc(const IopRpcCall& call) {
    bool initialise = false, mcservScheme = true;
    const int32_t result = serve(call, initialise, mcservScheme);
    std::vector<uint32_t> reply{static_cast<uint32_t>(result)};
    if (initialise && mcservScheme) reply.insert(reply.end(), std::begin(kInitReplyWords), std::end(kInitReplyWords));
    m_host.writeEeWords(packEeBuffer(call.receiveBuffer, call.receiveSize), reply);
    IopRpcResult out;
    out.handled = 1;
    out.replyAddress = call.receiveBuffer;
    return out;
}

void McservService::collectStats(std::vector<IopServiceStat>& stats) {
    const std::lock_guard hold(m_mutex);
    stats.push_back({"unknown_rpc_logs", m_unknownCallLogs, false});
}

// ---- dbcman ----

namespace {

constexpr uint32_t kDbcmanSid = 0x8000'1300;
constexpr uint32_t kDbcmanCheckVersion = 0x8000'1363;
// 784 is 0x310, the form in which the log line shows it.
constexpr uint32_t kDbcmanVersion = 784;
constexpr size_t kVersionReplyWords = 4;

}  // namespace

void DbcmanService::reset() {
    const std::lock_guard hold(m_mutex);
    m_unknownCallLogs = 0;
    m_versionQueries = 0;
    m_failedVersionReplies = 0;
}

// Any call for this sid is reported as handled. Without a receive buffer it returns at once, so
// such a version query is neither counted nor logged.
IopRpcResult DbcmanService::handleRpc(const IopRpcCall& call) {
    if (call.sid != kDbcmanSid) return {};
    IopRpcResult out;
    out.handled = 1;
    out.replyAddress = call.receiveBuffer;
    if (call.receiveBuffer == 0 || call.receiveSize == 0) return out;

    if (call.rpcNumber == kDbcmanCheckVersion) {
        const bool written = m_host.writeEeWords(packEeBuffer(call.receiveBuffer, call.receiveSize),
                                                 std::vector<uint32_t>(kVersionReplyWords, kDbcmanVersion));
        bool first = false;
        {
            const std::lock_guard hold(m_mutex);
            // Incrementing and comparing under the lock lets exactly one caller see 1 after a
            // reset, so the version line is logged once. A query whose reply could not be written
            // still counts.
            first = ++m_versionQueries == 1;
            if (!written) ++m_failedVersionReplies;
        }
        if (first)
            m_host.log(static_cast<int32_t>(IopLogLevel::Info),
                       fmt::format("[DBCMAN:HLE] check-version reply=0x{:x}", kDbcmanVersion));
        return out;
    }
    {
        const std::lock_guard hold(m_mutex);
        if (m_unknownCallLogs >= kLogLimit) return out;
        ++m_unknownCallLogs;
    }
    m_host.log(
        static_cast<int32_t>(IopLogLevel::Info),
        fmt::format("[DBCMAN:stub] sid=0x{:x} rpc=0x{:x} send=0x{:x} sendSize=0x{:x} recv=0x{:x} "
                    "recvSize=0x{:x}",
                    call.sid, call.rpcNumber, call.sendBuffer, call.sendSize, call.receiveBuffer, call.receiveSize));
    return out;
}

void DbcmanService::collectStats(std::vector<IopServiceStat>& stats) {
    const std::lock_guard hold(m_mutex);
    stats.push_back({"reported_version", kDbcmanVersion, true});
    stats.push_back({"version_queries", m_versionQueries, false});
    stats.push_back({"failed_version_replies", m_failedVersionReplies, false});
    stats.push_back({"unknown_rpc_logs", m_unknownCallLogs, false});
}

// ---- libsd ----

namespace {

constexpr uint32_t kLibSdSid = 0x8000'0701;

}  // namespace

// Passes the function number and both buffers on without interpreting them; this method writes
// nothing to the receive buffer itself.
IopRpcResult LibSdService::handleRpc(const IopRpcCall& call) {
    if (call.sid != kLibSdSid) return {};
    m_host.sdRemote(call.sid, call.rpcNumber, packEeBuffer(call.sendBuffer, call.sendSize),
                    packEeBuffer(call.receiveBuffer, call.receiveSize));
    IopRpcResult out;
    out.handled = 1;
    out.replyAddress = call.receiveBuffer;
    return out;
}

}  // namespace orun::iop::detail
