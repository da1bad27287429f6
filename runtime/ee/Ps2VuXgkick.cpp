// Around the VU pipeline: the timed XGKICK transfer out of VU1 data memory into the GIF path, the report of
// reserved instructions and pipeline overflows, and the diagnostics of "ZOR7_TRACE_VU" with their captures.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/LogHistory.h"
#include "runtime/ee/GifPacketQueue.h"
#include "runtime/ee/GsFrontEnd.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/Ps2VuInternal.h"
#include "runtime/ee/Ps2VuUnit.h"
#include "runtime/ee/Vif1Worker.h"

using namespace ps2vu;

namespace {

// Two xgkickStep calls pay for one quadword: it is copied from VU1 data memory into m_kickBuffer,
// and the GIFtags are followed as they arrive, with the progress kept in m_kick. Nothing leaves
// until the packet whose tag carries EOP is complete; handOffKick then sends the whole chain at
// once. A packet too large for the buffer goes to abortKick, which drops the kick and, while
// tracing, logs it. The entry states writeCaptureSet saves come from takeCaptureSnapshot calls
// made earlier on the same thread. Reserved instructions and overflows take a separate route that
// ends in m_fault.
constexpr uint32_t kKickLimit = 0xFFF0;  // past this many buffered bytes a kick ends
constexpr uint32_t kCaptureDataSize = 0x4000;
constexpr uint32_t kSnapshotSlots = 4;
constexpr uint32_t kCaptureSetsPerThread = 2;
constexpr uint32_t kCapturedXgkickLines = 2;
constexpr uint32_t kGifLinesPerCapture = 12;

// The byte size of the packet a GIFtag announces, the tag included.
uint64_t gifPacketBytes(uint64_t tagLow) {
    const uint64_t nloop = tagLow & 0x7FFF;
    const uint64_t flg = (tagLow >> 58) & 3;
    uint64_t nreg = (tagLow >> 60) & 15;
    if (nreg == 0) nreg = 16;
    // PACKED takes 16 bytes per register: NLOOP 2 with NREG 3 gives 16 + 96 = 112.
    if (flg == 0) return 16 + nloop * nreg * 16;
    // REGLIST puts two 8-byte registers in a quadword, so an odd count is rounded up: NLOOP 3 with
    // NREG 1 gives 16 + 4 * 8 = 48.
    if (flg == 1) return 16 + ((nloop * nreg + 1) & ~uint64_t{1}) * 8;
    return 16 + nloop * 16;
}

// The capture snapshots and capture sets of the calling thread, for one trace.
struct Snapshot {
    Ps2VuRegisters registers;
    uint8_t data[kCaptureDataSize];
};
struct CaptureThreadState {
    uint64_t traceId = 0;
    // Counts past the ring size; the slot is this value modulo kSnapshotSlots.
    uint32_t snapshots = 0;
    uint32_t captureSets = 0;
    std::unique_ptr<Snapshot[]> ring;
};
thread_local CaptureThreadState t_capture;

// A new trace id resets the counters but keeps the ring's memory. Its old contents stay unread,
// because writeCaptureSet goes by the snapshot count.
CaptureThreadState& captureState(const Ps2VuTrace& trace) {
    if (t_capture.traceId != trace.id()) {
        t_capture.snapshots = t_capture.captureSets = 0;
        t_capture.traceId = trace.id();
    }
    return t_capture;
}

void writeFile(const std::string& path, const void* bytes, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;  // a capture that cannot be written is skipped
    std::fwrite(bytes, 1, size, file);
    std::fclose(file);
}

}  // namespace

