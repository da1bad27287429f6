/*
 * Emits, for one scanline key, an AVX2 function that shades a span in groups of 8 pixels, deciding
 * at generation time which stages the key needs. EmitRoutine fixes the order: prologue, span
 * set-up, then a loop that tests depth, samples, shades, blends and writes, and a step that moves
 * the interpolants on to the next group. The emitters communicate through fixed registers and
 * slots of the local record, so a stage may overwrite only scratch registers or values that the
 * step or a later load restores. Lanes outside the span or failing the depth test are set in
 * ymm15, and a fully masked group jumps to m_step. Keys chosen by UseCDrawScanlineFor get a jump
 * to the C routine instead.
 */
#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSScanlineLocalOffsets.h"

#include <bit>
#include <limits>

#include "common/AssertionFailure.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"

namespace isa_native {

namespace {

using namespace scanline_local;

// log2(m) for m in [1, 2) is about ((c0 m + c1) m + c2)(m - 1), with these exact single-precision values.
constexpr float kLog2C0 = std::bit_cast<float>(0x3E515A4Bu);  // 0.2044460028409958
// The factor (m - 1) makes the result exactly 0 at m = 1; at m = 2 the polynomial gives about
// 1.003.
constexpr float kLog2C1 = std::bit_cast<float>(0xBF8649E9u);  // -1.0491305589675903
constexpr float kLog2C2 = std::bit_cast<float>(0x401221A2u);  // 2.2833027839660645

}  // namespace

// The initialisers are positional and must follow the field order of GSScanlineConstantTable. The
// texel shuffle is listed twice because vpshufb works within each 128-bit half.
const GSScanlineConstantTable ScanlineConstantTable = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
    {kLog2C0, kLog2C1, kLog2C2, 1.0f},
    {},
    {8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7},
    {{0, 0, 0, 0},
     {-1, 0, 0, 0},
     {-1, -1, 0, 0},
     {-1, -1, -1, 0},
     {0, -1, -1, -1},
     {0, 0, -1, -1},
     {0, 0, 0, -1},
     {0, 0, 0, 0}},
    {{4, 4, 4, 4}, {0, 1, 2, 3}, {-1, 0, 1, 2}, {-2, -1, 0, 1}, {-3, -2, -1, 0}},
    {{kLog2C0, kLog2C0, kLog2C0, kLog2C0},
     {kLog2C1, kLog2C1, kLog2C1, kLog2C1},
     {kLog2C2, kLog2C2, kLog2C2, kLog2C2},
     {1.0f, 1.0f, 1.0f, 1.0f}},
    -2147483648.499999523162841796875,
    {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15, 0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15},
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16},
};

namespace {

using Xbyak::Ymm;

// Fields of the local record.
constexpr int kConstants = offsetof(GSScanlineLocalData, constants);
// A skip of 3 becomes 96 after the shift by 5 and 768 after the address scale of 8, which is 3
// entries of 256 bytes. x86 addressing scales by at most 8, hence the two parts.
static_assert(sizeof(GSScanlineSkip) == 256, "span set-up scales the skip by 32, then by 8");

// Fields of the draw constants.
constexpr int kLocalMemory = offsetof(GSScanlineDrawConstants, local_memory);
constexpr int kTextureLevels = offsetof(GSScanlineDrawConstants, texture_levels);
constexpr int kPalette = offsetof(GSScanlineDrawConstants, palette);
constexpr int kRowOffsets = offsetof(GSScanlineDrawConstants, row_offsets);
constexpr int kColumnOffsets = offsetof(GSScanlineDrawConstants, column_offsets);
constexpr int kFrameMask = offsetof(GSScanlineDrawConstants, frame_mask);
constexpr int kDepthMask = offsetof(GSScanlineDrawConstants, depth_mask);
// One row or column entry carries both offsets, so the same rsi and rdi serve the frame at +0 and
// the depth at +4.
static_assert(sizeof(GSFrameDepthOffsets::Pair) == 8 && offsetof(GSFrameDepthOffsets::Pair, depth) == 4);

// Fields of the span record.
constexpr int kSpanX = offsetof(GSVertexSW, p);
constexpr int kSpanZ = offsetof(GSVertexSW, p) + offsetof(GSVertexSW::Position, z);
constexpr int kSpanStqf = offsetof(GSVertexSW, t);
constexpr int kSpanF = offsetof(GSVertexSW, t) + offsetof(GSVertexSW::Texture, f);
constexpr int kSpanColor = offsetof(GSVertexSW, c);

constexpr int kLog2Coefficients = offsetof(GSScanlineConstantTable, log2Coefficients);
constexpr int kDepthBias = offsetof(GSScanlineConstantTable, depthBias);

// Saved xmm6-xmm15 above one 8-byte slot; above them six pushes, the return address and the home area.
constexpr int kFrameBytes = 176;
constexpr int kFifthArgument = kFrameBytes + 6 * 8 + 8 + 32;
static_assert(kFifthArgument == 264);

// The whole of local memory in 16-bit units.
constexpr uint32_t kAddressMask = 0x1FFFFF;

// Tells whether a signed 32-bit displacement can span the distance. Callers pass the address the
// displacement counts from, which is the end of the instruction.
bool withinRel32(const void* from, const void* to) {
    const int64_t d = reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from);
    return d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max();
}

}  // namespace

GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator(uint64_t key, uint8_t* code, size_t maxSize,
                                                         const MqgsProcessorFeatures& features)
    : GSNewCodeGenerator(maxSize, code, features), m_key{key}, m_mipSampling(m_key.mmin() != 0) {
    if (!m_avx2Enabled)
        ReportAssertionFailure("GS/Renderers/SW/GSDrawScanlineCodeGenerator", __LINE__,
                               "GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator",
                               "used AVX instruction in SSE code");
}

void GSDrawScanlineCodeGenerator::EmitRoutine() {
    // 0xCC is int3, so a key with bit 58 set stops in a debugger on entry. It comes before the C
    // check and therefore applies to both kinds of routine.
    if (m_key.raw >> 58 & 1) db(0xCC);
    if (GSDrawScanline::UseCDrawScanlineFor(m_key.raw)) {
        EmitJumpToC();
        return;
    }

    EmitPrologue();
    EmitSpanSetup();

    Label loop, exit;
    // An edge routine handles one group and has no jump back, so aligning the loop head would gain
    // nothing.
    if (!m_key.edge()) align(16, true);
    L(loop);
    EmitPrefetch();
    // Without a texture, ymm5 and ymm6 already hold the working colour from the span set-up or the
    // step, so the depth test must take other scratch registers. ymm2 and ymm3 are free here
    // because the frame pixels and the frame mask are loaded later.
    if (m_key.tfx() == GSScanlineKey::kTfxNone)
        EmitDepthTest(ymm2, ymm3);
    else
        EmitDepthTest(ymm5, ymm6);
    if (m_mipSampling)
        EmitSampleTextureLod();
    else
        EmitSampleTexture();
    EmitAlphaFromTexture();
    EmitLoadMasks();
    EmitAlphaTest();
    EmitColorFromTexture();
    EmitFog();
    EmitFrameRead();
    EmitDestAlphaTest();
    EmitMaskMerge();
    EmitDepthWrite();
    EmitBlend();
    EmitFrameWrite();

    L(m_step);
    if (!m_key.edge()) {
        // ecx counts the pixels after this group. With left 3 and 20 pixels it runs 15, 7, -1, so
        // three groups are drawn.
        test(ecx, ecx);
        jle(exit, T_NEAR);
        EmitStep();
        jmp(loop, T_NEAR);
    }
    L(exit);
    EmitEpilogue();
    EmitReturn();
    RegisterFunction(getCode(), getSize(), "GSDrawScanline_", m_key.raw);
}

// Only rax may be changed here: the argument registers and the stack must reach the C routine as
// the caller set them, so that it returns straight to the caller.
void GSDrawScanlineCodeGenerator::EmitJumpToC() {
    const void* target = reinterpret_cast<const void*>(DrawScanlineCFor(m_key.raw));
    if (withinRel32(getCode(), target) && withinRel32(getCurr() + 5, target)) {
        db(0xE9);
        // The displacement counts from the end of its own 4 bytes, and the opcode is already
        // written, hence getCurr() + 4. A target 0x1000 past the opcode byte gives 0xFFB.
        dd(static_cast<uint32_t>(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(getCurr() + 4)));
    } else {
        mov(rax, reinterpret_cast<uintptr_t>(target));
        jmp(rax);
    }
}

