/*
 * Picks instruction encodings while code is generated, not while it runs. The constructor turns
 * the processor's features into flags, and a wrapper tests one of them before it passes its
 * operands to the assembler. Wrappers with two forms fall back to SSE; the others go through
 * requireFlag, which reports an assertion failure. The compound emitters build short sequences for
 * 16-bit lanes, blends and mask tests, mostly overwriting their first operand. EmitReturn closes a
 * function, and TakeEncoderError then tells whether the emitted bytes may be used.
 */
#include "moltra/GS/Renderers/SW/GSNewCodeGenerator.h"

#include "common/AssertionFailure.h"

namespace {

constexpr const char* kSource = "GS/Renderers/SW/GSNewCodeGenerator";
constexpr const char* kNoAvx = "used AVX instruction in SSE code";

}  // namespace

// The level is treated as an ordered scale, so a higher one keeps the abilities of those below it.
// FMA is a feature of its own and is not derived from the level.
GSNewCodeGenerator::GSNewCodeGenerator(size_t maxSize, uint8_t* code, const MqgsProcessorFeatures& features)
    : Base(maxSize, code),
      m_avxEnabled(features.vectorLevel >= kMqgsVectorAvx),
      m_avx2Enabled(features.vectorLevel >= kMqgsVectorAvx2),
      m_fmaEnabled(features.fma) {}

// The error is copied before ClearError resets it. Left set, it would be blamed on the next
// function generated by this thread.
int GSNewCodeGenerator::TakeEncoderError() {
    const int error = Xbyak::GetError();
    Xbyak::ClearError();
    return error;
}

void GSNewCodeGenerator::RegisterFunction(const void*, size_t, const char*, uint64_t) {}

// All callers share this __LINE__ and the message is the same for each flag, so the function
// string is what tells which wrapper was refused.
void GSNewCodeGenerator::requireFlag(bool flag, const char* function) {
    if (!flag) ReportAssertionFailure(kSource, __LINE__, function, kNoAvx);
}

void GSNewCodeGenerator::requireAVX() {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::requireAVX");
}

// Two-form wrappers.

