#pragma once

// The GS drawing and transfer registers as GSState stores them: each holds the raw 64-bit value written,
// and its fields are named here once, with the bit positions of the GS register manual. The GIF tag that
// carries the registers through the GIF, and the privileged register block of the host layer, are described
// here too.

#include <cstddef>
#include <cstdint>
#include <string>

// Bits [Lo, Lo + Width) of a register value.
template <unsigned Lo, unsigned Width>
constexpr uint32_t GSField(uint64_t raw) {
    static_assert(Width > 0 && Width <= 32 && Lo + Width <= 64);
    return static_cast<uint32_t>((raw >> Lo) & ((uint64_t{1} << Width) - 1));
}

struct GIFRegPRIM {
    uint64_t raw;
    constexpr uint32_t prim() const { return GSField<0, 3>(raw); }  // primitive type
    constexpr uint32_t iip() const { return GSField<3, 1>(raw); }
    constexpr uint32_t tme() const { return GSField<4, 1>(raw); }
    constexpr uint32_t fge() const { return GSField<5, 1>(raw); }
    constexpr uint32_t abe() const { return GSField<6, 1>(raw); }
    constexpr uint32_t aa1() const { return GSField<7, 1>(raw); }
    constexpr uint32_t fst() const { return GSField<8, 1>(raw); }
    constexpr uint32_t ctxt() const { return GSField<9, 1>(raw); }
    constexpr uint32_t fix() const { return GSField<10, 1>(raw); }
};

struct GIFRegPRMODECONT {
    uint64_t raw;
    constexpr uint32_t ac() const { return GSField<0, 1>(raw); }
};

struct GIFRegTEX0 {
    uint64_t raw;
    constexpr uint32_t tbp0() const { return GSField<0, 14>(raw); }
    constexpr uint32_t tbw() const { return GSField<14, 6>(raw); }
    constexpr uint32_t psm() const { return GSField<20, 6>(raw); }
    constexpr uint32_t tw() const { return GSField<26, 4>(raw); }
    constexpr uint32_t th() const { return GSField<30, 4>(raw); }
    constexpr uint32_t tcc() const { return GSField<34, 1>(raw); }
    constexpr uint32_t tfx() const { return GSField<35, 2>(raw); }
    constexpr uint32_t cbp() const { return GSField<37, 14>(raw); }
    constexpr uint32_t cpsm() const { return GSField<51, 4>(raw); }
    constexpr uint32_t csm() const { return GSField<55, 1>(raw); }
    constexpr uint32_t csa() const { return GSField<56, 5>(raw); }
    constexpr uint32_t cld() const { return GSField<61, 3>(raw); }
};

struct GIFRegTEX1 {
    uint64_t raw;
    constexpr uint32_t lcm() const { return GSField<0, 1>(raw); }
    constexpr uint32_t mxl() const { return GSField<2, 3>(raw); }
    constexpr uint32_t mmag() const { return GSField<5, 1>(raw); }
    constexpr uint32_t mmin() const { return GSField<6, 3>(raw); }
    constexpr uint32_t mtba() const { return GSField<9, 1>(raw); }
    constexpr uint32_t l() const { return GSField<19, 2>(raw); }
    constexpr uint32_t k() const { return GSField<32, 12>(raw); }
};

// TEX2 carries the TEX0 fields PSM, CBP, CPSM, CSM, CSA and CLD.
inline constexpr uint64_t kGSTex2Mask = 0xFFFFFFE003F00000;

struct GIFRegCLAMP {
    uint64_t raw;
    constexpr uint32_t wms() const { return GSField<0, 2>(raw); }
    constexpr uint32_t wmt() const { return GSField<2, 2>(raw); }
    constexpr uint32_t minu() const { return GSField<4, 10>(raw); }
    constexpr uint32_t maxu() const { return GSField<14, 10>(raw); }
    constexpr uint32_t minv() const { return GSField<24, 10>(raw); }
    constexpr uint32_t maxv() const { return GSField<34, 10>(raw); }
};

struct GIFRegXYOFFSET {
    uint64_t raw;
    constexpr uint32_t ofx() const { return GSField<0, 16>(raw); }
    constexpr uint32_t ofy() const { return GSField<32, 16>(raw); }
};

struct GIFRegSCISSOR {
    uint64_t raw;
    constexpr uint32_t scax0() const { return GSField<0, 11>(raw); }
    constexpr uint32_t scax1() const { return GSField<16, 11>(raw); }
    constexpr uint32_t scay0() const { return GSField<32, 11>(raw); }
    constexpr uint32_t scay1() const { return GSField<48, 11>(raw); }
};

