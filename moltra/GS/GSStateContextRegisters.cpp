// The per-context drawing registers: TEX0 (with the automatic mipmap bases), TEX2, TEX1, CLAMP, XYOFFSET,
// MIPTBP1, MIPTBP2, SCISSOR, ALPHA, TEST, FBA, FRAME and ZBUF of both contexts. Each stores its value in
// its context of env, keeps the values derived from it, and, when the buffered draw uses that context,
// the register's bit of dirtyRegisters: set while the register differs from drawEnv in the bits that
// matter to a draw. No handler draws; the next vertex kick decides.

#include <algorithm>
#include <cstring>

#include "common/Unaligned.h"
#include "moltra/GS/GSState.h"

namespace {

// The bits of each register that matter to a buffered draw.
constexpr uint64_t kAlphaBits = 0xFF000000FF;   // A, B, C, D and FIX
constexpr uint64_t kClampBits = 0xFFFFFFFFFFF;  // WMS to MAXV
constexpr uint64_t kFbaBits = 0x1;
constexpr uint64_t kFrameBits = 0xFFFFFFFF3F3F01FF;   // FBP, FBW, PSM, FBMSK
constexpr uint64_t kMiptbpBits = 0xFFFFFFFFFFFFFFF;   // three bases and widths
constexpr uint64_t kScissorBits = 0x7FF07FF07FF07FF;  // SCAX0, SCAX1, SCAY0, SCAY1
constexpr uint64_t kTestBits = 0x7FFFF;               // ATE to ZTST
constexpr uint64_t kTex1Bits = 0xFFF001803FD;         // LCM, MXL, MMAG, MMIN, MTBA, L, K
constexpr uint64_t kXyoffsetBits = 0xFFFF0000FFFF;    // OFX, OFY
constexpr uint64_t kZbufBits = 0x10F0001FF;           // ZBP, PSM's low four bits, ZMSK

// Fields whose change rebuilds a buffer's layout.
constexpr uint64_t kFrameLayoutBits = 0x3F3F01FF;  // FBP, FBW, PSM
constexpr uint64_t kZbufLayoutBits = 0x3F0001FF;   // ZBP, PSM

constexpr uint64_t kFbwField = uint64_t{0x3F} << 16;
constexpr uint64_t kPsmField = uint64_t{0x3F} << 24;
constexpr uint64_t kFbmskField = uint64_t{0xFFFFFFFF} << 32;
constexpr uint32_t kMaxFbw = 32;
// ZBUF keeps its format among the depth codes 0x30-0x3F while the frame format is a colour one, and among
// 0x00-0x0F while the frame is a depth format.
constexpr uint64_t kZbufDomainBits = uint64_t{0x3} << 28;
constexpr uint32_t kDepthFormatBits = 0x30;

// Frame formats of the high bits of a 32-bit pixel, written as a 32-bit frame with the other bits masked.
struct HighBitsFrame {
    uint32_t psm, fbmsk;
};
constexpr HighBitsFrame kHighBitsFrames[] = {
    {psm::P_8H, 0x00FFFFFF}, {psm::P_4HL, 0xF0FFFFFF}, {psm::P_4HH, 0x0FFFFFFF}};

constexpr uint64_t kMiptbpWritten = 0xFFFFFFFFFFFFFFF;  // bits 60-63 keep their value
constexpr uint32_t kMinAutoMipTw = 5;

bool isDepthFormat(uint32_t psmCode) {
    return (psmCode & kDepthFormatBits) == kDepthFormatBits;
}

template <int C>
void updateDirty(GSState& s, GSDirtyRegister bit, uint64_t live, uint64_t drawn, uint64_t mask) {
    static_assert(C == 0 || C == 1);
    if (s.drawEnv.PRIM.ctxt() == C) s.SetDirty(bit, ((live ^ drawn) & mask) != 0);
}

// After the current context's scissor or offset changed.
void refreshCurrentContextCopies(GSState& s) {
    std::memcpy(s.contextOffset, s.currentContext->offsetVector, sizeof s.contextOffset);
    s.scissorEmpty = s.currentContext->ScissorEmpty();
}

// A register stored as written, with its dirty bit.
template <auto Register, int C>
void storeAsWritten(GSState* s, const uint8_t* p, GSDirtyRegister bit, uint64_t mask) {
    uint64_t& live = (s->env.ctx[C].*Register).raw;
    live = Unaligned::Load64(p);
    updateDirty<C>(*s, bit, live, (s->drawEnv.ctx[C].*Register).raw, mask);
}

// MIPTBP1 for a texture whose levels 1 to 3 follow level 0 in memory, each a quarter of the one before.
uint64_t automaticMiptbp1(uint64_t tex0, uint64_t previous) {
    const GIFRegTEX0 t{tex0};
    const uint32_t bpp = GSPixelFormatTable[t.psm()].bitsPerPixel;
    const uint32_t w = 1u << t.tw();
    const uint32_t size0 = ((bpp >> 2) * w * w) >> 9;  // level 0 in 256-byte blocks
    const uint32_t bw0 = std::max(w >> 6, 1u);
    const uint32_t tbp1 = t.tbp0() + size0;
    const uint32_t tbw1 = std::max(bw0 >> 1, 1u);
    const uint32_t size1 = std::max(size0 >> 2, 1u);
    const uint32_t tbp2 = tbp1 + size1;
    const uint32_t tbw2 = std::max(tbw1 >> 1, 1u);
    const uint32_t size2 = std::max(size1 >> 2, 1u);
    const uint32_t tbp3 = tbp2 + size2;
    const uint32_t tbw3 = std::max(tbw2 >> 1, 1u);
    const uint64_t bases = uint64_t{tbp1 & 0x3FFF} | uint64_t{tbw1 & 0x3F} << 14 | uint64_t{tbp2 & 0x3FFF} << 20 |
                           uint64_t{tbw2 & 0x3F} << 34 | uint64_t{tbp3 & 0x3FFF} << 40 | uint64_t{tbw3 & 0x3F} << 54;
    return (previous & ~kMiptbpWritten) | bases;
}

bool usesAutomaticMiptbp1(const GSContextRegisters& ctx, uint64_t tex0) {
    const GIFRegTEX0 t{tex0};
    if (!ctx.TEX1.mtba() || isDepthFormat(t.psm())) return false;
    const uint32_t maxTw = GSPixelFormatTable[t.psm()].bitsPerPixel < 32 ? 10 : 9;
    return t.tw() >= kMinAutoMipTw && t.tw() <= maxTw;
}

}  // namespace