void GSNewCodeGenerator::movaps(const Xmm& d, const Operand& s) {
    // The forms differ above bit 127: a VEX instruction with an xmm destination clears the rest of
    // the ymm register, the SSE one leaves it as it was. A ymm operand can be encoded only in the
    // VEX form.
    if (m_avxEnabled)
        Base::vmovaps(d, s);
    else
        Base::movaps(d, s);
}
void GSNewCodeGenerator::movaps(const Address& d, const Xmm& s) {
    if (m_avxEnabled)
        Base::vmovaps(d, s);
    else
        Base::movaps(d, s);
}
void GSNewCodeGenerator::movdqa(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vmovdqa(d, s);
    else
        Base::movdqa(d, s);
}
void GSNewCodeGenerator::movdqa(const Address& d, const Xmm& s) {
    if (m_avxEnabled)
        Base::vmovdqa(d, s);
    else
        Base::movdqa(d, s);
}
void GSNewCodeGenerator::movq(const Xmm& d, const Operand& s) {
    // The assembler has separate vmovq overloads for memory and for registers, so the operand must
    // be cast to its real type first. The cast is unchecked: whatever is not memory has to be an
    // xmm register.
    if (s.isMEM()) {
        if (m_avxEnabled)
            Base::vmovq(d, static_cast<const Address&>(s));
        else
            Base::movq(d, s);
    } else {
        if (m_avxEnabled)
            Base::vmovq(d, static_cast<const Xmm&>(s));
        else
            Base::movq(d, s);
    }
}
void GSNewCodeGenerator::movq(const Address& d, const Xmm& s) {
    if (m_avxEnabled)
        Base::vmovq(d, s);
    else
        Base::movq(d, s);
}
void GSNewCodeGenerator::movd(const Xmm& d, const Reg32& s) {
    if (m_avxEnabled)
        Base::vmovd(d, s);
    else
        Base::movd(d, s);
}
void GSNewCodeGenerator::movd(const Xmm& d, const Address& s) {
    if (m_avxEnabled)
        Base::vmovd(d, s);
    else
        Base::movd(d, s);
}
void GSNewCodeGenerator::movd(const Reg32& d, const Xmm& s) {
    if (m_avxEnabled)
        Base::vmovd(d, s);
    else
        Base::movd(d, s);
}
void GSNewCodeGenerator::movd(const Address& d, const Xmm& s) {
    if (m_avxEnabled)
        Base::vmovd(d, s);
    else
        Base::movd(d, s);
}
void GSNewCodeGenerator::movhps(const Address& d, const Xmm& s) {
    if (m_avxEnabled)
        Base::vmovhps(d, s);
    else
        Base::movhps(d, s);
}
void GSNewCodeGenerator::movhps(const Xmm& d, const Address& s) {
    // The VEX form takes the low 64 bits from its first source, so repeating d keeps them, just as
    // the SSE form does while it loads the high half.
    if (m_avxEnabled)
        Base::vmovhps(d, d, s);
    else
        Base::movhps(d, s);
}
void GSNewCodeGenerator::pextrd(const Operand& d, const Xmm& s, uint8_t index) {
    if (m_avxEnabled)
        Base::vpextrd(d, s, index);
    else
        Base::pextrd(d, s, index);
}
void GSNewCodeGenerator::cvttps2dq(const Xmm& d, const Operand& s) {
    // Truncates toward zero, so 2.9 becomes 2 and -2.9 becomes -2, whatever the rounding mode.
    if (m_avxEnabled)
        Base::vcvttps2dq(d, s);
    else
        Base::cvttps2dq(d, s);
}
void GSNewCodeGenerator::cvtps2pd(const Xmm& d, const Operand& s) {
    // Widens the low floats of s: two for an xmm destination, four for a ymm one.
    if (m_avxEnabled)
        Base::vcvtps2pd(d, s);
    else
        Base::cvtps2pd(d, s);
}
void GSNewCodeGenerator::cvttpd2dq(const Xmm& d, const Operand& s) {
    // From an xmm source the two integers land in the low half of d and the high half becomes
    // zero.
    if (m_avxEnabled)
        Base::vcvttpd2dq(d, s);
    else
        Base::cvttpd2dq(d, s);
}
void GSNewCodeGenerator::addps(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vaddps(d, d, s);
    else
        Base::addps(d, s);
}
void GSNewCodeGenerator::addpd(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vaddpd(d, d, s);
    else
        Base::addpd(d, s);
}
void GSNewCodeGenerator::subps(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vsubps(d, d, s);
    else
        Base::subps(d, s);
}
void GSNewCodeGenerator::mulps(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vmulps(d, d, s);
    else
        Base::mulps(d, s);
}
void GSNewCodeGenerator::psubd(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpsubd(d, d, s);
    else
        Base::psubd(d, s);
}
void GSNewCodeGenerator::psubw(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpsubw(d, d, s);
    else
        Base::psubw(d, s);
}
void GSNewCodeGenerator::pmaxsw(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpmaxsw(d, d, s);
    else
        Base::pmaxsw(d, s);
}
void GSNewCodeGenerator::pminsw(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpminsw(d, d, s);
    else
        Base::pminsw(d, s);
}
void GSNewCodeGenerator::pcmpgtd(const Xmm& d, const Operand& s) {
    // A signed comparison, d > s, that leaves all ones or all zeros in a lane, ready to serve as a
    // mask.
    if (m_avxEnabled)
        Base::vpcmpgtd(d, d, s);
    else
        Base::pcmpgtd(d, s);
}
void GSNewCodeGenerator::pand(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpand(d, d, s);
    else
        Base::pand(d, s);
}
void GSNewCodeGenerator::pandn(const Xmm& d, const Operand& s) {
    // The operand that gets inverted is the destination: the result is ~d & s, so d has to hold
    // the mask of the bits to drop.
    if (m_avxEnabled)
        Base::vpandn(d, d, s);
    else
        Base::pandn(d, s);
}
void GSNewCodeGenerator::packusdw(const Xmm& d, const Operand& s) {
    // Signed 32-bit lanes are clamped to 0..65535: -5 becomes 0 and 70000 becomes 65535. The words
    // of d fill the low half of the result, those of s the high half.
    if (m_avxEnabled)
        Base::vpackusdw(d, d, s);
    else
        Base::packusdw(d, s);
}
void GSNewCodeGenerator::packssdw(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpackssdw(d, d, s);
    else
        Base::packssdw(d, s);
}
void GSNewCodeGenerator::packuswb(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpackuswb(d, d, s);
    else
        Base::packuswb(d, s);
}
void GSNewCodeGenerator::punpcklwd(const Xmm& d, const Operand& s) {
    if (m_avxEnabled)
        Base::vpunpcklwd(d, d, s);
    else
        Base::punpcklwd(d, s);
}
void GSNewCodeGenerator::psrld(const Xmm& d, uint8_t count) {
    if (m_avxEnabled)
        Base::vpsrld(d, d, count);
    else
        Base::psrld(d, count);
}
void GSNewCodeGenerator::psrlw(const Xmm& d, uint8_t count) {
    if (m_avxEnabled)
        Base::vpsrlw(d, d, count);
    else
        Base::psrlw(d, count);
}
void GSNewCodeGenerator::pslld(const Xmm& d, uint8_t count) {
    if (m_avxEnabled)
        Base::vpslld(d, d, count);
    else
        Base::pslld(d, count);
}
void GSNewCodeGenerator::psrad(const Xmm& d, uint8_t count) {
    if (m_avxEnabled)
        Base::vpsrad(d, d, count);
    else
        Base::psrad(d, count);
}
void GSNewCodeGenerator::psrad(const Xmm& d, const Xmm& count) {
    // One count, read from the low 64 bits of the register, applies to all lanes; vpsravd is the
    // form with a count per lane.
    if (m_avxEnabled)
        Base::vpsrad(d, d, count);
    else
        Base::psrad(d, count);
}
void GSNewCodeGenerator::pshufd(const Xmm& d, const Operand& s, uint8_t imm) {
    if (m_avxEnabled)
        Base::vpshufd(d, s, imm);
    else
        Base::pshufd(d, s, imm);
}
void GSNewCodeGenerator::pshufhw(const Xmm& d, const Operand& s, uint8_t imm) {
    if (m_avxEnabled)
        Base::vpshufhw(d, s, imm);
    else
        Base::pshufhw(d, s, imm);
}
void GSNewCodeGenerator::pshuflw(const Xmm& d, const Operand& s, uint8_t imm) {
    if (m_avxEnabled)
        Base::vpshuflw(d, s, imm);
    else
        Base::pshuflw(d, s, imm);
}
void GSNewCodeGenerator::shufps(const Xmm& d, const Operand& s, uint8_t imm) {
    // The two low lanes of the result are chosen from the old d and the two high lanes from s, so
    // swapping the operands changes the result.
    if (m_avxEnabled)
        Base::vshufps(d, d, s, imm);
    else
        Base::shufps(d, s, imm);
}
void GSNewCodeGenerator::pblendvb(const Xmm& d, const Operand& s, const Xmm& mask) {
    // A byte comes from s where the top bit of its mask byte is set and stays as in d elsewhere.
    // Code that must work in both forms has to keep its mask in xmm0.
    if (m_avxEnabled)
        Base::vpblendvb(d, d, s, mask);
    else
        Base::pblendvb(d, s);
}
void GSNewCodeGenerator::pmovmskb(const Reg32& d, const Xmm& s) {
    // Collects the top bit of each byte: 16 bits for an xmm source, 32 for a ymm one.
    if (m_avxEnabled)
        Base::vpmovmskb(d, s);
    else
        Base::pmovmskb(d, s);
}

