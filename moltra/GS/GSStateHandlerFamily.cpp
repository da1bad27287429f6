// The register handler family: the vertex handlers per primitive type, kick and auto-flush variant, the
// STQ/RGBA/XYZ loop handlers, the per-context drawing registers, and the rows of the handler tables.
//
// Vertices are not assembled here: a vertex write stores X, Y, Z (and F) into currentVertex and appends
// nothing, so no primitive is kicked, culled or drawn, and no auto-flush test runs. The per-context
// handlers store the written value into their context of env; they keep no dirty bits, do not normalise
// ALPHA, FRAME or ZBUF and refresh no derived context values. TEX0 and TEX2 reach CommitTex0.

#include <cstring>
#include <utility>

#include "moltra/GS/GSState.h"

namespace {

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <auto Register, int C>
void storeContextRegister(GSState* s, const uint8_t* p) {
    static_assert(C == 0 || C == 1);
    (s->env.ctx[C].*Register).raw = load64(p);
}

constexpr uint32_t kSprite = 6;
constexpr uint32_t kLine = 1;
constexpr uint32_t kPoint = 0;
constexpr uint32_t kInvalidType = 7;

template <uint32_t T, bool AutoFlush>
void installRow(GSState& s) {
    // Points and type 7 never flush on overlap, so one member serves both variants; a sprite's lone
    // corner without a kick is stored as a line's.
    constexpr bool a = AutoFlush && T != kPoint && T != kInvalidType;
    constexpr uint32_t noKick = T == kSprite ? kLine : T;
    s.packedKickHandlers[T][0] = &GSState::WritePackedXYZF2<T, true, a>;
    s.packedKickHandlers[T][1] = &GSState::WritePackedXYZF2<noKick, false, a>;
    s.packedKickHandlers[T][2] = &GSState::WritePackedXYZ2<T, true, a>;
    s.packedKickHandlers[T][3] = &GSState::WritePackedXYZ2<noKick, false, a>;
    s.registerKickHandlers[T][0] = &GSState::WriteRegXYZF2<T, true, a>;
    s.registerKickHandlers[T][1] = &GSState::WriteRegXYZF2<noKick, false, a>;
    s.registerKickHandlers[T][2] = &GSState::WriteRegXYZ2<T, true, a>;
    s.registerKickHandlers[T][3] = &GSState::WriteRegXYZ2<noKick, false, a>;
    s.xyzf2LoopHandlers[T] = &GSState::WritePackedSTQRGBAXYZF2Loop<T, a>;
    s.xyz2LoopHandlers[T] = &GSState::WritePackedSTQRGBAXYZ2Loop<T, a>;
}

}  // namespace

// Vertex positions: PACKED X 0-15, Y 32-47, Z 68-91 (XYZF) or 64-95 (XYZ), F 100-107; A+D and REGLIST
// X 0-15, Y 16-31, Z 32-55 (XYZF) or 32-63 (XYZ), F 56-63.

template <uint32_t Prim, bool Kick, bool AutoFlush>
void GSState::WritePackedXYZF2(GSState* s, const uint8_t* p) {
    const uint64_t lo = load64(p), hi = load64(p + 8);
    GSVertexGuest& v = s->currentVertex;
    v.XYZ.X = static_cast<uint16_t>(lo);
    v.XYZ.Y = static_cast<uint16_t>(lo >> 32);
    v.XYZ.Z = static_cast<uint32_t>(hi >> 4) & 0xFFFFFF;
    v.FOG = static_cast<uint32_t>(hi >> 36) & 0xFF;
}

template <uint32_t Prim, bool Kick, bool AutoFlush>
void GSState::WritePackedXYZ2(GSState* s, const uint8_t* p) {
    const uint64_t lo = load64(p), hi = load64(p + 8);
    GSVertexGuest& v = s->currentVertex;
    v.XYZ.X = static_cast<uint16_t>(lo);
    v.XYZ.Y = static_cast<uint16_t>(lo >> 32);
    v.XYZ.Z = static_cast<uint32_t>(hi);
}