// Usable only after the prologue has loaded r14. Index 3 yields the constant 1.0.
void GSDrawScanlineCodeGenerator::BroadcastLog2Coefficient(const Ymm& d, int i) {
    vbroadcastss(d, ptr[r14 + kLog2Coefficients + 4 * i]);
}

void GSDrawScanlineCodeGenerator::EmitPrologue() {
    push(rbx);
    push(rsi);
    push(rdi);
    push(r12);
    push(r13);
    push(r14);
    // The return address and six pushes leave rsp 8 off a multiple of 16, and 176 keeps it so. The
    // save slots from rsp + 8 are therefore aligned as movaps requires, and the 8 bytes at rsp
    // stay free for the dither row.
    sub(rsp, kFrameBytes);
    const uint32_t saved = SavedVectorRegisters();
    for (int i = 0; i < 10; ++i)
        if (saved >> (6 + i) & 1) movaps(ptr[rsp + 8 + 16 * i], Xbyak::Xmm(6 + i));

    // The offset holds only once rsp has been lowered. r12 and r11 are then loaded through r10 in
    // turn, so this has to come first.
    mov(r10, ptr[rsp + kFifthArgument]);
    // The table by rip when every instruction of the function reaches it, else by its address.
    const uint8_t* start = getCode();
    // Checking the start and a point 1 MiB further on covers any position of the lea within that
    // range.
    if (withinRel32(start, &ScanlineConstantTable) && withinRel32(start + 0x100000, &ScanlineConstantTable)) {
        db(0x4C);  // lea r14, [rip + disp32]
        db(0x8D);
        db(0x35);
        dd(static_cast<uint32_t>(reinterpret_cast<intptr_t>(&ScanlineConstantTable) -
                                 reinterpret_cast<intptr_t>(getCurr() + 4)));
    } else {
        mov(r14, reinterpret_cast<uintptr_t>(&ScanlineConstantTable));
    }
    mov(r12, ptr[r10 + kConstants]);
    if (m_key.fb() && m_key.tfx() != GSScanlineKey::kTfxNone && m_key.tlu()) mov(r11, ptr[r12 + kPalette]);
}

// The prologue and the epilogue both derive their slots from this mask. A stage that starts
// writing another of xmm6-xmm15 must add its bit, or the caller's value is lost under the Win64
// convention.
uint32_t GSDrawScanlineCodeGenerator::SavedVectorRegisters() const {
    // ymm6 and ymm13-15 serve every stage; the others only the interpolants that own them.
    uint32_t used = 1u << 6 | 1u << 13 | 1u << 14 | 1u << 15;
    // A sprite has one depth, read from the local record for each group, so it needs no depth
    // interpolant.
    const bool depth = m_key.zb() && !m_key.sprite();
    const bool texture = m_key.fb() && m_key.tfx() != GSScanlineKey::kTfxNone;
    if (depth || texture) used |= 1u << 7;
    if (depth) used |= 1u << 8;
    if (m_key.fwrite() && m_key.fge()) used |= 1u << 9;
    if (texture) used |= 1u << 10 | 1u << 11 | 1u << 12;
    return used;
}

void GSDrawScanlineCodeGenerator::EmitEpilogue() {
    const uint32_t saved = SavedVectorRegisters();
    for (int i = 0; i < 10; ++i)
        if (saved >> (6 + i) & 1) movaps(Xbyak::Xmm(6 + i), ptr[rsp + 8 + 16 * i]);
    add(rsp, kFrameBytes);
    pop(r14);
    pop(r13);
    pop(r12);
    pop(rdi);
    pop(rsi);
    pop(rbx);
}

