// libvu0: vector and matrix arithmetic on guest operands in host single precision. Operands are read
// into host copies before the destination is written, so a destination may be any source. None of
// these touch the VU0 registers or VU0 memory.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

using Vec = std::array<float, 4>;  // x, y, z, w
using IVec = std::array<int32_t, 4>;
using Mat = std::array<Vec, 4>;  // rows M[0]..M[3]
// Operands are copied from guest memory into these types as raw bytes, so their sizes must equal
// the 16-byte and 64-byte guest blocks.
static_assert(sizeof(Vec) == 16 && sizeof(IVec) == 16 && sizeof(Mat) == 64);

constexpr float kNormalizeThreshold = 1.0e-6f;  // 0x358637BD
constexpr float kScreenSize = 4096.0f;
constexpr uint32_t kClipNegative = 0x80, kClipZeroOrNan = 0x40;
constexpr uint32_t kUnitMatrixReportLimit = 8;
constexpr int kT0 = 4;  // argument index of t0

uint32_t g_unitMatrixFailures = 0;  // game thread only

// One service call: v0 starts as 0, operands are read in order until one cannot be, and the result
// is written only when all of them were read.
class Vu0Call {
public:
    // A null rdram leaves m_ok false from the start, which turns later reads into zeros and the
    // write into nothing. A service with a result of its own must set v0 after construction.
    Vu0Call(uint8_t* rdram, R5900Context* ctx) : m_rdram(rdram), m_ctx(*ctx), m_ok(rdram != nullptr) {
        setReturn64(m_ctx, 0);
    }

    template <typename T>
    T read(int arg) {
        // Zero-filled so that the caller still has a value to calculate with once a read has
        // failed. The failure sticks: later operands are not fetched and write leaves the
        // destination alone.
        T value{};
        if (m_ok) m_ok = readGuestBlock(m_rdram, argU32(m_ctx, arg), &value, sizeof value);
        return value;
    }
    Vec vec(int arg) { return read<Vec>(arg); }
    Mat mat(int arg) { return read<Mat>(arg); }
    float f(int n) const { return argFloat(m_ctx, n); }
    bool ok() const { return m_ok; }

    template <typename T>
    void write(const T& value, size_t bytes = sizeof(T)) {
        if (m_ok) writeGuestBlock(m_rdram, argU32(m_ctx, 0), &value, bytes);
    }

    uint8_t* rdram() const { return m_rdram; }
    R5900Context& ctx() { return m_ctx; }

private:
    uint8_t* m_rdram;
    R5900Context& m_ctx;
    bool m_ok;
};

// The vector's components weight the rows, so M[3] acts as the translation when w is 1. With unit
// rows and M[3] = {5, 0, 0, 1}, the vector {1, 2, 3, 1} becomes {6, 2, 3, 1}.
Vec applyMatrix(const Mat& m, const Vec& v) {
    Vec out{};
    for (int j = 0; j < 4; ++j) out[j] = m[0][j] * v[0] + m[1][j] * v[1] + m[2][j] * v[2] + m[3][j] * v[3];
    return out;
}

// Row n of A·B is Apply(A, B[n]).
Mat vu0MatrixProduct(const Mat& a, const Mat& b) {
    // Applying the result to a vector equals applying b first and then a, so the argument order
    // matters.
    Mat out{};
    for (int n = 0; n < 4; ++n) out[n] = applyMatrix(a, b[n]);
    return out;
}

Mat vu0FillUnitMatrix() {
    Mat m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1.0f;
    return m;
}

float dot3(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0], 0.0f};
}

Vec normalized(const Vec& u) {
    const float length = std::sqrt(dot3(u, u));
    // Written as a negated comparison so that a NaN length also ends here. {3, 4, 0} has length 5
    // and gives {0.6, 0.8, 0, 0}.
    if (!(length > kNormalizeThreshold)) return {0.0f, 0.0f, 0.0f, 0.0f};
    const float inverse = 1.0f / length;
    return {u[0] * inverse, u[1] * inverse, u[2] * inverse, 0.0f};
}