// MIPTBP1 holds levels 1-3, MIPTBP2 levels 4-6, in the same arrangement.
struct GIFRegMIPTBP {
    uint64_t raw;
    constexpr uint32_t tbp(unsigned level) const {
        return static_cast<uint32_t>(raw >> (20 * level)) & 0x3FFF;  // level 0..2 of the register
    }
    constexpr uint32_t tbw(unsigned level) const { return static_cast<uint32_t>(raw >> (20 * level + 14)) & 0x3F; }
};
using GIFRegMIPTBP1 = GIFRegMIPTBP;
using GIFRegMIPTBP2 = GIFRegMIPTBP;

struct GIFRegALPHA {
    uint64_t raw;
    constexpr uint32_t a() const { return GSField<0, 2>(raw); }
    constexpr uint32_t b() const { return GSField<2, 2>(raw); }
    constexpr uint32_t c() const { return GSField<4, 2>(raw); }
    constexpr uint32_t d() const { return GSField<6, 2>(raw); }
    constexpr uint32_t fix() const { return GSField<32, 8>(raw); }
};

struct GIFRegTEST {
    uint64_t raw;
    constexpr uint32_t ate() const { return GSField<0, 1>(raw); }
    constexpr uint32_t atst() const { return GSField<1, 3>(raw); }
    constexpr uint32_t aref() const { return GSField<4, 8>(raw); }
    constexpr uint32_t afail() const { return GSField<12, 2>(raw); }
    constexpr uint32_t date() const { return GSField<14, 1>(raw); }
    constexpr uint32_t datm() const { return GSField<15, 1>(raw); }
    constexpr uint32_t zte() const { return GSField<16, 1>(raw); }
    constexpr uint32_t ztst() const { return GSField<17, 2>(raw); }
};

struct GIFRegFBA {
    uint64_t raw;
    constexpr uint32_t fba() const { return GSField<0, 1>(raw); }
};

struct GIFRegFRAME {
    uint64_t raw;
    constexpr uint32_t fbp() const { return GSField<0, 9>(raw); }
    constexpr uint32_t fbw() const { return GSField<16, 6>(raw); }
    constexpr uint32_t psm() const { return GSField<24, 6>(raw); }
    constexpr uint32_t fbmsk() const { return GSField<32, 32>(raw); }
};

// The depth formats are stored with 0x30 in PSM.
struct GIFRegZBUF {
    uint64_t raw;
    constexpr uint32_t zbp() const { return GSField<0, 9>(raw); }
    constexpr uint32_t psm() const { return GSField<24, 6>(raw); }
    constexpr uint32_t zmsk() const { return GSField<32, 1>(raw); }
};

struct GIFRegTEXCLUT {
    uint64_t raw;
    constexpr uint32_t cbw() const { return GSField<0, 6>(raw); }
    constexpr uint32_t cou() const { return GSField<6, 6>(raw); }
    constexpr uint32_t cov() const { return GSField<12, 10>(raw); }
};

struct GIFRegSCANMSK {
    uint64_t raw;
    constexpr uint32_t msk() const { return GSField<0, 2>(raw); }
};

struct GIFRegTEXA {
    uint64_t raw;
    constexpr uint32_t ta0() const { return GSField<0, 8>(raw); }
    constexpr uint32_t aem() const { return GSField<15, 1>(raw); }
    constexpr uint32_t ta1() const { return GSField<32, 8>(raw); }
};

struct GIFRegFOGCOL {
    uint64_t raw;
    constexpr uint32_t fcr() const { return GSField<0, 8>(raw); }
    constexpr uint32_t fcg() const { return GSField<8, 8>(raw); }
    constexpr uint32_t fcb() const { return GSField<16, 8>(raw); }
};

// Sixteen 3-bit dither entries, one in each 4-bit slot.
struct GIFRegDIMX {
    uint64_t raw;
};

// DTHE, COLCLAMP and PABE: one switch in bit 0.
struct GIFRegSwitch {
    uint64_t raw;
    constexpr uint32_t on() const { return GSField<0, 1>(raw); }
};
using GIFRegDTHE = GIFRegSwitch;
using GIFRegCOLCLAMP = GIFRegSwitch;
using GIFRegPABE = GIFRegSwitch;

struct GIFRegBITBLTBUF {
    uint64_t raw;
    constexpr uint32_t sbp() const { return GSField<0, 14>(raw); }
    constexpr uint32_t sbw() const { return GSField<16, 6>(raw); }
    constexpr uint32_t spsm() const { return GSField<24, 6>(raw); }
    constexpr uint32_t dbp() const { return GSField<32, 14>(raw); }
    constexpr uint32_t dbw() const { return GSField<48, 6>(raw); }
    constexpr uint32_t dpsm() const { return GSField<56, 6>(raw); }
    // The source half as a read request names it.
    static constexpr GIFRegBITBLTBUF source(uint32_t sbp, uint32_t sbw, uint32_t spsm) {
        return {(sbp & 0x3FFFu) | (uint64_t{sbw} & 0x3F) << 16 | (uint64_t{spsm} & 0x3F) << 24};
    }
};

