// The VU unit's state, program start and the timed execution loop: instruction starts, timed writes and commit.

#include "runtime/ee/Ps2VuUnit.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include "common/EnvOptions.h"
#include "runtime/ee/Ps2VuInternal.h"

using namespace ps2vu;

namespace {

constexpr uint32_t kVu0PcMask = 0xFFF, kVu1PcMask = 0x3FFF;
constexpr uint8_t kReservedPairLineBudget = 30, kStoreLineBudget = 20, kXgkickLineBudget = 20;

std::atomic<uint64_t> g_nextTraceId{1};

// The dest mask (bit 3 = x) as a vector of lanes.
constexpr auto kDestLaneMasks = [] {
    std::array<std::array<uint32_t, 4>, 16> masks{};
    for (unsigned dest = 0; dest < 16; ++dest)
        for (unsigned lane = 0; lane < 4; ++lane) masks[dest][lane] = hasLane(dest, lane) ? 0xFFFF'FFFF : 0;
    return masks;
}();

inline __m128i destLanes(uint8_t mask) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDestLaneMasks[mask].data()));
}

// The dest mask as 64-bit lanes, x first.
struct alignas(16) LaneMasks64 {
    int64_t lanes[4];
};
constexpr auto kDestLaneMasks64 = [] {
    std::array<LaneMasks64, 16> masks{};
    for (unsigned dest = 0; dest < 16; ++dest)
        for (unsigned lane = 0; lane < 4; ++lane) masks[dest].lanes[lane] = hasLane(dest, lane) ? -1 : 0;
    return masks;
}();

// The write sequence numbers of the lanes a write covers.
inline void markSequence(uint32_t (&lanes)[4], uint8_t mask, uint32_t sequence) {
    __m128i* at = reinterpret_cast<__m128i*>(lanes);
    const __m128i keep = destLanes(mask);
    _mm_store_si128(at, _mm_or_si128(_mm_and_si128(keep, _mm_set1_epi32(static_cast<int32_t>(sequence))),
                                     _mm_andnot_si128(keep, _mm_load_si128(at))));
}

// A timed write lands in the lanes it covers where no newer write to them was queued since.
inline void commitLanes(Ps2VuVector& target, const Ps2VuVector& value, uint8_t mask, const uint32_t (&lanes)[4],
                        uint32_t sequence) {
    const __m128i current = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes)),
                                            _mm_set1_epi32(static_cast<int32_t>(sequence)));
    const __m128i take = _mm_and_si128(destLanes(mask), current);
    __m128i* at = reinterpret_cast<__m128i*>(target.u);
    _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(take, _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.u))),
                                      _mm_andnot_si128(take, _mm_loadu_si128(at))));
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
    m_unitDue = UINT64_MAX;
    m_early = EarlyResults{};
    m_late.fill(LateResults{});
    m_lateHead = m_lateTail = 0;
    m_kick.active = false;
    std::fill(std::begin(m_ready), std::end(m_ready), 0);
    std::fill(std::begin(m_groupReady), std::end(m_groupReady), 0);
    std::fill(&m_vfSequence[0][0], &m_vfSequence[0][0] + 32 * 4, 0);
    std::fill(std::begin(m_viSequence), std::end(m_viSequence), 0);
    m_writeSequence = 0;
    m_efuAcceptCycle = 0;
    m_fault = 0;
    m_forwardValid = 0;
    m_forwardRegister = 0;
    m_forwardValue = 0;
    m_stopAfterDelayD = m_stopAfterDelayT = 0;
    m_clipShadow = m_regs.clip;
}