// VEX-only, AVX2-only and FMA wrappers.

void GSNewCodeGenerator::vbroadcastss(const Xmm& d, const Operand& s) {
    // The flag is tested before the assembler is called, so a refused instruction leaves no bytes
    // in the buffer.
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vbroadcastss");
    Base::vbroadcastss(d, s);
}
void GSNewCodeGenerator::vbroadcastsd(const Ymm& d, const Operand& s) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vbroadcastsd");
    Base::vbroadcastsd(d, s);
}
void GSNewCodeGenerator::vbroadcastf128(const Ymm& d, const Address& s) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vbroadcastf128");
    Base::vbroadcastf128(d, s);
}
void GSNewCodeGenerator::vshufps(const Xmm& d, const Xmm& a, const Operand& b, uint8_t imm) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vshufps");
    Base::vshufps(d, a, b, imm);
}
void GSNewCodeGenerator::vmulps(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vmulps");
    Base::vmulps(d, a, b);
}
void GSNewCodeGenerator::vmulsd(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vmulsd");
    Base::vmulsd(d, a, b);
}
void GSNewCodeGenerator::vcvtss2sd(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vcvtss2sd");
    Base::vcvtss2sd(d, a, b);
}
void GSNewCodeGenerator::vpunpckldq(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vpunpckldq");
    Base::vpunpckldq(d, a, b);
}
void GSNewCodeGenerator::vpunpckhdq(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vpunpckhdq");
    Base::vpunpckhdq(d, a, b);
}
void GSNewCodeGenerator::vpunpcklwd(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vpunpcklwd");
    Base::vpunpcklwd(d, a, b);
}
void GSNewCodeGenerator::vpunpckhwd(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vpunpckhwd");
    Base::vpunpckhwd(d, a, b);
}
void GSNewCodeGenerator::vpblendvb(const Xmm& d, const Xmm& a, const Operand& b, const Xmm& mask) {
    requireFlag(m_avxEnabled, "GSNewCodeGenerator::vpblendvb");
    Base::vpblendvb(d, a, b, mask);
}
void GSNewCodeGenerator::vbroadcasti128(const Ymm& d, const Address& s) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vbroadcasti128");
    Base::vbroadcasti128(d, s);
}
void GSNewCodeGenerator::vextracti128(const Operand& d, const Ymm& s, uint8_t index) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vextracti128");
    Base::vextracti128(d, s, index);
}
void GSNewCodeGenerator::vinserti128(const Ymm& d, const Ymm& a, const Operand& b, uint8_t index) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vinserti128");
    Base::vinserti128(d, a, b, index);
}
void GSNewCodeGenerator::vpbroadcastd(const Xmm& d, const Operand& s) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vpbroadcastd");
    Base::vpbroadcastd(d, s);
}
void GSNewCodeGenerator::vpbroadcastw(const Xmm& d, const Operand& s) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vpbroadcastw");
    Base::vpbroadcastw(d, s);
}
void GSNewCodeGenerator::vpbroadcastq(const Xmm& d, const Operand& s) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vpbroadcastq");
    Base::vpbroadcastq(d, s);
}
void GSNewCodeGenerator::vpsravd(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vpsravd");
    Base::vpsravd(d, a, b);
}
void GSNewCodeGenerator::vpsrlvd(const Xmm& d, const Xmm& a, const Operand& b) {
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vpsrlvd");
    Base::vpsrlvd(d, a, b);
}
void GSNewCodeGenerator::vpgatherdd(const Xmm& d, const Address& s, const Xmm& mask) {
    // The gather loads only lanes whose mask sign bit is set and clears the mask as it completes,
    // so the mask must be set again before another gather. Destination, index and mask must be
    // three different registers.
    requireFlag(m_avx2Enabled, "GSNewCodeGenerator::vpgatherdd");
    Base::vpgatherdd(d, s, mask);
}
void GSNewCodeGenerator::vfmadd213ps(const Xmm& d, const Xmm& a, const Operand& b) {
    // The 213 order computes d = a * d + b with a single rounding, so the old d is a factor and
    // not the addend.
    requireFlag(m_fmaEnabled, "GSNewCodeGenerator::vfmadd213ps");
    Base::vfmadd213ps(d, a, b);
}

