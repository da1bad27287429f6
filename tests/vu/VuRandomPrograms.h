#pragma once

// Random VU1 micro programs for the differential runs of the interpreter and the recompiler.
//
// straightLineProgram: FMAC and integer instructions on finite values, no control flow.
// mixedProgram: every upper and lower family (FMAC in all operand forms, the accumulator forms, MAX/MINI, ABS,
// FTOI/ITOF, OPMULA/OPMSUB, CLIP, I-bit immediates; integer, move, load/store, random-number, flag, Q and P,
// VIF and branch instructions, and XGKICK of chains of one to three GIF packets), with these patterns placed on
// purpose: flag readers one to four pairs after the op whose flags they read, RGET and RNEXT beside an upper op
// writing a VF (the same or another), ILW and ILWR through their own destination, XGKICKs close behind each
// other, forward branches of every kind with their delay slots, JR and JALR to a pair set up two pairs before,
// and counted loops.
//
// The programs always end (branches go forward, loops count down at most three times) and keep out of what the
// recompiler is meant to do otherwise than the interpreter (see the table in VuRecRandomDifferentialTest.cpp).
// To that end the registers have roles:
//   VF1-VF4    inputs, 0.25 to 2, never written: the operands of products, roots, reciprocals and divisors
//   VF5-VF15   float results
//   VF16-VF23  integer results (FTOI, MFIR, RGET sits elsewhere), the sources of ITOF
//   VF24-VF31  loaded quadwords (they may hold GIFtags) and RNEXT's numbers, only moved, stored and converted to VI
//   VI1-VI8    integer results and the operands of conditional branches; VI1-VI6 the operands of everything else
//   VI7, VI8   also the results of ILW and ILWR, read only by branches: VI7 of any number of them, VI8 of one
//              through VI8 itself
//   VI9, VI10  data pointers, from 0xC0-0xFF, changed only by the LQI/LQD/SQI/SQD that use them; with the
//              offsets 0-0x3F of the stores the address stays inside 0-0x1FF
//   VI11       loop counter
//   VI12-VI14  start quadwords of the GIF packet chains
//   VI15       link and jump register
// Data memory: quadwords 0-0x1FF hold finite floats (and receive every store); 0x200-0x3FF hold the packet
// chains and are only read.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/VuEncoder.h"
#include "tests/vu/VuRecDiffSupport.h"