template <uint32_t Prim, bool Kick, bool AutoFlush>
void GSState::WriteRegXYZF2(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    GSVertexGuest& v = s->currentVertex;
    v.XYZ.X = static_cast<uint16_t>(value);
    v.XYZ.Y = static_cast<uint16_t>(value >> 16);
    v.XYZ.Z = static_cast<uint32_t>(value >> 32) & 0xFFFFFF;
    v.FOG = static_cast<uint32_t>(value >> 56);
}

template <uint32_t Prim, bool Kick, bool AutoFlush>
void GSState::WriteRegXYZ2(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    GSVertexGuest& v = s->currentVertex;
    v.XYZ.X = static_cast<uint16_t>(value);
    v.XYZ.Y = static_cast<uint16_t>(value >> 16);
    v.XYZ.Z = static_cast<uint32_t>(value >> 32);
}

template <uint32_t Prim, bool AutoFlush>
void GSState::WritePackedSTQRGBAXYZF2Loop(GSState* s, const uint8_t* p, uint32_t qwordCount) {
    for (uint32_t i = 0; i + 3 <= qwordCount; i += 3, p += 48) {
        WritePackedSTQ(s, p);
        WritePackedRGBA(s, p + 16);
        WritePackedXYZF2<Prim, true, AutoFlush>(s, p + 32);
    }
}

template <uint32_t Prim, bool AutoFlush>
void GSState::WritePackedSTQRGBAXYZ2Loop(GSState* s, const uint8_t* p, uint32_t qwordCount) {
    for (uint32_t i = 0; i + 3 <= qwordCount; i += 3, p += 48) {
        WritePackedSTQ(s, p);
        WritePackedRGBA(s, p + 16);
        WritePackedXYZ2<Prim, true, AutoFlush>(s, p + 32);
    }
}

template <bool AutoFlush>
void GSState::InstallPrimitiveHandlers() {
    [this]<uint32_t... T>(std::integer_sequence<uint32_t, T...>) {
        (installRow<T, AutoFlush>(*this), ...);
    }
    (std::make_integer_sequence<uint32_t, 8>{});
}

template void GSState::InstallPrimitiveHandlers<true>();
template void GSState::InstallPrimitiveHandlers<false>();

// Per-context drawing registers.

template <int C>
void GSState::WriteRegTEX0(GSState* s, const uint8_t* p) {
    s->CommitTex0<C>(load64(p));
}

template <int C>
void GSState::WriteRegTEX2(GSState* s, const uint8_t* p) {
    const uint64_t merged = (s->env.ctx[C].TEX0.raw & ~kGSTex2Mask) | (load64(p) & kGSTex2Mask);
    s->CommitTex0<C>(merged);
}

template <int C>
void GSState::WriteRegCLAMP(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::CLAMP, C>(s, p);
}
template <int C>
void GSState::WriteRegTEX1(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::TEX1, C>(s, p);
}
template <int C>
void GSState::WriteRegXYOFFSET(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::XYOFFSET, C>(s, p);
}
template <int C>
void GSState::WriteRegMIPTBP1(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::MIPTBP1, C>(s, p);
}
template <int C>
void GSState::WriteRegMIPTBP2(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::MIPTBP2, C>(s, p);
}
template <int C>
void GSState::WriteRegSCISSOR(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::SCISSOR, C>(s, p);
}
template <int C>
void GSState::WriteRegALPHA(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::ALPHA, C>(s, p);
}
template <int C>
void GSState::WriteRegTEST(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::TEST, C>(s, p);
}
template <int C>
void GSState::WriteRegFBA(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::FBA, C>(s, p);
}
template <int C>
void GSState::WriteRegFRAME(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::FRAME, C>(s, p);
}
template <int C>
void GSState::WriteRegZBUF(GSState* s, const uint8_t* p) {
    storeContextRegister<&GSContextRegisters::ZBUF, C>(s, p);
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