template <int C>
void GSState::WriteRegTEX0(GSState* s, const uint8_t* p) {
    const uint64_t value = Unaligned::Load64(p);
    GSContextRegisters& ctx = s->env.ctx[C];
    if (usesAutomaticMiptbp1(ctx, value)) {
        ctx.MIPTBP1.raw = automaticMiptbp1(value, ctx.MIPTBP1.raw);
        updateDirty<C>(*s, GSDirtyRegister::MIPTBP1, ctx.MIPTBP1.raw, s->drawEnv.ctx[C].MIPTBP1.raw, kMiptbpBits);
    }
    s->CommitTex0<C>(value);
}

template <int C>
void GSState::WriteRegTEX2(GSState* s, const uint8_t* p) {
    const uint64_t merged = (s->env.ctx[C].TEX0.raw & ~kGSTex2Mask) | (Unaligned::Load64(p) & kGSTex2Mask);
    s->CommitTex0<C>(merged);
}

template <int C>
void GSState::WriteRegCLAMP(GSState* s, const uint8_t* p) {
    storeAsWritten<&GSContextRegisters::CLAMP, C>(s, p, GSDirtyRegister::CLAMP, kClampBits);
}

template <int C>
void GSState::WriteRegTEX1(GSState* s, const uint8_t* p) {
    storeAsWritten<&GSContextRegisters::TEX1, C>(s, p, GSDirtyRegister::TEX1, kTex1Bits);
}