struct GIFRegTRXPOS {
    uint64_t raw;
    constexpr uint32_t ssax() const { return GSField<0, 11>(raw); }
    constexpr uint32_t ssay() const { return GSField<16, 11>(raw); }
    constexpr uint32_t dsax() const { return GSField<32, 11>(raw); }
    constexpr uint32_t dsay() const { return GSField<48, 11>(raw); }
    constexpr uint32_t diry() const { return GSField<59, 1>(raw); }
    constexpr uint32_t dirx() const { return GSField<60, 1>(raw); }
};

struct GIFRegTRXREG {
    uint64_t raw;
    constexpr uint32_t rrw() const { return GSField<0, 12>(raw); }
    constexpr uint32_t rrh() const { return GSField<32, 12>(raw); }
};

// XDIR: 0 host to local, 1 local to host, 2 local to local, 3 no transfer.
struct GIFRegTRXDIR {
    uint64_t raw;
    constexpr uint32_t xdir() const { return GSField<0, 2>(raw); }
};
inline constexpr uint32_t kGSXdirHostToLocal = 0;
inline constexpr uint32_t kGSXdirLocalToHost = 1;
inline constexpr uint32_t kGSXdirLocalToLocal = 2;
inline constexpr uint32_t kGSXdirNone = 3;

// The 128-bit GIF tag: the tag proper in the first 64 bits, sixteen 4-bit register descriptors in the last.
struct GIFTag {
    uint64_t tag;
    uint64_t regs;
    constexpr uint32_t nloop() const { return GSField<0, 15>(tag); }
    constexpr uint32_t eop() const { return GSField<15, 1>(tag); }
    constexpr uint32_t pre() const { return GSField<46, 1>(tag); }
    constexpr uint32_t prim() const { return GSField<47, 11>(tag); }
    constexpr uint32_t flg() const { return GSField<58, 2>(tag); }
    constexpr uint32_t nreg() const { return GSField<60, 4>(tag); }  // 0 means 16
    constexpr uint32_t reg(unsigned i) const { return static_cast<uint32_t>(regs >> (4 * i)) & 0xF; }
};

// FLG: how the loops of a tag carry their data.
inline constexpr uint32_t kGifFlgPacked = 0;
inline constexpr uint32_t kGifFlgReglist = 1;
inline constexpr uint32_t kGifFlgImage = 2;  // 3 is taken as IMAGE too

// PACKED register descriptors.
namespace gif_reg {
inline constexpr uint8_t PRIM = 0x0;
inline constexpr uint8_t RGBA = 0x1;
inline constexpr uint8_t STQ = 0x2;
inline constexpr uint8_t UV = 0x3;
inline constexpr uint8_t XYZF2 = 0x4;
inline constexpr uint8_t XYZ2 = 0x5;
inline constexpr uint8_t TEX0_1 = 0x6;
inline constexpr uint8_t TEX0_2 = 0x7;
inline constexpr uint8_t CLAMP_1 = 0x8;
inline constexpr uint8_t CLAMP_2 = 0x9;
inline constexpr uint8_t FOG = 0xA;
inline constexpr uint8_t XYZF3 = 0xC;
inline constexpr uint8_t XYZ3 = 0xD;
inline constexpr uint8_t AD = 0xE;
inline constexpr uint8_t NOP = 0xF;
}  // namespace gif_reg