// 1/q, or 0 when q is zero or NaN.
float safeReciprocal(float q) {
    return (q == 0.0f || std::isnan(q)) ? 0.0f : 1.0f / q;
}

// Toward zero; NaN and values outside the signed 32-bit range give 0x80000000.
int32_t truncToInt(float value) {
    // NaN fails both comparisons, so the negation catches it as well. The test must precede the
    // cast, because casting a float outside the int32_t range is undefined in C++.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

template <typename Fn>
Vec lanes(const Vec& a, const Vec& b, Fn fn) {
    return {fn(a[0], b[0]), fn(a[1], b[1]), fn(a[2], b[2]), fn(a[3], b[3])};
}

Vec scaled(const Vec& v, float s) {
    return {v[0] * s, v[1] * s, v[2] * s, v[3] * s};
}

Vec withW(Vec v, float w) {
    v[3] = w;
    return v;
}

Mat rotationZ(float angle) {
    const float s = std::sin(angle), c = std::cos(angle);
    Mat r = vu0FillUnitMatrix();
    r[0] = {c, s, 0, 0};
    r[1] = {-s, c, 0, 0};
    return r;
}
// A quarter turn carries z to x and x to minus z, which is why the minus sign sits in the upper of
// the two rows here, unlike in the other two rotations.
Mat rotationY(float angle) {
    const float s = std::sin(angle), c = std::cos(angle);
    Mat r = vu0FillUnitMatrix();
    r[0] = {c, 0, -s, 0};
    r[2] = {s, 0, c, 0};
    return r;
}
Mat rotationX(float angle) {
    const float s = std::sin(angle), c = std::cos(angle);
    Mat r = vu0FillUnitMatrix();
    r[1] = {0, c, s, 0};
    r[2] = {0, -s, c, 0};
    return r;
}

// The sign bit is tested rather than value < 0, so negative zero gives 0xC0 while positive zero
// gives 0x40.
uint32_t clipFlag(float value) {
    uint32_t flags = std::signbit(value) ? kClipNegative : 0;
    if (value == 0.0f || std::isnan(value)) flags |= kClipZeroOrNan;
    return flags;
}

// The result is 0 exactly when x and y lie strictly between 0 and 4096 and w is positive; z is not
// looked at. An x of 4096 gives 0x40 through the difference 0, an x of 5000 gives 0x80.
uint32_t vu0ScreenClipFlags(const Vec& v) {
    return clipFlag(v[0]) | clipFlag(v[1]) | clipFlag(v[3]) | clipFlag(kScreenSize - v[0]) |
           clipFlag(kScreenSize - v[1]);
}

// x and y get four fraction bits in both modes; mode decides whether z and w do too. For a
// transformed point {100, 50, 200, 2}, q is 0.5 and the result is {800, 400, 1600, 32} without
// mode and {800, 400, 100, 2} with it.
IVec rotTransPers(const Mat& m, const Vec& v, bool mode) {
    const Vec p = applyMatrix(m, v);
    const float q = safeReciprocal(p[3]);
    if (!mode)
        return {truncToInt(p[0] * q * 16.0f), truncToInt(p[1] * q * 16.0f), truncToInt(p[2] * q * 16.0f),
                truncToInt(p[3] * 16.0f)};
    return {truncToInt(p[0] * q * 16.0f), truncToInt(p[1] * q * 16.0f), truncToInt(p[2] * q), truncToInt(p[3])};
}

bool writeGuestMatrixBytes(uint8_t* rdram, PS2Memory* memory, uint32_t address, const Mat& m) {
    return writeGuestBytes(rdram, memory, address, &m, sizeof m);
}

// fn gets the lane of argument 1 first, so subtraction gives argument 1 minus argument 2. The w
// lane is treated like the others.
template <typename Fn>
void vectorOp(uint8_t* rdram, R5900Context* ctx, Fn fn) {
    Vu0Call call(rdram, ctx);
    const Vec a = call.vec(1), b = call.vec(2);
    call.write(lanes(a, b, fn));
}

template <typename Fn>
void scalarOp(uint8_t* rdram, R5900Context* ctx, bool keepW, Fn fn) {
    Vu0Call call(rdram, ctx);
    const Vec v = call.vec(1);
    const Vec out = fn(v, call.f(0));
    call.write(keepW ? withW(out, v[3]) : out);
}

// The rotation is the left factor, so it acts after the transform already in m, and the
// translation row of m is rotated too.
template <typename Rotation>
void rotateBy(uint8_t* rdram, R5900Context* ctx, Rotation rotation) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    call.write(vu0MatrixProduct(rotation(call.f(0)), m));
}

}  // namespace

