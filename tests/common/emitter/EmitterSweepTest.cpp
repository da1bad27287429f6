// The emitter against two outside references. Every SIMD catalogue entry and every ALU, shift, MOV and
// MOVZX/MOVSX form is emitted over registers 0-15, each size, and memory operands over every base and
// index with no, 8-bit and 32-bit displacements, in SSE and AVX modes. binutils' disassembler must show
// the intended mnemonic, and Xbyak's encoding of the same instruction must disassemble to the same text
// (the bytes may differ where both choices are legal). All cases go through one objdump call per side.

#include <xbyak/xbyak.h>

#include <array>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/emitter/Emitter.h"
#include "tests/common/emitter/EmitterTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

using namespace emitter_test;

namespace {

namespace xb = Xbyak;
using Gen = xb::CodeGenerator;

// ---------------------------------------------------------------------------------------------------------
// Operands on both sides

EmitterReg gpr(int size, int id) {
    // Byte registers 4-7 go to the emitter as 20-23, which stand for SPL, BPL, SIL and DIL;
    // without a REX prefix the same encodings would mean AH, CH, DH and BH. For example gpr(1, 6)
    // has id 22 and must come out as sil, while gpr(4, 6) keeps id 6 for esi. Ids must be 0-15.
    return EmitterReg{size, size == 1 && id >= 4 && id <= 7 ? id + 16 : id};
}
// The size of 16 bytes is what sets an xmm operand apart from a general register with the same id.
EmitterReg xmmReg(int id) {
    return EmitterReg{16, id};
}

// Counterpart of gpr(): both must name the same register for the same size and id, or the two
// disassemblies differ. The flag passed to Reg8 asks for the REX-only byte registers, so id 5 is
// bpl and not ch. Sizes other than 1, 2 and 4 fall through to the 64-bit register.
xb::Reg xbGpr(int size, int id) {
    switch (size) {
        case 1:
            return xb::Reg8(id, id >= 4 && id <= 7);
        case 2:
            return xb::Reg16(id);
        case 4:
            return xb::Reg32(id);
        default:
            return xb::Reg64(id);
    }
}
xb::Xmm xbXmm(int id) {
    return xb::Xmm(id);
}

// The tables follow the hardware encoding order (ax, cx, dx, bx, sp, ...), so the id is the index.
// It takes the plain id 0-15, not the shifted byte ids that gpr() produces, and does no range
// check.
const char* gprName(int size, int id) {
    static const char* const k64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    static const char* const k32[] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                      "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
    static const char* const k16[] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                                      "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
    static const char* const k8[] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                     "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
    return (size == 1 ? k8 : size == 2 ? k16 : size == 4 ? k32 : k64)[id];
}

// A memory operand: [base + index * scale + disp], base or index -1 when absent.
struct Mem {
    // A negative base means there is none, which leaves the index-only or absolute form.
    int base;
    // A negative index means there is none. 4 (RSP) must not be used here, because its encoding in
    // the SIB byte means "no index".
    int index;
    // One of 1, 2, 4 or 8. It has no effect when the index is absent.
    int scale;
    int32_t disp;

    // The default size 0 is used where a register operand or the instruction itself settles the
    // width. Callers pass a size where the width has to be stated, as with a memory operand and an
    // immediate. Without an index the scale is passed as 0, whatever the field holds.
    EmitterMemRef ours(int size = 0) const {
        return EmitterMemRef(base < 0 ? EmitterReg::empty() : EmitterReg{8, base},
                             index < 0 ? EmitterReg::empty() : EmitterReg{8, index}, index < 0 ? 0 : scale, disp, size);
    }
    // Builds the same address for Xbyak, adding only the parts that are present. The caller wraps
    // it in g.ptr, or in a sized frame such as g.dword.
    xb::RegExp expr() const {
        // The constructor takes an unsigned 64-bit displacement, so a negative one is
        // sign-extended first: -0x80 is passed as 0xFFFFFFFFFFFFFF80.
        xb::RegExp e = xb::RegExp(static_cast<size_t>(static_cast<int64_t>(disp)));
        if (base >= 0) e = e + xb::Reg64(base);
        if (index >= 0) e = e + xb::Reg64(index) * scale;
        return e;
    }
    // Text for case labels only; it is not compared with the disassembler's output. {5, 12, 2,
    // 0x7F} gives [rbp+r12*2+0x7f] and {-1, 9, 4, 0} gives [r9*4+0x0].
    std::string text() const {
        std::ostringstream out;
        out << "[";
        if (base >= 0) out << gprName(8, base);
        if (index >= 0) out << (base >= 0 ? "+" : "") << gprName(8, index) << "*" << scale;
        // Widening to 64 bits before the negation keeps even the lowest 32-bit value from
        // overflowing.
        out << (disp < 0 ? "-" : "+") << std::hex << "0x" << (disp < 0 ? -int64_t{disp} : int64_t{disp}) << "]";
        return out.str();
    }
};

// Every base alone and every index with a base, RSP, RBP, R12 and R13 included, with no, 8-bit and 32-bit
// displacements; index-only forms; and the special base registers with an index.
std::vector<Mem> memoryOperands() {
    // The list has 145 entries in a fixed order: 80 with a lone base, 45 with base and index, 8
    // index-only and 12 with the special bases. Callers pick entries by position and stride, so
    // adding or moving one changes which registers meet which operands.
    std::vector<Mem> list;
    // 0x12 and -0x80 fit a signed byte, -0x80 being its lowest value; 0x12345 and -0x1000 need the
    // 32-bit form. The order matters below, where entries 0, 2 and 4 are picked.
    constexpr int32_t kDisps[] = {0, 0x12, -0x80, 0x12345, -0x1000};
    // Four bases have encodings of their own, which is why every base is run. RSP and R12 need a
    // SIB byte, since their ModRM number selects one. RBP and R13 need an explicit zero
    // displacement, since their number without a displacement means "no base".
    for (int base = 0; base < 16; ++base)
        for (int32_t disp : kDisps) list.push_back({base, -1, 1, disp});
    constexpr int kScales[] = {1, 2, 4, 8};
    for (int index = 0; index < 16; ++index) {
        // Number 4 in the SIB index field without the REX extension bit means that there is no
        // index. R12 shares the low three bits but sets that bit, so it stays in the sweep.
        if (index == 4) continue;  // RSP is not an index
        // Each index meets three neighbouring bases, with the scale moving along and the
        // displacements 0, -0x80 and -0x1000. Index 1 gives bases 8, 9 and 10 with scales 2, 4 and
        // 8. The factor 5 spreads the bases, so that low and high registers mix on both sides.
        for (int d = 0; d < 3; ++d)
            list.push_back({(index * 5 + 3 + d) % 16, index, kScales[(index + d) % 4], kDisps[d * 2]});
    }
    // Index-only with scale 4 and 8 (Xbyak writes [r*2] as the shorter [r+r*1], a different text).
    for (int index : {0, 5, 9, 13})
        for (int scale : {4, 8}) list.push_back({-1, index, scale, index == 5 ? 0x40 : 0});
    // Each row is base, index, scale. The bases are RSP, RBP, R12 and R13, whose encodings differ
    // from the others.
    constexpr std::array<std::array<int, 3>, 4> kSpecial = {{{4, 5, 1}, {5, 12, 2}, {12, 13, 4}, {13, 0, 8}}};
    // 0x7F is the largest displacement that fits the 8-bit form and 0x400 needs the 32-bit one.
    // With 0, RBP and R13 still need a displacement byte.
    for (const auto& s : kSpecial)
        for (int32_t disp : {0, 0x7F, 0x400}) list.push_back({s[0], s[1], s[2], disp});
    return list;
}

// ---------------------------------------------------------------------------------------------------------
// The sweep: both sides' code in two buffers, disassembled once each

struct Disassembly {
    // The offsets count from the start of the code buffer, so they can be matched with the ranges
    // a case records. textOf() relies on the map being ordered.
    std::map<size_t, std::string> lines;  // offset -> instruction text, spaces collapsed
};

// Writes the bytes to a file in the given directory, lets objdump decode them as raw 64-bit code
// in Intel syntax, and parses its listing. Decoding runs straight through the buffer, so an
// instruction of the wrong length can shift the boundaries of those after it; textOf() reports
// where that happens.
Disassembly disassemble(const uint8_t* code, size_t size, const testing_support::TempDir& dir, const char* name) {
    const auto path = dir.write(name, std::span<const unsigned char>(code, size));
    const auto run = testing_support::runProcess({CORVANE_OBJDUMP, "-D", "-b", "binary", "-m", "i386:x86-64", "-M",
                                                  "intel", "--no-show-raw-insn", path.string()},
                                                 {}, {}, std::chrono::seconds(120));
    // ASSERT cannot be used in a function that returns a value. After a failed run, whatever
    // output there is gets parsed, and cases without a listed instruction then fail one by one.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Disassembly result;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        // "  1c:\tmov    eax,DWORD PTR [rax*4+0x0]"
        const size_t first = line.find_first_not_of(' ');
        const size_t colon = line.find(":\t");
        // Header lines lack the colon followed by a tab that ends an instruction's offset, so they
        // are dropped here.
        if (first == std::string::npos || colon == std::string::npos || colon <= first) continue;
        const std::string offset = line.substr(first, colon - first);
        // A second filter: the part before the colon must be purely hexadecimal, or std::stoul
        // could throw or read only a prefix of it.
        if (offset.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        // The offset is hexadecimal, so "1c" becomes key 28. The text starts two characters after
        // the colon's position, past the colon and the tab. Collapsing the padding lets a mnemonic
        // be matched with a single space after it.
        result.lines[std::stoul(offset, nullptr, 16)] = collapsedSpaces(std::string_view(line).substr(colon + 2));
    }
    return result;
}

// The instructions that start in [start, end), joined with "; ", or a note when the range does not begin
// or end on an instruction boundary.
std::string textOf(const Disassembly& d, size_t start, size_t end) {
    // The range must start exactly on a decoded instruction; landing on a later one means that the
    // instruction before it swallowed the start.
    auto it = d.lines.lower_bound(start);
    if (it == d.lines.end() || it->first != start) return "<no instruction at the start>";
    std::string text;
    // A case may hold several instructions. An empty range in the middle of the listing yields an
    // empty string, which no mnemonic matches, so an emitter that writes nothing fails its case.
    for (; it != d.lines.end() && it->first < end; ++it) text += (text.empty() ? "" : "; ") + it->second;
    // The next instruction must begin exactly at the end. For the range 28 to 31 with instructions
    // at 28 and 33, the first one is longer than the bytes the case wrote. For the last case there
    // is no next instruction, so the end is not checked here.
    if (it != d.lines.end() && it->first != end) return text + " <runs past the end>";
    return text;
}

// Collects instructions from both encoders and compares them in one go. add() runs both sides at
// once and records the byte ranges they wrote; check() disassembles the two buffers and compares
// range by range. The emitter writes through a shared pointer that this object redirects, so only
// one Sweep may be in use at a time, and nothing else may move that pointer while cases are being
// added.
class Sweep {
public:
    // Each side gets 4 MiB. The vector must not be resized afterwards, because the emitter's write
    // pointer and offset() both depend on its storage staying in place.
    Sweep() : m_ours(1 << 22), m_theirs(1 << 22) { emitSetWritePtr(m_ours.data()); }
    // Clears the emitter's pointer, which would otherwise still point into the buffer being freed.
    ~Sweep() { emitSetWritePtr(nullptr); }

