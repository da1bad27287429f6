// Every VU instruction but the branches and XGKICK as a one-instruction VU1 program (plus the E-bit pair), with
// random registers, fields and finite operands, on the interpreter and on the recompiler: both must leave the
// same state. Where the recompiled code differs on purpose it is left out: ESIN, EATAN, EATANxy, EATANxz and
// EEXP, which sum their series in single precision; ESUM gets integral values; the loads with several dest
// bits, the decrementing forms through VI00, zero divisors, negative roots and R without its fixed exponent
// are not generated.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>

#include "tests/vu/VuRecDiffSupport.h"

using namespace vurec_diff;
using namespace vuasm;

namespace {

// Draws the operands of one encoded word from the test's own generator, held by reference, so each
// draw moves the sequence that later instructions and seeds come from. C++ leaves the evaluation
// order of call arguments open, so the same start seed can give other words under another
// compiler; the label given to compare carries the encoded word.
struct Operands {
    std::mt19937& rng;
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
    // Yields 1 to 15, so at least one field is named; a dest of 0 is not drawn.
    uint32_t dest() { return 1 + pick(15); }
    // One-bit dest masks: a pick of 0, 1, 2 or 3 gives 8 (x), 4 (y), 2 (z) or 1 (w). The integer
    // loads use this instead of dest().
    uint32_t oneField() { return 8u >> pick(4); }
    uint32_t vf() { return pick(32); }
    // Keeps out VF00, whose x, y and z are constant zeros that the setup's random values cannot
    // replace. Divisors and reciprocal operands are drawn here.
    uint32_t vfNonZero() { return 1 + pick(31); }
    uint32_t vi() { return pick(16); }
    // Base registers of LQD and SQD, which must not be VI00.
    uint32_t viNonZero() { return 1 + pick(15); }
    Field field() { return static_cast<Field>(pick(4)); }
    // Signed range from -span to span - 1: a span of 16 gives pick(32) - 16, so -16 to 15, the
    // five-bit immediate of IADDI; 1024 gives the eleven-bit offsets of the loads and stores.
    int32_t imm(int32_t span) { return static_cast<int32_t>(pick(static_cast<uint32_t>(2 * span))) - span; }
};

// One row of the test list. The upper flag decides which half of the pair receives the word; the
// other half is filled with that half's no-op.
struct Instruction {
    const char* name;
    bool upper;
    // Called once per variant and encodes afresh each time, so the four variants of an instruction
    // normally differ in registers and fields.
    std::function<uint32_t(Operands&)> word;
    // How the operands are drawn: any finite value, positive only, or integral.
    enum Values { Any, Positive, Integral } values = Any;
};

// The upper instructions that take (dest, fd, fs, ft) or (bc, dest, fd, fs, ft).
using Three = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
using Broadcast = uint32_t (*)(Field, uint32_t, uint32_t, uint32_t, uint32_t);
using Two = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using Acc = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using AccBroadcast = uint32_t (*)(Field, uint32_t, uint32_t, uint32_t);

// Builds the list through one helper per operand shape. Each stored lambda captures its encoder by
// value because the helper's parameter is gone when the word is drawn. All entries share one
// generator, so inserting or moving an entry changes the words and seeds of those after it.
std::vector<Instruction> instructions() {
    std::vector<Instruction> list;
    const auto three = [&list](const char* name, Three f) {
        list.push_back({name, true, [f](Operands& o) { return f(o.dest(), o.vf(), o.vf(), o.vf()); }});
    };
    // The random field is the component of ft that is spread over the lanes, independent of the
    // dest mask.
    const auto broadcast = [&list](const char* name, Broadcast f) {
        list.push_back({name, true, [f](Operands& o) { return f(o.field(), o.dest(), o.vf(), o.vf(), o.vf()); }});
    };
    const auto withSpecial = [&list](const char* name, Two f) {
        list.push_back({name, true, [f](Operands& o) { return f(o.dest(), o.vf(), o.vf()); }});
    };
    const auto acc = [&list](const char* name, Acc f) {
        list.push_back({name, true, [f](Operands& o) { return f(o.dest(), o.vf(), o.vf()); }});
    };
    const auto accBroadcast = [&list](const char* name, AccBroadcast f) {
        list.push_back({name, true, [f](Operands& o) { return f(o.field(), o.dest(), o.vf(), o.vf()); }});
    };
    const auto accSpecial = [&list](const char* name, uint32_t (*f)(uint32_t, uint32_t)) {
        list.push_back({name, true, [f](Operands& o) { return f(o.dest(), o.vf()); }});
    };
    three("ADD", add), three("SUB", sub), three("MUL", mul), three("MADD", madd), three("MSUB", msub);
    three("MAX", max), three("MINI", mini);
    broadcast("ADDbc", addBc), broadcast("SUBbc", subBc), broadcast("MULbc", mulBc), broadcast("MADDbc", maddBc);
    broadcast("MSUBbc", msubBc), broadcast("MAXbc", maxBc), broadcast("MINIbc", miniBc);
    withSpecial("MULq", mulq), withSpecial("MAXi", maxi), withSpecial("MULi", muli), withSpecial("MINIi", minii);
    withSpecial("ADDq", addq), withSpecial("MADDq", maddq), withSpecial("ADDi", addi), withSpecial("MADDi", maddi);
    withSpecial("SUBq", subq), withSpecial("MSUBq", msubq), withSpecial("SUBi", subi), withSpecial("MSUBi", msubi);
    acc("ADDA", adda), acc("MADDA", madda), acc("MULA", mula), acc("SUBA", suba), acc("MSUBA", msuba);
    accBroadcast("ADDAbc", addaBc), accBroadcast("SUBAbc", subaBc), accBroadcast("MADDAbc", maddaBc);
    accBroadcast("MSUBAbc", msubaBc), accBroadcast("MULAbc", mulaBc);
    accSpecial("MULAq", mulaq), accSpecial("MULAi", mulai), accSpecial("ADDAq", addaq), accSpecial("MADDAq", maddaq);
    accSpecial("ADDAi", addai), accSpecial("MADDAi", maddai), accSpecial("SUBAq", subaq), accSpecial("MSUBAq", msubaq);
    accSpecial("SUBAi", subai), accSpecial("MSUBAi", msubai);
    // The outer product forms take no dest argument, so only registers are drawn.
    list.push_back({"OPMULA", true, [](Operands& o) { return opmula(o.vf(), o.vf()); }});
    list.push_back({"OPMSUB", true, [](Operands& o) { return opmsub(o.vf(), o.vf(), o.vf()); }});
    list.push_back({"ABS", true, [](Operands& o) { return abs(o.dest(), o.vf(), o.vf()); }});
    list.push_back({"CLIP", true, [](Operands& o) { return clip(o.vf(), o.vf()); }});
    // The number of fraction bits: 4 stands for a factor of 16. ITOF reads the random floats as
    // integers, so 1.0f enters as 0x3F800000, or 1065353216. The four scales share one name in the
    // list; the word in the label tells them apart.
    for (uint32_t scale : {0u, 4u, 12u, 15u}) {
        list.push_back({"FTOI", true, [scale](Operands& o) { return ftoi(scale, o.dest(), o.vf(), o.vf()); }});
        list.push_back({"ITOF", true, [scale](Operands& o) { return itof(scale, o.dest(), o.vf(), o.vf()); }});
    }

    const auto lower = [&list](const char* name, std::function<uint32_t(Operands&)> f,
                               Instruction::Values values = Instruction::Any) {
        list.push_back({name, false, std::move(f), values});
    };
    // Positive operands lie between 0.125 and 8, and the divisor is never VF00, so the divisor
    // cannot be zero and no quotient exceeds 64.
    lower(
        "DIV", [](Operands& o) { return div(o.vf(), o.field(), o.vfNonZero(), o.field()); }, Instruction::Positive);
    lower(
        "SQRT", [](Operands& o) { return sqrt(o.vfNonZero(), o.field()); }, Instruction::Positive);
    lower(
        "RSQRT", [](Operands& o) { return rsqrt(o.vf(), o.field(), o.vfNonZero(), o.field()); }, Instruction::Positive);
    lower("WAITQ", [](Operands&) { return waitq(); });
    // ESADD and ELENG work on a sum of squares, which cannot be negative, so operands of either
    // sign will do. Their reciprocal forms also need a sum above zero.
    lower("ESADD", [](Operands& o) { return esadd(o.vf()); });
    lower(
        "ERSADD", [](Operands& o) { return ersadd(o.vfNonZero()); }, Instruction::Positive);
    lower("ELENG", [](Operands& o) { return eleng(o.vf()); });
    lower(
        "ERLENG", [](Operands& o) { return erleng(o.vfNonZero()); }, Instruction::Positive);
    // Whole numbers from -32 to 31 add up exactly in single precision, so the order in which the
    // four lanes are summed cannot change the result.
    lower(
        "ESUM", [](Operands& o) { return esum(o.vf()); }, Instruction::Integral);
    lower(
        "ERCPR", [](Operands& o) { return ercpr(o.vfNonZero(), o.field()); }, Instruction::Positive);
    lower(
        "ESQRT", [](Operands& o) { return esqrt(o.vf(), o.field()); }, Instruction::Positive);
    lower(
        "ERSQRT", [](Operands& o) { return ersqrt(o.vfNonZero(), o.field()); }, Instruction::Positive);
    lower("WAITP", [](Operands&) { return waitp(); });

    // The clip word holds four judgements of six bits, hence the 24-bit immediates of this group.
    lower("FCEQ", [](Operands& o) { return fceq(o.rng() & 0xFF'FFFF); });
    lower("FCSET", [](Operands& o) { return fcset(o.rng() & 0xFF'FFFF); });
    lower("FCAND", [](Operands& o) { return fcand(o.rng() & 0xFF'FFFF); });
    lower("FCOR", [](Operands& o) { return fcor(o.rng() & 0xFF'FFFF); });
    lower("FSEQ", [](Operands& o) { return fseq(o.vi(), o.rng() & 0xFFF); });
    // Only the upper six of the twelve immediate bits are drawn, the sticky half that FSSET
    // writes.
    lower("FSSET", [](Operands& o) { return fsset(o.rng() & 0xFC0); });
    lower("FSAND", [](Operands& o) { return fsand(o.vi(), o.rng() & 0xFFF); });
    lower("FSOR", [](Operands& o) { return fsor(o.vi(), o.rng() & 0xFFF); });
    lower("FMEQ", [](Operands& o) { return fmeq(o.vi(), o.vi()); });
    lower("FMAND", [](Operands& o) { return fmand(o.vi(), o.vi()); });
    lower("FMOR", [](Operands& o) { return fmor(o.vi(), o.vi()); });
    lower("FCGET", [](Operands& o) { return fcget(o.vi()); });

    // Destinations may be VI00 here and below, so writes to the constant register are covered too.
    lower("IADD", [](Operands& o) { return iadd(o.vi(), o.vi(), o.vi()); });
    lower("ISUB", [](Operands& o) { return isub(o.vi(), o.vi(), o.vi()); });
    lower("IAND", [](Operands& o) { return iand(o.vi(), o.vi(), o.vi()); });
    lower("IOR", [](Operands& o) { return ior(o.vi(), o.vi(), o.vi()); });
    lower("IADDI", [](Operands& o) { return iaddi(o.vi(), o.vi(), o.imm(16)); });
    // The unsigned forms carry fifteen bits, 0 to 0x7FFF, unlike the signed five of IADDI.
    lower("IADDIU", [](Operands& o) { return iaddiu(o.vi(), o.vi(), o.pick(0x8000)); });
    lower("ISUBIU", [](Operands& o) { return isubiu(o.vi(), o.vi(), o.pick(0x8000)); });
    lower("MOVE", [](Operands& o) { return move(o.dest(), o.vf(), o.vf()); });
    lower("MR32", [](Operands& o) { return mr32(o.dest(), o.vf(), o.vf()); });
    lower("MTIR", [](Operands& o) { return mtir(o.vi(), o.vf(), o.field()); });
    lower("MFIR", [](Operands& o) { return mfir(o.dest(), o.vf(), o.vi()); });
    lower("MFP", [](Operands& o) { return mfp(o.dest(), o.vf()); });
    // The base holds any 16-bit value, so addresses also fall outside the 0x400 quadwords of data
    // memory and must wrap the same way on both units.
    lower("LQ", [](Operands& o) { return lq(o.dest(), o.vf(), o.vi(), o.imm(1024)); });
    lower("SQ", [](Operands& o) { return sq(o.dest(), o.vf(), o.vi(), o.imm(1024)); });
    lower("LQI", [](Operands& o) { return lqi(o.dest(), o.vf(), o.vi()); });
    lower("SQI", [](Operands& o) { return sqi(o.dest(), o.vf(), o.vi()); });
    lower("LQD", [](Operands& o) { return lqd(o.dest(), o.vf(), o.viNonZero()); });
    lower("SQD", [](Operands& o) { return sqd(o.dest(), o.vf(), o.viNonZero()); });
    lower("ILW", [](Operands& o) { return ilw(o.oneField(), o.vi(), o.vi(), o.imm(1024)); });
    lower("ILWR", [](Operands& o) { return ilwr(o.oneField(), o.vi(), o.vi()); });
    // Unlike the integer loads, a store may name several fields, each of which gets the same
    // register.
    lower("ISW", [](Operands& o) { return isw(o.dest(), o.vi(), o.vi(), o.imm(1024)); });
    lower("ISWR", [](Operands& o) { return iswr(o.dest(), o.vi(), o.vi()); });
    lower("RINIT", [](Operands& o) { return rinit(o.vf(), o.field()); });
    lower("RGET", [](Operands& o) { return rget(o.dest(), o.vf()); });
    lower("RNEXT", [](Operands& o) { return rnext(o.dest(), o.vfNonZero()); });
    lower("RXOR", [](Operands& o) { return rxor(o.vf(), o.field()); });
    lower("XTOP", [](Operands& o) { return xtop(o.vi()); });
    lower("XITOP", [](Operands& o) { return xitop(o.vi()); });
    return list;
}

// Gives one lane's value. Both float ranges are finite and small, so products and sums of a single
// instruction stay far from overflow.
float draw(std::mt19937& rng, Instruction::Values values) {
    switch (values) {
        case Instruction::Positive:
            return std::uniform_real_distribution<float>(0.125f, 8.0f)(rng);
        case Instruction::Integral:
            // The cast to int must come before the subtraction, or small draws would wrap as
            // unsigned: a draw of 5 gives -27.
            return static_cast<float>(static_cast<int>(rng() % 64) - 32);
        default:
            return std::uniform_real_distribution<float>(-8.0f, 8.0f)(rng);
    }
}

using VuRecOneInstruction = VuRecDiffTest;

TEST_F(VuRecOneInstruction, EveryTranslatorLeavesTheInterpretersState) {
    std::mt19937 rng(0xC0FFEE);
    for (const Instruction& instruction : instructions()) {
        for (int variant = 0; variant < 4; ++variant) {
            Operands o{rng};
            const uint32_t word = instruction.word(o);
            // An upper word is paired with the lower no-op and a lower word with the upper one, so
            // the instruction under test works alone.
            const std::vector<Pair> program = ending({instruction.upper ? Pair{word, lowerNop()} : Pair{nop(), word}});
            // Only the seed is drawn from the shared generator. The setup restarts its own
            // generator from it, so every call builds the same machine state and the two units
            // start alike.
            const uint32_t seed = rng();
            const Instruction::Values values = instruction.values;
            const MachineSetup setup = [seed, values](VuUnitState& s) {
                std::mt19937 in(seed);
                // Starts at 1 because VF00 is constant; the VI loop below does the same for VI00.
                for (int r = 1; r < 32; ++r)
                    for (int lane = 0; lane < 4; ++lane) s.vf[r].f[lane] = draw(in, values);
                // ACC, I, Q and P take either sign even when the registers are restricted to
                // positive or integral values.
                for (int lane = 0; lane < 4; ++lane) s.acc.f[lane] = draw(in, Instruction::Any);
                for (int r = 1; r < 16; ++r) s.vi[r].u[0] = in() & 0xFFFF;
                s.vi[kViI].f[0] = draw(in, Instruction::Any);
                s.vi[kViQ].f[0] = draw(in, Instruction::Any);
                s.vi[kViP].f[0] = draw(in, Instruction::Any);
                // R keeps the exponent of 1.0 and gets 23 random mantissa bits, so it reads as a
                // float from 1 up to but not including 2.
                s.vi[kViR].u[0] = 0x3F80'0000 | (in() & 0x7F'FFFF);
                // The clip word as both units take it at a start. The status and MAC words stay 0: the
                // recompiler keeps them in forms of its own between programs, and the flag instructions read
                // what the FMAC work of whole programs leaves.
                s.vi[kViClip].u[0] = in() & 0xFF'FFFF;
                s.clipFlag = s.vi[kViClip].u[0];
                for (uint32_t& instance : s.savedClipInstances) instance = s.vi[kViClip].u[0];
                // Fills all of data memory with words of at most 0xFFFF, so an integer load brings
                // back the whole word.
                for (uint32_t q = 0; q < 0x400; ++q)
                    setDataWords(s, q, in() & 0xFFFF, in() & 0xFFFF, in() & 0xFFFF, in() & 0xFFFF);
                // TOP and ITOP are set apart from the unit state, within the ten bits of a
                // quadword address, for XTOP and XITOP to read.
                mqvuSetTops(in() & 0x3FF, in() & 0x3FF);
            };
            RunOptions options;
            // The variants cross both options: 0 and 2 skip unused flags, 1 and 3 keep them; 0 and
            // 1 run at clamp level 0, 2 and 3 at level 1.
            options.skipUnusedFlags = variant % 2 == 0;
            options.clampLevel = variant / 2;
            compare(std::string(instruction.name) + " " + hex(word), setup, program, options);
        }
    }
}

// DIV on the operands of the division table: zeros of both signs, the smallest normal and the largest float.
TEST_F(VuRecOneInstruction, DivisionTableMatchesTheInterpreter) {
    // Every ordered pair is tried, which includes 0 / 0, a nonzero value over either zero, and the
    // largest float over the smallest normal, whose quotient overflows.
    const float operands[] = {0.0f, -0.0f, 1.0f, -3.0f, 1.1754944e-38f, 3.4028235e38f};
    for (float x : operands)
        for (float y : operands) {
            // WAITQ holds the program until the quotient is in Q. Adding Q to the x of VF00, which
            // is 0, then copies it into vf2.x, so the quotient is also seen through a vector
            // register.
            const std::vector<Pair> program =
                ending({{nop(), div(1, kFieldX, 1, kFieldY)}, {nop(), waitq()}, {addq(kX, 2, 0), lowerNop()}});
            RunOptions options;
            // Nothing in the program reads the flags, so they are kept on purpose to have the
            // division's flag results worked out as well.
            options.skipUnusedFlags = false;
            compare(
                "DIV " + std::to_string(x) + " / " + std::to_string(y),
                [x, y](VuUnitState& s) {
                    // Dividend and divisor share vf1, as its x and y fields.
                    s.vf[1] = {{x, y, 0, 0}};
                },
                program, options);
        }
}

}  // namespace