namespace vurec_random {

using namespace vuasm;

// Straight-line programs of random FMAC and integer instructions on finite values. Products take one operand
// from the inputs VF1-VF4 (magnitudes up to 2), so no lane overflows; FTOI and MFIR write integers into
// VF16-VF23, which nothing reads as floats.
inline std::vector<Pair> straightLineProgram(std::mt19937& rng, int pairs) {
    const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto anyVf = [&] { return 1 + pick(15); };
    const auto input = [&] { return 1 + pick(4); };
    const auto target = [&] { return 5 + pick(11); };
    const auto integers = [&] { return 16 + pick(8); };
    const auto dest = [&] { return 1 + pick(15); };
    const auto field = [&] { return static_cast<Field>(pick(4)); };
    const auto vi = [&] { return 1 + pick(14); };
    const auto upper = [&]() -> uint32_t {
        switch (pick(16)) {
            case 0:
                return add(dest(), target(), anyVf(), anyVf());
            case 1:
                return sub(dest(), target(), anyVf(), anyVf());
            case 2:
                return mul(dest(), target(), anyVf(), input());
            case 3:
                return madd(dest(), target(), anyVf(), input());
            case 4:
                return msubBc(field(), dest(), target(), anyVf(), input());
            case 5:
                return maxBc(field(), dest(), target(), anyVf(), anyVf());
            case 6:
                return mini(dest(), target(), anyVf(), anyVf());
            case 7:
                return mulaBc(field(), dest(), anyVf(), input());
            case 8:
                return maddaBc(field(), dest(), input(), anyVf());
            case 9:
                return addBc(field(), dest(), target(), anyVf(), anyVf());
            case 10:
                return muli(dest(), target(), input());
            case 11:
                return addi(dest(), target(), anyVf());
            case 12:
                return abs(dest(), target(), anyVf());
            case 13:
                return ftoi(std::array{0u, 4u, 12u, 15u}[pick(4)], dest(), integers(), input());
            case 14:
                return opmula(anyVf(), input());
            default:
                return msuba(dest(), input(), anyVf());
        }
    };
    const auto lower = [&]() -> uint32_t {
        switch (pick(10)) {
            case 0:
                return iadd(vi(), vi(), vi());
            case 1:
                return isub(vi(), vi(), vi());
            case 2:
                return iaddi(vi(), vi(), static_cast<int32_t>(pick(32)) - 16);
            case 3:
                return iand(vi(), vi(), vi());
            case 4:
                return ior(vi(), vi(), vi());
            case 5:
                return iaddiu(vi(), vi(), pick(0x8000));
            case 6:
                return isubiu(vi(), vi(), pick(0x8000));
            case 7:
                return move(dest(), target(), anyVf());
            case 8:
                return mr32(dest(), target(), anyVf());
            default:
                return mfir(dest(), integers(), vi());
        }
    };
    std::vector<Pair> program;
    for (int n = 0; n < pairs; ++n) {
        Pair p;
        p.upper = upper();
        if (pick(6) == 0) {
            p.upper |= kIBit;
            p.lower = floatBits(static_cast<float>(static_cast<int>(pick(200)) - 100) / 64.0f);
        } else {
            p.lower = lower();
        }
        program.push_back(p);
    }
    return vurec_diff::ending(program);
}

inline constexpr uint32_t kPacketChains[] = {0x200, 0x240, 0x280, 0x2C0};

// The machine a mixed program starts from, drawn from `seed`.
inline void mixedMachine(VuUnitState& s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> input(0.25f, 2.0f), value(-2.0f, 2.0f);
    const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int r = 1; r <= 4; ++r) vurec_diff::setVf(s, r, input(rng), input(rng), input(rng), input(rng));
    for (int r = 5; r <= 15; ++r) vurec_diff::setVf(s, r, value(rng), value(rng), value(rng), value(rng));
    for (int r = 16; r <= 23; ++r)
        for (int lane = 0; lane < 4; ++lane)
            s.vf[r].u[lane] = static_cast<uint32_t>(static_cast<int32_t>(pick(2000)) - 1000);
    for (int r = 24; r <= 31; ++r) vurec_diff::setVf(s, r, value(rng), value(rng), value(rng), value(rng));
    for (int lane = 0; lane < 4; ++lane) s.acc.f[lane] = value(rng);
    for (int r = 1; r <= 8; ++r) s.vi[r].u[0] = pick(0x10000);
    s.vi[9].u[0] = 0xC0 + pick(0x40);
    s.vi[10].u[0] = 0xC0 + pick(0x40);
    s.vi[11].u[0] = 1 + pick(2);
    for (int k = 0; k < 3; ++k) s.vi[12 + k].u[0] = kPacketChains[pick(4)];
    s.vi[kViI].f[0] = value(rng);
    s.vi[kViQ].f[0] = value(rng);
    s.vi[kViP].f[0] = value(rng);
    s.vi[kViR].u[0] = 0x3F80'0000 | (static_cast<uint32_t>(rng()) & 0x7F'FFFF);
    for (uint32_t q = 0; q < 0x200; ++q)
        vurec_diff::setDataFloats(s, q, value(rng), value(rng), value(rng), value(rng));
    // Chains of one to three PACKED packets of up to three quadwords each, the last one with EOP.
    for (uint32_t start : kPacketChains) {
        uint32_t q = start;
        const uint32_t packets = 1 + pick(3);
        for (uint32_t n = 0; n < packets; ++n) {
            const uint32_t loops = pick(4);
            const uint64_t tag[2] = {loops | uint64_t{n + 1 == packets} << 15 | uint64_t{1} << 60, 0xE};
            std::memcpy(s.dataMem + 16 * q, tag, 16);
            for (uint32_t d = 1; d <= loops; ++d) vurec_diff::setDataWords(s, q + d, q, d, n, 0x5A5A);
            q += 1 + loops;
        }
    }
}

// Builds one mixed program pair by pair.
class MixedProgram {
public:
    MixedProgram(std::mt19937& rng, int pairs)
        : m_rng(rng), m_program(static_cast<size_t>(pairs)), m_free(pairs, true), m_protected(pairs, false) {}