void Ps2VuUnit::xgkickStep() {
    if (m_call.data == nullptr || m_call.dataSize == 0) return;
    ++m_kick.halfCycles;
    while (m_kick.halfCycles >= 2 && m_kick.active) {
        m_kick.halfCycles -= 2;
        if (m_kick.buffered > kKickLimit) {
            // Ends the kick without a hand-off, so a chain that reaches this size with no EOP
            // sends nothing.
            m_kick.active = false;
            return;
        }
        const uint32_t before = m_kick.buffered;
        uint8_t* quad = m_kickBuffer.get() + before;
        // The source address wraps at the end of data memory: with 0x4000 bytes, start 0x3FF0 and
        // 0x10 already buffered, 0x4000 becomes 0.
        uint32_t from = m_kick.start + before;
        if (from >= m_call.dataSize) from %= m_call.dataSize;
        const uint32_t first = std::min<uint32_t>(16, m_call.dataSize - from);
        std::memcpy(quad, m_call.data + from, first);
        if (first < 16) std::memcpy(quad + first, m_call.data, 16 - first);  // wraps to the start of data memory
        m_kick.buffered += 16;

        // Zero means the quadword just copied is a GIFtag, not packet data.
        if (m_kick.packetEnd == 0) {
            uint64_t tagLow;
            std::memcpy(&tagLow, quad, 8);
            const uint64_t size = gifPacketBytes(tagLow);
            // The size counts from the tag, so it is held against the room left at the tag's own
            // position, before any of the packet's data is copied.
            if (size > uint64_t{kKickBufferSize} - before) {
                abortKick(quad, size);
                return;
            }
            m_kick.packetEnd = before + static_cast<uint32_t>(size);
            m_kick.eopSeen = ((tagLow >> 15) & 1) != 0;
            if (m_kick.eopSeen) m_kick.total = m_kick.packetEnd;
        }
        // A tag with NLOOP 0 is complete with its own quadword, so this test also has to run in
        // the step that read the tag.
        if (m_kick.buffered >= m_kick.packetEnd) {
            if (m_kick.eopSeen) {
                m_kick.active = false;
                handOffKick();
                return;
            }
            // No EOP yet: the next quadword is read as the tag of a further packet, appended to
            // the same buffer.
            m_kick.packetEnd = 0;
            m_kick.eopSeen = false;
        }
    }
}

// Without a PS2Memory the packet goes straight to the front end. Otherwise the VIF1 barrier comes
// before the submission, and the queue, where there is one, is preferred to the sink and flushed
// at once.
void Ps2VuUnit::handOffKick() {
    const uint8_t* packet = m_kickBuffer.get();
    const uint32_t total = m_kick.total;
    const HostRounding host(m_hostMxcsr);  // the GIF path is host code
    PS2Memory* memory = m_call.memory;
    if (memory == nullptr) {
        if (m_call.frontEnd != nullptr) m_call.frontEnd->processGifPacket(packet, total);
        return;
    }
    if (total < 16) return;
    vif1Barrier(Vif1BarrierKind::GifSubmit);
    if (memory->gifPacketQueue != nullptr) {
        memory->gifPacketQueue->push(1, packet, total);
        memory->gifPacketQueue->flush();
    } else if (memory->gifSink) {
        memory->gifSink(packet, total);
    }
}

// A packet that would overflow the kick buffer: the kick is abandoned and nothing is sent.
void Ps2VuUnit::abortKick(const uint8_t* tag, uint64_t size) {
    m_kick.active = false;
    if (!m_trace->enabled()) return;
    const uint32_t line = m_trace->takeXgkickLine();
    // Zero means no line is granted for this abort.
    if (line == 0) return;
    uint64_t low, high;
    std::memcpy(&low, tag, 8);
    std::memcpy(&high, tag + 8, 8);
    fmt::print(stderr,
               "[ZOR7 XGKICK] issue={:04x} pc={:04x} start={:04x} offset={:05x} top={:03x} tag={:016x},{:016x} "
               "bytes={}\n",
               m_kick.issuePc, m_regs.tpc, m_kick.start, m_kick.buffered, m_regs.top, low, high, size);
    if (line > kCapturedXgkickLines) return;
    // writeCaptureSet dereferences m_call.memory, so the null test must stay in front of it.
    if (!m_trace->captureDirectory().empty() && m_call.memory != nullptr) writeCaptureSet(line);
    uint64_t offset = 0;
    // Walks the buffered chain from its first tag, each size leading to the next tag. The
    // oversized tag is the last one that can be printed, as its size leads past the buffered
    // bytes.
    for (uint32_t n = 0; n < kGifLinesPerCapture && offset + 16 <= m_kick.buffered; ++n) {
        const uint8_t* at = m_kickBuffer.get() + offset;
        std::memcpy(&low, at, 8);
        std::memcpy(&high, at + 8, 8);
        const uint64_t bytes = gifPacketBytes(low);
        fmt::print(stderr, "[ZOR7 GIF] pos={:05x} tag={:016x},{:016x} bytes={}\n", offset, low, high, bytes);
        offset += bytes;
    }
}