template <int C>
void GSState::WriteRegMIPTBP1(GSState* s, const uint8_t* p) {
    storeAsWritten<&GSContextRegisters::MIPTBP1, C>(s, p, GSDirtyRegister::MIPTBP1, kMiptbpBits);
}

template <int C>
void GSState::WriteRegMIPTBP2(GSState* s, const uint8_t* p) {
    storeAsWritten<&GSContextRegisters::MIPTBP2, C>(s, p, GSDirtyRegister::MIPTBP2, kMiptbpBits);
}

template <int C>
void GSState::WriteRegTEST(GSState* s, const uint8_t* p) {
    storeAsWritten<&GSContextRegisters::TEST, C>(s, p, GSDirtyRegister::TEST, kTestBits);
}

template <int C>
void GSState::WriteRegFBA(GSState* s, const uint8_t* p) {
    storeAsWritten<&GSContextRegisters::FBA, C>(s, p, GSDirtyRegister::FBA, kFbaBits);
}

template <int C>
void GSState::WriteRegALPHA(GSState* s, const uint8_t* p) {
    uint64_t value = Unaligned::Load64(p);
    // The reserved selector value 3 acts as 2.
    for (unsigned shift = 0; shift < 8; shift += 2)
        if ((value >> shift & 3) == 3) value &= ~(uint64_t{1} << shift);
    s->env.ctx[C].ALPHA.raw = value;
    updateDirty<C>(*s, GSDirtyRegister::ALPHA, value, s->drawEnv.ctx[C].ALPHA.raw, kAlphaBits);
}

template <int C>
void GSState::WriteRegXYOFFSET(GSState* s, const uint8_t* p) {
    const uint64_t value = Unaligned::Load64(p) & kXyoffsetBits;
    GSContextRegisters& ctx = s->env.ctx[C];
    updateDirty<C>(*s, GSDirtyRegister::XYOFFSET, value, s->drawEnv.ctx[C].XYOFFSET.raw, kXyoffsetBits);
    if (value == ctx.XYOFFSET.raw) return;
    ctx.XYOFFSET.raw = value;
    ctx.RefreshScissor();
    refreshCurrentContextCopies(*s);
}

template <int C>
void GSState::WriteRegSCISSOR(GSState* s, const uint8_t* p) {
    const uint64_t value = Unaligned::Load64(p);
    GSContextRegisters& ctx = s->env.ctx[C];
    updateDirty<C>(*s, GSDirtyRegister::SCISSOR, value, s->drawEnv.ctx[C].SCISSOR.raw, kScissorBits);
    if (value == ctx.SCISSOR.raw) return;
    ctx.SCISSOR.raw = value;
    ctx.RefreshScissor();
    refreshCurrentContextCopies(*s);
}

template <int C>
void GSState::WriteRegFRAME(GSState* s, const uint8_t* p) {
    uint64_t value = Unaligned::Load64(p);
    const uint32_t fbw = std::min(GIFRegFRAME{value}.fbw(), kMaxFbw);
    value = (value & ~kFbwField) | uint64_t{fbw} << 16;
    const GIFRegFRAME frame{value};
    GSContextRegisters& ctx = s->env.ctx[C];

    // The depth buffer's format lies in the domain opposite to the frame's.
    if (isDepthFormat(frame.psm()))
        ctx.ZBUF.raw &= ~kZbufDomainBits;
    else
        ctx.ZBUF.raw |= kZbufDomainBits;

    if (((value ^ ctx.FRAME.raw) & kFrameLayoutBits) != 0) {
        const GIFRegZBUF zbuf = ctx.ZBUF;
        ctx.frameLayout = GSMakeBufferLayout(frame.fbp() * 32, fbw, frame.psm());
        ctx.depthLayout = GSMakeBufferLayout(zbuf.zbp() * 32, fbw, zbuf.psm());
        ctx.pixelOffsets =
            &s->localMemory.FrameDepthPixelOffsets(static_cast<uint32_t>(value), static_cast<uint32_t>(zbuf.raw));
    }
    // The layouts keep the format as written; a frame of a high-bits format is stored as a 32-bit frame
    // whose other bits are masked.
    for (const HighBitsFrame& h : kHighBitsFrames)
        if (frame.psm() == h.psm) value = (value & ~(kPsmField | kFbmskField)) | uint64_t{h.fbmsk} << 32;
    ctx.FRAME.raw = value;
    updateDirty<C>(*s, GSDirtyRegister::FRAME, value, s->drawEnv.ctx[C].FRAME.raw, kFrameBits);
}

