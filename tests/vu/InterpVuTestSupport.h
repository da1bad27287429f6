#pragma once

// The interpreter tests run programs through the mqvu layer with both VUs' interpreters selected. A case is a
// table row: the state words to set, the program, and the state words expected once the program has ended.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ext/mqvu/shim/Mqvu.h"
#include "tests/support/VuEncoder.h"
#include "vu/VuUnits.h"

namespace interp_vu_test {

using vuasm::Pair;

inline uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}
inline float flt(uint32_t u) {
    return std::bit_cast<float>(u);
}

// A place in a VU's state.
struct Loc {
    enum Kind {
        VfLane,    // reg, lane
        Vi,        // reg: the slot's low 32 bits
        AccLane,   // lane
        PendingQ,  // the division result not yet visible
        PendingP,  // the EFU result not yet visible
        MacWork,   // the working flag words
        StatusWork,
        ClipWork,
        Cycle,
        DataWord,  // reg: byte offset in the VU's data memory
        VpuStat,   // VPU_STAT (VU0's block)
        Interrupts,
        FmacCount,  // FMAC pipeline entries pending
    } kind;
    uint32_t reg = 0;
    uint32_t lane = 0;
};

inline Loc vf(uint32_t reg, uint32_t lane) {
    return {Loc::VfLane, reg, lane};
}
inline Loc vi(uint32_t reg) {
    return {Loc::Vi, reg};
}
inline Loc acc(uint32_t lane) {
    return {Loc::AccLane, 0, lane};
}
inline Loc data(uint32_t byteOffset) {
    return {Loc::DataWord, byteOffset};
}
inline const Loc kQ{Loc::PendingQ}, kP{Loc::PendingP}, kMacWork{Loc::MacWork}, kStatusWork{Loc::StatusWork},
    kClipWork{Loc::ClipWork}, kCycle{Loc::Cycle}, kVpuStat{Loc::VpuStat}, kInterrupts{Loc::Interrupts},
    kFmacCount{Loc::FmacCount};

struct Word {
    Loc loc;
    uint64_t value;
};