void GSDrawScanlineCodeGenerator::EmitSpanSetup() {
    const bool fb = m_key.fb();
    const bool sprite = m_key.sprite();
    const bool texture = m_key.tfx() != GSScanlineKey::kTfxNone;
    const bool fog = m_key.fwrite() && m_key.fge();

    // The first group, the step counter and the test mask.
    if (!m_key.notest()) {
        // Rounds left down to a multiple of 8 and widens the count to match. Left 3 with 20 pixels
        // gives start 0, skip 3 and counter 20 + 3 - 8 = 15.
        mov(ebx, edx);
        and_(edx, 7);
        sub(ebx, edx);
        add(ecx, edx);
        sub(ecx, 8);
        // Lanes left of the span: the bytes at 16 - skip.
        mov(eax, 16);
        // Skip 3 reads bytes 13 to 20 of the table, of which 13 to 15 are 0xFF, so lanes 0 to 2
        // are excluded.
        sub(eax, edx);
        Base::vpmovsxbd(ymm15, ptr[r14 + rax]);
        // Lanes past its end: the bytes at max(0, -counter).
        xor_(esi, esi);
        // The negated counter is the number of lanes past the end, and cmovs replaces it by 0
        // while pixels remain. This matters for spans that end inside their first group.
        mov(eax, ecx);
        neg(eax);
        cmovs(eax, esi);
        Base::vpmovsxbd(ymm0, ptr[r14 + rax]);
        Base::vpor(ymm15, ymm15, ymm0);
        shl(edx, 5);
    } else {
        // No lanes are masked for such keys: drawing starts at left as given, with skip entry 0,
        // and covers whole groups.
        mov(ebx, edx);
        xor_(edx, edx);
        sub(ecx, 8);
    }

    // Row and column pointers.
    movsxd(r8, r8d);
    mov(rax, ptr[r12 + kRowOffsets]);
    lea(rsi, ptr[rax + r8 * 8]);
    mov(rax, ptr[r12 + kColumnOffsets]);
    // A column entry is 8 bytes and stands for 4 pixels, so x = 16 lands on byte 32, the fifth
    // entry.
    lea(rdi, ptr[rax + rbx * 2]);

    if ((!sprite && (fog || m_key.zb())) || (fb && (m_key.edge() || texture || m_key.iip())))
        lea(rdx, ptr[r10 + rdx * 8]);

    if (sprite) {
        if (fog) vpbroadcastw(ymm9, ptr[r10 + kFlatF]);
    } else {
        if (fog) {
            vbroadcastss(ymm0, ptr[r9 + kSpanF]);
            cvttps2dq(ymm0, ymm0);
            // Doubling the low word lets the following dword broadcast fill all 16 word lanes with
            // the fog value.
            vpunpcklwd(ymm0, ymm0, ymm0);
            pshufd(ymm9, ymm0, 0x00);
            Base::vpaddw(ymm9, ymm9, ptr[rdx + kSkipF]);
        }
        if (m_key.zb()) {
            if (m_key.zequal()) {
                // Truncated to 64 bits, of which the low 32 are the depth.
                Base::vcvttsd2si(rax, ptr[r9 + kSpanZ]);
                // Going through 64 bits keeps depths of 2^31 and above, such as 0xFFFFFFFF, which
                // a signed 32-bit conversion could not represent.
                movd(xmm8, eax);
                vpbroadcastd(ymm8, xmm8);
            } else {
                // Depth is interpolated in doubles because a float has too few mantissa bits for
                // 32-bit depths. Eight doubles need two registers, ymm7 and ymm8.
                vbroadcastsd(ymm1, ptr[r9 + kSpanZ]);
                cvtps2pd(ymm7, ptr[rdx + kSkipZ]);
                addpd(ymm7, ymm1);
                // ymm7 does not survive the group: the overflow path of the depth test adds the
                // bias into it. The step continues from this copy.
                Base::vmovapd(ptr[r10 + kDepthLow], ymm7);
                cvtps2pd(ymm8, ptr[rdx + kSkipZ + 16]);
                addpd(ymm8, ymm1);
            }
        }
    }

    if (fb) {
        if (m_key.edge()) {
            vpbroadcastw(ymm0, ptr[r9 + kSpanX]);
            // Keeps the top 7 bits of the low word of the span's x as coverage, 0 to 127; 0x8000
            // gives 64.
            psrlw(ymm0, 9);
            movdqa(ptr[r10 + kCoverage], ymm0);
        }
        if (texture) {
            vbroadcastf128(ymm4, ptr[r9 + kSpanStqf]);
            if (m_key.fst()) {
                cvttps2dq(ymm6, ymm4);
                pshufd(ymm10, ymm6, 0x00);
                pshufd(ymm11, ymm6, 0x55);
                Base::vpaddd(ymm10, ymm10, ptr[rdx + kSkipS]);
                if (!sprite || m_mipSampling) {
                    Base::vpaddd(ymm11, ymm11, ptr[rdx + kSkipT]);
                } else if (m_key.ltf()) {
                    // A sprite's t is constant along the span: its vertical weight once.
                    pshuflw(ymm0, ymm11, 0xA0);
                    pshufhw(ymm0, ymm0, 0xA0);
                    // The shuffles copied the low word of each t, its fraction, into both words;
                    // the shift leaves a weight of 0 to 15. A fraction of 0x8000 gives 8.
                    psrlw(ymm0, 12);
                    movdqa(ptr[r10 + kTexelFracV], ymm0);
                }
            } else {
                vshufps(ymm10, ymm4, ymm4, 0x00);
                vshufps(ymm11, ymm4, ymm4, 0x55);
                vshufps(ymm12, ymm4, ymm4, 0xAA);
                addps(ymm10, ptr[rdx + kSkipS]);
                addps(ymm11, ptr[rdx + kSkipT]);
                addps(ymm12, ptr[rdx + kSkipQ]);
            }
        }
        // This combination loads no vertex colour. EmitStep repeats the condition, and the two
        // must stay the same.
        if (!(m_key.tfx() == 1 && m_key.tcc())) {
            if (m_key.iip()) {
                vbroadcastf128(ymm0, ptr[r9 + kSpanColor]);
                cvttps2dq(ymm0, ymm0);
                // Swapping the halves and interleaving words puts channels 0 and 2 side by side in
                // dword 0 and channels 1 and 3 in dword 2. The two broadcasts below turn these
                // into the rb and ga registers.
                pshufd(ymm1, ymm0, 0x4E);
                vpunpcklwd(ymm0, ymm0, ymm1);
                pshufd(ymm13, ymm0, 0x00);
                pshufd(ymm14, ymm0, 0xAA);
                Base::vpaddw(ymm13, ymm13, ptr[rdx + kSkipRb]);
                Base::vpaddw(ymm14, ymm14, ptr[rdx + kSkipGa]);
            } else {
                movdqa(ymm13, ptr[r10 + kFlatRb]);
                movdqa(ymm14, ptr[r10 + kFlatGa]);
            }
            movdqa(ymm5, ymm13);
            movdqa(ymm6, ymm14);
        }
    }

    // The dither rows are chosen by top.
    if (m_key.fwrite() && m_key.fpsm() == 2 && m_key.dthe()) mov(ptr[rsp], r8);

    // r9 changes here from the span record to local memory, so everything taken from the span must
    // be read above this line.
    mov(r9, ptr[r12 + kLocalMemory]);
    if (fb && texture) {
        // With mip levels r13 is the address of the array of level pointers; without, it is the
        // pointer of level 0 itself.
        if (m_mipSampling)
            lea(r13, ptr[r12 + kTextureLevels]);
        else
            mov(r13, ptr[r12 + kTextureLevels]);
    }
}