void sceVu0ecossin(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const float t = call.f(0);
    call.write(Vec{std::cos(t), std::sin(t), 0.0f, 0.0f});
}

void sceVu0AddVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    vectorOp(rdram, ctx, [](float a, float b) { return a + b; });
}
void sceVu0SubVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    vectorOp(rdram, ctx, [](float a, float b) { return a - b; });
}
void sceVu0MulVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    vectorOp(rdram, ctx, [](float a, float b) { return a * b; });
}

void sceVu0ApplyMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    const Vec v = call.vec(2);
    call.write(applyMatrix(m, v));
}

// The camera axes x, y and z go into the columns, so applying the matrix takes dot products with
// them, and the last row moves p to the origin. With p = {0, 0, 10}, d = {0, 0, 1} and u = {0, 1,
// 0} the axes are the unit ones and the last row is {0, 0, -10, 1}. A u parallel to d makes x and
// y zero.
void sceVu0CameraMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec p = call.vec(1), d = call.vec(2), u = call.vec(3);
    const Vec x = normalized(cross(u, d));
    const Vec z = normalized(d);
    const Vec y = cross(z, x);
    call.write(Mat{Vec{x[0], y[0], z[0], 0.0f}, Vec{x[1], y[1], z[1], 0.0f}, Vec{x[2], y[2], z[2], 0.0f},
                   Vec{-dot3(x, p), -dot3(y, p), -dot3(z, p), 1.0f}});
}

void sceVu0ClampVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec v = call.vec(1);
    const float low = call.f(0), high = call.f(1);
    Vec out{};
    // The lower bound is applied first, so high wins when low exceeds high. A NaN component fails
    // the comparison in std::max and is replaced by low.
    for (int i = 0; i < 4; ++i) out[i] = std::min(high, std::max(low, v[i]));
    call.write(out);
}

// Returns 0 as soon as one vertex is inside the bounds and 1 when none was found. A count of zero
// or less gives 1, while an unreadable bound or matrix leaves the 0 that Vu0Call set.
void sceVu0ClipAll(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec mn = call.vec(0), mx = call.vec(1);
    const Mat m = call.mat(2);
    if (!call.ok()) return;
    const int32_t count = argS32(*ctx, kT0);
    const uint32_t vertices = argU32(*ctx, 3);
    for (int32_t i = 0; i < count; ++i) {
        Vec v{};
        if (!readGuestBlock(rdram, vertices + 16 * static_cast<uint32_t>(i), &v, sizeof v)) break;
        const Vec p = applyMatrix(m, v);
        const float x = p[0], y = p[1], w = p[3];
        // Multiplying the bounds by w avoids a divide. For x = 1000, w = 2 and bounds 0 and 640,
        // both 1000 and 640 * 2 - 1000 = 280 are positive, so x passes. w is held against the
        // fourth components.
        const bool inside = x - mn[0] * w > 0 && y - mn[1] * w > 0 && w - mn[3] > 0 && mx[0] * w - x > 0 &&
                            mx[1] * w - y > 0 && mx[3] - w > 0;
        if (inside) return setReturn64(*ctx, 0);
    }
    setReturn64(*ctx, 1);
}