    // One instruction on both sides; `mnemonic` is what the disassembler must show first.
    void add(std::string label, std::string mnemonic, const std::function<void()>& ours,
             const std::function<void(Gen&)>& theirs) {
        // Both start offsets are taken before either side emits; the ends are filled in
        // afterwards. The two sides keep separate offsets, since their encodings may differ in
        // length.
        Case c{std::move(label), std::move(mnemonic), offset(), 0, m_theirs.getSize(), 0, {}};
        ours();
        // Xbyak reports an operand combination it rejects by throwing. Catching it here turns the
        // rejection into one failed case with its message, and the rest of the sweep still runs.
        // The default branches of the helpers below use the same path for an instruction they do
        // not list.
        try {
            theirs(m_theirs);
        } catch (const xb::Error& e) {
            c.xbyakError = e.what();
        }
        c.ourEnd = offset();
        c.theirEnd = m_theirs.getSize();
        // The check comes after the write. An x86 instruction is at most 15 bytes, so the 64 bytes
        // kept back leave room for the next one whenever this passes.
        ASSERT_LT(c.ourEnd, m_ours.size() - 64) << "the sweep's buffer is full";
        m_cases.push_back(std::move(c));
    }

    // Call it once, after the last add(). A case passes when our text starts with the expected
    // mnemonic, both texts are equal and Xbyak reported no error. Comparing the two sides alone
    // would miss a case in which both encode the same wrong instruction.
    void check() {
        testing_support::TempDir dir;
        const Disassembly ours = disassemble(m_ours.data(), offset(), dir, "ours.bin");
        const Disassembly theirs = disassemble(m_theirs.getCode(), m_theirs.getSize(), dir, "xbyak.bin");
        int failures = 0;
        for (const Case& c : m_cases) {
            const std::string our = textOf(ours, c.ourStart, c.ourEnd);
            const std::string their = textOf(theirs, c.theirStart, c.theirEnd);
            // The space after the mnemonic stops a prefix from matching: "mov" does not accept
            // "movabs". The second comparison is for instructions without operands, such as
            // vzeroupper, whose text is the mnemonic alone.
            const bool mnemonicOk = our.compare(0, c.mnemonic.size() + 1, c.mnemonic + " ") == 0 || our == c.mnemonic;
            if (mnemonicOk && our == their && c.xbyakError.empty()) continue;
            // Only the first 40 failures are printed, since one encoding fault can repeat over
            // hundreds of operands. Counting goes on, so the total below is complete.
            if (++failures <= 40)
                ADD_FAILURE() << c.label << ": ours \"" << our << "\" (" << hex(bytes(c)) << "), Xbyak \"" << their
                              << "\"" << (c.xbyakError.empty() ? "" : " error " + c.xbyakError)
                              << (mnemonicOk ? "" : ", expected " + c.mnemonic);
        }
        EXPECT_EQ(failures, 0) << "of " << m_cases.size() << " instructions";
        // An empty sweep would otherwise pass without testing anything.
        EXPECT_GT(m_cases.size(), 0u);
    }

private:
    // Ranges are half-open byte offsets, each into its own side's buffer. An empty xbyakError
    // means that Xbyak accepted the instruction.
    struct Case {
        std::string label, mnemonic;
        size_t ourStart, ourEnd, theirStart, theirEnd;
        std::string xbyakError;
    };

    // How far the emitter's shared write pointer has moved from the start of the buffer, so it is
    // also the number of bytes written so far.
    size_t offset() const { return static_cast<size_t>(emitWritePtr() - m_ours.data()); }
    // Our bytes for a failure message. Xbyak's bytes are not shown, because they may differ even
    // for a case that passes.
    std::vector<uint8_t> bytes(const Case& c) const { return {m_ours.begin() + c.ourStart, m_ours.begin() + c.ourEnd}; }

