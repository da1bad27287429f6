// The lower instructions of the division unit (DIV, SQRT, RSQRT, WAITQ) and of the elementary-function unit
// (ESADD ... EEXP, WAITP). They compute at once into the pending results `q` and `p`; the pipeline publishes
// those as Q and P when the latency has passed. WAITQ and WAITP only wait, which their register usage does.
//
// All arithmetic runs under the VU's MXCSR, double precision included; this file is built without
// floating-point contraction.

#include <cmath>

#include "vu/InterpVu.h"
#include "vu/InterpVuFlags.h"

namespace {

// Reads one lane through the operand rule (VU0's clamp switch on both VUs).
struct Reader {
    const VuUnitState& s;
    bool clamp;
    float operator()(uint32_t reg, unsigned lane) const { return vuOperandFloat(s.vf[reg].u[lane], clamp); }
};

// A computed result through the same rule before it is stored.
inline uint32_t normalise(float v, bool clamp) {
    return vuBits(vuOperandFloat(vuBits(v), clamp));
}

// The division sets I (invalid) or D (divide by zero) in the working status word and, with them, their sticky
// copies IS and DS; the FDIV retirement ORs those into VI16, so a later valid division clears I and D but
// keeps IS and DS.
inline void setDivisionFlags(VuUnitState& s, uint32_t flags) {
    if (flags & kStatusI) flags |= kStatusIS;
    if (flags & kStatusD) flags |= kStatusDS;
    s.statusFlag |= flags;
}
inline void clearDivisionFlags(VuUnitState& s) {
    s.statusFlag &= ~(kStatusI | kStatusD);
}

template <unsigned Vu>
void opDIV() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const Reader read{s, vuOperandClamp()};
    const float d = read(in.ft(), in.ftf());
    const float n = read(in.fs(), in.fsf());
    clearDivisionFlags(s);
    if (d == 0.0f) {
        setDivisionFlags(s, n == 0.0f ? kStatusI : kStatusD);
        const uint32_t sign = (s.vf[in.fs()].u[in.fsf()] ^ s.vf[in.ft()].u[in.ftf()]) & kFloatSign;
        s.q.u[0] = kFloatMaxMagnitude | sign;
        return;
    }
    s.q.u[0] = normalise(n / d, read.clamp);
}

template <unsigned Vu>
void opSQRT() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const Reader read{s, vuOperandClamp()};
    const float v = read(in.ft(), in.ftf());
    clearDivisionFlags(s);
    if (v < 0.0f) setDivisionFlags(s, kStatusI);
    s.q.u[0] = normalise(std::sqrt(std::fabs(v)), read.clamp);
}

template <unsigned Vu>
void opRSQRT() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const Reader read{s, vuOperandClamp()};
    const float r = read(in.ft(), in.ftf());
    const float n = read(in.fs(), in.fsf());
    clearDivisionFlags(s);
    if (r == 0.0f) {
        const uint32_t sign = (s.vf[in.fs()].u[in.fsf()] ^ s.vf[in.ft()].u[in.ftf()]) & kFloatSign;
        if (n == 0.0f) {
            setDivisionFlags(s, kStatusD | kStatusI);
            s.q.u[0] = sign;
        } else {
            setDivisionFlags(s, kStatusD);
            s.q.u[0] = sign | kFloatMaxMagnitude;
        }
        return;
    }
    if (r < 0.0f) setDivisionFlags(s, kStatusI);
    const float root = std::sqrt(std::fabs(r));
    s.q.u[0] = normalise(n / root, read.clamp);
}

// ---------------------------------------------------------------------------------------------------------
// EFU. The series coefficients are single-precision constants widened to double.

constexpr uint32_t kAtanBits[8] = {0x3F7FFFF5, 0xBEAAA61C, 0x3E4C40A6, 0xBE0E6C63,
                                   0x3DC577DF, 0xBD6501C4, 0x3CB31652, 0xBB84D7E7};  // powers 1, 3, ..., 15
