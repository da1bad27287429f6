#pragma once

// Runs one VU1 program from one initial state on the interpreter and on the recompiler and compares what
// they leave: VF00-31, the low 16 bits of VI00-15, ACC, I, Q, P, R, the status, MAC and clip flags, TPC,
// VPU_STAT bits 8-10, all of data memory and the GS packets. Every call into the layer is made under the
// caller's MXCSR word 0x1F80, which each must hand back as it found it.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ext/mqvu/shim/Mqvu.h"
#include "tests/support/VuEncoder.h"
#include "vu/VuRec.h"
#include "vu/VuUnits.h"

namespace vurec_diff {

using vuasm::Pair;

// The switches a comparison runs under.
struct RunOptions {
    bool xgkickTiming = false;
    bool iBitFromMemory = false;
    bool skipUnusedFlags = true;
    int32_t clampLevel = 0;
    // Budgets of the run's slices: the first starts the program, the others (the last repeated) continue it.
    std::vector<uint32_t> budgets{1u << 20};
};

inline std::string describe(const RunOptions& o) {
    std::ostringstream out;
    out << "timing " << o.xgkickTiming << ", I from memory " << o.iBitFromMemory << ", skip flags " << o.skipUnusedFlags
        << ", clamp " << o.clampLevel << ", slices of " << o.budgets.back();
    return out.str();
}

struct Packet {
    uint32_t startQword;
    std::vector<uint8_t> bytes;
    bool operator==(const Packet&) const = default;
};

struct Outcome {
    VuQuad vf[32];
    uint16_t vi[16];
    VuQuad acc;
    uint32_t i, q, p, r, status, mac, clip, tpc, stat;
    uint32_t changedCallerMxcsr;  // the first word a call handed back in place of the caller's, or 0
    bool ended;
    std::vector<uint8_t> data;
    std::vector<Packet> packets;
};

// The machine before a run: VU1's registers and data memory as the program expects them.
using MachineSetup = std::function<void(VuUnitState& vu1)>;

inline constexpr uint32_t kCallerMxcsr = 0x1F80;  // the host's default: round to nearest, no flags

inline void recordPacket(void* user, const uint8_t* data, uint32_t size, uint32_t startQword) {
    static_cast<std::vector<Packet>*>(user)->push_back({startQword, {data, data + size}});
}

// Runs `program` from pair 0 on one VU1 unit, the layer initialised afresh for it.
inline Outcome runOn(bool recompiled, const MachineSetup& setup, const std::vector<Pair>& program,
                     const RunOptions& o) {
    Outcome out{};
    mqvuShutdown();
    mqvuInstallUnits(vuMqvuUnits());
    MqvuConfig c;
    c.vu1Recompiler = recompiled;
    c.vu0Recompiler = false;
    c.vu1ClampMode = o.clampLevel;
    c.iBitFromMemory = o.iBitFromMemory;
    c.skipUnusedFlags = o.skipUnusedFlags;
    c.xgkickTiming = o.xgkickTiming;
    c.vu1CacheMegabytes = 4;
    c.gsPacketSink = &recordPacket;
    c.gsPacketUser = &out.packets;
    std::string error;
    if (!mqvuInit(c, &error)) {
        ADD_FAILURE() << error;
        return out;
    }
    mqvuResetVuState();
    std::memset(mqvuVu1DataMem(), 0, kMqvuVu1MemorySize);
    std::memset(mqvuVu1MicroMem(), 0, kMqvuVu1MemorySize);
    VuUnitState& s = mqvuVu1State();
    setup(s);
    std::vector<uint8_t> bytes(program.size() * 8);
    vuasm::writeProgram(bytes.data(), program);
    mqvuWriteVu1Micro(0, bytes.data(), static_cast<uint32_t>(bytes.size()));

    const auto underCallerMxcsr = [&out](const auto& call) {
        _mm_setcsr(kCallerMxcsr);
        call();
        if (_mm_getcsr() != kCallerMxcsr && out.changedCallerMxcsr == 0) out.changedCallerMxcsr = _mm_getcsr();
    };
    // A program that has not ended after kMaxCycles is taken to run for ever.
    constexpr uint64_t kMaxCycles = 1u << 22;
    uint64_t cycles = 0;
    underCallerMxcsr([&] { cycles += mqvuStartVu1(0, o.budgets.front()); });
    for (size_t slice = 1; cycles < kMaxCycles && mqvuIsVu1Busy(); ++slice)
        underCallerMxcsr([&] { cycles += mqvuRunVu1(o.budgets[std::min(slice, o.budgets.size() - 1)]); });
    out.ended = !mqvuIsVu1Busy();
    mqvuFlushGsPackets();

    std::memcpy(out.vf, s.vf, sizeof out.vf);
    for (int r = 0; r < 16; ++r) out.vi[r] = static_cast<uint16_t>(s.vi[r].u[0]);
    out.acc = s.acc;
    out.i = s.vi[kViI].u[0];
    out.q = s.vi[kViQ].u[0];
    out.p = s.vi[kViP].u[0];
    out.r = s.vi[kViR].u[0];
    out.status = s.vi[kViStatus].u[0] & 0xFFF;
    out.mac = s.vi[kViMac].u[0] & 0xFFFF;
    out.clip = s.vi[kViClip].u[0];
    out.tpc = s.vi[kViTpc].u[0];
    out.stat = mqvuVu0State().vi[kViVpuStat].u[0] & 0x700;
    out.data.assign(s.dataMem, s.dataMem + kMqvuVu1MemorySize);
    mqvuShutdown();
    mqvuInstallUnits(MqvuUnits{});
    return out;
}

inline std::string hex(uint32_t v) {
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// The differences between two outcomes, one line each; empty when they agree.
inline std::string differences(const Outcome& interp, const Outcome& rec) {
    std::ostringstream out;
    int shown = 0;
    const auto word = [&](const std::string& name, uint32_t a, uint32_t b) {
        if (a == b) return;
        if (++shown <= 24)
            out << name << ": interpreter " << hex(a) << ", recompiler " << hex(b) << "\n";
        else if (shown == 25)
            out << "...\n";
    };
    if (interp.ended != rec.ended) out << "ended: interpreter " << interp.ended << ", recompiler " << rec.ended << "\n";
    for (int r = 0; r < 32; ++r)
        for (int lane = 0; lane < 4; ++lane)
            word("VF" + std::to_string(r) + "xyzw"[lane], interp.vf[r].u[lane], rec.vf[r].u[lane]);
    for (int r = 0; r < 16; ++r) word("VI" + std::to_string(r), interp.vi[r], rec.vi[r]);
    for (int lane = 0; lane < 4; ++lane) word(std::string("ACC") + "xyzw"[lane], interp.acc.u[lane], rec.acc.u[lane]);
    word("I", interp.i, rec.i);
    word("Q", interp.q, rec.q);
    word("P", interp.p, rec.p);
    word("R", interp.r, rec.r);
    word("status", interp.status, rec.status);
    word("MAC", interp.mac, rec.mac);
    word("clip", interp.clip, rec.clip);
    word("TPC", interp.tpc, rec.tpc);
    word("VPU_STAT", interp.stat, rec.stat);
    word("MXCSR handed back", interp.changedCallerMxcsr, rec.changedCallerMxcsr);
    for (size_t at = 0; at < interp.data.size(); at += 4) {
        uint32_t a, b;
        std::memcpy(&a, &interp.data[at], 4);
        std::memcpy(&b, &rec.data[at], 4);
        word("data " + hex(static_cast<uint32_t>(at)), a, b);
    }
    if (interp.packets != rec.packets) {
        out << "packets differ: interpreter " << interp.packets.size() << ", recompiler " << rec.packets.size() << "\n";
        for (size_t k = 0; k < std::max(interp.packets.size(), rec.packets.size()); ++k) {
            const auto show = [&](const std::vector<Packet>& p) {
                return k < p.size() ? hex(p[k].startQword) + "/" + std::to_string(p[k].bytes.size()) : "-";
            };
            out << "  " << k << ": " << show(interp.packets) << " vs " << show(rec.packets) << "\n";
        }
    }
    return out.str();
}

// The test fixture: keeps the caller's MXCSR and leaves the layer shut down.
class VuRecDiffTest : public testing::Test {
protected:
    void SetUp() override { m_callerMxcsr = _mm_getcsr(); }
    void TearDown() override {
        mqvuShutdown();
        mqvuInstallUnits(MqvuUnits{});
        mqvuApplyConfig(MqvuConfig{});
        mqvuSetVuControl(0);
        _mm_setcsr(m_callerMxcsr);
    }

    // Runs the program on both units and reports every difference. Returns the interpreter's outcome.
    Outcome compare(const std::string& name, const MachineSetup& setup, const std::vector<Pair>& program,
                    const RunOptions& o = {}) {
        SCOPED_TRACE(name + " (" + describe(o) + ")");
        const Outcome interp = runOn(false, setup, program, o);
        const Outcome rec = runOn(true, setup, program, o);
        EXPECT_TRUE(interp.ended) << "the program did not end on the interpreter";
        const std::string diff = differences(interp, rec);
        EXPECT_EQ(diff, "");
        return interp;
    }

    // The same under every combination of the switches, at clamp levels 0 and 1, in one run and in slices of
    // 1, 7 and 64 cycles.
    void compareEverywhere(const std::string& name, const MachineSetup& setup, const std::vector<Pair>& program) {
        for (int bitsSet = 0; bitsSet < 8; ++bitsSet)
            for (int32_t clamp = 0; clamp < 2; ++clamp)
                for (uint32_t slice : {0u, 1u, 7u, 64u}) {
                    RunOptions o;
                    o.xgkickTiming = bitsSet & 1;
                    o.iBitFromMemory = bitsSet & 2;
                    o.skipUnusedFlags = bitsSet & 4;
                    o.clampLevel = clamp;
                    if (slice != 0) o.budgets = {slice};
                    compare(name, setup, program, o);
                    if (HasFailure()) return;
                }
    }

    uint32_t m_callerMxcsr = 0;
};

inline void setVf(VuUnitState& s, int reg, float x, float y, float z, float w) {
    s.vf[reg].f[0] = x;
    s.vf[reg].f[1] = y;
    s.vf[reg].f[2] = z;
    s.vf[reg].f[3] = w;
}
inline void setDataFloats(VuUnitState& s, uint32_t quadword, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    std::memcpy(s.dataMem + quadword * 16, v, 16);
}
inline void setDataWords(VuUnitState& s, uint32_t quadword, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    const uint32_t v[4] = {x, y, z, w};
    std::memcpy(s.dataMem + quadword * 16, v, 16);
}

// A program's pairs followed by an E-bit pair and its delay slot.
inline std::vector<Pair> ending(std::vector<Pair> program) {
    program.push_back({vuasm::nop() | vuasm::kEBit, vuasm::lowerNop()});
    program.push_back({});
    return program;
}

}  // namespace vurec_diff
