#pragma once

// The recompiler units installed in the layer and initialised, programs written with the test encoder, tables
// with test translators in some slots, a harness that runs emitted code on the VU register blocks, and
// objdump's view of emitted bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/CodeRegion.h"
#include "common/emitter/Emitter.h"
#include "ext/mqvu/shim/MqvuInternal.h"
#include "tests/common/emitter/EmitterTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/VuEncoder.h"
#include "vu/VuRec.h"
#include "vu/VuUnits.h"

namespace vurec_test {

using emitter_test::ScopedAvx;

inline MqvuConfig recompilerConfig() {
    MqvuConfig config;
    config.vu1Recompiler = true;
    config.vu0Recompiler = true;
    config.skipUnusedFlags = true;
    config.vu0ClampMode = -1;
    return config;
}

inline uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float bitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The layer initialised with both recompilers; shut down after each test.
class VuRecTest : public testing::Test {
protected:
    void SetUp() override {
        m_callerMxcsr = _mm_getcsr();
        VuProgramStateMemo& memo = recVuStateMemo();
        memo.enabled = true;
        memo.verify = false;
        std::memset(mqvuVu1MicroMem(), 0, kMqvuVu1MemorySize);
        mqvuInstallUnits(vuMqvuUnits());
        init(recompilerConfig());
    }
    void TearDown() override {
        mqvuShutdown();
        mqvuInstallUnits(MqvuUnits{});
        mqvuApplyConfig(MqvuConfig{});
        mqvuSetVuControl(0);
        mqvuThreadLocals().eeInterruptStatus = 0;
        emitSetBaseAddress(0);
        _mm_setcsr(m_callerMxcsr);
    }
    void init(const MqvuConfig& config) {
        std::string error;
        ASSERT_TRUE(mqvuInit(config, &error)) << error;
    }

    VuProgramCache& vu1() { return recVuProgramCache(1); }
    BaseVUmicroCPU& unit1() { return *vuMqvuUnits().recMicroVu1.unit; }
    VuUnitState& regs1() { return mqvuVu1State(); }

    // One program start as the runtime makes it.
    void startAt(uint32_t byteAddr, uint32_t budget = 1000) { mqvuStartVu1(byteAddr, budget); }

    // Writes pairs into VU1 micro memory through the layer, from pair `firstPair` on.
    static void load(const std::vector<vuasm::Pair>& program, uint32_t firstPair = 0) {
        std::vector<uint8_t> bytes(program.size() * 8);
        vuasm::writeProgram(bytes.data(), program);
        mqvuWriteVu1Micro(firstPair * 8, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    static bool busy() { return mqvuIsVu1Busy(); }
    static uint32_t tpc() { return mqvuVu1State().vi[kViTpc].u[0]; }

    uint32_t m_callerMxcsr = 0;
};

// The recompiler's tables with test translators in the slots of some words, installed in a VU's object for
// the life of this object.
class TranslatorTables {
public:
    explicit TranslatorTables(VuProgramCache& vu) : m_vu(vu), m_tables(vuRecOpTables()), m_previous(vu.opTables) {
        vu.opTables = &m_tables;
    }
    ~TranslatorTables() { m_vu.opTables = m_previous; }
    TranslatorTables(const TranslatorTables&) = delete;
    TranslatorTables& operator=(const TranslatorTables&) = delete;

    // The slot the decode of an upper (lower) word reaches.
    void upper(uint32_t word, VuOpTranslator translator) {
        const uint32_t op = word & 63;
        const uint32_t row = (word >> 6) & 31;
        VuOpTranslator* const second[] = {m_tables.mVU_UpperTable3C, m_tables.mVU_UpperTable3D,
                                          m_tables.mVU_UpperTable3E, m_tables.mVU_UpperTable3F};
        (op >= 0x3C ? second[op - 0x3C][row] : m_tables.mVU_UpperTable[op]) = translator;
    }
    void lower(uint32_t word, VuOpTranslator translator) {
        const uint32_t op = word >> 25;
        const uint32_t second = word & 63;
        const uint32_t row = (word >> 6) & 31;
        VuOpTranslator* const third[] = {m_tables.mVU_LowerTable40_3C, m_tables.mVU_LowerTable40_3D,
                                         m_tables.mVU_LowerTable40_3E, m_tables.mVU_LowerTable40_3F};
        if (op != 0x40)
            m_tables.mVU_LowerTable[op] = translator;
        else if (second >= 0x3C)
            third[second - 0x3C][row] = translator;
        else
            m_tables.mVU_LowerTable40[second] = translator;
    }

private:
    VuProgramCache& m_vu;
    VuRecOpTables m_tables;
    const VuRecOpTables* m_previous;
};

// Runs emitted code: `body` emits between a saving frame and RET, into a region of its own; the code then
// runs under the VU's MXCSR word.
class JitHarness {
public:
    JitHarness() : m_region(1 << 16) {}
    void run(const std::function<void()>& body) {
        uint8_t* const previous = emitWritePtr();
        emitSetWritePtr(m_region.data());
        {
            const EmitterStackFrame frame(false, true);
            body();
        }
        emitRet();
        m_size = static_cast<size_t>(emitWritePtr() - m_region.data());
        emitSetWritePtr(previous);
        using Code = void(__attribute__((ms_abi))*)();
        const MqvuMxcsrScope vuMxcsr(kMqvuVuMxcsr);
        reinterpret_cast<Code>(m_region.data())();
    }
    uint8_t* data() const { return m_region.data(); }

private:
    CodeRegion m_region;
    size_t m_size = 0;
};

// The instructions objdump reads in `bytes`, one text each with spaces collapsed ("addss xmm1,xmm2").
inline std::vector<std::string> disassemble(const uint8_t* code, size_t size) {
    const testing_support::TempDir dir;
    const auto path = dir.write("code.bin", std::span<const unsigned char>(code, size));
    const auto run = testing_support::runProcess({CORVANE_OBJDUMP, "-D", "-b", "binary", "-m", "i386:x86-64", "-M",
                                                  "intel", "--no-show-raw-insn", path.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        lines.push_back(emitter_test::collapsedSpaces(std::string_view(line).substr(colon + 2)));
    }
    return lines;
}

// What `emit` writes, as instruction texts.
inline std::vector<std::string> disassembleEmitted(const std::function<void()>& emit) {
    static std::vector<uint8_t> buffer(1 << 16);
    uint8_t* const previous = emitWritePtr();
    emitSetWritePtr(buffer.data());
    emit();
    const size_t size = static_cast<size_t>(emitWritePtr() - buffer.data());
    emitSetWritePtr(previous);
    return size == 0 ? std::vector<std::string>{} : disassemble(buffer.data(), size);
}

// The mnemonics of the instructions, in order.
inline std::vector<std::string> mnemonics(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

}  // namespace vurec_test
