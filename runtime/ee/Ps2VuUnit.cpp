// The VU unit's state, program start and the timed execution loop: instruction starts, timed writes and commit.

#include "runtime/ee/Ps2VuUnit.h"

#include <algorithm>
#include <bit>

#include "common/EnvOptions.h"
#include "runtime/ee/Ps2VuInternal.h"

using namespace ps2vu;

namespace {

constexpr uint32_t kVu0PcMask = 0xFFF, kVu1PcMask = 0x3FFF;
constexpr uint8_t kReservedPairLineBudget = 30, kStoreLineBudget = 20, kXgkickLineBudget = 20;

std::atomic<uint64_t> g_nextTraceId{1};

// The write sequence numbers of the lanes a write covers.
inline void markSequence(uint64_t (&lanes)[4], uint8_t mask, uint64_t sequence) {
    if (mask == 15) {
        lanes[0] = lanes[1] = lanes[2] = lanes[3] = sequence;
        return;
    }
    for (unsigned lane = 0; lane < 4; ++lane)
        if (hasLane(mask, lane)) lanes[lane] = sequence;
}

// A timed write lands in the lanes it covers where no newer write to them was queued since.
inline void commitLanes(Ps2VuVector& target, const Ps2VuVector& value, uint8_t mask, const uint64_t (&lanes)[4],
                        uint64_t sequence) {
    if (mask == 15 && lanes[0] == sequence && lanes[1] == sequence && lanes[2] == sequence &&
        lanes[3] == sequence) {
        target = value;
        return;
    }
    for (unsigned lane = 0; lane < 4; ++lane)
        if (hasLane(mask, lane) && lanes[lane] == sequence) target.u[lane] = value.u[lane];
}

}  // namespace

// ---- Trace switches and budgets ----

Ps2VuTrace::Ps2VuTrace(bool enabled, std::string captureDirectory)
    : m_enabled(enabled), m_captureDirectory(std::move(captureDirectory)), m_id(g_nextTraceId.fetch_add(1)) {}

Ps2VuTrace& Ps2VuTrace::process() {
    static Ps2VuTrace trace(readEnvPresence("ZOR7_TRACE_VU"), readEnvPath("ZOR7_CAPTURE_DIR") != nullptr
                                                                   ? std::string(readEnvPath("ZOR7_CAPTURE_DIR"))
                                                                   : std::string());
    return trace;
}

bool Ps2VuTrace::takeReservedPairLine(uint32_t pc) {
    const uint32_t pair = (pc >> 3) & 2047;
    const uint64_t bit = uint64_t{1} << (pair & 63);
    if (m_pairSeen[pair >> 6].fetch_or(bit, std::memory_order_relaxed) & bit) return false;
    return m_reservedPairLines.fetch_add(1, std::memory_order_relaxed) < kReservedPairLineBudget;
}

bool Ps2VuTrace::takeStoreLine() {
    return m_storeLines.fetch_add(1, std::memory_order_relaxed) < kStoreLineBudget;
}

uint32_t Ps2VuTrace::takeXgkickLine() {
    const uint32_t line = m_xgkickLines.fetch_add(1, std::memory_order_relaxed) + 1;
    return line <= kXgkickLineBudget ? line : 0;
}

// ---- State ----

Ps2VuUnit::Ps2VuUnit(uint8_t unitIndex)
    : m_unitIndex(unitIndex),
      m_pcMask(unitIndex == 0 ? kVu0PcMask : kVu1PcMask),
      m_decoded(std::make_unique<VuDecodedPair[]>(kPairs)),
      m_kickBuffer(std::make_unique<uint8_t[]>(kKickBufferSize)),
      m_hostFma(__builtin_cpu_supports("fma")),
      m_trace(&Ps2VuTrace::process()) {
    m_regs.vf[0].f[3] = 1.0f;
    m_regs.q = 1.0f;
    m_regs.r = kOneBits;
    resetPipeline();
}

Ps2VuUnit::~Ps2VuUnit() = default;

