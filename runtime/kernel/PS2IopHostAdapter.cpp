/*
 * Serves the IOP side's requests to the EE side: guest memory, scratch and heap, sound, host
 * files, memory card calls, SIF commands and the log, largely by forwarding to the SIF runtime. EE
 * reads, writes and fills share one range mapper, which picks the bound caller's memory or, on the
 * IOP thread, the runtime's. A binding installs a caller, its memory and a serial under a
 * recursive mutex and later restores the previous three, so bindings nest. Threaded SIF commands
 * are copied into a queue that a later drain dispatches; otherwise posting dispatches them
 * directly. Open host files sit in a handle table under a separate mutex.
 */
#include "runtime/kernel/PS2IopHostAdapter.h"
#include "common/EnvOptions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "common/ErrorLine.h"
#include "common/FsUtil.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/SifCalls.h"

namespace {

// Both bounds are inclusive byte counts and are tested just before a command is queued; the inline
// path hands its length to the dispatcher as it is.
constexpr uint32_t kMinSifPacket = 16;
constexpr uint32_t kMaxSifPacket = 112;
// One past the last 32-bit address, kept in 64 bits so that an end can equal it: 0xFFFFFFF0 plus
// 16 bytes still fits, plus 17 does not.
constexpr uint64_t kAddressSpaceEnd = 0x1'0000'0000;

struct EeScratchPool {
    uint32_t base;
    uint32_t slotBytes;
    uint32_t slots;
};
// 1024 slots of 64 bytes take 0x10000 bytes, so this pool ends exactly where the large one starts.
// Enlarging it means moving the other.
constexpr EeScratchPool kSmallScratch{0x01F0'0000, 64, 1024};  // kind 1
constexpr EeScratchPool kLargeScratch{0x01F1'0000, 128, 512};  // every other kind

// Process-wide, as the pools are; their callers run under the IOP system lock or inline.
uint32_t& scratchCursor(int32_t kind) {
    // The cursors count slots handed out and are reduced modulo the pool size on use. Both slot
    // counts are powers of two, so the order stays intact even when the 32-bit counter wraps.
    static uint32_t small = 0, large = 0;
    return kind == 1 ? small : large;
}

// The IOP windows the EE side may name: IOP RAM and its KSEG0 and KSEG1 aliases.
bool inIopWindow(uint32_t address) {
    constexpr uint32_t kIopRamBytes = orun::iop::detail::IopBus::kRamSize;
    // Each window is half-open: its base is accepted, base + kIopRamBytes is not. Only a start
    // address is judged, so a length has to be checked elsewhere.
    return address < kIopRamBytes || (address >= 0x8000'0000 && address < 0x8000'0000 + kIopRamBytes) ||
           (address >= 0xA000'0000 && address < 0xA000'0000 + kIopRamBytes);
}

// The index counts words, and the caller must ensure that 4 * index + 4 bytes exist. Copying
// avoids an unaligned load, since a send buffer may start at any byte.
uint32_t readWord(std::span<const uint8_t> bytes, size_t index) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + 4 * index, sizeof value);
    return value;
}

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

std::optional<SdRemotePlay> sdRemotePlayRequest(uint32_t sid, uint32_t function, std::span<const uint8_t> send,
                                                uint32_t defaultSample) {
    constexpr uint32_t kLibSdSid = 0x8000'0701;
    constexpr uint32_t kVoices = 24;
    constexpr size_t kMinimumSend = 20;
    // The second test looks at bits 8 to 15 alone: 0x8134 gives 0x81 and matches whatever its low
    // byte is.
    const bool playFunction = function == 0x8010 || ((function >> 8) & 0xFF) == 0x81;
    // Twenty bytes cover words 0 to 4, which is why words 0 and 1 and the halfword at byte 8 are
    // read below without another length test.
    if (sid != kLibSdSid || !playFunction || send.size() < kMinimumSend) return std::nullopt;

    SdRemotePlay play;
    // Word 1 wins over word 0. With word 1 = 30 and word 0 = 5 the voice is 5; if neither is below
    // 24, the field keeps its "none" default.
    if (const uint32_t word1 = readWord(send, 1); word1 < kVoices)
        play.voice = word1;
    else if (const uint32_t word0 = readWord(send, 0); word0 < kVoices)
        play.voice = word0;

    play.sampleAddress = defaultSample;
    // The bound requires the whole word to be present: a 24-byte buffer allows index 5, which ends
    // at byte 24, and stops before index 6.
    for (size_t index = 3; index <= 6 && 4 * (index + 1) <= send.size(); ++index) {
        if (const uint32_t value = readWord(send, index); value >= 0x1000 && value <= 0x1FF'FFFF) {
            play.sampleAddress = value;
            break;
        }
    }
    uint16_t step = 0;
    std::memcpy(&step, send.data() + 8, sizeof step);
    // A step of 4096 gives pitch 1.0 and 2048 gives 2.0. Zero would divide by zero, so it leaves
    // the default of 1.0.
    if (step != 0) play.pitch = 4096.0f / static_cast<float>(step);
    return play;
}

PS2IopHostAdapter::PS2IopHostAdapter(ps2_syscalls::SifRuntime& runtime, AudioStreamDevice* audioDevice,
                                     const std::atomic<bool>* audioPaused)
    : m_runtime(runtime), m_audio(audioDevice, audioPaused) {}

PS2IopHostAdapter::~PS2IopHostAdapter() {
    closeAllHostFiles();
}

// ---- EE memory ----

uint8_t* PS2IopHostAdapter::runtimeMemory() const {
    return m_runtime.memory().rdram;
}

uint8_t* PS2IopHostAdapter::boundOrRuntimeMemory() const {
    // The serial decides, not the pointer: a caller bound with null memory yields null, and range
    // mapping and scratch allocation then fail instead of falling back on the runtime's memory.
    return m_callSerial != 0 ? m_callerRdram : runtimeMemory();
}

bool PS2IopHostAdapter::mapEeRange(uint32_t address, size_t length, uint8_t*& hostPointer) {
    hostPointer = nullptr;
    // The IOP thread skips the binding fields, which are written under the binding mutex; this
    // method does not take that mutex.
    uint8_t* base = orun::iop::isIopThread() ? runtimeMemory() : boundOrRuntimeMemory();
    if (!base) return false;
    // Handled apart because length - 1 below would wrap for an empty range.
    if (length == 0) {
        hostPointer = guestToHostPointer(base, address);
        return hostPointer != nullptr;
    }
    // The sum is made in 64 bits; in 32 bits a range running past the top would wrap to a low
    // address and seem valid.
    if (uint64_t{address} + length > kAddressSpaceEnd) return false;
    uint8_t* first = guestToHostPointer(base, address);
    uint8_t* last = guestToHostPointer(base, static_cast<uint32_t>(address + length - 1));
    // Both ends are translated and their distance compared: 0x100 bytes must lie 0xFF apart. A
    // range whose ends fall in separate host blocks is refused, as a single memcpy could not cover
    // it.
    if (!first || !last || last - first != static_cast<ptrdiff_t>(length - 1)) return false;
    hostPointer = first;
    return true;
}

bool PS2IopHostAdapter::readEeMemory(uint32_t address, void* destination, size_t length) {
    uint8_t* host;
    // A null destination is accepted for length 0, but the address must still map.
    if ((!destination && length != 0) || !mapEeRange(address, length, host)) return false;
    if (length != 0) std::memcpy(destination, host, length);
    return true;
}

bool PS2IopHostAdapter::writeEeMemory(uint32_t address, const void* source, size_t length) {
    uint8_t* host;
    if ((!source && length != 0) || !mapEeRange(address, length, host)) return false;
    if (length != 0) std::memcpy(host, source, length);
    return true;
}

bool PS2IopHostAdapter::zeroEeMemory(uint32_t address, size_t length) {
    uint8_t* host;
    if (!mapEeRange(address, length, host)) return false;
    if (length != 0) std::memset(host, 0, length);
    return true;
}

bool PS2IopHostAdapter::translateEeAddress(uint32_t address, uint32_t& rdramOffset) {
    rdramOffset = 0;
    // Scratchpad addresses lie outside RDRAM and so have no offset in it; the output stays 0 for
    // them.
    if (isScratchpadAddress(address)) return false;
    rdramOffset = guest_address::rdramOffset(address);
    return true;
}

// ---- IOP memory ----

bool PS2IopHostAdapter::readIopMemory(uint32_t address, void* destination, size_t length) {
    return m_runtime.readIopMemory(address, destination, length);
}

bool PS2IopHostAdapter::writeIopMemory(uint32_t address, const void* source, size_t length) {
    return m_runtime.writeIopMemory(address, source, length);
}

bool PS2IopHostAdapter::zeroIopMemory(uint32_t address, size_t length) {
    orun::iop::IopSystem* iop = m_runtime.iopSystem();
    if (!iop || !inIopWindow(address)) return false;
    // The lock is held until the fill has finished. Masking first makes the plain, KSEG0 and KSEG1
    // forms of an address reach the same RAM.
    const auto hold = iop->lock();
    return iop->bus().zeroBlock(address & orun::iop::detail::IopBus::kPhysicalMask, length);
}

bool PS2IopHostAdapter::translateIopAddress(uint32_t address, uint32_t& iopRamOffset) {
    iopRamOffset = 0;
    if (!m_runtime.iopSystem() || !inIopWindow(address)) return false;
    iopRamOffset = address & orun::iop::detail::IopBus::kPhysicalMask;
    return true;
}

// ---- EE scratch and heap ----

uint32_t PS2IopHostAdapter::allocEeScratch(int32_t kind) {
    const EeScratchPool& pool = kind == 1 ? kSmallScratch : kLargeScratch;
    uint8_t* memory = boundOrRuntimeMemory();
    // Tested before the cursor moves, so a failed request uses up no slot.
    if (!memory) return 0;
    uint32_t& cursor = scratchCursor(kind);
    // The pool is a ring with no free call. For kind 1, cursor 1025 gives slot 1, at 0x01F00040;
    // the 1025th request gets the first slot again, so a result lasts only until the ring comes
    // round.
    const uint32_t slot = pool.base + (cursor % pool.slots) * pool.slotBytes;
    ++cursor;
    if (uint8_t* host = guestRangePointer(memory, slot, pool.slotBytes)) std::memset(host, 0, pool.slotBytes);
    return slot;
}

void PS2IopHostAdapter::resetEeScratchCursors() {
    scratchCursor(1) = 0;
    // Kind 0 stands here for every kind other than 1, since they share the large cursor.
    scratchCursor(0) = 0;
}

uint32_t PS2IopHostAdapter::allocEeHeap(uint32_t size, uint32_t alignment) {
    return m_runtime.guestMalloc(size, alignment);
}

void PS2IopHostAdapter::freeEeHeap(uint32_t address) {
    m_runtime.guestFree(address);
}

// ---- Sound ----

int32_t PS2IopHostAdapter::sdRemote(uint32_t sid, uint32_t function, uint64_t sendBuffer, uint64_t receiveBuffer) {
    std::span<const uint8_t> send;
    // A buffer argument packs the address in the low 32 bits and the size in the high 32:
    // 0x0000001400200000 is 20 bytes at 0x200000. A null or unmappable buffer leaves the span
    // empty, which the request parser rejects as too short.
    if (const auto address = static_cast<uint32_t>(sendBuffer); address != 0) {
        uint8_t* host;
        if (const auto size = static_cast<uint32_t>(sendBuffer >> 32); mapEeRange(address, size, host))
            send = {host, size};
    }
    if (const auto address = static_cast<uint32_t>(receiveBuffer); address != 0) {
        uint8_t* unused;
        mapEeRange(address, static_cast<uint32_t>(receiveBuffer >> 32), unused);
    }
    const std::optional<SdRemotePlay> play = sdRemotePlayRequest(sid, function, send, m_runtime.lastSoundSampleKey());
    if (!play) return 0;
    return m_runtime.playSoundSample(play->sampleAddress, play->pitch, play->voice);
}

void PS2IopHostAdapter::submitAudio(const int16_t* samples, size_t frames) {
    pushAudio(m_audio, samples, frames);
}

// ---- Host folders and files ----

std::string PS2IopHostAdapter::hostDirectory(int32_t kind) {
    const HostPaths& paths = hostPaths();
    switch (static_cast<orun::iop::HostDirectoryKind>(kind)) {
        case orun::iop::HostDirectoryKind::DiscRoot:
            return paths.discRoot.string();
        case orun::iop::HostDirectoryKind::CdImage:
            return paths.cdImagePath.string();
        case orun::iop::HostDirectoryKind::HostRoot:
            return paths.hostRoot.string();
        case orun::iop::HostDirectoryKind::MemoryCard:
            return paths.memoryCardFolder.string();
    }
    // Reached for any kind outside the four cases, so an unknown value gives the ELF folder and no
    // error.
    return paths.elfFolder.string();
}

std::string PS2IopHostAdapter::resolveModulePath(std::string_view guestPath) {
    // The override applies to this exact text alone and is returned as given, without going
    // through the path roots. With the variable unset, the path is resolved like any other.
    if (guestPath == "rom0:DAEMON")
        if (const char* daemon = processEnvironment("ZOR7_DAEMON_IRX")) return daemon;
    const HostPaths& paths = hostPaths();
    const orun::iop::HostPathRoots roots{paths.hostRoot, paths.discRoot, paths.memoryCardFolder};
    std::filesystem::path resolved;
    if (!orun::iop::resolveHostPath(guestPath, roots, resolved)) return {};
    return resolved.string();
}

// Opens for reading and records the size once, so hostFileSize keeps reporting the size at opening
// even if the file changes later.
uint64_t PS2IopHostAdapter::openHostFile(std::string_view hostPath) {
    if (hostPath.empty()) return 0;
    const std::string path(hostPath);
    std::FILE* stream = FsUtil::OpenFile(path.c_str(), "rb");
    if (!stream) return 0;
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    if (error) {
        // The stream is not in the table yet, so nothing else would close it.
        std::fclose(stream);
        return 0;
    }
    // Taken only after the disk work, so a slow open does not hold up reads on other handles.
    const std::lock_guard hold(m_fileMutex);
    uint64_t handle = m_nextFileHandle++;
    if (handle == 0) handle = m_nextFileHandle++;  // 0 is the failure answer
    m_hostFiles[handle] = {stream, size};
    return handle;
}

bool PS2IopHostAdapter::hostFileSize(uint64_t handle, uint64_t& size) {
    const std::lock_guard hold(m_fileMutex);
    const auto it = m_hostFiles.find(handle);
    if (it == m_hostFiles.end()) return false;
    size = it->second.size;
    return true;
}

bool PS2IopHostAdapter::readHostFile(uint64_t handle, uint64_t offset, void* destination, size_t length,
                                     size_t& bytesRead) {
    bytesRead = 0;
    if (!destination && length != 0) return false;
    // Held across both seek and read: they share the stream's position, and another read on the
    // same handle could otherwise move it in between.
    const std::lock_guard hold(m_fileMutex);
    const auto it = m_hostFiles.find(handle);
    // The seek takes a signed offset, so larger values are refused before the cast could turn them
    // negative.
    if (it == m_hostFiles.end() || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    std::FILE* stream = it->second.stream;
    if (FsUtil::FSeek64(stream, static_cast<int64_t>(offset), SEEK_SET) != 0) return false;
    if (length == 0) return true;
    bytesRead = std::fread(destination, 1, length, stream);
    // A short read at end of file is a success: 100 bytes asked at offset 60 of an 80-byte file
    // give 20 and true. After a real error the flag is cleared so that it cannot fail a later
    // short read.
    if (bytesRead < length && std::ferror(stream)) {
        std::clearerr(stream);
        return false;
    }
    return true;
}

void PS2IopHostAdapter::closeHostFile(uint64_t handle) {
    std::FILE* stream = nullptr;
    {
        const std::lock_guard hold(m_fileMutex);
        const auto it = m_hostFiles.find(handle);
        if (it == m_hostFiles.end()) return;
        stream = it->second.stream;
        // Once the entry is gone no reader can find the stream, and reads hold the mutex
        // throughout, so closing it after unlocking cannot disturb one. An unknown or already
        // closed handle does nothing.
        m_hostFiles.erase(it);
    }
    std::fclose(stream);
}

void PS2IopHostAdapter::closeAllHostFiles() {
    const std::lock_guard hold(m_fileMutex);
    for (const auto& [handle, file] : m_hostFiles) std::fclose(file.stream);
    m_hostFiles.clear();
}

// ---- Memory cards ----

int32_t PS2IopHostAdapter::runMcCommand(const orun::iop::McCommandRequest& request) {
    constexpr int32_t kLastType = 14;
    if (request.type < 0 || request.type > kLastType) return -1;
    // A separate context keeps the bound caller's registers untouched. The five arguments go to
    // registers 4 to 8, sign-extended, so -1 fills all 64 bits.
    R5900Context scratch;
    m_runtime.initialiseContext(scratch);
    for (int i = 0; i < 5; ++i) setGprLow64(scratch, 4 + i, static_cast<uint64_t>(int64_t{request.args[i]}));
    return m_runtime.runMemoryCardCall(request.type, boundOrRuntimeMemory(), scratch);
}

// ---- Translated EE code ----

bool PS2IopHostAdapter::hasRecompiledFunction(uint32_t address) {
    return m_runtime.hasRecompiledFunction(address);
}

bool PS2IopHostAdapter::callRecompiledFunction(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                               int32_t& result) {
    result = 0;
    return false;
}

// ---- SIF commands ----

bool PS2IopHostAdapter::postSifCommand(uint32_t id, const uint8_t* packet, uint32_t length) {
    if (!threaded) return packet && ps2_stubs::dispatchSifCommand(m_runtime, id, packet, length);
    if (!packet || length < kMinSifPacket || length > kMaxSifPacket) return false;
    bool wake = false;
    {
        const std::lock_guard hold(m_sifQueueMutex);
        // The bytes are copied because the command runs after this call has returned, when the
        // caller's packet may be gone.
        m_pendingSifCommands.push_back({static_cast<int32_t>(id), std::vector<uint8_t>(packet, packet + length)});
        // Only the post that turns the flag on raises an event: three posts before a drain give
        // three queued commands and one wake-up.
        wake = !std::exchange(m_wakePending, true);
    }
    if (wake)
        m_runtime.scheduler()->postEvent({EeSchedulerEvent::Type::TaggedWake, static_cast<int32_t>(kMailboxTagIop), 0});
    return true;
}

void PS2IopHostAdapter::drainSifCommands() {
    std::vector<PendingSifCommand> batch;
    {
        const std::lock_guard hold(m_sifQueueMutex);
        // The swap and the flag reset share one lock. A command posted afterwards finds the flag
        // clear and raises a new event, so none is left waiting without a wake-up.
        batch.swap(m_pendingSifCommands);
        m_wakePending = false;
    }
    if (!batch.empty()) {
        if (!m_drainStatsRead) {
            // The switch is read once, at the first drain that finds commands, and the report
            // period starts there.
            m_drainStatsEnabled = readEnvSwitch("ORUN_IOP_THREAD_STATS");
            m_drainStatsRead = true;
            m_drainReportNs = nowNs();
        }
        if (m_drainStatsEnabled) {
            constexpr uint64_t kReportPeriodNs = 5'000'000'000;
            ++m_drains;
            m_drainedCommands += batch.size();
            m_largestBatch = std::max<uint64_t>(m_largestBatch, batch.size());
            // Checked only during a drain, so reports can be further apart than the period. The
            // figures are running totals, not per-period counts.
            if (const uint64_t now = nowNs(); now - m_drainReportNs >= kReportPeriodNs) {
                printErrorLine("[iop-thread] EE drains {}, SIF commands {}, max batch {}", m_drains, m_drainedCommands,
                               m_largestBatch);
                m_drainReportNs = now;
            }
        }
    }
    // Dispatched without the queue mutex, so a handler may post again; in threaded mode its
    // command joins the next batch.
    for (const PendingSifCommand& command : batch)
        ps2_stubs::dispatchSifCommand(m_runtime, static_cast<uint32_t>(command.id), command.packet.data(),
                                      static_cast<uint32_t>(command.packet.size()));
}

// ---- Log ----

void PS2IopHostAdapter::log(int32_t level, std::string_view text) {
    const char* prefix = level == static_cast<int32_t>(orun::iop::IopLogLevel::Warning) ? "[orunIOP:warning]"
                         : level == static_cast<int32_t>(orun::iop::IopLogLevel::Error) ? "[orunIOP:error]"
                                                                                        : "[orunIOP]";
    printErrorLine("{} {}", prefix, text);
    std::fflush(stderr);
}

// ---- The EE caller binding ----

PS2IopHostAdapter::EeCallerBinding::EeCallerBinding(PS2IopHostAdapter& adapter, R5900Context* ctx, uint8_t* rdram)
    : m_adapter(adapter),
      m_hold(adapter.m_bindingMutex),
      m_previousCaller(adapter.m_caller),
      m_previousRdram(adapter.m_callerRdram),
      m_previousSerial(adapter.m_callSerial) {
    // Members initialise in declaration order, so the mutex is already held when the previous
    // values are saved. Each binding gets a new serial: with 7 outside and 8 nested, 7 returns
    // when the nested one ends, and the next is 9.
    uint64_t serial = adapter.m_nextSerial++;
    if (serial == 0) serial = adapter.m_nextSerial++;  // serial 0 means no call
    adapter.m_caller = ctx;
    adapter.m_callerRdram = rdram;
    adapter.m_callSerial = serial;
}

// The body runs before the lock member is released, so the restore is still under the mutex.
// Nested bindings must end in reverse order, or an outdated caller would be put back.
PS2IopHostAdapter::EeCallerBinding::~EeCallerBinding() {
    m_adapter.m_caller = m_previousCaller;
    m_adapter.m_callerRdram = m_previousRdram;
    m_adapter.m_callSerial = m_previousSerial;
}