bool Ps2VuUnit::pipelineBusy() const {
    return m_fdiv.pending || m_kick.active || m_efuPending != 0 || m_early.parts != 0 || m_lateHead != m_lateTail;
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
    m_commitEachCycle = m_trace->enabled();  // the store trace reports the state of the cycle its store lands
    prepareDecodedPairs();

    const uint64_t limit = m_cycle + budget;
    Ps2VuRegisters& r = m_regs;
    const uint64_t microSize = call.micro != nullptr ? call.microSize : 0;
    const VuDecodedPair* const decoded = m_cacheActive ? m_decoded.get() : nullptr;
    while (m_cycle < limit && m_fault == 0 && uint64_t{r.tpc} + 8 <= microSize) {
        const uint32_t pc = r.tpc;
        const VuDecodedPair& pair =
            decoded != nullptr && (pc & 7) == 0 && pc < kPairs * 8 ? decoded[pc >> 3] : decodeOnTheSpot(pc);
        if (pair.reserved != 0) {
            if (m_trace->enabled() && m_unitIndex == 1) traceReservedPair();
            const bool upper = pair.reserved == 1;
            reportReserved(upper ? Half::Upper : Half::Lower, upper ? pair.upper : pair.lower);
            break;  // the pending results stay as they are
        }

        uint64_t issue = issueCycle(pair);
        if (issue > m_cycle && issue < limit && !m_kick.active && !m_commitEachCycle) {
            m_cycle = issue;  // nothing moves meanwhile; what lands does so before the pair starts
            issue = issueCycle(pair);
        }
        while (issue > m_cycle) {
            if (issue >= limit) {
                advanceTo(limit);
                commitDue();
                r.cycle = m_cycle;
                return;
            }
            advanceTo(issue);
            issue = issueCycle(pair);
        }
        commitDue();  // what the pair reads has landed
        runPair(pair);

        // The next pair, or the branch target once the delay slot has run.
        const uint32_t next = r.tpc + 8;
        r.tpc = next >= microSize ? 0 : next;
        if (r.branchPending) {
            if (r.delayCount != 0) {
                --r.delayCount;
            } else {
                r.branchPending = 0;
                r.tpc = r.branchTarget & m_pcMask;
            }
        }

        // How the program ends: first match wins.
        bool stop = false;
        if (!pair.endBits && !r.stopAfterDelayPending && !r.endPending) {
            // nothing ends here
        } else if (r.stopAfterDelayPending) {
            r.stoppedByD |= m_stopAfterDelayD;
            r.stoppedByT |= m_stopAfterDelayT;
            stop = true;
        } else if (r.endPending) {
            stop = true;
        } else {
            const bool dStop = pair.dBit && r.dBitStopEnable;
            const bool tStop = pair.tBit && r.tBitStopEnable;
            if ((dStop || tStop) && pair.lowerKind != VuKind::Branch) {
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
        }

        advanceCycle();
        if (stop) {
            drain();  // whatever the budget says
            r.endPending = r.stopAfterDelayPending = 0;
            m_stopAfterDelayD = m_stopAfterDelayT = 0;
            break;
        }
    }
    commitDue();
    r.cycle = m_cycle;
}

uint64_t Ps2VuUnit::issueCycle(const VuDecodedPair& pair) const {
    uint64_t at = m_cycle;
    uint64_t latest = 0;
    for (uint8_t n = 0; n < pair.readGroupCount; ++n) latest = std::max(latest, m_groupReady[pair.readGroups[n]]);
    if (latest > at)  // some lane of a register read is busy: whether it is a lane read tells the lanes' table
        for (uint8_t n = 0; n < pair.readySlotCount; ++n) at = std::max(at, m_ready[pair.readySlots[n]]);
    if (!pair.waitsOnUnit) return at;
    const VuKind kind = pair.lowerKind;
    if ((kind == VuKind::Fdiv || pair.waitQ) && m_fdiv.pending) at = std::max(at, m_fdiv.dueCycle);
    if (kind == VuKind::Efu) at = std::max(at, m_efuAcceptCycle);
    if (pair.waitP)
        for (const EfuResult& e : m_efu)
            if (e.inUse) at = std::max(at, e.dueCycle);
    if (kind == VuKind::Xgkick && m_kick.active) at = std::max(at, m_cycle + 1);
    return at;
}

// Runs both halves against the registers as they stand when the pair starts, and queues their results to land
// after their latency.
void Ps2VuUnit::runPair(const VuDecodedPair& pair) {
    Ps2VuRegisters& r = m_regs;
    EarlyResults& early = m_early;
    LateResults& late = lateResults();
    late.dueCycle = m_cycle + kLateLatency;
    late.parts = 0;

    // Neither half reads sequence numbers or ACC of the pair, so the upper results queue first.
    Ps2VuVector upperResult;
    if (pair.upperFn != nullptr) pair.upperFn(*this, pair, upperResult);
    uint8_t lateParts = 0;
    if (pair.upperMask != 0) {
        queueVectorWrite(late.upperVector, pair.upperRegister, pair.upperMask, upperResult);
        lateParts = kPartUpperVector;
    }
    // ACC lands on the next cycle, before anything can read it (only the next pair's upper half does): it is
    // written at once.
    if (pair.accMask != 0) {
        const __m128i take = destLanes(pair.accMask);
        __m128i* at = reinterpret_cast<__m128i*>(r.acc.u);
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upperResult.u));
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(take, value), _mm_andnot_si128(take, _mm_loadu_si128(at))));
    }

    const uint8_t viRegister = pair.viRegister;
    const int32_t oldVi = r.vi[viRegister];
    if (pair.iBit) {
        r.i = clampFloat(pair.lower);
    } else if (pair.lowerFn != nullptr) {
        Ps2VuVector lowerResult = r.vf[pair.lowerRegister];
        int32_t viResult = oldVi;
        pair.lowerFn(*this, pair, lowerResult, viResult);
        if (pair.lowerMask != 0) {
            queueVectorWrite(late.lowerVector, pair.lowerRegister, pair.lowerMask, lowerResult);
            lateParts |= kPartLowerVector;
        }
        if (viRegister != 0) {
            const uint32_t sequence = ++m_writeSequence;
            m_viSequence[viRegister] = sequence;
            if (pair.viLatency == kEarlyLatency) {
                // Likewise a VI result of latency 1, unless the store trace may report the registers as they
                // stand when a store of this pair lands.
                if (m_commitEachCycle) {
                    early.integer = {sequence, viRegister, viResult};
                    early.parts |= kPartIntegerEarly;
                } else {
                    r.vi[viRegister] = viResult;
                }
            } else {
                late.integer = {sequence, viRegister, viResult};
                lateParts |= kPartIntegerLate;
            }
        }
    }
    lateParts |= late.parts;  // the flag updates of the halves
    late.parts = lateParts;
    if (lateParts != 0) ++m_lateTail;

    if (pair.forwarding) {  // a forwarding operation that writes a VI register
        m_forwardValue = oldVi;
        m_forwardRegister = viRegister;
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
    for (uint8_t n = 0; n < pair.busyGroupCount; ++n) {
        const uint8_t group = pair.busyGroups[n];
        const uint64_t ready = now + pair.busyGroupLatency[n];
        // A register's latest slot: VF and ACC latencies never change, so the newest write's is the latest; a VI
        // register is a single slot.
        m_groupReady[group] = ready;
        if (group >= 32 && group < 48) {
            m_ready[kVuReadyVi + group - 32] = ready;
            continue;
        }
        __m128i* lanes = reinterpret_cast<__m128i*>(&m_ready[group < 32 ? vuReadySlotOfVf(group, 0) : kVuReadyAcc]);
        const __m128i value = _mm_set1_epi64x(static_cast<int64_t>(ready));
        const __m128i* masks = reinterpret_cast<const __m128i*>(kDestLaneMasks64[pair.busyGroupLanes[n]].lanes);
        for (unsigned half = 0; half < 2; ++half) {
            const __m128i keep = _mm_loadu_si128(&masks[half]);
            _mm_storeu_si128(&lanes[half], _mm_or_si128(_mm_and_si128(keep, value),
                                                        _mm_andnot_si128(keep, _mm_loadu_si128(&lanes[half]))));
        }
    }
}