uint32_t Ps2VuUnit::clampBits(uint32_t bits) {
    return ps2vu::clampBits(bits);
}
float Ps2VuUnit::clampVuFloat(uint32_t bits) {
    return ps2vu::clampFloat(bits);
}

void Ps2VuUnit::reset() {
    m_regs = Ps2VuRegisters{};
    m_regs.vf[0].f[3] = 1.0f;
    m_regs.q = 1.0f;
    m_regs.r = kOneBits;
    m_cycle = 0;
    resetPipeline();
}

void Ps2VuUnit::resetPipeline() {
    m_fdiv = FdivSlot{};
    m_efu.fill(EfuResult{});
    m_efuPending = 0;
    m_stores.clear();
    m_flags.clear();
    m_vectorWrites.clear();
    m_integerWrites.fill(PendingIntegerWrite{});
    m_integerCount = 0;
    m_accumulatorWrites.clear();
    m_kick.active = false;
    std::fill(std::begin(m_ready), std::end(m_ready), 0);
    std::fill(&m_vfSequence[0][0], &m_vfSequence[0][0] + 32 * 4, 0);
    std::fill(std::begin(m_viSequence), std::end(m_viSequence), 0);
    std::fill(std::begin(m_accSequence), std::end(m_accSequence), 0);
    m_writeSequence = 0;
    m_efuAcceptCycle = 0;
    m_nextDue = UINT64_MAX;
    std::fill(std::begin(m_dueKinds), std::end(m_dueKinds), 0);
    m_dueCycles = 0;
    m_fault = 0;
    m_forwardValid = 0;
    m_forwardRegister = 0;
    m_forwardValue = 0;
    m_stopAfterDelayD = m_stopAfterDelayT = 0;
    m_clipShadow = m_regs.clip;
}

bool Ps2VuUnit::pipelineBusy() const {
    return m_fdiv.pending || m_kick.active || m_efuPending != 0 || !m_flags.empty() ||
           !m_stores.empty() || !m_vectorWrites.empty() || m_integerCount != 0 || !m_accumulatorWrites.empty();
}

void Ps2VuUnit::startMicroProgram(const Ps2VuCall& call, uint32_t start, uint32_t top, uint32_t itop,
                                  uint32_t budget) {
    resetPipeline();
    m_regs.endPending = m_regs.stopAfterDelayPending = 0;
    m_regs.stoppedByD = m_regs.stoppedByT = 0;
    m_regs.tpc = start & m_pcMask;
    m_regs.top = top;
    m_regs.itop = itop;
    m_regs.branchTarget = 0;
    m_regs.delayCount = 0;
    m_regs.branchPending = 0;
    m_regs.vf[0] = Ps2VuVector{{0.0f, 0.0f, 0.0f, 1.0f}};
    execute(call, budget);
}

// ---- Execution ----

