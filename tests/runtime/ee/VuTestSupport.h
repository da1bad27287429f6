#pragma once
// A VU unit on micro and data memories of its own, for the unit's tests: programs go in as vuasm pairs, the
// rest of micro memory holds NOP pairs, and the unit's traces are off unless a test hands it its own.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/ee/Ps2VuUnit.h"
#include "tests/support/VuEncoder.h"

namespace vu_test {

inline constexpr uint32_t kVu0Size = 0x1000, kVu1Size = 0x4000;

struct VuRig {
    explicit VuRig(uint8_t index = 1, uint32_t size = 0)
        : unit(index),
          micro(size != 0 ? size : index == 0 ? kVu0Size : kVu1Size),
          data(micro.size()) {
        for (size_t at = 0; at + 8 <= micro.size(); at += 8) {
            std::memcpy(&micro[at], &vuasm::kNopLower, 4);
            std::memcpy(&micro[at + 4], &vuasm::kNopUpper, 4);
        }
        unit.setTrace(quiet);
    }

    Ps2VuTrace quiet{false, ""};
    Ps2VuUnit unit;
    std::vector<uint8_t> micro;
    std::vector<uint8_t> data;
    PS2Memory* memory = nullptr;
    GsFrontEnd* frontEnd = nullptr;

    Ps2VuRegisters& regs() { return unit.registers(); }
    Ps2VuVector& vf(int n) { return unit.registers().vf[n]; }
    void setVf(int n, float x, float y, float z, float w) { vf(n) = Ps2VuVector{{x, y, z, w}}; }
    void setVfBits(int n, uint32_t x, uint32_t y, uint32_t z, uint32_t w) { vf(n) = Ps2VuVector{.u = {x, y, z, w}}; }

    Ps2VuCall call() {
        return {micro.data(), static_cast<uint32_t>(micro.size()), data.data(), static_cast<uint32_t>(data.size()),
                frontEnd, memory};
    }
    void load(std::initializer_list<vuasm::Pair> program, uint32_t firstPair = 0) {
        vuasm::writeProgram(micro.data(), std::span(program.begin(), program.size()), firstPair);
    }
    void start(uint32_t pc = 0, uint32_t budget = 0x1'0000, uint32_t top = 0, uint32_t itop = 0) {
        unit.startMicroProgram(call(), pc, top, itop, budget);
    }
    void run(uint32_t budget = 0x1'0000) { unit.execute(call(), budget); }

    // The cycle on which each of the next `pairs` pairs issues, found by running one cycle at a time: a pair
    // runs in a call only when it can issue on the cycle the call starts with.
    std::vector<uint64_t> issueCycles(size_t pairs, uint32_t pc = 0) {
        unit.startMicroProgram(call(), pc, regs().top, regs().itop, 0);
        std::vector<uint64_t> issued;
        for (int guard = 0; issued.size() < pairs && guard < 10'000; ++guard) {
            const uint32_t tpc = regs().tpc;
            const uint64_t cycle = unit.cycle();
            run(1);
            if (regs().tpc != tpc) issued.push_back(cycle);
        }
        return issued;
    }

    uint32_t dataWord(uint32_t byteAddress) const {
        uint32_t word;
        std::memcpy(&word, &data[byteAddress], 4);
        return word;
    }
    void setQuad(uint32_t qword, const Ps2VuVector& value) { std::memcpy(&data[qword * 16], value.u, 16); }
};

// The pair that ends a program: E bit, then its delay slot.
inline vuasm::Pair endPair(uint32_t lower = vuasm::kNopLower) {
    return {vuasm::kNopUpper | vuasm::kEBit, lower};
}

}  // namespace vu_test