void Ps2VuUnit::queueVectorWrite(PendingVectorWrite& write, uint8_t reg, uint8_t mask, const Ps2VuVector& value) {
    const uint32_t sequence = ++m_writeSequence;
    write = {sequence, reg, mask, value};
    markSequence(m_vfSequence[reg], mask, sequence);
}

// Results land when the next pair starts, at the end of a call, and on every cycle a kick moves (it reads data
// memory) or the traces are on: what lands meanwhile is seen by nothing.
void Ps2VuUnit::advanceCycle() {
    ++m_cycle;
    if (m_kick.active || m_commitEachCycle) {
        commitDue();
        if (m_kick.active) xgkickStep();
    }
}

void Ps2VuUnit::advanceTo(uint64_t target) {
    while (m_cycle < target) {
        if (!m_kick.active && !m_commitEachCycle) {
            m_cycle = target;
            return;
        }
        advanceCycle();
    }
}

// Runs the cycles until nothing is on its way: each step goes to the next cycle with anything due, or to the
// next one while a kick moves.
void Ps2VuUnit::drain() {
    commitDue();
    while (pipelineBusy()) {
        if (m_kick.active && !m_commitEachCycle && m_early.parts == 0 && m_lateHead == m_lateTail &&
            m_unitDue == UINT64_MAX) {
            while (m_kick.active) {  // only the kick is left
                ++m_cycle;
                xgkickStep();
            }
            continue;
        }
        if (!m_kick.active) m_cycle = std::max(m_cycle, nextDueCycle() - 1);
        advanceCycle();
        commitDue();
    }
}