// GS register addresses of the A+D and REGLIST forms.
namespace gs_reg {
inline constexpr uint8_t PRIM = 0x00;
inline constexpr uint8_t RGBAQ = 0x01;
inline constexpr uint8_t ST = 0x02;
inline constexpr uint8_t UV = 0x03;
inline constexpr uint8_t XYZF2 = 0x04;
inline constexpr uint8_t XYZ2 = 0x05;
inline constexpr uint8_t TEX0_1 = 0x06;
inline constexpr uint8_t TEX0_2 = 0x07;
inline constexpr uint8_t CLAMP_1 = 0x08;
inline constexpr uint8_t CLAMP_2 = 0x09;
inline constexpr uint8_t FOG = 0x0A;
inline constexpr uint8_t XYZF3 = 0x0C;
inline constexpr uint8_t XYZ3 = 0x0D;
inline constexpr uint8_t RGBAQ_ALIAS = 0x11;
inline constexpr uint8_t TEX1_1 = 0x14;
inline constexpr uint8_t TEX1_2 = 0x15;
inline constexpr uint8_t TEX2_1 = 0x16;
inline constexpr uint8_t TEX2_2 = 0x17;
inline constexpr uint8_t XYOFFSET_1 = 0x18;
inline constexpr uint8_t XYOFFSET_2 = 0x19;
inline constexpr uint8_t PRMODECONT = 0x1A;
inline constexpr uint8_t PRMODE = 0x1B;
inline constexpr uint8_t TEXCLUT = 0x1C;
inline constexpr uint8_t SCANMSK = 0x22;
inline constexpr uint8_t MIPTBP1_1 = 0x34;
inline constexpr uint8_t MIPTBP1_2 = 0x35;
inline constexpr uint8_t MIPTBP2_1 = 0x36;
inline constexpr uint8_t MIPTBP2_2 = 0x37;
inline constexpr uint8_t TEXA = 0x3B;
inline constexpr uint8_t FOGCOL = 0x3D;
inline constexpr uint8_t TEXFLUSH = 0x3F;
inline constexpr uint8_t SCISSOR_1 = 0x40;
inline constexpr uint8_t SCISSOR_2 = 0x41;
inline constexpr uint8_t ALPHA_1 = 0x42;
inline constexpr uint8_t ALPHA_2 = 0x43;
inline constexpr uint8_t DIMX = 0x44;
inline constexpr uint8_t DTHE = 0x45;
inline constexpr uint8_t COLCLAMP = 0x46;
inline constexpr uint8_t TEST_1 = 0x47;
inline constexpr uint8_t TEST_2 = 0x48;
inline constexpr uint8_t PABE = 0x49;
inline constexpr uint8_t FBA_1 = 0x4A;
inline constexpr uint8_t FBA_2 = 0x4B;
inline constexpr uint8_t FRAME_1 = 0x4C;
inline constexpr uint8_t FRAME_2 = 0x4D;
inline constexpr uint8_t ZBUF_1 = 0x4E;
inline constexpr uint8_t ZBUF_2 = 0x4F;
inline constexpr uint8_t BITBLTBUF = 0x50;
inline constexpr uint8_t TRXPOS = 0x51;
inline constexpr uint8_t TRXREG = 0x52;
inline constexpr uint8_t TRXDIR = 0x53;
inline constexpr uint8_t HWREG = 0x54;
inline constexpr uint8_t SIGNAL = 0x60;
inline constexpr uint8_t FINISH = 0x61;
inline constexpr uint8_t LABEL = 0x62;
}  // namespace gs_reg

// The privileged GS registers as the host layer keeps them: an 8 KiB block of 64-bit registers in the GS
// hardware layout, one register every 16 bytes from PMODE at 0x0000 and CSR at 0x1000.
struct GSPrivilegedRegisters {
    uint64_t PMODE, pad0;
    uint64_t SMODE1, pad1;
    uint64_t SMODE2, pad2;
    uint64_t SRFSH, pad3;
    uint64_t SYNCH1, pad4;
    uint64_t SYNCH2, pad5;
    uint64_t SYNCV, pad6;
    uint64_t DISPFB1, pad7;
    uint64_t DISPLAY1, pad8;
    uint64_t DISPFB2, pad9;
    uint64_t DISPLAY2, pad10;
    uint64_t EXTBUF, pad11;
    uint64_t EXTDATA, pad12;
    uint64_t EXTWRITE, pad13;
    uint64_t BGCOLOR, pad14;
    uint8_t unused0[0x1000 - 0xF0];
    uint64_t CSR, pad15;
    uint8_t unused1[0x2000 - 0x1010];

    // PMODE EN1 (bit 0) and EN2 (bit 1): read circuit 1 or 2 is on.
    constexpr bool circuitEnabled(int circuit) const { return (PMODE >> circuit & 1) != 0; }
    // DISPFB1/2 FBP (bits 0-8): the base of the framebuffer a circuit reads, in 2048-word pages.
    constexpr uint32_t displayFbp(int circuit) const { return GSField<0, 9>(circuit == 0 ? DISPFB1 : DISPFB2); }
    // The registers as a text file at path.
    void DumpText(const std::string& path) const;
};
static_assert(sizeof(GSPrivilegedRegisters) == 0x2000);
static_assert(offsetof(GSPrivilegedRegisters, DISPFB1) == 0x70 && offsetof(GSPrivilegedRegisters, BGCOLOR) == 0xE0);
static_assert(offsetof(GSPrivilegedRegisters, CSR) == 0x1000);