// Compound emitters.

void GSNewCodeGenerator::BroadcastGpr32(const Xmm& d, const Reg32& s) {
    // The value goes through the xmm view of d's own register, so no temporary is needed. The
    // broadcast that follows requires AVX2, hence there is no SSE path here.
    movd(Xmm(d.getIdx()), s);
    vpbroadcastd(d, Xmm(d.getIdx()));
}

// Clamps signed words to 0..255 and leaves them as words: -3 becomes 0, 300 becomes 255 and 77
// stays. The pack saturates to bytes, and interleaving with zero widens them again. With ymm
// registers both steps work within 128-bit halves, so the words return to their places. temp is
// overwritten and must not be value's register.
void GSNewCodeGenerator::SaturateToByte16(const Xmm& value, const Xmm& temp) {
    packuswb(value, value);
    if (m_avxEnabled) {
        Base::vpxor(temp, temp, temp);
        Base::vpunpcklbw(value, value, temp);
    } else {
        Base::pxor(temp, temp);
        Base::punpcklbw(value, temp);
    }
}

// Computes a * f >> (15 - shift) on signed words: the multiply keeps the high 16 bits of the
// product, and shifting a left first makes up part of that. With a = 100 and f = 16384, shift 0
// gives 200 * 16384 >> 16 = 50 and shift 1 gives 100. The shifted a must still fit a signed word,
// or its top bits are lost.
void GSNewCodeGenerator::ModulateWords(const Xmm& a, const Xmm& f, uint8_t shift) {
    if (m_avxEnabled) {
        Base::vpsllw(a, a, shift + 1);
        Base::vpmulhw(a, a, f);
    } else {
        Base::psllw(a, shift + 1);
        Base::pmulhw(a, f);
    }
}