void sceVu0ClipScreen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec v = call.vec(0);
    if (call.ok()) setReturn64(*ctx, vu0ScreenClipFlags(v));
}

// Does without Vu0Call because that class stops at the first failed read; here an unreadable
// vector is passed over and the others still add their flags.
void sceVu0ClipScreen3(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 0);
    if (rdram == nullptr) return;
    uint32_t flags = 0;
    for (int arg = 0; arg < 3; ++arg) {
        Vec v{};
        if (readGuestBlock(rdram, argU32(*ctx, arg), &v, sizeof v)) flags |= vu0ScreenClipFlags(v);
    }
    setReturn64(*ctx, flags);
}

void sceVu0CopyMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    call.write(call.mat(1));
}
void sceVu0CopyVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    call.write(call.vec(1));
}
void sceVu0CopyVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    // Twelve bytes are stored, so the destination keeps its own w, yet the source must be readable
    // for all sixteen.
    call.write(call.vec(1), 3 * sizeof(float));
}

void sceVu0DivVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scalarOp(rdram, ctx, false, [](const Vec& v, float q) { return scaled(v, safeReciprocal(q)); });
}
void sceVu0DivVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scalarOp(rdram, ctx, true, [](const Vec& v, float q) { return scaled(v, safeReciprocal(q)); });
}
void sceVu0ScaleVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scalarOp(rdram, ctx, false, [](const Vec& v, float s) { return scaled(v, s); });
}
void sceVu0ScaleVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    scalarOp(rdram, ctx, true, [](const Vec& v, float s) { return scaled(v, s); });
}

// The plane is a*x + b*y + c*z = 1. With mode set, l is the point the projection spreads from and
// w carries the divisor; otherwise l is a direction and a w of 1 stays 1.
void sceVu0DropShadowMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec l = call.vec(1);
    const bool mode = argU32(*ctx, 2) != 0;
    const float a = call.f(0), b = call.f(1), c = call.f(2);
    const float r = l[0] * a + l[1] * b + l[2] * c;
    Mat out{};
    if (mode) {
        out[0] = {1 - r + l[0] * a, l[1] * a, l[2] * a, a};
        out[1] = {l[0] * b, 1 - r + l[1] * b, l[2] * b, b};
        out[2] = {l[0] * c, l[1] * c, 1 - r + l[2] * c, c};
        out[3] = {-l[0], -l[1], -l[2], -r};
    } else {
        // With l = {1, 1, 0} and the plane y = 1, r is 1 and k is -1, and the point {2, 3, 0, 1}
        // lands on {0, 1, 0, 1}. A direction parallel to the plane has r = 0, which makes k 0 and
        // sends points to the origin.
        const float k = -safeReciprocal(r);
        out[0] = {(l[0] * a - r) * k, l[1] * a * k, l[2] * a * k, 0};
        out[1] = {l[0] * b * k, (l[1] * b - r) * k, l[2] * b * k, 0};
        out[2] = {l[0] * c * k, l[1] * c * k, (l[2] * c - r) * k, 0};
        out[3] = {-(l[0] * k), -(l[1] * k), -(l[2] * k), 1};
    }
    call.write(out);
}

void sceVu0FTOI0Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec v = call.vec(1);
    call.write(IVec{truncToInt(v[0]), truncToInt(v[1]), truncToInt(v[2]), truncToInt(v[3])});
}
void sceVu0FTOI4Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    // Scaling comes before truncation so that four fraction bits survive: 1.5 becomes 24.
    const Vec v = scaled(call.vec(1), 16.0f);
    call.write(IVec{truncToInt(v[0]), truncToInt(v[1]), truncToInt(v[2]), truncToInt(v[3])});
}