template <int C>
void GSState::WriteRegZBUF(GSState* s, const uint8_t* p) {
    GSContextRegisters& ctx = s->env.ctx[C];
    uint64_t value = Unaligned::Load64(p);
    if (isDepthFormat(ctx.FRAME.psm()))
        value &= ~kZbufDomainBits;
    else
        value |= kZbufDomainBits;
    if (((value ^ ctx.ZBUF.raw) & kZbufLayoutBits) != 0) {
        const GIFRegZBUF zbuf{value};
        ctx.depthLayout = GSMakeBufferLayout(zbuf.zbp() * 32, ctx.FRAME.fbw(), zbuf.psm());
        ctx.pixelOffsets =
            &s->localMemory.FrameDepthPixelOffsets(static_cast<uint32_t>(ctx.FRAME.raw), static_cast<uint32_t>(value));
    }
    ctx.ZBUF.raw = value;
    updateDirty<C>(*s, GSDirtyRegister::ZBUF, value, s->drawEnv.ctx[C].ZBUF.raw, kZbufBits);
}

// Both contexts' instances, which InstallRegisterHandlers puts into the tables.
template void GSState::WriteRegTEX0<0>(GSState*, const uint8_t*);
template void GSState::WriteRegTEX2<0>(GSState*, const uint8_t*);
template void GSState::WriteRegCLAMP<0>(GSState*, const uint8_t*);
template void GSState::WriteRegTEX1<0>(GSState*, const uint8_t*);
template void GSState::WriteRegXYOFFSET<0>(GSState*, const uint8_t*);
template void GSState::WriteRegMIPTBP1<0>(GSState*, const uint8_t*);
template void GSState::WriteRegMIPTBP2<0>(GSState*, const uint8_t*);
template void GSState::WriteRegSCISSOR<0>(GSState*, const uint8_t*);
template void GSState::WriteRegALPHA<0>(GSState*, const uint8_t*);
template void GSState::WriteRegTEST<0>(GSState*, const uint8_t*);
template void GSState::WriteRegFBA<0>(GSState*, const uint8_t*);
template void GSState::WriteRegFRAME<0>(GSState*, const uint8_t*);
template void GSState::WriteRegZBUF<0>(GSState*, const uint8_t*);
template void GSState::WriteRegTEX0<1>(GSState*, const uint8_t*);
template void GSState::WriteRegTEX2<1>(GSState*, const uint8_t*);
template void GSState::WriteRegCLAMP<1>(GSState*, const uint8_t*);
template void GSState::WriteRegTEX1<1>(GSState*, const uint8_t*);
template void GSState::WriteRegXYOFFSET<1>(GSState*, const uint8_t*);
template void GSState::WriteRegMIPTBP1<1>(GSState*, const uint8_t*);
template void GSState::WriteRegMIPTBP2<1>(GSState*, const uint8_t*);
template void GSState::WriteRegSCISSOR<1>(GSState*, const uint8_t*);
template void GSState::WriteRegALPHA<1>(GSState*, const uint8_t*);
template void GSState::WriteRegTEST<1>(GSState*, const uint8_t*);
template void GSState::WriteRegFBA<1>(GSState*, const uint8_t*);
template void GSState::WriteRegFRAME<1>(GSState*, const uint8_t*);
template void GSState::WriteRegZBUF<1>(GSState*, const uint8_t*);