void Ps2VuUnit::execute(const Ps2VuCall& call, uint32_t budget) {
    m_call = call;
    if (m_trace->enabled() && m_unitIndex == 1 && call.dataSize == 0x4000 && (m_regs.top == 128 || m_regs.top == 320))
        takeCaptureSnapshot();
    const RoundTowardZero rounding;
    m_hostMxcsr = rounding.saved();
    prepareDecodedPairs();

    const uint64_t limit = m_cycle + budget;
    Ps2VuRegisters& r = m_regs;
    while (m_cycle < limit && m_fault == 0 && call.micro != nullptr && uint64_t{r.tpc} + 8 <= call.microSize) {
        const VuDecodedPair& pair = fetchDecodedPair(r.tpc);
        if (pair.upperUsage.reserved || pair.lowerUsage.reserved) {
            if (m_trace->enabled() && m_unitIndex == 1) traceReservedPair();
            const bool upper = pair.upperUsage.reserved;
            reportReserved(upper ? Half::Upper : Half::Lower, upper ? pair.upper : pair.lower);
            break;  // the pending results stay as they are
        }

        uint64_t issue = issueCycle(pair);
        while (issue > m_cycle) {
            if (issue >= limit) {
                advanceTo(limit);
                r.cycle = m_cycle;
                return;
            }
            advanceTo(issue);
            issue = issueCycle(pair);
        }

        runPair(pair);

        // The next pair, or the branch target once the delay slot has run.
        const uint32_t next = r.tpc + 8;
        r.tpc = next >= call.microSize ? 0 : next;
        if (r.branchPending) {
            if (r.delayCount != 0) {
                --r.delayCount;
            } else {
                r.branchPending = 0;
                r.tpc = r.branchTarget & m_pcMask;
            }
        }

        // How the program ends: first match wins.
        const bool dStop = pair.dBit && r.dBitStopEnable;
        const bool tStop = pair.tBit && r.tBitStopEnable;
        bool stop = false;
        if (r.stopAfterDelayPending) {
            r.stoppedByD |= m_stopAfterDelayD;
            r.stoppedByT |= m_stopAfterDelayT;
            stop = true;
        } else if (r.endPending) {
            stop = true;
        } else if ((dStop || tStop) && pair.lowerUsage.kind != VuKind::Branch) {
            r.stoppedByD |= dStop;
            r.stoppedByT |= tStop;
            stop = true;
        } else if (pair.eBit) {
            r.endPending = 1;
        } else if (dStop || tStop) {
            r.stopAfterDelayPending = 1;
            m_stopAfterDelayD = dStop;
            m_stopAfterDelayT = tStop;
        }

        advanceCycle();
        if (stop) {
            drain();  // whatever the budget says
            r.endPending = r.stopAfterDelayPending = 0;
            m_stopAfterDelayD = m_stopAfterDelayT = 0;
            break;
        }
    }
    r.cycle = m_cycle;
}

uint64_t Ps2VuUnit::issueCycle(const VuDecodedPair& pair) const {
    uint64_t at = m_cycle;
    for (uint8_t n = 0; n < pair.readySlotCount; ++n) at = std::max(at, m_ready[pair.readySlots[n]]);
    if (!pair.waitsOnUnit) return at;
    const VuOperandUsage& lo = pair.lowerUsage;
    if ((lo.kind == VuKind::Fdiv || lo.waitQ) && m_fdiv.pending) at = std::max(at, m_fdiv.dueCycle);
    if (lo.kind == VuKind::Efu) at = std::max(at, m_efuAcceptCycle);
    if (lo.waitP)
        for (const EfuResult& e : m_efu)
            if (e.inUse) at = std::max(at, e.dueCycle);
    if (lo.kind == VuKind::Xgkick && m_kick.active) at = std::max(at, m_cycle + 1);
    return at;
}

// Runs both halves, then turns their direct register writes into writes that land after their latency.
void Ps2VuUnit::runPair(const VuDecodedPair& pair) {
    Ps2VuRegisters& r = m_regs;
    const VuOperandUsage& up = pair.upperUsage;
    const VuOperandUsage& lo = pair.lowerUsage;
    const uint8_t upperReg = up.destRegister;
    const bool keepUpper = up.destMask != 0;
    const uint8_t lowerReg = lo.destRegister;
    const bool keepLower = lo.destMask != 0 && pair.sameDestinationRegister < 0 && !(keepUpper && lowerReg == upperReg);
    const uint32_t viWrites = lo.viWriteMask & 0xFFFE;
    const uint8_t viReg = viWrites != 0 ? static_cast<uint8_t>(std::countr_zero(viWrites)) : 0;
    const bool keepAcc = up.accWriteMask != 0;

    const Ps2VuVector oldUpper = r.vf[upperReg];
    const Ps2VuVector oldLower = r.vf[lowerReg];
    const int32_t oldVi = r.vi[viReg];
    Ps2VuVector oldAcc;
    if (keepAcc) oldAcc = r.acc;

    m_upperWord = pair.upper;
    if (pair.iBit) {
        executeUpper(pair);
        r.i = clampFloat(pair.lower);
    } else if (pair.conflictRegister >= 0) {
        // The lower half reads (or writes) what the upper half writes: it sees the old value, and the upper
        // result stands.
        Ps2VuVector& reg = r.vf[pair.conflictRegister];
        const Ps2VuVector saved = reg;
        executeUpper(pair);
        const Ps2VuVector result = reg;
        reg = saved;
        executeLower(pair);
        reg = result;
    } else {
        if (pair.upperOp.arith != VuArith::Nop) executeUpper(pair);
        if (pair.lowerOp != VuLowerOp::Nop) executeLower(pair);
    }

    const uint64_t now = m_cycle;
    if (keepUpper) {
        const Ps2VuVector value = r.vf[upperReg];
        r.vf[upperReg] = oldUpper;
        queueVectorWrite(upperReg, up.destMask, value, now + up.latency);
    }
    if (keepLower) {
        const Ps2VuVector value = r.vf[lowerReg];
        r.vf[lowerReg] = oldLower;
        queueVectorWrite(lowerReg, lo.destMask, value, now + lo.latency);
    }
    if (viReg != 0) {
        const int32_t value = r.vi[viReg];
        r.vi[viReg] = oldVi;
        queueIntegerWrite(viReg, value, now + lo.viLatency);
    }
    if (keepAcc) {
        const Ps2VuVector value = r.acc;
        r.acc = oldAcc;
        queueAccumulatorWrite(up.accWriteMask, value, now + 1);
    }

    if (lo.forwarding && viReg != 0) {
        m_forwardValue = oldVi;
        m_forwardRegister = viReg;
        m_forwardValid = 1;
    } else {
        m_forwardValid = 0;
    }
    markDestinationsBusy(pair);

    r.vf[0] = Ps2VuVector{{0.0f, 0.0f, 0.0f, 1.0f}};
    r.vi[0] = 0;
}