void GSDrawScanlineCodeGenerator::EmitDepthTest(const Ymm& a, const Ymm& b) {
    if (!m_key.zb()) return;
    const Xbyak::Xmm xa(a.getIdx());
    const uint32_t zpsm = m_key.zpsm();

    mov(r8d, ptr[rsi + 4]);
    add(r8d, ptr[rdi + 4]);
    // Wraps the sum within local memory: 0x1FFFF0 + 0x20 becomes 0x10.
    and_(r8d, kAddressMask);

    if (m_key.sprite()) {
        vpbroadcastd(ymm0, ptr[r10 + kFlatZ]);
    } else {
        if (m_key.zequal()) {
            movdqa(ymm0, ymm8);
        } else if (m_key.zoverflow()) {
            // The signed conversion cannot hold depths from 2^31 up, so they are biased down first
            // and 2^31 is added back as an integer. Depth 3000000000.75 becomes about
            // 852516352.25, rounds to 852516352 and ends as 3000000000. The sum for lanes 4 to 7
            // goes to the scratch register because ymm8 must keep its value for the step.
            vbroadcastsd(a, ptr[r14 + kDepthBias]);
            addpd(ymm7, a);
            addpd(a, ymm8);
            Base::vcvtpd2dq(xmm0, ymm7);
            Base::vcvtpd2dq(xa, a);
            vinserti128(ymm0, ymm0, xa, 1);
            Base::vpcmpeqd(a, a, a);
            pslld(a, 31);
            Base::vpaddd(ymm0, ymm0, a);
        } else {
            // Plain truncation is enough only while depths stay below 2^31; larger ones take the
            // branch above.
            cvttpd2dq(xmm0, ymm7);
            cvttpd2dq(xa, ymm8);
            vinserti128(ymm0, ymm0, xa, 1);
        }
        if (m_key.zclamp()) {
            Base::vpcmpeqd(a, a, a);
            // Shifting all ones right gives the largest storable depth: 0xFFFFFF for zpsm 1 and
            // 0xFFFF for zpsm 2.
            psrld(a, static_cast<uint8_t>(zpsm * 8));
            Base::vpminud(ymm0, ymm0, a);
        }
        // Saved before the comparison, which biases or overwrites ymm0.
        if (m_key.zw()) movdqa(ptr[r10 + kSourceDepth], ymm0);
    }

    if (!m_key.ztest()) return;
    EmitPixelRead(b, a, r8);
    // Kept as read, before the shifts below clear the upper bits or the bias changes the value.
    if (m_key.zw() && zpsm < 2) movdqa(ptr[r10 + kDestDepth], b);
    if (zpsm != 0) {
        // The shift up and back clears the bits above the depth, 8 of them for zpsm 1. What is
        // left is not negative as a signed number, so no bias is needed.
        pslld(b, static_cast<uint8_t>(zpsm * 8));
        psrld(b, static_cast<uint8_t>(zpsm * 8));
    } else {
        // Biased by 2^31, the signed compare orders the unsigned depths.
        Base::vpcmpeqd(a, a, a);
        pslld(a, 31);
        psubd(ymm0, a);
        psubd(b, a);
    }
    switch (m_key.ztst()) {
        case 2:  // greater or equal: fails where the stored depth is greater
            pcmpgtd(b, ymm0);
            Base::vpor(ymm15, ymm15, b);
            break;
        case 3:  // greater: fails unless the new depth is greater
            // AVX2 has no less-or-equal compare for integers, so the lanes that pass are found
            // first and then inverted into the lanes that fail.
            pcmpgtd(ymm0, b);
            Base::vpcmpeqd(a, a, a);
            Base::vpxor(ymm0, ymm0, a);
            Base::vpor(ymm15, ymm15, ymm0);
            break;
        default:
            break;
    }
    // Leaving the group at this point is possible because the step rebuilds the test mask and the
    // working registers it needs.
    SkipIfAllMasked(ymm15, m_step);
}

