// Programs on which the recompiler once left another state than the interpreter, each run on the three VU1 units
// from one initial state: the runtime's own unit (Ps2VuUnit), the interpreter and the recompiler. The runtime's
// unit runs each once (but for a row where it means to act otherwise); the interpreter and the recompiler under
// every combination of the layer's switches, at clamp levels 0 and 1, in one run and in slices of 1, 7 and 64
// cycles continued under the caller's MXCSR.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ee/Ps2VuUnit.h"
#include "tests/vu/VuRecDiffSupport.h"

using namespace vurec_diff;
using namespace vuasm;

namespace {

// The runtime's unit on memories of its own, started from the state `setup` leaves in a layer register block.
// What that unit does not keep (TPC, VPU_STAT, the packets, the MXCSR check) is taken from `interp`.
Outcome runOnRuntimeUnit(const MachineSetup& setup, const std::vector<Pair>& program, const Outcome& interp) {
    std::vector<uint8_t> micro(kMqvuVu1MemorySize), data(kMqvuVu1MemorySize);
    VuUnitState start{};
    start.vf[0].f[3] = 1.0f;
    start.dataMem = data.data();
    start.microMem = micro.data();
    setup(start);
    writeProgram(micro.data(), program);

    Ps2VuTrace quiet(false, "");
    Ps2VuUnit unit(1);
    unit.setTrace(quiet);
    Ps2VuRegisters& r = unit.registers();
    std::memcpy(r.vf, start.vf, sizeof r.vf);
    for (int n = 0; n < 16; ++n) r.vi[n] = static_cast<int16_t>(start.vi[n].u[0]);
    std::memcpy(&r.acc, &start.acc, sizeof r.acc);
    r.i = start.vi[kViI].f[0];
    r.q = start.vi[kViQ].f[0];
    r.p = start.vi[kViP].f[0];
    r.r = start.vi[kViR].u[0];
    r.status = start.vi[kViStatus].u[0];
    r.mac = start.vi[kViMac].u[0];
    r.clip = start.vi[kViClip].u[0];
    const Ps2VuCall call{micro.data(), kMqvuVu1MemorySize, data.data(), kMqvuVu1MemorySize, nullptr, nullptr};
    unit.startMicroProgram(call, 0, 0, 0, 1u << 20);

    Outcome out = interp;
    std::memcpy(out.vf, r.vf, sizeof out.vf);
    for (int n = 0; n < 16; ++n) out.vi[n] = static_cast<uint16_t>(r.vi[n]);
    std::memcpy(&out.acc, &r.acc, sizeof out.acc);
    out.i = floatBits(r.i);
    out.q = floatBits(r.q);
    out.p = floatBits(r.p);
    out.r = r.r;
    out.status = r.status & 0xFFF;
    out.mac = r.mac & 0xFFFF;
    out.clip = r.clip;
    out.data = data;
    return out;
}

// Data memory whose every word is different; quadword 0 is a GIFtag of one PACKED quadword with EOP.
void distinctWords(VuUnitState& s) {
    for (uint32_t k = 0; k < kMqvuVu1MemorySize / 4; ++k) {
        const uint32_t word = k << 16 | ((k * 7 + 3) & 0xFFFF);
        std::memcpy(s.dataMem + 4 * k, &word, 4);
    }
    const uint64_t tag[2] = {1 | uint64_t{1} << 15 | uint64_t{1} << 60, 0xE};
    std::memcpy(s.dataMem, tag, 16);
}

// A GIFtag at `qword` of `loops` PACKED quadwords of one register, with EOP.
void packetAt(VuUnitState& s, uint32_t qword, uint32_t loops) {
    const uint64_t tag[2] = {loops | uint64_t{1} << 15 | uint64_t{1} << 60, 0xE};
    std::memcpy(s.dataMem + 16 * qword, tag, 16);
    for (uint32_t q = 1; q <= loops; ++q) setDataWords(s, qword + q, q, 2 * q, 3 * q, 4 * q);
}

// The pairs of a program at their positions; the others are NOPs; the last is the E-bit pair and its slot.
std::vector<Pair> at(std::initializer_list<std::pair<size_t, Pair>> placed, size_t pairs) {
    std::vector<Pair> program(pairs);
    for (const auto& [pc, pair] : placed) program[pc] = pair;
    return ending(program);
}

struct Fixture {
    const char* name;
    MachineSetup setup;
    std::vector<Pair> program;
    const char* runtimeUnitDiffers = nullptr;  // why the runtime's unit is left out of the comparison
};
void PrintTo(const Fixture& f, std::ostream* out) {
    *out << f.name;
}

std::vector<Fixture> fixtures() {
    const auto vi7 = [](VuUnitState& s) {
        distinctWords(s);
        s.vi[7].u[0] = 0x534F;
    };
    const auto products = [](VuUnitState& s) {
        setVf(s, 9, 1.5f, -2.0f, 3.0f, 0.25f);
        setVf(s, 11, 2.0f, 4.0f, -1.0f, 8.0f);
        s.vi[kViR].u[0] = 0x3F81'2345;
    };
    return {
        // The destination register is the base: the load must read it before it is rewritten.
        {"ILW through its own destination", vi7, at({{1, {nop(), xgkick(0)}}, {4, {nop(), ilw(kW, 7, 7, 22)}}}, 6)},
        {"ILWR through its own destination", vi7, at({{1, {nop(), xgkick(0)}}, {4, {nop(), ilwr(kW, 7, 7)}}}, 6)},
        // Beside an upper op writing the same VF the lower write is dropped, lanes shared or not.
        {"RGET beside MUL of the same VF", products, at({{0, {mul(kXyzw, 3, 11, 9), rget(kXyzw, 3)}}}, 1)},
        {"RGET beside MULz.w of other lanes", products, at({{0, {mulBc(kFieldZ, kW, 3, 11, 9), rget(kXyz, 3)}}}, 1)},
        // The SUB's MAC flag is visible from cycle 5: the first reader, at cycle 4, sees the old one.
        {"MAC flag read a cycle before the write lands", [](VuUnitState&) {},
         at({{1, {subBc(kFieldW, kX, 3, 0, 0), lowerNop()}}, {4, {nop(), fmor(12, 0)}}, {6, {nop(), fmor(13, 0)}}}, 7)},
        // MULAi's zero lanes set the sticky zero flag, which FSAND reads after SUBi rewrote the zero flags.
        {"sticky bits of an update left out",
         [](VuUnitState& s) {
             s.vi[kViI].u[0] = 0xC651'20D7;
             setVf(s, 2, 1.0f, 2.0f, 3.0f, 4.0f);
         },
         at({{7, {mulai(kXy, 0), lowerNop()}},
             {10, {nop(), bal(8, 8)}},
             {20, {subi(kY | kW, 18, 2), lowerNop()}},
             {24, {nop(), fsand(14, 0x758)}}},
            25)},
        // The second kick waits for the first packet's seven quadwords; ADDq then reads the DIV's Q.
        {"XGKICK while a kick runs",
         [](VuUnitState& s) {
             setVf(s, 1, 1.0f, 3.0f, 0, 0);
             s.vi[kViQ].f[0] = 5.0f;
             s.vi[2].u[0] = 0x20;
             packetAt(s, 0, 6);
             packetAt(s, 0x20, 1);
         },
         at({{0, {nop(), div(1, kFieldX, 1, kFieldY)}},
             {1, {nop(), xgkick(0)}},
             {2, {nop(), xgkick(2)}},
             {3, {addq(kXyzw, 4, 0), lowerNop()}}},
            4)},
        // The branch reads VI1 as it was before the write in the pair just before it; the write two pairs
        // earlier has landed by then.
        {"branch after two writes of its VI", [](VuUnitState&) {},
         at({{0, {nop(), iaddiu(1, 0, 1)}},
             {2, {nop(), isubiu(1, 1, 1)}},
             {3, {nop(), ibne(1, 0, 2)}},
             {5, {nop(), iaddi(5, 5, 1)}}},
            7)},
        // CLIP reads the clip flag and writes it: the pair drops FCSET beside it.
        {"FCSET beside CLIP", [](VuUnitState& s) { setVf(s, 1, 2.0f, -3.0f, 0.5f, 1.0f); },
         at({{0, {clip(1, 1), fcset(0x123456)}}, {5, {nop(), fcget(3)}}}, 6),
         "the runtime's unit lets FCSET win over a CLIP of its pair"},
        // A DIV in the second block of a program: in slices it runs in a continuation, which must compute under
        // the VU's rounding (1/3 rounds to 0x3EAAAAAA toward zero) and hand the caller its MXCSR back unchanged.
        {"DIV in a continued run", [](VuUnitState& s) { setVf(s, 1, 1.0f, 3.0f, 0, 0); },
         at({{1, {nop(), b(2)}},
             {3, {nop(), iaddiu(5, 0, 1)}},
             {4, {nop(), div(1, kFieldX, 1, kFieldY)}},
             {5, {nop(), waitq()}},
             {6, {addq(kXyzw, 4, 0), lowerNop()}}},
            7)},
        // Flags read in their last three cycles before the write lands: the writer keeps its sticky bits
        // to itself until then.
        {"status read before a skipped update lands", [](VuUnitState& s) { setVf(s, 4, 1.0f, 1.0f, 1.0f, 1.0f); },
         at({{0, {add(kXyzw, 3, 0, 0), lowerNop()}},
             {1, {nop(), fsand(1, 0xFFF)}},
             {3, {nop(), fsor(2, 0)}},
             {4, {add(kXyzw, 5, 4, 4), lowerNop()}},
             {5, {add(kXyzw, 5, 4, 4), lowerNop()}},
             {6, {add(kXyzw, 5, 4, 4), lowerNop()}}},
            7)},
        // The next program reads the flags this one ends with: the last op's MAC and its zero and sign bits.
        {"flags a program ends with", [](VuUnitState& s) { setVf(s, 1, -1.0f, 0, 2.0f, 0); },
         at({{0, {add(kXyzw, 3, 1, 0), lowerNop()}}}, 1)},
        // The last flags are written two blocks before the end: the next program reads them.
        {"flags a program ends with, from an earlier block", [](VuUnitState& s) { setVf(s, 1, -1.0f, 0, 2.0f, 0); },
         at({{0, {add(kXyzw, 3, 1, 0), lowerNop()}}, {1, {nop(), b(2)}}, {4, {nop(), iaddiu(5, 0, 1)}}}, 5)},
    };
}

class VuThreeUnits : public VuRecDiffTest, public testing::WithParamInterface<Fixture> {};

TEST_P(VuThreeUnits, EndInOneState) {
    const Fixture& f = GetParam();
    const Outcome interp = runOn(false, f.setup, f.program, RunOptions{});
    if (f.runtimeUnitDiffers == nullptr)
        EXPECT_EQ(differences(interp, runOnRuntimeUnit(f.setup, f.program, interp)), "") << "the runtime's unit";
    compareEverywhere(f.name, f.setup, f.program);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VuThreeUnits, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