// Four lanes of one VF register (or of ACC with reg = 32) at once.
inline std::vector<Word> quad(uint32_t reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    std::vector<Word> words;
    const uint32_t lanes[4] = {x, y, z, w};
    for (uint32_t lane = 0; lane < 4; ++lane) words.push_back({reg == 32 ? acc(lane) : vf(reg, lane), lanes[lane]});
    return words;
}
inline std::vector<Word> quadf(uint32_t reg, float x, float y, float z, float w) {
    return quad(reg, bits(x), bits(y), bits(z), bits(w));
}
inline std::vector<Word> operator+(std::vector<Word> a, const std::vector<Word>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct VuCase {
    std::string name;
    std::vector<Word> initial;
    std::vector<Pair> program;
    std::vector<Word> final;
};

// A program's pair followed by an E-bit pair and its delay slot.
inline std::vector<Pair> ending(std::vector<Pair> program) {
    program.push_back({vuasm::nop() | vuasm::kEBit, vuasm::lowerNop()});
    program.push_back({});
    return program;
}

class InterpVuTest : public testing::Test {
protected:
    void SetUp() override {
        m_callerMxcsr = _mm_getcsr();
        mqvuInstallUnits(vuMqvuUnits());
        ASSERT_TRUE(init(config()));
    }
    void TearDown() override {
        mqvuShutdown();
        mqvuInstallUnits(MqvuUnits{});
        mqvuApplyConfig(MqvuConfig{});
        mqvuSetVuControl(0);
        mqvuThreadLocals().eeInterruptStatus = 0;
        _mm_setcsr(m_callerMxcsr);
    }

    // Both interpreters, clamping off, packets to this fixture.
    MqvuConfig config() {
        MqvuConfig c;
        c.vu1Recompiler = false;
        c.vu0Recompiler = false;
        c.vu1ClampMode = 0;
        c.vu0ClampMode = -1;
        c.vu1CacheMegabytes = 4;
        c.gsPacketSink = &InterpVuTest::recordPacket;
        c.gsPacketUser = this;
        return c;
    }
    bool init(const MqvuConfig& c) {
        std::string error;
        const bool ok = mqvuInit(c, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Clamp levels of VU0 and VU1 (VU0 -1 follows VU1).
    void setClamp(int32_t vu0, int32_t vu1) {
        MqvuConfig c = config();
        c.vu0ClampMode = vu0;
        c.vu1ClampMode = vu1;
        mqvuApplyConfig(c);
    }

    // Power-on state: both VUs' registers and memories cleared.
    static void resetMachine() {
        mqvuResetVuState();
        std::memset(mqvuVu0State().dataMem, 0, kMqvuVu0MemorySize);
        std::memset(mqvuVu0State().microMem, 0, kMqvuVu0MemorySize);
        std::memset(mqvuVu1DataMem(), 0, kMqvuVu1MemorySize);
        std::memset(mqvuVu1MicroMem(), 0, kMqvuVu1MemorySize);
    }

    static VuUnitState& state(unsigned vu) { return vu == 0 ? mqvuVu0State() : mqvuVu1State(); }
    static uint32_t& vpuStat() { return mqvuVu0State().vi[kViVpuStat].u[0]; }

    static void load(unsigned vu, const std::vector<Pair>& program, uint32_t firstPair = 0) {
        if (vu == 1) {
            std::vector<uint8_t> bytes(program.size() * 8);
            vuasm::writeProgram(bytes.data(), program);
            mqvuWriteVu1Micro(firstPair * 8, bytes.data(), static_cast<uint32_t>(bytes.size()));
        } else {
            vuasm::writeProgram(mqvuVu0State().microMem, program, firstPair);
        }
    }

    // Starts the VU at pair `firstPair` and runs it for `budget` cycles; VU1 through mqvuStartVu1, VU0 through
    // its unit (the layer never starts VU0).
    static void start(unsigned vu, uint32_t budget, uint32_t firstPair = 0) {
        if (vu == 1) {
            mqvuStartVu1(firstPair * 8, budget);
        } else {
            vpuStat() |= 0x1;
            mqvuVu0State().vi[kViTpc].u[0] = firstPair;
            mqvuUnitSettings().currentVu0Unit->RunCycles(budget);
        }
    }
    // Runs a started VU on for `budget` cycles.
    static void resume(unsigned vu, uint32_t budget) {
        if (vu == 1)
            mqvuRunVu1(budget);
        else
            mqvuUnitSettings().currentVu0Unit->RunCycles(budget);
    }
    static bool busy(unsigned vu) { return vpuStat() & (vu == 1 ? 0x100 : 0x1); }

    static uint32_t* dataWord(unsigned vu, uint32_t offset) {
        return reinterpret_cast<uint32_t*>(state(vu).dataMem + offset);
    }

    static uint64_t read(unsigned vu, const Loc& loc) {
        VuUnitState& s = state(vu);
        switch (loc.kind) {
            case Loc::VfLane:
                return s.vf[loc.reg].u[loc.lane];
            case Loc::Vi:
                return s.vi[loc.reg].u[0];
            case Loc::AccLane:
                return s.acc.u[loc.lane];
            case Loc::PendingQ:
                return s.q.u[0];
            case Loc::PendingP:
                return s.p.u[0];
            case Loc::MacWork:
                return s.macFlag;
            case Loc::StatusWork:
                return s.statusFlag;
            case Loc::ClipWork:
                return s.clipFlag;
            case Loc::Cycle:
                return s.cycle;
            case Loc::DataWord:
                return *dataWord(vu, loc.reg);
            case Loc::VpuStat:
                return vpuStat();
            case Loc::Interrupts:
                return mqvuThreadLocals().eeInterruptStatus;
            case Loc::FmacCount:
                return s.fmacCount;
        }
        return 0;
    }
    static void write(unsigned vu, const Loc& loc, uint64_t value) {
        VuUnitState& s = state(vu);
        const uint32_t v = static_cast<uint32_t>(value);
        switch (loc.kind) {
            case Loc::VfLane:
                s.vf[loc.reg].u[loc.lane] = v;
                break;
            case Loc::Vi:
                s.vi[loc.reg].u[0] = v;
                break;
            case Loc::AccLane:
                s.acc.u[loc.lane] = v;
                break;
            case Loc::PendingQ:
                s.q.u[0] = v;
                break;
            case Loc::PendingP:
                s.p.u[0] = v;
                break;
            case Loc::MacWork:
                s.macFlag = v;
                break;
            case Loc::StatusWork:
                s.statusFlag = v;
                break;
            case Loc::ClipWork:
                s.clipFlag = v;
                break;
            case Loc::Cycle:
                s.cycle = value;
                break;
            case Loc::DataWord:
                *dataWord(vu, loc.reg) = v;
                break;
            case Loc::VpuStat:
                vpuStat() = v;
                break;
            case Loc::Interrupts:
                mqvuThreadLocals().eeInterruptStatus = v;
                break;
            case Loc::FmacCount:
                s.fmacCount = v;
                break;
        }
    }

    static std::string describe(const Loc& loc) {
        const char* names[] = {"vf",       "vi",    "acc",  "q",        "p",          "macFlag",  "statusFlag",
                               "clipFlag", "cycle", "data", "VPU_STAT", "interrupts", "fmacCount"};
        return std::string(names[loc.kind]) + "[" + std::to_string(loc.reg) + "." + std::to_string(loc.lane) + "]";
    }

    // Sets the initial words, runs the program from pair 0 to its end, and compares the final words.
    void runCase(unsigned vu, const VuCase& c, uint32_t budget = 100'000) {
        SCOPED_TRACE("VU" + std::to_string(vu) + ": " + c.name);
        resetMachine();
        for (const Word& w : c.initial) write(vu, w.loc, w.value);
        load(vu, c.program);
        start(vu, budget);
        EXPECT_FALSE(busy(vu)) << "the program did not end";
        for (const Word& w : c.final)
            EXPECT_EQ(read(vu, w.loc), w.value)
                << describe(w.loc) << std::hex << " = 0x" << read(vu, w.loc) << ", want 0x" << w.value;
    }
    void runOnBoth(const std::vector<VuCase>& cases) {
        for (unsigned vu = 0; vu < 2; ++vu)
            for (const VuCase& c : cases) runCase(vu, c);
    }

    // Runs a program pair by pair (a budget of one cycle each): after each pair the cycle counter and the
    // step's words must match. The VU is stopped afterwards.
    struct Step {
        uint64_t cycle;
        std::vector<Word> words;
    };
    struct SteppedCase {
        std::string name;
        std::vector<Word> initial;
        std::vector<Pair> program;
        std::vector<Step> steps;
    };
    void runSteps(unsigned vu, const SteppedCase& c) {
        SCOPED_TRACE("VU" + std::to_string(vu) + ": " + c.name);
        resetMachine();
        for (const Word& w : c.initial) write(vu, w.loc, w.value);
        load(vu, c.program);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("after pair " + std::to_string(i));
            if (i == 0)
                start(vu, 1);
            else
                resume(vu, 1);
            EXPECT_EQ(read(vu, kCycle), c.steps[i].cycle);
            for (const Word& w : c.steps[i].words)
                EXPECT_EQ(read(vu, w.loc), w.value)
                    << describe(w.loc) << std::hex << " = 0x" << read(vu, w.loc) << ", want 0x" << w.value;
        }
        vpuStat() &= ~(vu == 1 ? 0x100u : 0x1u);
    }
    void runStepsOnBoth(const std::vector<SteppedCase>& cases) {
        for (unsigned vu = 0; vu < 2; ++vu)
            for (const SteppedCase& c : cases) runSteps(vu, c);
    }

    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t startQword;
        uint64_t vu1Cycle;
        uint32_t mxcsr;
    };
    static void recordPacket(void* user, const uint8_t* data, uint32_t size, uint32_t startQword) {
        auto* self = static_cast<InterpVuTest*>(user);
        self->packets.push_back({{data, data + size}, startQword, mqvuVu1State().cycle, _mm_getcsr()});
        if (self->throwFromSink) throw std::runtime_error("sink failed");
    }

    std::vector<Packet> packets;
    bool throwFromSink = false;
    uint32_t m_callerMxcsr = 0;
};

}  // namespace interp_vu_test