void Ps2VuUnit::markDestinationsBusy(const VuDecodedPair& pair) {
    const uint64_t now = m_cycle;
    for (uint8_t n = 0; n < pair.busySlotCount; ++n) m_ready[pair.busySlots[n]] = now + pair.busyLatency[n];
}

void Ps2VuUnit::queueVectorWrite(uint8_t reg, uint8_t mask, const Ps2VuVector& value, uint64_t due) {
    if (m_vectorWrites.full()) return reportOverflow(-9);
    const uint64_t sequence = ++m_writeSequence;
    m_vectorWrites.push() = {due, sequence, reg, mask, value};
    markSequence(m_vfSequence[reg], mask, sequence);
    noteDue(due, kDueVector);
}

void Ps2VuUnit::queueIntegerWrite(uint8_t reg, int32_t value, uint64_t due) {
    PendingIntegerWrite* slot = takeSlot(m_integerWrites, m_integerCount);
    if (slot == nullptr) return reportOverflow(-10);
    const uint64_t sequence = ++m_writeSequence;
    *slot = {due, sequence, reg, value, true};
    m_viSequence[reg] = sequence;
    noteDue(due, kDueInteger);
}

void Ps2VuUnit::queueAccumulatorWrite(uint8_t mask, const Ps2VuVector& value, uint64_t due) {
    if (m_accumulatorWrites.full()) return reportOverflow(-11);
    const uint64_t sequence = ++m_writeSequence;
    m_accumulatorWrites.push() = {due, sequence, mask, value};
    markSequence(m_accSequence, mask, sequence);
    noteDue(due, kDueAccumulator);
}

void Ps2VuUnit::advanceCycle() {
    ++m_cycle;
    m_regs.cycle = m_cycle;
    if (m_cycle >= m_nextDue) commitCycle();
    if (m_kick.active) xgkickStep();
}

void Ps2VuUnit::advanceTo(uint64_t target) {
    while (m_cycle < target) {
        // Nothing commits and no kick moves before the next due cycle: skip to the cycle before it.
        if (!m_kick.active && m_nextDue > m_cycle + 1) m_cycle = std::min(target, m_nextDue) - 1;
        advanceCycle();
    }
}

void Ps2VuUnit::drain() {
    while (pipelineBusy()) {
        if (!m_kick.active && m_nextDue != UINT64_MAX && m_nextDue > m_cycle + 1) m_cycle = m_nextDue - 1;
        advanceCycle();
    }
}