void sceVu0ITOF0Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const IVec v = call.read<IVec>(1);
    call.write(Vec{float(v[0]), float(v[1]), float(v[2]), float(v[3])});
}
void sceVu0ITOF4Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const IVec v = call.read<IVec>(1);
    call.write(scaled(Vec{float(v[0]), float(v[1]), float(v[2]), float(v[3])}, 0.0625f));
}
void sceVu0ITOF12Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const IVec v = call.read<IVec>(1);
    call.write(scaled(Vec{float(v[0]), float(v[1]), float(v[2]), float(v[3])}, 0.000244140625f));
}

void sceVu0InnerProduct(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    // Cleared before the operands are read, so a failed read returns 0 in the float register as
    // well as in v0.
    setReturnFloat(*ctx, 0.0f);
    const Vec a = call.vec(0), b = call.vec(1);
    if (!call.ok()) return;
    const float p = dot3(a, b);
    setReturnFloat(*ctx, p);
    setReturn(*ctx, floatBits(p));
}

void sceVu0InterVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec a = call.vec(1), b = call.vec(2);
    const float t = call.f(0);
    // t weights the first vector: with t = 0.25, lanes 8 and 4 give 2 + 3 = 5.
    call.write(lanes(a, b, [t](float x, float y) { return x * t + y * (1.0f - t); }));
}
void sceVu0InterVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec a = call.vec(1), b = call.vec(2);
    const float t = call.f(0);
    call.write(withW(lanes(a, b, [t](float x, float y) { return x * t + y * (1.0f - t); }), a[3]));
}

// Holds for a matrix whose upper 3x3 rows are perpendicular unit vectors, since the transpose is
// then the inverse. A scale of 2 comes back as 2, not 0.5. The last row undoes the translation:
// unit rows with {5, 0, 0, 1} give {-5, 0, 0, 1}.
void sceVu0InversMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    const Vec t = m[3];
    call.write(Mat{Vec{m[0][0], m[1][0], m[2][0], 0.0f}, Vec{m[0][1], m[1][1], m[2][1], 0.0f},
                   Vec{m[0][2], m[1][2], m[2][2], 0.0f}, Vec{-dot3(m[0], t), -dot3(m[1], t), -dot3(m[2], t), m[3][3]}});
}

void sceVu0LightColorMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec r0 = call.vec(1), r1 = call.vec(2), r2 = call.vec(3), r3 = call.vec(kT0);
    call.write(Mat{r0, r1, r2, r3});
}

void sceVu0MulMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat a = call.mat(1), b = call.mat(2);
    call.write(vu0MatrixProduct(a, b));
}

// The three directions are normalised, negated and put in columns, so applying the matrix to a
// normal gives one dot product per direction. A first direction {0, -2, 0} and the normal {0, 1,
// 0} give 1 in the x lane.
void sceVu0NormalLightMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec a = call.vec(1), b = call.vec(2), c = call.vec(3);
    const Vec n0 = normalized(a), n1 = normalized(b), n2 = normalized(c);
    call.write(Mat{Vec{-n0[0], -n1[0], -n2[0], 0.0f}, Vec{-n0[1], -n1[1], -n2[1], 0.0f},
                   Vec{-n0[2], -n1[2], -n2[2], 0.0f}, Vec{0.0f, 0.0f, 0.0f, 1.0f}});
}

void sceVu0Normalize(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    call.write(normalized(call.vec(1)));
}

void sceVu0OuterProduct(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Vec a = call.vec(1), b = call.vec(2);
    call.write(cross(a, b));
}

void sceVu0RotMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    const Vec angles = call.vec(2);
    // New rotations go on the left, so m acts first, then Z, Y and X; another order gives a
    // different matrix.
    const Mat t1 = vu0MatrixProduct(rotationZ(angles[2]), m);
    const Mat t2 = vu0MatrixProduct(rotationY(angles[1]), t1);
    call.write(vu0MatrixProduct(rotationX(angles[0]), t2));
}
void sceVu0RotMatrixX(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    rotateBy(rdram, ctx, rotationX);
}
void sceVu0RotMatrixY(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    rotateBy(rdram, ctx, rotationY);
}
void sceVu0RotMatrixZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    rotateBy(rdram, ctx, rotationZ);
}