void Ps2VuUnit::reportReserved(Half half, uint32_t code) {
    const std::string line = fmt::format("[VU{} reserved {}] cycle={} pc=0x{:x} instruction=0x{:x}\n", m_unitIndex,
                                         half == Half::Upper ? "upper" : "lower", m_cycle, m_regs.tpc, code);
    std::fputs(line.c_str(), stderr);
    appendLogHistory(line);
    m_fault = 1;
}

// The fault number is printed in place of an instruction word, so -1 appears as 0xffffffff.
void Ps2VuUnit::reportOverflow(int32_t faultNumber) {
    const bool upper = faultNumber == -1 || faultNumber == -3 || faultNumber == -11;
    reportReserved(upper ? Half::Upper : Half::Lower, static_cast<uint32_t>(faultNumber));
}

void Ps2VuUnit::traceReservedPair() {
    const uint32_t pc = m_regs.tpc;
    if (!m_trace->takeReservedPairLine(pc)) return;
    std::string line = fmt::format("[ZOR7 VU] pc={:04x} top={:03x} itop={:03x} branch={:04x} words", pc, m_regs.top,
                                   m_regs.itop, m_regs.branchTarget);
    // Covers the two pairs before pc, the one at pc and the two after it: pc 0x100 gives ten words
    // from 0xF0 to 0x114. The 64-bit counter keeps pc + 20 from wrapping, and the window is cut at
    // both ends of micro memory.
    for (uint64_t at = pc >= 16 ? pc - 16 : 0; at <= uint64_t{pc} + 20 && at + 4 <= m_call.microSize; at += 4)
        line += fmt::format(" {:08x}", loadWord(m_call.micro + at));
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

void Ps2VuUnit::traceStore(const PendingStore& store, uint32_t previousX) {
    if (!m_trace->takeStoreLine()) return;
    fmt::print(stderr,
               "[ZOR7 VU STORE] pc={:04x} addr={:04x} top={:03x} vi12={:04x} vi13={:04x} "
               "value={:08x},{:08x},{:08x},{:08x} previous={:08x}\n",
               m_regs.tpc, store.address, m_regs.top, static_cast<uint32_t>(m_regs.vi[12]),
               static_cast<uint32_t>(m_regs.vi[13]), store.data.u[0], store.data.u[1], store.data.u[2],
               store.data.u[3], previousX);
}

// Overwrites the oldest slot once the ring is full. Snapshots stop when the thread has written its
// capture sets, as nothing would read them any more.
void Ps2VuUnit::takeCaptureSnapshot() {
    CaptureThreadState& state = captureState(*m_trace);
    if (state.captureSets >= kCaptureSetsPerThread || m_call.data == nullptr) return;
    if (!state.ring) state.ring = std::make_unique<Snapshot[]>(kSnapshotSlots);
    Snapshot& slot = state.ring[state.snapshots % kSnapshotSlots];
    slot.registers = m_regs;
    std::memcpy(slot.data, m_call.data, kCaptureDataSize);
    ++state.snapshots;
}

void Ps2VuUnit::writeCaptureSet(uint32_t number) {
    CaptureThreadState& state = captureState(*m_trace);
    const std::string stem = fmt::format("{}/zor7-xgkick-{}", m_trace->captureDirectory(), number);
    if (m_call.memory->vu1Micro != nullptr) writeFile(stem + "-code.bin", m_call.memory->vu1Micro, 0x4000);
    writeFile(stem + "-data.bin", m_call.data, m_call.dataSize);
    const uint32_t taken = std::min(state.snapshots, kSnapshotSlots);
    for (uint32_t k = 0; k < taken && state.ring; ++k) {
        // Entry 0 is the newest snapshot. After six snapshots the slots are read in the order 1,
        // 0, 3, 2.
        const Snapshot& snapshot = state.ring[(state.snapshots - 1 - k) % kSnapshotSlots];
        writeFile(fmt::format("{}-entry{}-state.bin", stem, k), &snapshot.registers, sizeof snapshot.registers);
        writeFile(fmt::format("{}-entry{}-data.bin", stem, k), snapshot.data, kCaptureDataSize);
    }
    ++state.captureSets;
}