// Commits, in order, everything due by now: flags, Q, P, stores, then the vector, integer and accumulator
// writes, each of the last three only where no newer write to the same lane or register was queued since.
void Ps2VuUnit::commitCycle() {
    const uint64_t now = m_cycle;
    Ps2VuRegisters& r = m_regs;
    const uint32_t slot = static_cast<uint32_t>(now) & (kCalendarCycles - 1);
    const uint8_t due = m_dueKinds[slot];
    m_dueKinds[slot] = 0;
    m_dueCycles &= ~(uint64_t{1} << slot);

    if (due & kDueFlags) {
        while (!m_flags.empty() && m_flags.front().dueCycle <= now) {
            const FlagUpdate& f = m_flags.front();
            if (f.updateMac) r.mac = f.mac;
            if (f.updateStatus)
                r.status = (r.status & 0xFF0) | (static_cast<uint32_t>(f.zsuo | f.productSticky) << 6) | f.zsuo;
            if (f.setStatusSticky) r.status = (f.statusValue & 0xFC0u) | (r.status & 0x3F);
            if (f.updateClip) r.clip = f.clip;
            m_flags.pop();
        }
    }

    if ((due & kDueFdiv) && m_fdiv.pending && m_fdiv.dueCycle <= now) {
        r.q = m_fdiv.q;
        r.status = (r.status & ~(kStatusI | kStatusD)) |
                   (static_cast<uint32_t>(m_fdiv.i) + 2u * static_cast<uint32_t>(m_fdiv.d)) * 0x410;
        m_fdiv.pending = false;
    }
    if (due & kDueEfu) {
        for (EfuResult& e : m_efu) {
            if (e.inUse && e.dueCycle <= now) {
                r.p = e.p;
                e.inUse = false;
                --m_efuPending;
            }
        }
    }

    if (due & kDueStore) {
        while (!m_stores.empty() && m_stores.front().dueCycle <= now) {
            commitStore(m_stores.front());
            m_stores.pop();
        }
    }

    if (due & kDueVector) {
        while (!m_vectorWrites.empty() && m_vectorWrites.front().dueCycle <= now) {
            const PendingVectorWrite& w = m_vectorWrites.front();
            commitLanes(r.vf[w.reg], w.value, w.mask, m_vfSequence[w.reg], w.sequence);
            m_vectorWrites.pop();
        }
    }

    if (due & kDueInteger) {
        for (uint8_t n = 0; n < m_integerCount; ++n) {
            PendingIntegerWrite& w = m_integerWrites[n];
            if (!w.inUse || w.dueCycle > now) continue;
            if (m_viSequence[w.reg] == w.sequence) r.vi[w.reg] = w.value;
            w.inUse = false;
        }
        trimCount(m_integerWrites, m_integerCount);
    }

    if (due & kDueAccumulator) {
        while (!m_accumulatorWrites.empty() && m_accumulatorWrites.front().dueCycle <= now) {
            const PendingAccumulatorWrite& w = m_accumulatorWrites.front();
            commitLanes(r.acc, w.value, w.mask, m_accSequence, w.sequence);
            m_accumulatorWrites.pop();
        }
    }

    // The next calendar cycle with anything due, counted from the next cycle.
    m_nextDue = m_dueCycles == 0 ? UINT64_MAX
                                 : now + 1 + std::countr_zero(std::rotr(m_dueCycles, static_cast<int>((slot + 1) & 63)));
}

// A store reaches data memory when it fits there.
void Ps2VuUnit::commitStore(const PendingStore& s) {
    if (m_call.data == nullptr || uint64_t{s.address} + 16 > m_call.dataSize) return;
    uint8_t* at = m_call.data + s.address;
    uint32_t previousX;
    std::memcpy(&previousX, at, 4);
    if (s.mask == 15) {
        std::memcpy(at, s.data.u, 16);
    } else {
        for (unsigned lane = 0; lane < 4; ++lane)
            if (hasLane(s.mask, lane)) std::memcpy(at + 4 * lane, &s.data.u[lane], 4);
    }
    if (m_trace->enabled() && (s.address == 0x2000 || s.address == 0x2C00) && hasLane(s.mask, 0) &&
        s.data.u[0] == 4 && previousX != 4)
        traceStore(s, previousX);
}