    std::vector<uint8_t> m_ours;
    Gen m_theirs;
    std::vector<Case> m_cases;
};

std::string regLabel(int size, int id) {
    return gprName(size, id);
}
std::string xmmLabel(int id) {
    return "xmm" + std::to_string(id);
}

// ---------------------------------------------------------------------------------------------------------
// Xbyak's side of the SIMD catalogue, one line per instruction and operand shape

// clang-format off
void xbThree(Gen& g, SimdOp op, bool avx, const xb::Xmm& d, const xb::Xmm& s1, const xb::Operand& s2) {
    // The legacy SSE forms overwrite their first source, so s1 is dropped when avx is false and
    // the caller must pass s1 equal to d. An operation missing from the table throws, which
    // Sweep::add() records as a failure of that case.
    switch (op) {
        case SimdOp::Pand: return avx ? g.vpand(d, s1, s2) : g.pand(d, s2);
        case SimdOp::Por: return avx ? g.vpor(d, s1, s2) : g.por(d, s2);
        case SimdOp::Pxor: return avx ? g.vpxor(d, s1, s2) : g.pxor(d, s2);
        case SimdOp::Pandn: return avx ? g.vpandn(d, s1, s2) : g.pandn(d, s2);
        case SimdOp::Pcmpeqb: return avx ? g.vpcmpeqb(d, s1, s2) : g.pcmpeqb(d, s2);
        case SimdOp::Pcmpeqw: return avx ? g.vpcmpeqw(d, s1, s2) : g.pcmpeqw(d, s2);
        case SimdOp::Pcmpeqd: return avx ? g.vpcmpeqd(d, s1, s2) : g.pcmpeqd(d, s2);
        case SimdOp::Pcmpgtb: return avx ? g.vpcmpgtb(d, s1, s2) : g.pcmpgtb(d, s2);
        case SimdOp::Pcmpgtw: return avx ? g.vpcmpgtw(d, s1, s2) : g.pcmpgtw(d, s2);
        case SimdOp::Pcmpgtd: return avx ? g.vpcmpgtd(d, s1, s2) : g.pcmpgtd(d, s2);
        case SimdOp::Pminub: return avx ? g.vpminub(d, s1, s2) : g.pminub(d, s2);
        case SimdOp::Pminsw: return avx ? g.vpminsw(d, s1, s2) : g.pminsw(d, s2);
        case SimdOp::Pminsb: return avx ? g.vpminsb(d, s1, s2) : g.pminsb(d, s2);
        case SimdOp::Pminsd: return avx ? g.vpminsd(d, s1, s2) : g.pminsd(d, s2);
        case SimdOp::Pminuw: return avx ? g.vpminuw(d, s1, s2) : g.pminuw(d, s2);
        case SimdOp::Pminud: return avx ? g.vpminud(d, s1, s2) : g.pminud(d, s2);
        case SimdOp::Pmaxub: return avx ? g.vpmaxub(d, s1, s2) : g.pmaxub(d, s2);
        case SimdOp::Pmaxsw: return avx ? g.vpmaxsw(d, s1, s2) : g.pmaxsw(d, s2);
        case SimdOp::Pmaxsb: return avx ? g.vpmaxsb(d, s1, s2) : g.pmaxsb(d, s2);
        case SimdOp::Pmaxsd: return avx ? g.vpmaxsd(d, s1, s2) : g.pmaxsd(d, s2);
        case SimdOp::Pmaxuw: return avx ? g.vpmaxuw(d, s1, s2) : g.pmaxuw(d, s2);
        case SimdOp::Pmaxud: return avx ? g.vpmaxud(d, s1, s2) : g.pmaxud(d, s2);
        case SimdOp::Paddb: return avx ? g.vpaddb(d, s1, s2) : g.paddb(d, s2);
        case SimdOp::Paddw: return avx ? g.vpaddw(d, s1, s2) : g.paddw(d, s2);
        case SimdOp::Paddd: return avx ? g.vpaddd(d, s1, s2) : g.paddd(d, s2);
        case SimdOp::Paddq: return avx ? g.vpaddq(d, s1, s2) : g.paddq(d, s2);
        case SimdOp::Paddsb: return avx ? g.vpaddsb(d, s1, s2) : g.paddsb(d, s2);
        case SimdOp::Paddsw: return avx ? g.vpaddsw(d, s1, s2) : g.paddsw(d, s2);
        case SimdOp::Paddusb: return avx ? g.vpaddusb(d, s1, s2) : g.paddusb(d, s2);
        case SimdOp::Paddusw: return avx ? g.vpaddusw(d, s1, s2) : g.paddusw(d, s2);
        case SimdOp::Psubb: return avx ? g.vpsubb(d, s1, s2) : g.psubb(d, s2);
        case SimdOp::Psubw: return avx ? g.vpsubw(d, s1, s2) : g.psubw(d, s2);
        case SimdOp::Psubd: return avx ? g.vpsubd(d, s1, s2) : g.psubd(d, s2);
        case SimdOp::Psubq: return avx ? g.vpsubq(d, s1, s2) : g.psubq(d, s2);
        case SimdOp::Psubsb: return avx ? g.vpsubsb(d, s1, s2) : g.psubsb(d, s2);
        case SimdOp::Psubsw: return avx ? g.vpsubsw(d, s1, s2) : g.psubsw(d, s2);
        case SimdOp::Psubusb: return avx ? g.vpsubusb(d, s1, s2) : g.psubusb(d, s2);
        case SimdOp::Psubusw: return avx ? g.vpsubusw(d, s1, s2) : g.psubusw(d, s2);
        case SimdOp::Pmullw: return avx ? g.vpmullw(d, s1, s2) : g.pmullw(d, s2);
        case SimdOp::Pmulhw: return avx ? g.vpmulhw(d, s1, s2) : g.pmulhw(d, s2);
        case SimdOp::Pmulhuw: return avx ? g.vpmulhuw(d, s1, s2) : g.pmulhuw(d, s2);
        case SimdOp::Pmuludq: return avx ? g.vpmuludq(d, s1, s2) : g.pmuludq(d, s2);
        case SimdOp::Pmulhrsw: return avx ? g.vpmulhrsw(d, s1, s2) : g.pmulhrsw(d, s2);
        case SimdOp::Pmulld: return avx ? g.vpmulld(d, s1, s2) : g.pmulld(d, s2);
        case SimdOp::Pmuldq: return avx ? g.vpmuldq(d, s1, s2) : g.pmuldq(d, s2);
        case SimdOp::Pmaddwd: return avx ? g.vpmaddwd(d, s1, s2) : g.pmaddwd(d, s2);
        case SimdOp::Pmaddubsw: return avx ? g.vpmaddubsw(d, s1, s2) : g.pmaddubsw(d, s2);
        case SimdOp::Psignb: return avx ? g.vpsignb(d, s1, s2) : g.psignb(d, s2);
        case SimdOp::Psignw: return avx ? g.vpsignw(d, s1, s2) : g.psignw(d, s2);
        case SimdOp::Psignd: return avx ? g.vpsignd(d, s1, s2) : g.psignd(d, s2);
        case SimdOp::Pshufb: return avx ? g.vpshufb(d, s1, s2) : g.pshufb(d, s2);
        case SimdOp::Punpcklbw: return avx ? g.vpunpcklbw(d, s1, s2) : g.punpcklbw(d, s2);
        case SimdOp::Punpcklwd: return avx ? g.vpunpcklwd(d, s1, s2) : g.punpcklwd(d, s2);
        case SimdOp::Punpckldq: return avx ? g.vpunpckldq(d, s1, s2) : g.punpckldq(d, s2);
        case SimdOp::Punpcklqdq: return avx ? g.vpunpcklqdq(d, s1, s2) : g.punpcklqdq(d, s2);
        case SimdOp::Punpckhbw: return avx ? g.vpunpckhbw(d, s1, s2) : g.punpckhbw(d, s2);
        case SimdOp::Punpckhwd: return avx ? g.vpunpckhwd(d, s1, s2) : g.punpckhwd(d, s2);
        case SimdOp::Punpckhdq: return avx ? g.vpunpckhdq(d, s1, s2) : g.punpckhdq(d, s2);
        case SimdOp::Punpckhqdq: return avx ? g.vpunpckhqdq(d, s1, s2) : g.punpckhqdq(d, s2);
        case SimdOp::Packsswb: return avx ? g.vpacksswb(d, s1, s2) : g.packsswb(d, s2);
        case SimdOp::Packssdw: return avx ? g.vpackssdw(d, s1, s2) : g.packssdw(d, s2);
        case SimdOp::Packuswb: return avx ? g.vpackuswb(d, s1, s2) : g.packuswb(d, s2);
        case SimdOp::Packusdw: return avx ? g.vpackusdw(d, s1, s2) : g.packusdw(d, s2);
        // In the eight shifts s2 holds the shift count, in a register or in memory. Counts given
        // as immediates are encoded differently and go through xbShiftImm().
        case SimdOp::Psllw: return avx ? g.vpsllw(d, s1, s2) : g.psllw(d, s2);
        case SimdOp::Pslld: return avx ? g.vpslld(d, s1, s2) : g.pslld(d, s2);
        case SimdOp::Psllq: return avx ? g.vpsllq(d, s1, s2) : g.psllq(d, s2);
        case SimdOp::Psrlw: return avx ? g.vpsrlw(d, s1, s2) : g.psrlw(d, s2);
        case SimdOp::Psrld: return avx ? g.vpsrld(d, s1, s2) : g.psrld(d, s2);
        case SimdOp::Psrlq: return avx ? g.vpsrlq(d, s1, s2) : g.psrlq(d, s2);
        case SimdOp::Psraw: return avx ? g.vpsraw(d, s1, s2) : g.psraw(d, s2);
        case SimdOp::Psrad: return avx ? g.vpsrad(d, s1, s2) : g.psrad(d, s2);
        case SimdOp::Andps: return avx ? g.vandps(d, s1, s2) : g.andps(d, s2);
        case SimdOp::Andpd: return avx ? g.vandpd(d, s1, s2) : g.andpd(d, s2);
        case SimdOp::Andnps: return avx ? g.vandnps(d, s1, s2) : g.andnps(d, s2);
        case SimdOp::Andnpd: return avx ? g.vandnpd(d, s1, s2) : g.andnpd(d, s2);
        case SimdOp::Orps: return avx ? g.vorps(d, s1, s2) : g.orps(d, s2);
        case SimdOp::Orpd: return avx ? g.vorpd(d, s1, s2) : g.orpd(d, s2);
        case SimdOp::Xorps: return avx ? g.vxorps(d, s1, s2) : g.xorps(d, s2);
        case SimdOp::Xorpd: return avx ? g.vxorpd(d, s1, s2) : g.xorpd(d, s2);
        case SimdOp::Addps: return avx ? g.vaddps(d, s1, s2) : g.addps(d, s2);
        case SimdOp::Addpd: return avx ? g.vaddpd(d, s1, s2) : g.addpd(d, s2);
        case SimdOp::Addss: return avx ? g.vaddss(d, s1, s2) : g.addss(d, s2);
        case SimdOp::Addsd: return avx ? g.vaddsd(d, s1, s2) : g.addsd(d, s2);
        case SimdOp::Subps: return avx ? g.vsubps(d, s1, s2) : g.subps(d, s2);
        case SimdOp::Subpd: return avx ? g.vsubpd(d, s1, s2) : g.subpd(d, s2);
        case SimdOp::Subss: return avx ? g.vsubss(d, s1, s2) : g.subss(d, s2);
        case SimdOp::Subsd: return avx ? g.vsubsd(d, s1, s2) : g.subsd(d, s2);
        case SimdOp::Mulps: return avx ? g.vmulps(d, s1, s2) : g.mulps(d, s2);
        case SimdOp::Mulpd: return avx ? g.vmulpd(d, s1, s2) : g.mulpd(d, s2);
        case SimdOp::Mulss: return avx ? g.vmulss(d, s1, s2) : g.mulss(d, s2);
        case SimdOp::Mulsd: return avx ? g.vmulsd(d, s1, s2) : g.mulsd(d, s2);
        case SimdOp::Divps: return avx ? g.vdivps(d, s1, s2) : g.divps(d, s2);
        case SimdOp::Divpd: return avx ? g.vdivpd(d, s1, s2) : g.divpd(d, s2);
        case SimdOp::Divss: return avx ? g.vdivss(d, s1, s2) : g.divss(d, s2);
        case SimdOp::Divsd: return avx ? g.vdivsd(d, s1, s2) : g.divsd(d, s2);
        case SimdOp::Minps: return avx ? g.vminps(d, s1, s2) : g.minps(d, s2);
        case SimdOp::Minpd: return avx ? g.vminpd(d, s1, s2) : g.minpd(d, s2);
        case SimdOp::Minss: return avx ? g.vminss(d, s1, s2) : g.minss(d, s2);
        case SimdOp::Minsd: return avx ? g.vminsd(d, s1, s2) : g.minsd(d, s2);
        case SimdOp::Maxps: return avx ? g.vmaxps(d, s1, s2) : g.maxps(d, s2);
        case SimdOp::Maxpd: return avx ? g.vmaxpd(d, s1, s2) : g.maxpd(d, s2);
        case SimdOp::Maxss: return avx ? g.vmaxss(d, s1, s2) : g.maxss(d, s2);
        case SimdOp::Maxsd: return avx ? g.vmaxsd(d, s1, s2) : g.maxsd(d, s2);
        // The scalar reciprocal and square root forms read one value from s2. With AVX the upper
        // lanes of the result come from s1, which is why they sit among the three-operand
        // instructions; in SSE those lanes stay as they were in d.
        case SimdOp::Rcpss: return avx ? g.vrcpss(d, s1, s2) : g.rcpss(d, s2);
        case SimdOp::Rsqrtss: return avx ? g.vrsqrtss(d, s1, s2) : g.rsqrtss(d, s2);
        case SimdOp::Sqrtss: return avx ? g.vsqrtss(d, s1, s2) : g.sqrtss(d, s2);
        case SimdOp::Sqrtsd: return avx ? g.vsqrtsd(d, s1, s2) : g.sqrtsd(d, s2);
        case SimdOp::Haddps: return avx ? g.vhaddps(d, s1, s2) : g.haddps(d, s2);
        case SimdOp::Haddpd: return avx ? g.vhaddpd(d, s1, s2) : g.haddpd(d, s2);
        case SimdOp::Unpcklps: return avx ? g.vunpcklps(d, s1, s2) : g.unpcklps(d, s2);
        case SimdOp::Unpcklpd: return avx ? g.vunpcklpd(d, s1, s2) : g.unpcklpd(d, s2);
        case SimdOp::Unpckhps: return avx ? g.vunpckhps(d, s1, s2) : g.unpckhps(d, s2);
        case SimdOp::Unpckhpd: return avx ? g.vunpckhpd(d, s1, s2) : g.unpckhpd(d, s2);
        // These two need a memory operand for s2. With a register, the same opcodes mean MOVLHPS
        // and MOVHLPS, so the register loop of addSimdEntry() leaves them out.
        case SimdOp::Movhps: return avx ? g.vmovhps(d, s1, s2) : g.movhps(d, s2);
        case SimdOp::Movlps: return avx ? g.vmovlps(d, s1, s2) : g.movlps(d, s2);
        default: throw xb::Error(xb::ERR_BAD_COMBINATION);
    }
}

// As in xbThree(), s1 is used only with AVX and must equal d otherwise. For the two compares the
// immediate is the predicate, which the disassembler may fold into the mnemonic.
void xbThreeImm(Gen& g, SimdOp op, bool avx, const xb::Xmm& d, const xb::Xmm& s1, const xb::Operand& s2, uint8_t i) {
    switch (op) {
        case SimdOp::Pblendw: return avx ? g.vpblendw(d, s1, s2, i) : g.pblendw(d, s2, i);
        case SimdOp::Dpps: return avx ? g.vdpps(d, s1, s2, i) : g.dpps(d, s2, i);
        case SimdOp::Dppd: return avx ? g.vdppd(d, s1, s2, i) : g.dppd(d, s2, i);
        case SimdOp::Roundss: return avx ? g.vroundss(d, s1, s2, i) : g.roundss(d, s2, i);
        case SimdOp::Roundsd: return avx ? g.vroundsd(d, s1, s2, i) : g.roundsd(d, s2, i);
        case SimdOp::Blendps: return avx ? g.vblendps(d, s1, s2, i) : g.blendps(d, s2, i);
        case SimdOp::Blendpd: return avx ? g.vblendpd(d, s1, s2, i) : g.blendpd(d, s2, i);
        case SimdOp::Shufps: return avx ? g.vshufps(d, s1, s2, i) : g.shufps(d, s2, i);
        case SimdOp::Insertps: return avx ? g.vinsertps(d, s1, s2, i) : g.insertps(d, s2, i);
        case SimdOp::Cmpps: return avx ? g.vcmpps(d, s1, s2, i) : g.cmpps(d, s2, i);
        case SimdOp::Cmpss: return avx ? g.vcmpss(d, s1, s2, i) : g.cmpss(d, s2, i);
        default: throw xb::Error(xb::ERR_BAD_COMBINATION);
    }
}

// These read a single source, and their AVX forms take no extra operand either, so there is no s1.
// For the PTEST and COMIS family d is read and not written; the result goes to the flags.
void xbTwo(Gen& g, SimdOp op, bool avx, const xb::Xmm& d, const xb::Operand& s) {
    switch (op) {
        case SimdOp::Pabsb: return avx ? g.vpabsb(d, s) : g.pabsb(d, s);
        case SimdOp::Pabsw: return avx ? g.vpabsw(d, s) : g.pabsw(d, s);
        case SimdOp::Pabsd: return avx ? g.vpabsd(d, s) : g.pabsd(d, s);
        case SimdOp::Pmovsxbw: return avx ? g.vpmovsxbw(d, s) : g.pmovsxbw(d, s);
        case SimdOp::Pmovzxbw: return avx ? g.vpmovzxbw(d, s) : g.pmovzxbw(d, s);
        case SimdOp::Ptest: return avx ? g.vptest(d, s) : g.ptest(d, s);
        case SimdOp::Rcpps: return avx ? g.vrcpps(d, s) : g.rcpps(d, s);
        case SimdOp::Rsqrtps: return avx ? g.vrsqrtps(d, s) : g.rsqrtps(d, s);
        case SimdOp::Sqrtps: return avx ? g.vsqrtps(d, s) : g.sqrtps(d, s);
        case SimdOp::Sqrtpd: return avx ? g.vsqrtpd(d, s) : g.sqrtpd(d, s);
        case SimdOp::Movsldup: return avx ? g.vmovsldup(d, s) : g.movsldup(d, s);
        case SimdOp::Movshdup: return avx ? g.vmovshdup(d, s) : g.movshdup(d, s);
        case SimdOp::Comiss: return avx ? g.vcomiss(d, s) : g.comiss(d, s);
        case SimdOp::Comisd: return avx ? g.vcomisd(d, s) : g.comisd(d, s);
        case SimdOp::Ucomiss: return avx ? g.vucomiss(d, s) : g.ucomiss(d, s);
        case SimdOp::Ucomisd: return avx ? g.vucomisd(d, s) : g.ucomisd(d, s);
        case SimdOp::Cvtdq2ps: return avx ? g.vcvtdq2ps(d, s) : g.cvtdq2ps(d, s);
        case SimdOp::Cvttps2dq: return avx ? g.vcvttps2dq(d, s) : g.cvttps2dq(d, s);
        default: throw xb::Error(xb::ERR_BAD_COMBINATION);
    }
}

void xbTwoImm(Gen& g, SimdOp op, bool avx, const xb::Xmm& d, const xb::Operand& s, uint8_t i) {
    switch (op) {
        case SimdOp::Pshufd: return avx ? g.vpshufd(d, s, i) : g.pshufd(d, s, i);
        case SimdOp::Pshuflw: return avx ? g.vpshuflw(d, s, i) : g.pshuflw(d, s, i);
        case SimdOp::Pshufhw: return avx ? g.vpshufhw(d, s, i) : g.pshufhw(d, s, i);
        case SimdOp::Roundps: return avx ? g.vroundps(d, s, i) : g.roundps(d, s, i);
        case SimdOp::Roundpd: return avx ? g.vroundpd(d, s, i) : g.roundpd(d, s, i);
        default: throw xb::Error(xb::ERR_BAD_COMBINATION);
    }
}

// The SSE form shifts d in place and ignores s, so the caller passes the same register for both.
// The AVX form reads s and writes d.
void xbShiftImm(Gen& g, SimdOp op, bool avx, const xb::Xmm& d, const xb::Xmm& s, uint8_t i) {
    switch (op) {
        case SimdOp::Psllw: return avx ? g.vpsllw(d, s, i) : g.psllw(d, i);
        case SimdOp::Pslld: return avx ? g.vpslld(d, s, i) : g.pslld(d, i);
        case SimdOp::Psllq: return avx ? g.vpsllq(d, s, i) : g.psllq(d, i);
        case SimdOp::Psrlw: return avx ? g.vpsrlw(d, s, i) : g.psrlw(d, i);
        case SimdOp::Psrld: return avx ? g.vpsrld(d, s, i) : g.psrld(d, i);
        case SimdOp::Psrlq: return avx ? g.vpsrlq(d, s, i) : g.psrlq(d, i);
        case SimdOp::Psraw: return avx ? g.vpsraw(d, s, i) : g.psraw(d, i);
        case SimdOp::Psrad: return avx ? g.vpsrad(d, s, i) : g.psrad(d, i);
        default: throw xb::Error(xb::ERR_BAD_COMBINATION);
    }
}

// The SSE blends take their mask from XMM0 implicitly, so m is not encoded and callers must use
// register 0 in that mode. The AVX forms name the mask as a fourth operand.
void xbBlendv(Gen& g, SimdOp op, bool avx, const xb::Xmm& d, const xb::Xmm& s1, const xb::Xmm& s2, const xb::Xmm& m) {
    switch (op) {
        case SimdOp::Pblendvb: return avx ? g.vpblendvb(d, s1, s2, m) : g.pblendvb(d, s2);
        case SimdOp::Blendvps: return avx ? g.vblendvps(d, s1, s2, m) : g.blendvps(d, s2);
        case SimdOp::Blendvpd: return avx ? g.vblendvpd(d, s1, s2, m) : g.blendvpd(d, s2);
        default: throw xb::Error(xb::ERR_BAD_COMBINATION);
    }
}

// clang-format on

// The commutative exchange the AVX encoder makes to keep the 2-byte prefix, applied to Xbyak's operands so
// that both sides name the same instruction.
bool avxExchanges(const SimdCatalogueEntry& e, int src1, int src2) {
    // The 2-byte VEX prefix has no bit to extend the r/m register and implies opcode map 1. A
    // second source of 8 or above would need the 3-byte prefix, whereas the first source sits in a
    // four-bit field that holds any register. With sources 5 and 11 the exchange gives 11 and 5;
    // with both at 8 or above it would gain nothing.
    return (e.descriptor & kSimdCommutative) && simdMap(e.descriptor) == 1 && src2 >= 8 && src1 < 8;
}

constexpr uint8_t kImm = 0x1B;
// Indexed by the compare predicate 0-7. The disassembler builds these into the mnemonic, so
// predicate 3 shows as cmpunordps.
constexpr const char* kPredicates[] = {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord"};

// Adds one catalogue entry in its register, immediate and memory forms, as far as its shape has
// them. The write mode must already match avx, because add() emits at once. k is the entry's
// position in the catalogue and only decides which memory operands and registers it meets.
void addSimdEntry(Sweep& sweep, const SimdCatalogueEntry& e, bool avx, const std::vector<Mem>& mems, size_t k) {
    const std::string v = avx ? "v" : "";
    const std::string name = v + e.mnemonic;
    for (int i = 0; i < 16; ++i) {
        // The offsets 5 and 11 keep the three registers distinct and carry each of them through
        // 0-15. For i = 5 with AVX that is d = 5, s1 = 10, s2 = 0. Without AVX s1 has to be d,
        // because the instruction overwrites its first source.
        const int d = i, s1 = avx ? (i + 5) % 16 : i, s2 = (i + 11) % 16;
        // Only AVX can exchange the sources; in SSE the first one is also the destination. Only
        // Xbyak's operands are exchanged here, since our side gets the original order and has to
        // make the exchange itself.
        const bool swap = avx && avxExchanges(e, s1, s2);
        const int xs1 = swap ? s2 : s1, xs2 = swap ? s1 : s2;
        const std::string label = name + " " + xmmLabel(d) + ", " + xmmLabel(s1) + ", " + xmmLabel(s2);
        const SimdOp op = e.op;
        // Load/store pairs have no register form and fall to the default branch; the memory loop
        // handles them.
        switch (e.shape) {
            case SimdShape::ThreeOperand:
            case SimdShape::Shift:
                sweep.add(
                    label, name, [=] { emitSimd(op, xmmReg(d), xmmReg(s1), xmmReg(s2)); },
                    [=](Gen& g) { xbThree(g, op, avx, xbXmm(d), xbXmm(xs1), xbXmm(xs2)); });
                break;
            case SimdShape::ThreeOperandImm8:
                sweep.add(
                    label, name, [=] { emitSimdImm(op, xmmReg(d), xmmReg(s1), xmmReg(s2), kImm); },
                    [=](Gen& g) { xbThreeImm(g, op, avx, xbXmm(d), xbXmm(xs1), xbXmm(xs2), kImm); });
                break;
            case SimdShape::TwoOperand:
                sweep.add(
                    label, name, [=] { emitSimd(op, xmmReg(d), xmmReg(s2)); },
                    [=](Gen& g) { xbTwo(g, op, avx, xbXmm(d), xbXmm(s2)); });
                break;
            case SimdShape::TwoOperandImm8:
                sweep.add(
                    label, name, [=] { emitSimdImm(op, xmmReg(d), xmmReg(s2), kImm); },
                    [=](Gen& g) { xbTwoImm(g, op, avx, xbXmm(d), xbXmm(s2), kImm); });
                break;
            case SimdShape::Blendv: {
                // XMM0 is the implicit mask of the SSE forms, so it is the only valid choice
                // there.
                const int mask = avx ? (i + 7) % 16 : 0;
                sweep.add(
                    label, name, [=] { emitSimdBlendv(op, xmmReg(d), xmmReg(s1), xmmReg(s2), xmmReg(mask)); },
                    [=](Gen& g) { xbBlendv(g, op, avx, xbXmm(d), xbXmm(s1), xbXmm(s2), xbXmm(mask)); });
                break;
            }
            default:
                break;
        }
        // Shifts get a second case with an immediate count, running from 1 to 16 over the loop.
        // The SSE form works in place, so its source is d itself.
        if (e.shape == SimdShape::Shift) {
            const int src = avx ? s2 : d;
            sweep.add(
                label + " by " + std::to_string(i + 1), name,
                [=] { emitSimdShiftImm(op, xmmReg(d), xmmReg(src), static_cast<uint8_t>(i + 1)); },
                [=](Gen& g) { xbShiftImm(g, op, avx, xbXmm(d), xbXmm(src), static_cast<uint8_t>(i + 1)); });
        }
    }
    // A window of the memory operands, moving on with each entry so that together they cover the list.
    for (size_t j = 0; j < 12; ++j) {
        // Each entry takes 12 operands and starts 7 after the previous one, so neighbours overlap
        // by 5. With 145 operands, entries 0 to 19 start at 0 to 133 and reach the end of the
        // list; later ones wrap around.
        const Mem m = mems[(k * 7 + j) % mems.size()];
        // No source exchange is applied in this loop: a memory operand can only be the last
        // source.
        const int d = static_cast<int>((k + j) % 16), s1 = avx ? (d + 3) % 16 : d;
        const std::string label = name + " " + xmmLabel(d) + ", " + xmmLabel(s1) + ", " + m.text();
        const SimdOp op = e.op;
        switch (e.shape) {
            case SimdShape::ThreeOperand:
            case SimdShape::Shift:
            case SimdShape::LoadStorePair:
                sweep.add(
                    label, name, [=] { emitSimd(op, xmmReg(d), xmmReg(s1), m.ours()); },
                    [=](Gen& g) { xbThree(g, op, avx, xbXmm(d), xbXmm(s1), g.ptr[m.expr()]); });
                break;
            case SimdShape::ThreeOperandImm8:
                sweep.add(
                    label, name, [=] { emitSimdImm(op, xmmReg(d), xmmReg(s1), m.ours(), kImm); },
                    [=](Gen& g) { xbThreeImm(g, op, avx, xbXmm(d), xbXmm(s1), g.ptr[m.expr()], kImm); });
                break;
            case SimdShape::TwoOperand:
                sweep.add(
                    label, name, [=] { emitSimd(op, xmmReg(d), m.ours()); },
                    [=](Gen& g) { xbTwo(g, op, avx, xbXmm(d), g.ptr[m.expr()]); });
                break;
            case SimdShape::TwoOperandImm8:
                sweep.add(
                    label, name, [=] { emitSimdImm(op, xmmReg(d), m.ours(), kImm); },
                    [=](Gen& g) { xbTwoImm(g, op, avx, xbXmm(d), g.ptr[m.expr()], kImm); });
                break;
            default:
                break;
        }
        // The same operation also has a store direction, with memory as the destination. It takes
        // just one register in both modes, so xbThree() does not fit and Xbyak is called directly.
        if (e.shape == SimdShape::LoadStorePair) {
            sweep.add(
                name + " store " + m.text(), name, [=] { emitSimdPairStore(op, m.ours(), xmmReg(d)); },
                [=](Gen& g) {
                    if (op == SimdOp::Movhps)
                        avx ? g.vmovhps(g.ptr[m.expr()], xbXmm(d)) : g.movhps(g.ptr[m.expr()], xbXmm(d));
                    else
                        avx ? g.vmovlps(g.ptr[m.expr()], xbXmm(d)) : g.movlps(g.ptr[m.expr()], xbXmm(d));
                });
        }
    }
}

// The fixed-descriptor forms whose operands are not three xmm registers.
void addSpecialForms(Sweep& sweep, bool avx, const std::vector<Mem>& mems) {
    // The prefix for the expected mnemonics. As in addSimdEntry(), the emitter must already be in
    // the mode that avx names.
    const std::string v = avx ? "v" : "";
    for (int i = 0; i < 16; ++i) {
        // The offset of 9 between the xmm and the general register lets both be low (7 with 0),
        // both high (15 with 8) and one of each, so the two extension bits are tested separately.
        const int x = i, r = (i + 9) % 16, s1 = avx ? (i + 4) % 16 : i, s2 = (i + 13) % 16;
        // A stride of 11 takes 16 different operands out of the 145, with and without an index.
        const Mem m = mems[(i * 11) % mems.size()];
        // Takes predicates 0, 3 and 6: eq, unord and nle. Both sides get the sources in the same
        // order here, so the emitter must not exchange them; for nle the result would change.
        for (int pred = 0; pred < 8; pred += 3) {
            const std::string cmp = v + "cmp" + kPredicates[pred];
            sweep.add(
                cmp + "ps", cmp + "ps", [=] { emitCmpps(xmmReg(x), xmmReg(s1), xmmReg(s2), SimdCmp(pred)); },
                [=](Gen& g) { xbThreeImm(g, SimdOp::Cmpps, avx, xbXmm(x), xbXmm(s1), xbXmm(s2), pred); });
            sweep.add(
                cmp + "ps " + m.text(), cmp + "ps", [=] { emitCmpps(xmmReg(x), xmmReg(s1), m.ours(), SimdCmp(pred)); },
                [=](Gen& g) { xbThreeImm(g, SimdOp::Cmpps, avx, xbXmm(x), xbXmm(s1), g.ptr[m.expr()], pred); });
            sweep.add(
                cmp + "ss", cmp + "ss", [=] { emitCmpss(xmmReg(x), xmmReg(s1), xmmReg(s2), SimdCmp(pred)); },
                [=](Gen& g) { xbThreeImm(g, SimdOp::Cmpss, avx, xbXmm(x), xbXmm(s1), xbXmm(s2), pred); });
        }
        sweep.add(
            "movd xmm, r32", v + "movd", [=] { emitMovd(xmmReg(x), gpr(4, r)); },
            [=](Gen& g) { avx ? g.vmovd(xbXmm(x), xb::Reg32(r)) : g.movd(xbXmm(x), xb::Reg32(r)); });
        sweep.add(
            "movd r32, xmm", v + "movd", [=] { emitMovd(gpr(4, r), xmmReg(x)); },
            [=](Gen& g) { avx ? g.vmovd(xb::Reg32(r), xbXmm(x)) : g.movd(xb::Reg32(r), xbXmm(x)); });
        // The same emitter call serves both widths. The 8-byte general register is what must turn
        // MOVD into MOVQ, and the mnemonic check catches a lost REX.W or VEX.W bit.
        sweep.add(
            "movq xmm, r64", v + "movq", [=] { emitMovd(xmmReg(x), gpr(8, r)); },
            [=](Gen& g) { avx ? g.vmovq(xbXmm(x), xb::Reg64(r)) : g.movq(xbXmm(x), xb::Reg64(r)); });
        sweep.add(
            "movq r64, xmm", v + "movq", [=] { emitMovd(gpr(8, r), xmmReg(x)); },
            [=](Gen& g) { avx ? g.vmovq(xb::Reg64(r), xbXmm(x)) : g.movq(xb::Reg64(r), xbXmm(x)); });
        // The memory operand states 4 bytes because no general register is there to give the
        // width.
        sweep.add(
            "movd xmm, " + m.text(), v + "movd", [=] { emitMovd(xmmReg(x), m.ours(4)); },
            [=](Gen& g) { avx ? g.vmovd(xbXmm(x), g.dword[m.expr()]) : g.movd(xbXmm(x), g.dword[m.expr()]); });
        sweep.add(
            "movmskps", v + "movmskps", [=] { emitMovmskps(gpr(4, r), xmmReg(x)); },
            [=](Gen& g) { avx ? g.vmovmskps(xb::Reg32(r), xbXmm(x)) : g.movmskps(xb::Reg32(r), xbXmm(x)); });
        sweep.add(
            "pmovmskb", v + "pmovmskb", [=] { emitPmovmskb(gpr(4, r), xmmReg(x)); },
            [=](Gen& g) { avx ? g.vpmovmskb(xb::Reg32(r), xbXmm(x)) : g.pmovmskb(xb::Reg32(r), xbXmm(x)); });
        sweep.add(
            "extractps " + m.text(), v + "extractps", [=] { emitExtractps(m.ours(4), xmmReg(x), 2); },
            [=](Gen& g) {
                avx ? g.vextractps(g.dword[m.expr()], xbXmm(x), 2) : g.extractps(g.dword[m.expr()], xbXmm(x), 2);
            });
        sweep.add(
            "movss load " + m.text(), v + "movss", [=] { emitMovssLoad(xmmReg(x), m.ours(4)); },
            [=](Gen& g) { avx ? g.vmovss(xbXmm(x), g.dword[m.expr()]) : g.movss(xbXmm(x), g.dword[m.expr()]); });
        sweep.add(
            "movss store " + m.text(), v + "movss", [=] { emitMovssStore(m.ours(4), xmmReg(x)); },
            [=](Gen& g) { avx ? g.vmovss(g.dword[m.expr()], xbXmm(x)) : g.movss(g.dword[m.expr()], xbXmm(x)); });
        // The register form merges: the low lane comes from s2 and the rest from s1. In SSE the
        // rest stays as it was in the destination, which matches s1 being equal to x in that mode.
        sweep.add(
            "movss register", v + "movss", [=] { emitMovss(xmmReg(x), xmmReg(s1), xmmReg(s2)); },
            [=](Gen& g) { avx ? g.vmovss(xbXmm(x), xbXmm(s1), xbXmm(s2)) : g.movss(xbXmm(x), xbXmm(s2)); });
    }
    // Entry 3 is [rax+0x12345]: base 0 with the fourth displacement.
    const Mem m3 = mems[3];
    // The plain mnemonic is expected in both modes, so the emitter must not switch this one to a
    // VEX form.
    sweep.add(
        "ldmxcsr", "ldmxcsr", [=] { emitLdmxcsr(m3.ours(4)); }, [=](Gen& g) { g.ldmxcsr(g.dword[m3.expr()]); });
    // This instruction exists only with a VEX prefix, so it is added in AVX mode alone.
    if (avx)
        sweep.add(
            "vzeroupper", "vzeroupper", [] { emitVzeroupper(); }, [](Gen& g) { g.vzeroupper(); });
}

// Xbyak's side of a move by the name the emitter must choose.
void xbMove(Gen& g, const std::string& name, const xb::Operand& dst, const xb::Operand& src) {
    // Chooses the store overload when the destination is memory and the load overload otherwise,
    // which also covers register to register. The casts are unchecked: in a store the source must
    // be an xmm register, and in a load the destination must be one.
    const auto pick = [&](auto load, auto store) {
        if (dst.isMEM())
            (g.*store)(static_cast<const xb::Address&>(dst), static_cast<const xb::Xmm&>(src));
        else
            (g.*load)(static_cast<const xb::Xmm&>(dst), src);
    };
    using L = void (Gen::*)(const xb::Xmm&, const xb::Operand&);
    using S = void (Gen::*)(const xb::Address&, const xb::Xmm&);
    // These members are overloaded, so each name is cast to both the load and the store signature
    // to select the two functions. A name outside the list throws and fails its case.
    if (name == "movaps")
        pick(L(&Gen::movaps), S(&Gen::movaps));
    else if (name == "movups")
        pick(L(&Gen::movups), S(&Gen::movups));
    else if (name == "movapd")
        pick(L(&Gen::movapd), S(&Gen::movapd));
    else if (name == "movupd")
        pick(L(&Gen::movupd), S(&Gen::movupd));
    else if (name == "movdqa")
        pick(L(&Gen::movdqa), S(&Gen::movdqa));
    else if (name == "movdqu")
        pick(L(&Gen::movdqu), S(&Gen::movdqu));
    else if (name == "vmovaps")
        pick(L(&Gen::vmovaps), S(&Gen::vmovaps));
    else if (name == "vmovups")
        pick(L(&Gen::vmovups), S(&Gen::vmovups));
    else if (name == "vmovapd")
        pick(L(&Gen::vmovapd), S(&Gen::vmovapd));
    else if (name == "vmovupd")
        pick(L(&Gen::vmovupd), S(&Gen::vmovupd));
    else if (name == "vmovdqa")
        pick(L(&Gen::vmovdqa), S(&Gen::vmovdqa));
    else if (name == "vmovdqu")
        pick(L(&Gen::vmovdqu), S(&Gen::vmovdqu));
    else
        throw xb::Error(xb::ERR_BAD_COMBINATION);
}

// Checks which move instruction the emitter picks as well as how it encodes it. The requested
// operation, the AVX mode and the kind of operand together decide the expected name.
void addMoveForms(Sweep& sweep, bool avx, const std::vector<Mem>& mems) {
    struct Names {
        SimdMoveOp op;
        const char* aligned;
        const char* unaligned;
    };
    // The first name is expected between registers, where alignment plays no part, and the second
    // with memory. For Movdqu without AVX that gives movdqa between registers but movups with
    // memory; with AVX it gives vmovdqa and vmovdqu.
    constexpr Names kNames[] = {{SimdMoveOp::Movaps, "movaps", "movaps"}, {SimdMoveOp::Movups, "movaps", "movups"},
                                {SimdMoveOp::Movapd, "movapd", "movapd"}, {SimdMoveOp::Movupd, "movapd", "movupd"},
                                {SimdMoveOp::Movdqa, "movdqa", "movdqa"}, {SimdMoveOp::Movdqu, "movdqa", "movdqu"}};
    const std::string v = avx ? "v" : "";
    for (const Names& n : kNames) {
        // One side is a std::string so that the characters are compared and not the pointers.
        const bool alignedOnly = std::string(n.aligned) == n.unaligned;
        // A memory operand with a register is never known to be aligned; without AVX the shorter MOVAPS/MOVUPS
        // encodings are used.
        const std::string unaligned = avx ? v + n.unaligned : alignedOnly ? "movaps" : "movups";
        const std::string reg = v + n.aligned;
        // Every second operand is used, 73 in all, each as a load and as a store. The register
        // follows j and is therefore even, from 0 to 14.
        for (size_t j = 0; j < mems.size(); j += 2) {
            const Mem m = mems[j];
            const int x = static_cast<int>(j % 16);
            sweep.add(
                unaligned + " load " + m.text(), unaligned, [=] { emitSimdLoad(n.op, xmmReg(x), m.ours()); },
                [=](Gen& g) { xbMove(g, unaligned, xbXmm(x), g.ptr[m.expr()]); });
            sweep.add(
                unaligned + " store " + m.text(), unaligned, [=] { emitSimdStore(n.op, m.ours(), xmmReg(x)); },
                [=](Gen& g) { xbMove(g, unaligned, g.ptr[m.expr()], xbXmm(x)); });
        }
        for (int i = 0; i < 16; ++i) {
            const int d = i, s = (i + 7) % 16;
            sweep.add(
                reg + " " + xmmLabel(d) + ", " + xmmLabel(s), reg, [=] { emitSimdMove(n.op, xmmReg(d), xmmReg(s)); },
                [=](Gen& g) { xbMove(g, reg, xbXmm(d), xbXmm(s)); });
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Integer forms

const char* const kAluNames[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

// The numbers 0-7 follow kAluNames and are cast to AluOp for our side, so the order of all three
// must agree. They are also the x86 opcode numbers of this instruction group.
void xbAlu(Gen& g, int op, const xb::Operand& a, const xb::Operand& b) {
    switch (op) {
        case 0:
            return g.add(a, b);
        case 1:
            return g.or_(a, b);
        case 2:
            return g.adc(a, b);
        case 3:
            return g.sbb(a, b);
        case 4:
            return g.and_(a, b);
        case 5:
            return g.sub(a, b);
        case 6:
            return g.xor_(a, b);
        default:
            return g.cmp(a, b);
    }
}

// Takes the immediate as its 32-bit pattern, so -1 arrives as 0xFFFFFFFF. The numbering is that of
// xbAlu().
void xbAluImm(Gen& g, int op, const xb::Operand& a, uint32_t imm) {
    switch (op) {
        case 0:
            return g.add(a, imm);
        case 1:
            return g.or_(a, imm);
        case 2:
            return g.adc(a, imm);
        case 3:
            return g.sbb(a, imm);
        case 4:
            return g.and_(a, imm);
        case 5:
            return g.sub(a, imm);
        case 6:
            return g.xor_(a, imm);
        default:
            return g.cmp(a, imm);
    }
}

// With an immediate and a memory operand nothing else gives the width, so the address frame must
// carry it. The reference is to a member of the generator.
const xb::AddressFrame& xbSized(Gen& g, int size) {
    return size == 1 ? g.byte : size == 2 ? g.word : size == 4 ? g.dword : g.qword;
}

// Immediates of each width: the 8-bit and the wider encodings, signs included.
std::vector<int32_t> immediatesFor(int size) {
    // 0x7F and -0x80 are the ends of the range that a sign-extended 8-bit immediate can hold, and
    // 0x80 is the first value beyond it. For 8-byte operands the widest immediate is still 32
    // bits, sign-extended, so sizes 4 and 8 share a list.
    if (size == 1) return {1, 0x7F, -0x80, -1};
    if (size == 2) return {1, -1, 0x7F, -0x80, 0x80, 0x1234, -0x1234};
    return {1, -1, 0x7F, -0x80, 0x80, 0x12345678, -0x12345678};
}

// Runs the eight operations in each size, in five operand forms: register with register, register
// with immediate, register with memory, memory with register and memory with immediate.
void addAluForms(Sweep& sweep, const std::vector<Mem>& mems) {
    for (int op = 0; op < 8; ++op) {
        const std::string name = kAluNames[op];
        for (int size : {1, 2, 4, 8}) {
            for (int i = 0; i < 16; ++i) {
                const int d = i, s = (i + 3) % 16;
                const std::string label = name + " " + regLabel(size, d) + ", " + regLabel(size, s);
                sweep.add(
                    label, name, [=] { emitAlu(AluOp(op), gpr(size, d), gpr(size, s)); },
                    [=](Gen& g) { xbAlu(g, op, xbGpr(size, d), xbGpr(size, s)); });
                const auto imms = immediatesFor(size);
                // Register i takes immediate i modulo the list length instead of all of them. For
                // size 4, i = 9 gives 9 % 7 = 2, so r9d is paired with 0x7F.
                const int32_t imm = imms[static_cast<size_t>(i) % imms.size()];
                sweep.add(
                    label + ", imm", name, [=] { emitAlu(AluOp(op), gpr(size, d), imm); },
                    [=](Gen& g) { xbAluImm(g, op, xbGpr(size, d), static_cast<uint32_t>(imm)); });
            }
            for (size_t j = 0; j < mems.size(); j += 3) {
                // Each operation takes every third operand, shifted by its own number. Operations
                // 0, 1 and 2 together therefore reach all 145.
                const Mem m = mems[(j + static_cast<size_t>(op)) % mems.size()];
                const int r = static_cast<int>((j + static_cast<size_t>(size)) % 16);
                const auto imms = immediatesFor(size);
                const int32_t imm = imms[j % imms.size()];
                sweep.add(
                    name + " reg, " + m.text(), name, [=] { emitAlu(AluOp(op), gpr(size, r), m.ours()); },
                    [=](Gen& g) { xbAlu(g, op, xbGpr(size, r), g.ptr[m.expr()]); });
                // The reverse direction has an opcode of its own, so it is not covered by the case
                // before it.
                sweep.add(
                    name + " " + m.text() + ", reg", name, [=] { emitAlu(AluOp(op), m.ours(), gpr(size, r)); },
                    [=](Gen& g) { xbAlu(g, op, g.ptr[m.expr()], xbGpr(size, r)); });
                // Our side needs the size in the memory reference here, just as Xbyak needs the
                // sized frame.
                sweep.add(
                    name + " " + m.text() + ", imm", name, [=] { emitAlu(AluOp(op), m.ours(size), imm); },
                    [=](Gen& g) { xbAluImm(g, op, xbSized(g, size)[m.expr()], static_cast<uint32_t>(imm)); });
            }
        }
    }
}

void addShiftAndGroupForms(Sweep& sweep) {
    struct Named {
        int digit;
        const char* name;
    };
    // The digit is the number in the ModRM reg field that selects the operation. It is cast to
    // ShiftOp for our side and drives the switch for Xbyak's. 6 is left out, as it is not a
    // documented shift.
    constexpr Named kShifts[] = {{0, "rol"}, {1, "ror"}, {2, "rcl"}, {3, "rcr"}, {4, "shl"}, {5, "shr"}, {7, "sar"}};
    // These share one opcode and differ by digit. TEST with an immediate belongs to the same group
    // and is added separately below, because it takes a second operand.
    constexpr Named kGroup[] = {{2, "not"}, {3, "neg"}, {4, "mul"}, {5, "imul"}, {6, "div"}, {7, "idiv"}};
    for (int size : {1, 2, 4, 8}) {
        for (int i = 0; i < 16; ++i) {
            for (const Named& s : kShifts) {
                // Every third register uses a count of 1, which has a shorter encoding of its own.
                // The others get a count between 2 and the width in bits: for i = 5 that is 15 % 7
                // + 2 = 3 for bytes and 15 % 63 + 2 = 17 for 64-bit registers.
                const uint8_t count = static_cast<uint8_t>(i % 3 == 0 ? 1 : (i * 3) % (size * 8 - 1) + 2);
                const int digit = s.digit;
                sweep.add(
                    std::string(s.name) + " " + regLabel(size, i), s.name,
                    [=] { emitShift(ShiftOp(digit), gpr(size, i), count); },
                    [=](Gen& g) {
                        const xb::Reg r = xbGpr(size, i);
                        switch (digit) {
                            case 0:
                                return g.rol(r, count);
                            case 1:
                                return g.ror(r, count);
                            case 2:
                                return g.rcl(r, count);
                            case 3:
                                return g.rcr(r, count);
                            case 4:
                                return g.shl(r, count);
                            case 5:
                                return g.shr(r, count);
                            default:
                                return g.sar(r, count);
                        }
                    });
            }
            for (const Named& f : kGroup) {
                const int digit = f.digit;
                sweep.add(
                    std::string(f.name) + " " + regLabel(size, i), f.name, [=] { emitF7(F7Op(digit), gpr(size, i)); },
                    [=](Gen& g) {
                        const xb::Reg r = xbGpr(size, i);
                        switch (digit) {
                            case 2:
                                return g.not_(r);
                            case 3:
                                return g.neg(r);
                            case 4:
                                return g.mul(r);
                            case 5:
                                return g.imul(r);
                            case 6:
                                return g.div(r);
                            default:
                                return g.idiv(r);
                        }
                    });
            }
            // The flag picks the direction: false increments and true decrements.
            sweep.add(
                "inc " + regLabel(size, i), "inc", [=] { emitIncDec(false, gpr(size, i)); },
                [=](Gen& g) { g.inc(xbGpr(size, i)); });
            sweep.add(
                "dec " + regLabel(size, i), "dec", [=] { emitIncDec(true, gpr(size, i)); },
                [=](Gen& g) { g.dec(xbGpr(size, i)); });
            // TEST has no short form with a sign-extended 8-bit immediate, so one value per size
            // is enough. The negative value checks the sign of the 32-bit immediate, which a
            // 64-bit operand extends.
            const int32_t imm = size == 1 ? 0x5A : size == 2 ? 0x1234 : -0x1234;
            sweep.add(
                "test " + regLabel(size, i), "test", [=] { emitTestRegImm(gpr(size, i), imm); },
                [=](Gen& g) { g.test(xbGpr(size, i), static_cast<uint32_t>(imm)); });
        }
    }
    // Only the 64-bit registers are pushed and popped. R8-R15 need a REX prefix, while the lower
    // eight do not.
    for (int i = 0; i < 16; ++i) {
        sweep.add(
            "push " + regLabel(8, i), "push", [=] { emitPush(gpr(8, i)); }, [=](Gen& g) { g.push(xb::Reg64(i)); });
        sweep.add(
            "pop " + regLabel(8, i), "pop", [=] { emitPop(gpr(8, i)); }, [=](Gen& g) { g.pop(xb::Reg64(i)); });
    }
}

// Covers plain moves, the choice of encoding for constants, the widening moves, LEA, and TEST on
// memory. The constant cases fix which form the emitter must select for a value, so a change to
// that choice has to be made here too.
void addMovForms(Sweep& sweep, const std::vector<Mem>& mems) {
    for (int size : {1, 2, 4, 8}) {
        for (int i = 0; i < 16; ++i) {
            const int d = i, s = (i + 5) % 16;
            sweep.add(
                "mov " + regLabel(size, d) + ", " + regLabel(size, s), "mov",
                [=] { emitMov(gpr(size, d), gpr(size, s)); }, [=](Gen& g) { g.mov(xbGpr(size, d), xbGpr(size, s)); });
        }
        // Plain moves run over the whole operand list in each size, with the register stepping by
        // 7 so that it drifts against the bases.
        for (size_t j = 0; j < mems.size(); ++j) {
            const Mem m = mems[j];
            const int r = static_cast<int>((j * 7 + static_cast<size_t>(size)) % 16);
            const int32_t imm = size == 1 ? 0x7E : size == 2 ? -0x1234 : 0x12345678;
            sweep.add(
                "mov reg, " + m.text(), "mov", [=] { emitMov(gpr(size, r), m.ours()); },
                [=](Gen& g) { g.mov(xbGpr(size, r), g.ptr[m.expr()]); });
            sweep.add(
                "mov " + m.text() + ", reg", "mov", [=] { emitMov(m.ours(), gpr(size, r)); },
                [=](Gen& g) { g.mov(g.ptr[m.expr()], xbGpr(size, r)); });
            // The immediate form is added for every second operand only, which keeps the sweep
            // smaller.
            if (j % 2 == 0)
                sweep.add(
                    "mov " + m.text() + ", imm", "mov", [=] { emitMov(m.ours(size), imm); },
                    [=](Gen& g) {
                        // Xbyak's MOV takes a 16-bit immediate unsigned.
                        const uint32_t value = static_cast<uint32_t>(imm);
                        // The mask turns -0x1234 into 0xEDCC for 16-bit operands. The encoded
                        // bytes are the same, so both sides still disassemble alike.
                        g.mov(xbSized(g, size)[m.expr()], size == 2 ? value & 0xFFFF : value);
                    });
        }
    }
    // MOV register, immediate: the form the emitter must choose for each value.
    for (int i = 0; i < 16; ++i) {
        // Zero is expected as XOR of the 32-bit register with itself. Writing the 32-bit half
        // clears the upper one, so the whole register becomes 0, but the flags change as well.
        sweep.add(
            "mov r64, 0 is xor", "xor", [=] { emitMovImm64(gpr(8, i), 0); },
            [=](Gen& g) { g.xor_(xb::Reg32(i), xb::Reg32(i)); });
        // Bit 31 of this value is set, so a sign-extended immediate would give 0xFFFFFFFF87654321.
        // The 32-bit move zero-extends and yields the intended value.
        sweep.add(
            "mov r64, u32 zero-extends", "mov", [=] { emitMovImm64(gpr(8, i), 0x8765'4321); },
            [=](Gen& g) { g.mov(xb::Reg32(i), 0x8765'4321); });
        // -2 does not fit the zero-extending form but does fit a sign-extended 32-bit immediate,
        // which is shorter than a full 64-bit constant.
        sweep.add(
            "mov r64, -2 sign-extends", "mov", [=] { emitMovImm(gpr(8, i), -2); },
            [=](Gen& g) { g.mov(xb::Reg64(i), -2); });
        // This value fits neither 32-bit form. The disassembler calls the move with a 64-bit
        // immediate movabs, so the name alone proves which encoding was chosen.
        sweep.add(
            "mov r64, wide", "movabs", [=] { emitMovImm64(gpr(8, i), 0x1234'5678'9ABC'DEF0); },
            [=](Gen& g) { g.mov(xb::Reg64(i), 0x1234'5678'9ABC'DEF0); });
        sweep.add(
            "mov r16, imm", "mov", [=] { emitMovImm(gpr(2, i), 0x1234, true); },
            [=](Gen& g) { g.mov(xb::Reg16(i), 0x1234); });
        sweep.add(
            "mov r8, imm", "mov", [=] { emitMovImm(gpr(1, i), 0x5A); }, [=](Gen& g) { g.mov(xbGpr(1, i), 0x5A); });
        // The source and destination numbers are offset, so a swap of the two ModRM fields shows
        // up in the text.
        sweep.add(
            "movzx r32, r16", "movzx", [=] { emitMovExtendWord(WordExtend::Zero, gpr(4, i), gpr(2, (i + 3) % 16)); },
            [=](Gen& g) { g.movzx(xb::Reg32(i), xb::Reg16((i + 3) % 16)); });
        sweep.add(
            "movsx r64, r16", "movsx", [=] { emitMovExtendWord(WordExtend::Sign, gpr(8, i), gpr(2, (i + 9) % 16)); },
            [=](Gen& g) { g.movsx(xb::Reg64(i), xb::Reg16((i + 9) % 16)); });
        sweep.add(
            "movsxd r64, r32", "movsxd", [=] { emitMovsxd(gpr(8, i), gpr(4, (i + 6) % 16)); },
            [=](Gen& g) { g.movsxd(xb::Reg64(i), xb::Reg32((i + 6) % 16)); });
    }
    for (size_t j = 0; j < mems.size(); ++j) {
        const Mem m = mems[j];
        const int r0 = static_cast<int>((j * 5) % 16);
        // For operand 0, [rax], r0 is 0 and equals the base, so r becomes 1. Index-only operands
        // have base -1 and keep r0.
        const int r = r0 == m.base ? (r0 + 1) % 16 : r0;  // LEA r, [r] would be an empty MOV
        sweep.add(
            "movzx r32, " + m.text(), "movzx", [=] { emitMovExtendWord(WordExtend::Zero, gpr(4, r), m.ours(2)); },
            [=](Gen& g) { g.movzx(xb::Reg32(r), g.word[m.expr()]); });
        sweep.add(
            "movsx r32, " + m.text(), "movsx", [=] { emitMovExtendWord(WordExtend::Sign, gpr(4, r), m.ours(2)); },
            [=](Gen& g) { g.movsx(xb::Reg32(r), g.word[m.expr()]); });
        // The source is 4 bytes wide although the destination has 8, so the memory reference
        // carries the source's width.
        sweep.add(
            "movsxd r64, " + m.text(), "movsxd", [=] { emitMovsxd(gpr(8, r), m.ours(4)); },
            [=](Gen& g) { g.movsxd(xb::Reg64(r), g.dword[m.expr()]); });
        // Keeping the flags, only an operand of a lone register without displacement becomes a MOV.
        const bool isMov = m.index < 0 && m.disp == 0;
        sweep.add(
            "lea " + m.text(), isMov ? "mov" : "lea", [=] { emitLea(gpr(8, r), m.ours(), true); },
            [=](Gen& g) {
                if (isMov)
                    g.mov(xb::Reg64(r), xb::Reg64(m.base));
                else
                    g.lea(xb::Reg64(r), g.ptr[m.expr()]);
            });
        sweep.add(
            "test " + m.text(), "test", [=] { emitTestMemImm(m.ours(4), 0x1234); },
            [=](Gen& g) { g.test(g.dword[m.expr()], 0x1234); });
    }
}

}  // namespace

// Runs the catalogue, the special forms and the moves in SSE and then in AVX mode, all into one
// Sweep, so that each side is disassembled just once for both modes.
TEST(EmitterSweep, SimdCatalogueMatchesTheDisassemblerAndXbyak) {
    const std::vector<Mem> mems = memoryOperands();
    Sweep sweep;
    for (bool avx : {false, true}) {
        // Has to stay in scope while the cases of this pass are added, because add() emits
        // immediately. check() only reads the finished bytes, so it can run after the mode has
        // been restored.
        const ScopedAvx mode(avx);
        // Restarting at 0 gives each entry the same memory operands in both modes.
        size_t k = 0;
        for (const SimdCatalogueEntry& e : simdCatalogue()) addSimdEntry(sweep, e, avx, mems, k++);
        addSpecialForms(sweep, avx, mems);
        addMoveForms(sweep, avx, mems);
    }
    sweep.check();
}

// The general-purpose forms go through one Sweep and are compared at the end. There is no loop
// over the AVX modes, since none of these instructions has a VEX form here.
TEST(EmitterSweep, IntegerFormsMatchTheDisassemblerAndXbyak) {
    const std::vector<Mem> mems = memoryOperands();
    Sweep sweep;
    addAluForms(sweep, mems);
    addShiftAndGroupForms(sweep);
    addMovForms(sweep, mems);
    sweep.check();
}