    std::vector<Pair> build() {
        const int pairs = static_cast<int>(m_program.size());
        for (int at = 0; at < pairs; ++at) {
            if (!m_free[at]) continue;
            if (chance(5) && placePattern(at)) continue;
            m_program[at] = plainPair();
            m_free[at] = false;
        }
        // A branch into the pairs between the set-up of a jump register and its JR would jump through a stale
        // register: such a branch goes on to the next pair after them.
        const auto unprotected = [&](int target) {
            while (target < pairs && m_protected[target]) ++target;
            return target;
        };
        for (const auto& [from, to] : m_branches) {
            uint32_t& lower = m_program[from].lower;
            lower = (lower & ~0x7FFu) | (static_cast<uint32_t>(offset(from, unprotected(to))) & 0x7FF);
            // Right before a branch, no VI write the interpreter keeps no old value of for the branch.
            if (from > 0 && !(m_program[from - 1].upper & kIBit) && writesViUnrecorded(m_program[from - 1].lower))
                m_program[from - 1].lower = lowerNop();
        }
        for (const auto& [setUp, to] : m_jumps)
            m_program[setUp].lower = iaddiu(15, 0, static_cast<uint32_t>(unprotected(to)));
        return vurec_diff::ending(m_program);
    }

private:
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(m_rng() % n); }
    bool chance(uint32_t oneIn) { return pick(oneIn) == 0; }
    int32_t pickIn(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(pick(static_cast<uint32_t>(hi - lo + 1)));
    }

    uint32_t dest() { return 1 + pick(15); }
    uint32_t oneLane() { return 8u >> pick(4); }
    Field field() { return static_cast<Field>(pick(4)); }
    uint32_t input() { return 1 + pick(4); }
    uint32_t target() { return 5 + pick(11); }
    uint32_t floats() { return pick(16); }  // VF0, the inputs and the float results
    uint32_t integers() { return 16 + pick(8); }
    uint32_t loaded() { return 24 + pick(8); }
    uint32_t anyVf() { return pick(32); }
    uint32_t vi() { return 1 + pick(8); }      // written, or read by a branch
    uint32_t viRead() { return 1 + pick(6); }  // read by anything
    uint32_t viOrZero() { return pick(7); }    // read by anything
    uint32_t pointer() { return 9 + pick(2); }
    uint32_t kick() { return 12 + pick(3); }

    // FCEQ, FCAND, FCOR, FSEQ, FSAND, FSOR, FMEQ, FMAND, FMOR and FCGET write a VI from a flag; XTOP and XITOP
    // one from VIF1.
    static bool writesViUnrecorded(uint32_t lower) {
        const uint32_t op = lower >> 25;
        const bool flags = op == 0x10 || (op >= 0x12 && op <= 0x14) || op == 0x16 || op == 0x17 || op == 0x18 ||
                           op == 0x1A || op == 0x1B || op == 0x1C;
        return flags || lower == xtop((lower >> 16) & 31) || lower == xitop((lower >> 16) & 31);
    }

    bool freeAt(int at) const { return at >= 0 && at < static_cast<int>(m_program.size()) && m_free[at]; }
    void put(int at, const Pair& p) {
        m_program[at] = p;
        m_free[at] = false;
    }

    // An upper op that writes flags (MAC and status), with a float result or into ACC.
    uint32_t flagWriter() {
        switch (pick(8)) {
            case 0:
                return add(dest(), target(), floats(), floats());
            case 1:
                return sub(dest(), target(), floats(), floats());
            case 2:
                return mul(dest(), target(), floats(), input());
            case 3:
                return maddBc(field(), dest(), target(), floats(), input());
            case 4:
                return subaBc(field(), dest(), floats(), floats());
            case 5:
                return mulai(dest(), input());
            case 6:
                return subi(dest(), target(), floats());
            default:
                return msubq(dest(), target(), input());
        }
    }

    uint32_t upperOp() {
        switch (pick(24)) {
            case 0:
                return add(dest(), target(), floats(), floats());
            case 1:
                return sub(dest(), target(), floats(), floats());
            case 2:
                return mul(dest(), target(), floats(), input());
            case 3:
                return madd(dest(), target(), floats(), input());
            case 4:
                return msub(dest(), target(), floats(), input());
            case 5:
                return max(dest(), target(), floats(), floats());
            case 6:
                return mini(dest(), target(), floats(), floats());
            case 7:
                return addBc(field(), dest(), target(), floats(), floats());
            case 8:
                return mulBc(field(), dest(), target(), floats(), input());
            case 9:
                return msubBc(field(), dest(), target(), floats(), input());
            case 10:
                return miniBc(field(), dest(), target(), floats(), floats());
            case 11:
                return addq(dest(), target(), floats());
            case 12:
                return mulq(dest(), target(), input());
            case 13:
                return maddi(dest(), target(), input());
            case 14:
                return maxi(dest(), target(), floats());
            case 15:
                return adda(dest(), floats(), floats());
            case 16:
                return maddaBc(field(), dest(), input(), floats());
            case 17:
                return mulaq(dest(), input());
            case 18:
                return abs(dest(), target(), floats());
            case 19:
                return ftoi(std::array{0u, 4u, 12u, 15u}[pick(4)], dest(), integers(), floats());
            case 20:
                return itof(std::array{0u, 4u, 12u, 15u}[pick(4)], dest(), target(), integers());
            case 21:
                return maxBc(field(), dest(), target(), floats(), floats());
            case 22:
                return clip(floats(), input());
            default:
                return nop();
        }
    }

    // A lower op that does not branch, kick, or need a pattern of its own.
    uint32_t lowerOp() {
        switch (pick(40)) {
            case 0:
                return iadd(vi(), viOrZero(), viOrZero());
            case 1:
                return isub(vi(), viOrZero(), viOrZero());
            case 2:
                return iaddi(vi(), viOrZero(), static_cast<int32_t>(pick(32)) - 16);
            case 3:
                return iand(vi(), viRead(), viRead());
            case 4:
                return ior(vi(), viRead(), viRead());
            case 5:
                return iaddiu(vi(), viOrZero(), pick(0x8000));
            case 6:
                return isubiu(vi(), viRead(), pick(0x8000));
            case 7:
                return move(dest(), target(), floats());
            case 8:
                return mr32(dest(), target(), floats());
            case 9:
                return chance(2) ? move(dest(), loaded(), loaded()) : mr32(dest(), loaded(), loaded());
            case 10:
                return mfir(dest(), integers(), viOrZero());
            case 11:
                return mtir(vi(), anyVf(), field());
            case 12:
                return mfp(dest(), target());
            case 13:
                return lq(dest(), loaded(), viOrZero(), pickIn(-0x40, 0x3F));
            case 14:
                return sq(dest(), anyVf(), pointer(), pickIn(0, 0x3F));
            case 15:
                return lqi(dest(), loaded(), pointer());
            case 16:
                return lqd(dest(), loaded(), pointer());
            case 17:
                return sqi(dest(), anyVf(), pointer());
            case 18:
                return sqd(dest(), anyVf(), pointer());
            case 19:
                return ilw(oneLane(), 7, viOrZero(), pickIn(-0x40, 0x3F));
            case 20:
                return ilwr(oneLane(), 7, viOrZero());
            case 21:
                return isw(dest(), viOrZero(), pointer(), pickIn(0, 0x3F));
            case 22:
                return iswr(dest(), viOrZero(), pointer());
            case 23:
                return rinit(anyVf(), field());
            case 24:
                return rxor(anyVf(), field());
            case 25:
                return rget(dest(), target());
            case 26:
                return rnext(dest(), loaded());
            case 27:
                return div(floats(), field(), input(), field());
            case 28:
                return chance(2) ? vuasm::sqrt(chance(6) ? 0 : input(), field())
                                 : rsqrt(floats(), field(), input(), field());
            case 29:
                return waitq();
            case 30:
                switch (pick(7)) {
                    case 0:
                        return esadd(floats());
                    case 1:
                        return ersadd(input());
                    case 2:
                        return eleng(floats());
                    case 3:
                        return erleng(input());
                    case 4:
                        return esqrt(input(), field());
                    case 5:
                        return ersqrt(input(), field());
                    default:
                        return ercpr(input(), field());
                }
            case 31:
                return waitp();
            case 32:
                return fcand(pick(0x100'0000));
            case 33:
                return chance(2) ? fcor(0xFF'FFFF ^ (1u << pick(24))) : fceq(pick(0x100'0000));
            case 34:
                return chance(2) ? fcget(vi()) : fcset(pick(0x100'0000));
            case 35:
                return chance(2) ? fsand(vi(), pick(0x1000)) : fsor(vi(), pick(0x1000));
            case 36:
                return fseq(vi(), pick(0x1000));
            case 37:
                return chance(2) ? fmand(vi(), viOrZero()) : fmor(vi(), viOrZero());
            case 38:
                return chance(2) ? fmeq(vi(), viOrZero()) : (chance(2) ? xtop(vi()) : xitop(vi()));
            default:
                return lowerNop();
        }
    }

    Pair plainPair() {
        Pair p{upperOp(), lowerOp()};
        if (chance(8)) {
            p.upper |= kIBit;
            p.lower = floatBits(static_cast<float>(static_cast<int>(pick(400)) - 200) / 64.0f);
        }
        return p;
    }
    // A pair that may sit in a branch's delay slot: no branch, no kick, no I bit.
    Pair slotPair() { return {upperOp(), lowerOp()}; }

    // The offset a branch at `from` gives to reach pair `to`.
    static int32_t offset(int from, int to) { return to - (from + 1); }
    // A forward target beyond the delay slot at from + 1: up to the E-bit pair right after the program.
    int forwardTarget(int from) { return pickIn(from + 2, std::min(from + 8, static_cast<int>(m_program.size()))); }

    // Pairs from `at` on whose upper ops write no status flag.
    Pair statusQuiet() {
        switch (pick(4)) {
            case 0:
                return {maxBc(field(), dest(), target(), floats(), floats()), lowerOp()};
            case 1:
                return {abs(dest(), target(), floats()), lowerOp()};
            case 2:
                return {clip(floats(), input()), lowerOp()};
            default:
                return {nop(), lowerOp()};
        }
    }

    bool placePattern(int at) {
        switch (pick(10)) {
            case 8: {  // FSSET after three pairs that write no status flag (none a branch target), then a flag write
                for (int k = at + 1; k <= at + 4; ++k)
                    if (!freeAt(k)) return false;
                for (int k = at; k < at + 3; ++k) put(k, statusQuiet());
                put(at + 3, {nop(), fsset(pick(0x1000) & 0xFC0)});
                put(at + 4, {flagWriter(), lowerOp()});
                m_protected[at + 1] = m_protected[at + 2] = m_protected[at + 3] = true;
                return true;
            }
            case 9: {  // OPMULA or OPMSUB after a flag write that leaves the MAC flag's w bits clear
                if (!freeAt(at + 1)) return false;
                put(at, {add(kXyz, target(), floats(), floats()), lowerOp()});
                put(at + 1, {chance(2) ? opmula(floats(), input()) : opmsub(target(), floats(), input()), lowerOp()});
                m_protected[at + 1] = true;
                return true;
            }
            case 0: {  // flag reader 1-4 pairs after its writer
                const int reader = at + pickIn(1, 4);
                if (!freeAt(reader)) return false;
                put(at, {flagWriter(), lowerOp()});
                static constexpr uint32_t kMasks[] = {0xFFF, 0x0C3, 0x003, 0x0C0, 0x758};
                uint32_t lower = 0;
                switch (pick(6)) {
                    case 0:
                        lower = fsand(vi(), kMasks[pick(5)]);
                        break;
                    case 1:
                        lower = fsor(vi(), 0);
                        break;
                    case 2:
                        lower = fseq(vi(), pick(0x1000));
                        break;
                    case 3:
                        lower = fmand(vi(), chance(2) ? 0 : viRead());
                        break;
                    case 4:
                        lower = fmor(vi(), 0);
                        break;
                    default:
                        lower = fmeq(vi(), viOrZero());
                        break;
                }
                put(reader, {upperOp(), lower});
                return true;
            }
            case 1: {  // clip flag readers after CLIP
                const int reader = at + pickIn(1, 4);
                if (!freeAt(reader)) return false;
                put(at, {clip(floats(), input()), lowerOp()});
                put(reader, {upperOp(), chance(2) ? fcget(vi()) : fcand(0x3F)});
                return true;
            }
            case 2: {  // RGET beside an upper op writing its VF or another, RNEXT beside one writing another
                const uint32_t vf = target();
                const uint32_t upper =
                    chance(2) ? mul(dest(), vf, floats(), input()) : mulBc(field(), dest(), vf, floats(), input());
                const uint32_t other = vf == 15 ? 5 : vf + 1;
                put(at, {upper, chance(2) ? rget(dest(), chance(2) ? vf : other) : rnext(dest(), other)});
                return true;
            }
            case 3: {  // ILW/ILWR through its own destination, once per program
                if (m_selfLoad) return false;
                m_selfLoad = true;
                put(at, {upperOp(), chance(2) ? ilw(oneLane(), 8, 8, pickIn(-0x40, 0x3F)) : ilwr(oneLane(), 8, 8)});
                return true;
            }
            case 4: {  // XGKICK, sometimes another close behind
                put(at, {upperOp(), xgkick(kick())});
                const int second = at + pickIn(1, 6);
                if (chance(2) && freeAt(second)) put(second, {upperOp(), xgkick(kick())});
                return true;
            }
            case 5: {  // a forward branch and its delay slot
                if (!freeAt(at + 1)) return false;
                const int to = forwardTarget(at);
                uint32_t lower = 0;
                switch (pick(8)) {
                    case 0:
                        lower = b(offset(at, to));
                        break;
                    case 1:
                        lower = bal(15, offset(at, to));
                        break;
                    case 2:
                        lower = ibeq(vi(), vi(), offset(at, to));
                        break;
                    case 3:
                        lower = ibne(vi(), viOrZero(), offset(at, to));
                        break;
                    case 4:
                        lower = ibltz(vi(), offset(at, to));
                        break;
                    case 5:
                        lower = ibgtz(vi(), offset(at, to));
                        break;
                    case 6:
                        lower = iblez(vi(), offset(at, to));
                        break;
                    default:
                        lower = ibgez(vi(), offset(at, to));
                        break;
                }
                put(at, {upperOp(), lower});
                put(at + 1, slotPair());
                m_branches.emplace_back(at, to);
                return true;
            }
            case 6: {  // JR or JALR to a pair set up two pairs before
                if (!freeAt(at + 1) || !freeAt(at + 2) || !freeAt(at + 3)) return false;
                const int to = forwardTarget(at + 2);
                put(at, {upperOp(), iaddiu(15, 0, static_cast<uint32_t>(to))});
                put(at + 1, slotPair());
                put(at + 2, {upperOp(), chance(2) ? jr(15) : jalr(vi(), 15)});
                put(at + 3, slotPair());
                m_protected[at + 1] = m_protected[at + 2] = true;
                m_jumps.emplace_back(at, to);
                return true;
            }
            default: {  // a loop of one to three passes over a few pairs, counted down in VI11
                const int body = pickIn(1, 4);
                const int back = at + 1 + body + 1;  // the pair of the branch back
                for (int k = at; k <= back + 1; ++k)
                    if (!freeAt(k)) return false;
                put(at, {upperOp(), iaddiu(11, 0, 1 + pick(3))});
                for (int k = at + 1; k <= at + body; ++k) put(k, {upperOp(), lowerOp()});
                put(back - 1, {upperOp(), isubiu(11, 11, 1)});
                put(back, {upperOp(), ibgtz(11, offset(back, at + 1))});
                put(back + 1, slotPair());
                return true;
            }
        }
    }

    std::mt19937& m_rng;
    std::vector<Pair> m_program;
    std::vector<bool> m_free;
    std::vector<bool> m_protected;                // pairs no branch may land on
    std::vector<std::pair<int, int>> m_branches;  // forward branches: pair and target
    std::vector<std::pair<int, int>> m_jumps;     // jump registers: the pair that sets VI15, and the target
    bool m_selfLoad = false;
};

inline std::vector<Pair> mixedProgram(std::mt19937& rng, int pairs) {
    return MixedProgram(rng, pairs).build();
}

}  // namespace vurec_random