constexpr uint32_t kQuarterPiBits = 0x3F490FDB;
constexpr uint32_t kSinBits[4] = {0xBE2AAAA4, 0x3C08873E, 0xB94FB21F, 0x362E9C14};  // powers 3, 5, 7, 9
constexpr uint32_t kExpBits[6] = {0x3E7FFFA8, 0x3D0007F4, 0x3B29D3FF,
                                  0x3933E553, 0x36B63510, 0x353961AC};  // powers 1 to 6

inline double coefficient(uint32_t bits) {
    return static_cast<double>(vuFloat(bits));
}
inline double power(float t, int k) {
    return std::pow(static_cast<double>(t), static_cast<double>(k));
}

// (y*y + x*x) + z*z, the first two squares summed first.
inline float squareSum(const Reader& read, uint32_t fs) {
    const float x = read(fs, 0), y = read(fs, 1), z = read(fs, 2);
    const float yy = y * y, xx = x * x, zz = z * z;
    const float xy = yy + xx;
    return xy + zz;
}

// The arctangent series of t plus a quarter of pi.
inline uint32_t atanSeries(float t, bool clamp) {
    const float first = t * vuFloat(kAtanBits[0]);
    double a = static_cast<double>(first);
    for (int term = 1; term < 8; ++term) a = a + power(t, 2 * term + 1) * coefficient(kAtanBits[term]);
    const float sum = static_cast<float>(a) + vuFloat(kQuarterPiBits);
    return normalise(sum, clamp);
}

template <unsigned Vu>
void opESADD() {
    VuUnitState& s = interpVuState<Vu>();
    const Reader read{s, vuOperandClamp()};
    s.p.u[0] = vuBits(squareSum(read, VuInstr{s.code}.fs()));
}

template <unsigned Vu>
void opERSADD() {
    VuUnitState& s = interpVuState<Vu>();
    const Reader read{s, vuOperandClamp()};
    const float sum = squareSum(read, VuInstr{s.code}.fs());
    s.p.u[0] = vuBits(sum == 0.0f ? sum : 1.0f / sum);
}

template <unsigned Vu>
void opELENG() {
    VuUnitState& s = interpVuState<Vu>();
    const Reader read{s, vuOperandClamp()};
    const float sum = squareSum(read, VuInstr{s.code}.fs());
    s.p.u[0] = vuBits(sum < 0.0f || std::isnan(sum) ? sum : std::sqrt(sum));
}

template <unsigned Vu>
void opERLENG() {
    VuUnitState& s = interpVuState<Vu>();
    const Reader read{s, vuOperandClamp()};
    const float sum = squareSum(read, VuInstr{s.code}.fs());
    if (sum < 0.0f || std::isnan(sum)) {
        s.p.u[0] = vuBits(sum);
        return;
    }
    const float root = std::sqrt(sum);
    s.p.u[0] = vuBits(root == 0.0f ? root : 1.0f / root);
}

template <unsigned Vu>
void opESUM() {
    VuUnitState& s = interpVuState<Vu>();
    const Reader read{s, vuOperandClamp()};
    const uint32_t fs = VuInstr{s.code}.fs();
    const float xy = read(fs, 0) + read(fs, 1);
    const float xyz = xy + read(fs, 2);
    s.p.u[0] = vuBits(xyz + read(fs, 3));
}

template <unsigned Vu>
void opERCPR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const float t = Reader{s, vuOperandClamp()}(in.fs(), in.fsf());
    s.p.u[0] = vuBits(t == 0.0f ? t : static_cast<float>(1.0 / static_cast<double>(t)));
}

template <unsigned Vu>
void opESQRT() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const float t = Reader{s, vuOperandClamp()}(in.fs(), in.fsf());
    s.p.u[0] = vuBits(t < 0.0f || std::isnan(t) ? t : std::sqrt(t));
}