// Loaded anew for each group, since the step and an untextured depth test use ymm3 as scratch.
void GSDrawScanlineCodeGenerator::EmitLoadMasks() {
    if (m_key.fwrite()) vpbroadcastd(ymm3, ptr[r12 + kFrameMask]);
    if (m_key.zw()) vpbroadcastd(ymm4, ptr[r12 + kDepthMask]);
}

void GSDrawScanlineCodeGenerator::EmitFrameRead() {
    if (!m_key.fb()) return;
    // The address is formed even when the key reads no frame pixels.
    mov(ebx, ptr[rsi]);
    add(ebx, ptr[rdi]);
    and_(ebx, kAddressMask);
    if (m_key.rfb()) EmitPixelRead(ymm2, ymm0, rbx);
}

void GSDrawScanlineCodeGenerator::EmitPrefetch() {
    // The frame pixels of this group, which the frame read wants after the texture stages.
    if (m_key.fb() && m_key.rfb()) {
        mov(eax, ptr[rsi]);
        add(eax, ptr[rdi]);
        and_(eax, kAddressMask);
        // The group covers 56 bytes and may straddle a 64-byte cache line, hence two prefetches.
        prefetcht0(ptr[r9 + rax * 2]);
        prefetcht0(ptr[r9 + rax * 2 + 64]);
    }
    // The depth of the next group, which its depth test reads first thing.
    if (m_key.zb() && m_key.ztest()) {
        Label last;
        // The last group has no successor whose depth could be fetched.
        test(ecx, ecx);
        jle(last, T_NEAR);
        mov(eax, ptr[rsi + 4]);
        // The next group lies two column entries, 16 bytes, further on; the 4 selects the depth
        // offset.
        add(eax, ptr[rdi + 16 + 4]);
        and_(eax, kAddressMask);
        prefetcht0(ptr[r9 + rax * 2]);
        prefetcht0(ptr[r9 + rax * 2 + 64]);
        L(last);
    }
}