// Early results are always due by the time anything asks (the cycle after their pair).
uint64_t Ps2VuUnit::nextDueCycle() const {
    uint64_t next = m_unitDue;
    if (m_early.parts != 0) next = std::min(next, m_cycle);
    if (m_lateHead != m_lateTail) next = std::min(next, m_late[m_lateHead & (kLateSlots - 1)].dueCycle);
    return next;
}

// What is due by now lands (commitDue), in the order of the cycles it is due on: the early results of the last
// pair (its store, an integer write under the traces), Q and P, and the late results (flags, vector and integer
// writes), with the flags due on Q's cycle before Q. Other than through the status flag, the kinds touch
// different state; a VI register goes by write sequence.
void Ps2VuUnit::commitUnits() {
    const uint64_t now = m_cycle;
    Ps2VuRegisters& r = m_regs;
    if (m_fdiv.pending && m_fdiv.dueCycle <= now) {
        commitLate(m_fdiv.dueCycle);
        r.q = m_fdiv.q;
        r.status = (r.status & ~(kStatusI | kStatusD)) |
                   (static_cast<uint32_t>(m_fdiv.i) + 2u * static_cast<uint32_t>(m_fdiv.d)) * 0x410;
        m_fdiv.pending = false;
    }
    // Two EFU results land in the order they are due.
    EfuResult& first = m_efu[0].inUse && m_efu[1].inUse && m_efu[1].dueCycle < m_efu[0].dueCycle ? m_efu[1] : m_efu[0];
    EfuResult& second = &first == &m_efu[0] ? m_efu[1] : m_efu[0];
    for (EfuResult* e : {&first, &second}) {
        if (e->inUse && e->dueCycle <= now) {
            r.p = e->p;
            e->inUse = false;
            --m_efuPending;
        }
    }
    uint64_t next = m_fdiv.pending ? m_fdiv.dueCycle : UINT64_MAX;
    for (const EfuResult& e : m_efu)
        if (e.inUse) next = std::min(next, e.dueCycle);
    m_unitDue = next;
}

void Ps2VuUnit::commitEarly() {
    EarlyResults& early = m_early;
    Ps2VuRegisters& r = m_regs;
    const uint8_t parts = early.parts;
    early.parts = 0;
    if (parts & kPartStore) commitStore(early.store);
    if ((parts & kPartIntegerEarly) && m_viSequence[early.integer.reg] == early.integer.sequence)
        r.vi[early.integer.reg] = early.integer.value;
}

namespace {

template <typename Update>
void applyFlagUpdate(Ps2VuRegisters& r, const Update& f) {
    if (f.updateMac) r.mac = f.mac;
    if (f.updateStatus) r.status = (r.status & 0xFF0) | (static_cast<uint32_t>(f.zsuo | f.productSticky) << 6) | f.zsuo;
    if (f.setStatusSticky) r.status = (f.statusValue & 0xFC0u) | (r.status & 0x3F);
    if (f.updateClip) r.clip = f.clip;
}

}  // namespace

// The late results due by `now`, oldest first.
void Ps2VuUnit::commitLate(uint64_t now) {
    Ps2VuRegisters& r = m_regs;
    while (m_lateHead != m_lateTail) {
        const LateResults& late = m_late[m_lateHead & (kLateSlots - 1)];
        if (late.dueCycle > now) return;
        ++m_lateHead;
        const uint8_t parts = late.parts;
        if (parts & kPartUpperFlags) applyFlagUpdate(r, late.upperFlags);
        if (parts & kPartLowerFlags) applyFlagUpdate(r, late.lowerFlags);
        if (parts & kPartUpperVector) {
            const PendingVectorWrite& w = late.upperVector;
            commitLanes(r.vf[w.reg], w.value, w.mask, m_vfSequence[w.reg], w.sequence);
        }
        if (parts & kPartLowerVector) {
            const PendingVectorWrite& w = late.lowerVector;
            commitLanes(r.vf[w.reg], w.value, w.mask, m_vfSequence[w.reg], w.sequence);
        }
        if ((parts & kPartIntegerLate) && m_viSequence[late.integer.reg] == late.integer.sequence)
            r.vi[late.integer.reg] = late.integer.value;
    }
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