template <unsigned Vu>
void opERSQRT() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const float t = Reader{s, vuOperandClamp()}(in.fs(), in.fsf());
    if (t < 0.0f || std::isnan(t)) {
        s.p.u[0] = vuBits(t);
        return;
    }
    const float root = std::sqrt(t);
    s.p.u[0] = vuBits(root == 0.0f ? root : 1.0f / root);
}

template <unsigned Vu>
void opEATAN() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const Reader read{s, vuOperandClamp()};
    const float x = read(in.fs(), in.fsf());
    const float num = x - 1.0f, den = x + 1.0f;
    s.p.u[0] = atanSeries(num / den, read.clamp);
}

// EATANxy and EATANxz: the arctangent of fs.y / fs.x or fs.z / fs.x.
template <unsigned Vu, unsigned Lane>
void eatanPairOp() {
    VuUnitState& s = interpVuState<Vu>();
    const Reader read{s, vuOperandClamp()};
    const uint32_t fs = VuInstr{s.code}.fs();
    const float x = read(fs, 0), y = read(fs, Lane);
    const float num = y - x, den = x + y;
    s.p.u[0] = atanSeries(num / den, read.clamp);
}

template <unsigned Vu>
void opESIN() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const Reader read{s, vuOperandClamp()};
    const float t = read(in.fs(), in.fsf());
    double a = static_cast<double>(t);
    for (int term = 0; term < 4; ++term) a = a + power(t, 2 * term + 3) * coefficient(kSinBits[term]);
    s.p.u[0] = normalise(static_cast<float>(a), read.clamp);
}

// The fourth power of a series for e^(t/4), inverted: e^-t.
template <unsigned Vu>
void opEEXP() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const Reader read{s, vuOperandClamp()};
    const float t = read(in.fs(), in.fsf());
    double a = power(t, 2) * coefficient(kExpBits[1]);
    const float linear = t * vuFloat(kExpBits[0]);
    const float onePlus = 1.0f + linear;
    a = a + static_cast<double>(onePlus);
    for (int k = 3; k <= 6; ++k) a = a + power(t, k) * coefficient(kExpBits[k - 1]);
    const float u = static_cast<float>(a);
    const float v = vuFloat(normalise(static_cast<float>(std::pow(static_cast<double>(u), 4.0)), read.clamp));
    s.p.u[0] = vuBits(1.0f / v);
}

}  // namespace

template <unsigned Vu>
void interpVuAddFdivEfuOps(VuOpTables& t) {
    t.lowerThird[0][0x0E] = &opDIV<Vu>;
    t.lowerThird[1][0x0E] = &opSQRT<Vu>;
    t.lowerThird[2][0x0E] = &opRSQRT<Vu>;
    t.lowerThird[3][0x0E] = &interpVuEmptyOp;  // WAITQ

    t.lowerThird[0][0x1C] = &opESADD<Vu>;
    t.lowerThird[1][0x1C] = &opERSADD<Vu>;
    t.lowerThird[2][0x1C] = &opELENG<Vu>;
    t.lowerThird[3][0x1C] = &opERLENG<Vu>;
    t.lowerThird[0][0x1D] = &eatanPairOp<Vu, 1>;  // EATANxy
    t.lowerThird[1][0x1D] = &eatanPairOp<Vu, 2>;  // EATANxz
    t.lowerThird[2][0x1D] = &opESUM<Vu>;
    t.lowerThird[0][0x1E] = &opESQRT<Vu>;
    t.lowerThird[1][0x1E] = &opERSQRT<Vu>;
    t.lowerThird[2][0x1E] = &opERCPR<Vu>;
    t.lowerThird[3][0x1E] = &interpVuEmptyOp;  // WAITP
    t.lowerThird[0][0x1F] = &opESIN<Vu>;
    t.lowerThird[1][0x1F] = &opEATAN<Vu>;
    t.lowerThird[2][0x1F] = &opEEXP<Vu>;
}

template void interpVuAddFdivEfuOps<0>(VuOpTables&);
template void interpVuAddFdivEfuOps<1>(VuOpTables&);