void GSDrawScanlineCodeGenerator::EmitPixelRead(const Ymm& d, const Ymm& t, const Xbyak::Reg64& address) {
    const Xbyak::Xmm xd(d.getIdx()), xt(t.getIdx());
    // Eight neighbouring pixels lie in pairs at bytes 0, 16, 32 and 48; the 8 bytes after each
    // pair are not part of this row's group. The address is in 16-bit units, hence the scale of 2.
    movq(xd, ptr[r9 + address * 2]);
    movhps(xd, ptr[r9 + address * 2 + 16]);
    movq(xt, ptr[r9 + address * 2 + 32]);
    movhps(xt, ptr[r9 + address * 2 + 48]);
    vinserti128(d, d, xt, 1);
}

// Runs only when another group follows. It advances what the span set-up initialised, under the
// same key conditions, so a change to one needs the matching change in the other.
void GSDrawScanlineCodeGenerator::EmitStep() {
    sub(ecx, 8);
    add(rdi, 16);  // two column entries per group

    if (!m_key.sprite()) {
        if (m_key.zb() && !m_key.zequal()) {
            vbroadcastsd(ymm7, ptr[r10 + kStepZ]);
            addpd(ymm8, ymm7);
            // Adds the saved low lanes to the step because ymm7 itself may have been overwritten
            // during the group.
            addpd(ymm7, ptr[r10 + kDepthLow]);
            movaps(ptr[r10 + kDepthLow], ymm7);
        }
        if (m_key.fwrite() && m_key.fge()) {
            vpbroadcastw(ymm0, ptr[r10 + kStepF]);
            Base::vpaddw(ymm9, ymm9, ymm0);
        }
    }

    if (m_key.fb()) {
        if (m_key.tfx() != GSScanlineKey::kTfxNone) {
            if (m_key.fst()) {
                vbroadcasti128(ymm0, ptr[r10 + kStepStq]);
                pshufd(ymm1, ymm0, 0x00);
                Base::vpaddd(ymm10, ymm10, ymm1);
                // The exception mirrors the span set-up, where such a sprite's t and its vertical
                // weight were fixed once.
                if (!(m_key.sprite() && !m_mipSampling)) {
                    pshufd(ymm1, ymm0, 0x55);
                    Base::vpaddd(ymm11, ymm11, ymm1);
                }
            } else {
                vbroadcastf128(ymm1, ptr[r10 + kStepStq]);
                vshufps(ymm2, ymm1, ymm1, 0x00);
                vshufps(ymm3, ymm1, ymm1, 0x55);
                vshufps(ymm1, ymm1, ymm1, 0xAA);
                addps(ymm10, ymm2);
                addps(ymm11, ymm3);
                addps(ymm12, ymm1);
            }
        }
        if (!(m_key.tfx() == 1 && m_key.tcc())) {
            if (m_key.iip()) {
                // The colour step is 8 bytes, with the rb pair in the first dword and the ga pair
                // in the second.
                vpbroadcastq(ymm0, ptr[r10 + kStepColor]);
                pshufd(ymm5, ymm0, 0x00);
                pshufd(ymm6, ymm0, 0x55);
                Base::vpaddw(ymm13, ymm13, ymm5);
                Base::vpaddw(ymm14, ymm14, ymm6);
                // Channels stepping below zero stay at zero.
                Base::vpxor(ymm0, ymm0, ymm0);
                // A channel at 5 with a step of -8 would reach -3 and is held at 0.
                pmaxsw(ymm13, ymm0);
                pmaxsw(ymm14, ymm0);
            }
            // The stages work on copies, so the interpolated colour stays intact for the next
            // step.
            movdqa(ymm5, ymm13);
            movdqa(ymm6, ymm14);
        }
    }

    if (!m_key.notest()) {
        xor_(r8d, r8d);
        // Only the end of the span can exclude lanes now, as the left skip belongs to the first
        // group. A counter of -1 reads bytes 1 to 8 and masks lane 7 alone.
        mov(eax, ecx);
        neg(eax);
        cmovs(eax, r8d);
        Base::vpmovsxbd(ymm15, ptr[r14 + rax]);
    }
}

}  // namespace isa_native