// Leaves b + ((a - b) * f >> (15 - shift)) in a, so f = 0 yields b. With a = 200, b = 100, f =
// 16384 and shift 0 the difference 100 becomes 50 and the result is 150. b is needed again at the
// end and must not share a's register.
void GSNewCodeGenerator::LerpWords(const Xmm& a, const Xmm& b, const Xmm& f, uint8_t shift) {
    psubw(a, b);
    ModulateWords(a, f, shift);
    if (m_avxEnabled)
        Base::vpaddw(a, a, b);
    else
        Base::paddw(a, b);
}

// Weights in sixteenths: f = 0 yields b and f = 16 yields a. With a = 200, b = 100 and f = 8, 100
// * 8 >> 4 = 50 gives 150. Only the low 16 bits of the product are kept, so it must fit a signed
// word; byte-sized inputs reach at most 255 * 16 = 4080.
void GSNewCodeGenerator::LerpWordsBy4(const Xmm& a, const Xmm& b, const Xmm& f) {
    psubw(a, b);
    if (m_avxEnabled) {
        Base::vpmullw(a, a, f);
        Base::vpsraw(a, a, 4);
        Base::vpaddw(a, a, b);
    } else {
        Base::pmullw(a, f);
        Base::psraw(a, 4);
        Base::paddw(a, b);
    }
}

// Splits each word into its two bytes, zero-extended: 0xA1B2 gives lo = 0x00B2 and hi = 0x00A1.
// Either result may share src's register, but lo and hi must differ.
void GSNewCodeGenerator::SplitWordsToBytes(const Xmm& lo, const Xmm& hi, const Xmm& src) {
    if (m_avxEnabled) {
        // Whichever result shares the source's register is written last.
        if (lo.getIdx() == src.getIdx()) {
            Base::vpsrlw(hi, src, 8);
            Base::vpsllw(lo, src, 8);
        } else {
            Base::vpsllw(lo, src, 8);
            Base::vpsrlw(hi, src, 8);
        }
        // The second half of the masking: the left shift pushed out the upper byte, and this
        // brings the lower one back with zeros above it.
        Base::vpsrlw(lo, lo, 8);
    } else {
        // Both copies are made before the first shift, so src is still intact when hi is filled,
        // even if lo is the same register.
        Base::movdqa(lo, src);
        Base::movdqa(hi, src);
        Base::psllw(lo, 8);
        Base::psrlw(lo, 8);
        Base::psrlw(hi, 8);
    }
}

// The immediate 0xAA selects the odd words, the upper half of each 32-bit lane, from b: a =
// 0x11112222 and b = 0x33334444 give 0x33332222.
void GSNewCodeGenerator::TakeHighWords(const Xmm& a, const Xmm& b) {
    if (m_avxEnabled)
        Base::vpblendw(a, a, b, 0xAA);
    else
        Base::pblendw(a, b, 0xAA);
}

// Keeps a where the mask is set and takes b elsewhere, the opposite choice to pblendvb(a, b,
// mask).
void GSNewCodeGenerator::BlendReversed(const Xmm& a, const Xmm& b, const Xmm& mask) {
    if (m_avxEnabled) {
        Base::vpblendvb(a, b, a, mask);
    } else {
        // The SSE blend overwrites its first operand, so the result forms in b and is then copied
        // to a. Callers must treat b as lost, although the VEX path preserves it, and the mask has
        // to be in xmm0.
        Base::pblendvb(b, a);
        Base::movdqa(a, b);
    }
}

void GSNewCodeGenerator::SkipIfAllMasked(const Xmm& mask, const Label& target) {
    // The test overwrites eax and the flags, so the surrounding code may keep nothing live there.
    // A full mask reads as 0xFFFF from an xmm register and as 32 set bits, that is -1, from a ymm
    // one.
    pmovmskb(eax, mask);
    if (mask.isYMM())
        cmp(eax, -1);
    else
        cmp(eax, 0xFFFF);
    // A near jump, because the distance to a label not yet placed is unknown and a short jump
    // reaches only 127 bytes forward.
    je(target, T_NEAR);
}

void GSNewCodeGenerator::EmitReturn() {
    // vzeroupper has no SSE encoding, hence the check. It clears the upper ymm halves so that SSE
    // code in the caller pays no transition penalty; the xmm parts survive.
    requireAVX();
    vzeroupper();
    ret();
}
