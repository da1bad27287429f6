#pragma once

// The base of the software renderer's code generators: the x86-64 assembler bound to a code buffer that the
// caller owns, the processor's vector level as three flags, and one wrapper per SIMD instruction that emits
// the legacy SSE or the VEX encoding as the flags decide. An instruction the level cannot encode ends the
// process with "used AVX instruction in SSE code".
//
// Encoding errors (an operand combination the assembler refuses, a function longer than its buffer) are no
// exceptions: the assembler records the first one in the calling thread's error state and drops every byte
// written after it. TakeEncoderError reads and clears that state.

#include <cstddef>
#include <cstdint>

#include <xbyak/xbyak.h>

#include "ext/mqgs/MqgsVectorIsa.h"

class GSNewCodeGenerator : public Xbyak::CodeGenerator {
public:
    using Base = Xbyak::CodeGenerator;
    using Xmm = Xbyak::Xmm;
    using Ymm = Xbyak::Ymm;
    using Operand = Xbyak::Operand;
    using Address = Xbyak::Address;
    using Reg32 = Xbyak::Reg32;
    using Label = Xbyak::Label;

    // Writes into code, never past maxSize bytes; allocates nothing and changes no protection.
    GSNewCodeGenerator(size_t maxSize, uint8_t* code, const MqgsProcessorFeatures& features = mqgsSelectVectorIsa());

    bool AvxEnabled() const { return m_avxEnabled; }
    bool Avx2Enabled() const { return m_avx2Enabled; }
    bool FmaEnabled() const { return m_fmaEnabled; }

    // The thread's encoder error (0 for none), cleared.
    static int TakeEncoderError();
    // Announces a finished function; nothing listens.
    static void RegisterFunction(const void* code, size_t size, const char* prefix, uint64_t key);

    // Ends the process unless the VEX encoding is available.
    void requireAVX();

    // Two-form wrappers: the SSE instruction, or its VEX form with the destination repeated as first source.
    // Moves, conversions, pshufd/pshufhw/pshuflw, pextrd and pmovmskb keep their operand list in both.
    void movaps(const Xmm& d, const Operand& s);
    void movaps(const Address& d, const Xmm& s);
    void movdqa(const Xmm& d, const Operand& s);
    void movdqa(const Address& d, const Xmm& s);
    void movq(const Xmm& d, const Operand& s);
    void movq(const Address& d, const Xmm& s);
    void movd(const Xmm& d, const Reg32& s);
    void movd(const Xmm& d, const Address& s);
    void movd(const Reg32& d, const Xmm& s);
    void movd(const Address& d, const Xmm& s);
    void movhps(const Address& d, const Xmm& s);
    void movhps(const Xmm& d, const Address& s);
    void pextrd(const Operand& d, const Xmm& s, uint8_t index);
    void cvttps2dq(const Xmm& d, const Operand& s);
    void cvtps2pd(const Xmm& d, const Operand& s);
    void cvttpd2dq(const Xmm& d, const Operand& s);
    void addps(const Xmm& d, const Operand& s);
    void addpd(const Xmm& d, const Operand& s);
    void subps(const Xmm& d, const Operand& s);
    void mulps(const Xmm& d, const Operand& s);
    void psubd(const Xmm& d, const Operand& s);
    void psubw(const Xmm& d, const Operand& s);
    void pmaxsw(const Xmm& d, const Operand& s);
    void pminsw(const Xmm& d, const Operand& s);
    void pcmpgtd(const Xmm& d, const Operand& s);
    void pand(const Xmm& d, const Operand& s);
    void pandn(const Xmm& d, const Operand& s);
    void packusdw(const Xmm& d, const Operand& s);
    void packssdw(const Xmm& d, const Operand& s);
    void packuswb(const Xmm& d, const Operand& s);
    void punpcklwd(const Xmm& d, const Operand& s);
    void psrld(const Xmm& d, uint8_t count);
    void psrlw(const Xmm& d, uint8_t count);
    void pslld(const Xmm& d, uint8_t count);
    void psrad(const Xmm& d, uint8_t count);
    void psrad(const Xmm& d, const Xmm& count);
    void pshufd(const Xmm& d, const Operand& s, uint8_t imm);
    void pshufhw(const Xmm& d, const Operand& s, uint8_t imm);
    void pshuflw(const Xmm& d, const Operand& s, uint8_t imm);
    void shufps(const Xmm& d, const Operand& s, uint8_t imm);
    // The SSE form takes xmm0 as its mask, whatever mask names.
    void pblendvb(const Xmm& d, const Operand& s, const Xmm& mask);
    void pmovmskb(const Reg32& d, const Xmm& s);

    // VEX-only wrappers: no SSE form, not even when the destination is the first source.
    void vbroadcastss(const Xmm& d, const Operand& s);
    void vbroadcastsd(const Ymm& d, const Operand& s);
    void vbroadcastf128(const Ymm& d, const Address& s);
    void vshufps(const Xmm& d, const Xmm& a, const Operand& b, uint8_t imm);
    void vmulps(const Xmm& d, const Xmm& a, const Operand& b);
    void vmulsd(const Xmm& d, const Xmm& a, const Operand& b);
    void vcvtss2sd(const Xmm& d, const Xmm& a, const Operand& b);
    void vpunpckldq(const Xmm& d, const Xmm& a, const Operand& b);
    void vpunpckhdq(const Xmm& d, const Xmm& a, const Operand& b);
    void vpunpcklwd(const Xmm& d, const Xmm& a, const Operand& b);
    void vpunpckhwd(const Xmm& d, const Xmm& a, const Operand& b);
    void vpblendvb(const Xmm& d, const Xmm& a, const Operand& b, const Xmm& mask);

    // AVX2-only wrappers.
    void vbroadcasti128(const Ymm& d, const Address& s);
    void vextracti128(const Operand& d, const Ymm& s, uint8_t index);
    void vinserti128(const Ymm& d, const Ymm& a, const Operand& b, uint8_t index);
    void vpbroadcastd(const Xmm& d, const Operand& s);
    void vpbroadcastw(const Xmm& d, const Operand& s);
    void vpbroadcastq(const Xmm& d, const Operand& s);
    void vpsravd(const Xmm& d, const Xmm& a, const Operand& b);
    void vpsrlvd(const Xmm& d, const Xmm& a, const Operand& b);
    void vpgatherdd(const Xmm& d, const Address& s, const Xmm& mask);

    // The fused multiply-add wrapper.
    void vfmadd213ps(const Xmm& d, const Xmm& a, const Operand& b);

    // Compound emitters.
    void BroadcastGpr32(const Xmm& d, const Reg32& s);
    void SaturateToByte16(const Xmm& value, const Xmm& temp);
    void ModulateWords(const Xmm& a, const Xmm& f, uint8_t shift);
    void LerpWords(const Xmm& a, const Xmm& b, const Xmm& f, uint8_t shift);
    void LerpWordsBy4(const Xmm& a, const Xmm& b, const Xmm& f);
    void SplitWordsToBytes(const Xmm& lo, const Xmm& hi, const Xmm& src);
    void TakeHighWords(const Xmm& a, const Xmm& b);
    void BlendReversed(const Xmm& a, const Xmm& b, const Xmm& mask);
    // Jumps to target when every lane of the mask is set.
    void SkipIfAllMasked(const Xmm& mask, const Label& target);

    // vzeroupper and ret: the end of every generated function.
    void EmitReturn();

protected:
    bool m_avxEnabled;
    bool m_avx2Enabled;
    bool m_fmaEnabled;

private:
    void requireFlag(bool flag, const char* function);
};