void sceVu0RotTransPers(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    const Vec v = call.vec(2);
    call.write(rotTransPers(m, v, argU32(*ctx, 3) != 0));
}

void sceVu0RotTransPersN(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    if (!call.ok()) return;
    const uint32_t dest = argU32(*ctx, 0), source = argU32(*ctx, 2);
    const int32_t count = argS32(*ctx, 3);
    const bool mode = argU32(*ctx, kT0) != 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t offset = 16 * static_cast<uint32_t>(i);
        Vec v{};
        // Stops at the first unreadable vertex and keeps the results already stored. A vertex is
        // read before its own slot is written, so source and destination may be the same array.
        if (!readGuestBlock(rdram, source + offset, &v, sizeof v)) break;
        const IVec out = rotTransPers(m, v, mode);
        writeGuestBlock(rdram, dest + offset, &out, sizeof out);  // an untranslatable destination is skipped
    }
}

void sceVu0TransMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    Mat m = call.mat(1);
    const Vec v = call.vec(2);
    for (int i = 0; i < 3; ++i) m[3][i] += v[i];
    call.write(m);
}

void sceVu0TransposeMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    Vu0Call call(rdram, ctx);
    const Mat m = call.mat(1);
    Mat out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[i][j] = m[j][i];
    call.write(out);
}

void sceVu0UnitMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = argU32(*ctx, 0);
    // Unlike the Vu0Call services, this one reports a failed store. The counter rises together
    // with the message, so later failures are silent once the limit is reached.
    if (!writeGuestMatrixBytes(rdram, runtimeMemory(runtime), address, vu0FillUnitMatrix()) &&
        g_unitMatrixFailures < kUnitMatrixReportLimit) {
        printErrorLine("sceVu0UnitMatrix: failed to write matrix at 0x{:x}", address);
        ++g_unitMatrixFailures;
    }
    setReturn64(*ctx, 0);
}

void sceVu0ViewScreenMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setReturn64(*ctx, 0);
    if (rdram == nullptr) return;
    const float scrz = argFloat(*ctx, 0), ax = argFloat(*ctx, 1), ay = argFloat(*ctx, 2), cx = argFloat(*ctx, 3),
                cy = argFloat(*ctx, 4), zmin = argFloat(*ctx, 5), zmax = argFloat(*ctx, 6), nearz = argFloat(*ctx, 7);
    float farz = 0.0f;
    // The eight float registers are taken by the arguments above, so the ninth comes from the
    // stack.
    if (!readGuestBlock(rdram, ctx->gpr[kGprSp].u32[0], &farz, sizeof farz)) farz = 0.0f;

    const float depth = farz - nearz;
    float az = 0.0f, cz = 0.0f;
    // With equal planes or a NaN, az and cz stay 0. Otherwise z after the divide by w is cz + az /
    // z: for nearz = 1, farz = 101, zmin = 0 and zmax = 100, az is 101 and cz is -1, so the near
    // plane maps to 100 and the far plane to 0.
    if (depth != 0.0f && !std::isnan(depth)) {
        az = farz * nearz * (zmax - zmin) / depth;
        cz = (zmin * farz - nearz * zmax) / depth;
    }
    // s turns {x, y, z, 1} into {scrz*x, scrz*y, 1, z}. With z moved into w, the later divide by w
    // is a divide by depth, and the cx and cy that t adds come through it as plain offsets.
    Mat s = vu0FillUnitMatrix();
    s[0][0] = scrz;
    s[1][1] = scrz;
    s[2] = {0, 0, 0, 1};
    s[3] = {0, 0, 1, 0};
    Mat t = vu0FillUnitMatrix();
    t[0][0] = ax;
    t[1][1] = ay;
    t[2][2] = az;
    t[3] = {cx, cy, cz, 1};
    const Mat out = vu0MatrixProduct(t, s);
    writeGuestBlock(rdram, argU32(*ctx, 0), &out, sizeof out);
}

}  // namespace ps2_stubs
