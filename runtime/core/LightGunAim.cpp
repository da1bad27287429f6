/*
 * Turns a scaled pointer position into the two 16-bit gun coordinates the game reads.
 * mapGunPosition places the point in the picture, then mergeNativeAim replaces the coordinates of
 * a valid record from the player's stored calibration points; both finish through toGunCoordinate.
 * smoothStickAim only moves an aim point. The table's points and flags are the shared state,
 * guarded by one mutex.
 */
#include "runtime/core/LightGunAim.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPictureMin = 0.01;
constexpr double kPictureMax = 0.99;
// The game's gun range: the picture's width and height in gun units, around the centre 32767.5.
constexpr double kGunSpanX = 47103.28125;
constexpr double kGunSpanY = 40959.375;
constexpr double kGunCentre = 32767.5;
constexpr double kPerOffsetX = 0.0015625;             // 1 / 640
constexpr double kPerOffsetY = 0.002232142857142857;  // 1 / 448
// The calibration grid's outer points lie 230 picture units left and right of the centre and 140 above
// and below it (640 x 448 units).
constexpr double kGridPerX = 0.004347826086956522;  // 1 / 230
constexpr double kGridPerY = 0.007142857142857143;  // 1 / 140
constexpr double kStickDeadZone = 0.19;
constexpr double kStickMaxSeconds = 0.05;
constexpr double kStickGain = 2.743484224965706;
constexpr double kStickAimMin = 0.045;
constexpr double kStickAimMax = 0.955;

bool onPicture(double value) {
    return value >= kPictureMin && value <= kPictureMax;
}

GunAimRecord offPicture(double px, double py, double u, double v) {
    return {px, py, u, v, kGunOffPicture, kGunOffPicture, 0};
}

double lerp(double a, double b, double t) {
    return t == 1.0 ? b : a + t * (b - a);
}

}  // namespace

uint16_t toGunCoordinate(double value) {
    // NaN fails both comparisons of clamp's bounds check the same way; take the low end for it.
    const double clamped = std::isnan(value) ? 1.0 : std::clamp(value, 1.0, 65534.0);
    // The cast drops the fraction. The clamp has already ruled out 0xFFFF, the off-picture marker,
    // and the exact centre 32767.5 truncates to 0x7FFF, so it comes out as 0x7FFE.
    const auto coordinate = static_cast<uint16_t>(clamped);
    return coordinate == 0x7FFF ? 0x7FFE : coordinate;
}

GunAimRecord mapGunPosition(AimPoint point, AimPoint scale, const PictureRect& picture, AimPoint warp,
                            AimPoint offset) {
    const double px = point.x * scale.x;
    const double py = point.y * scale.y;
    // The negated comparisons also refuse a NaN size, before the divisions below.
    if (!(picture.width > 0) || !(picture.height > 0) || !std::isfinite(px) || !std::isfinite(py))
        return offPicture(px, py, 0, 0);
    double u = (px - picture.left) / picture.width;
    double v = (py - picture.top) / picture.height;
    if (!onPicture(u) || !onPicture(v)) return offPicture(px, py, u, v);
    if (warp.x != 0 || warp.y != 0) {
        // Each axis bends with the square of the other, so both are taken before u changes. With
        // warp.x 0.1 and u = v = 0.9, xs and ys are 0.8 and u becomes 0.5 + 0.4 * 1.064 = 0.9256.
        const double xs = 2 * u - 1;
        const double ys = 2 * v - 1;
        u = 0.5 + 0.5 * xs * (1 + warp.x * ys * ys);
        v = 0.5 + 0.5 * ys * (1 + warp.y * xs * xs);
        if (!onPicture(u) || !onPicture(v)) return offPicture(px, py, u, v);
    }
    // From here the point stays valid: an offset that would carry it out stops at the edge.
    u = std::clamp(u + offset.x * kPerOffsetX, kPictureMin, kPictureMax);
    v = std::clamp(v + offset.y * kPerOffsetY, kPictureMin, kPictureMax);
    // v grows downwards but gunY grows upwards: v = 0.01 gives 52837, v = 0.99 gives 12697.
    return {px,
            py,
            u,
            v,
            toGunCoordinate((u - 0.5) * kGunSpanX + kGunCentre),
            toGunCoordinate((0.5 - v) * kGunSpanY + kGunCentre),
            1};
}

AimPoint smoothStickAim(AimPoint aim, AimPoint stick, double seconds) {
    const double m = std::hypot(stick.x, stick.y);
    if (!(m > kStickDeadZone)) return aim;
    const double t = std::clamp(seconds, 0.0, kStickMaxSeconds);
    const double d = std::min(m, 1.0) - kStickDeadZone;
    // Speed grows with the square of the deflection past the dead zone; dividing by m leaves the
    // direction. At full deflection d is 0.81 and f is 1.8 * t, at most 0.09 a call.
    const double f = d * t * (d * kStickGain) / m;
    return {std::clamp(aim.x + 0.75 * f * stick.x, kStickAimMin, kStickAimMax),
            std::clamp(aim.y + f * stick.y, kStickAimMin, kStickAimMax)};
}

void NativeAimTable::storeNativeAim(int player, std::span<const double, kValues> values) {
    if (player < 0 || player > 1) return;
    std::lock_guard lock(m_mutex);
    std::copy(values.begin(), values.end(), m_players[player].values.begin());
    m_players[player].valid = true;
}

GunAimRecord NativeAimTable::mergeNativeAim(const GunAimRecord& record, int player) const {
    if (player < 0 || player > 1 || !record.valid) return record;
    std::lock_guard lock(m_mutex);
    const Player& points = m_players[player];
    if (!points.valid) return record;

    const double dx = (record.u - 0.5) * 640;
    const double dy = (record.v - 0.5) * 448;
    const bool right = dx >= 0;
    const bool bottom = dy >= 0;
    // The cell's corners: top-left, top-right, bottom-left, bottom-right.
    static constexpr int kCells[2][2][4] = {
        {{1, 5, 8, 0}, {5, 2, 0, 6}},  // top: left, right
        {{8, 0, 4, 7}, {0, 6, 7, 3}},  // bottom: left, right
    };
    // A point on a centre line counts as right or bottom. For u = 0.75 and v = 0.25, dx is 160 and
    // dy is -112: the top right cell, corners 5, 2, 0, 6, with fx = 0.696 and fy = 0.2.
    const int* corner = kCells[bottom][right];
    const double fx = dx * kGridPerX + (right ? 0 : 1);
    const double fy = dy * kGridPerY + (bottom ? 0 : 1);
    const auto at = [&](int cornerIndex, int axis) { return points.values[2 * corner[cornerIndex] + axis]; };
    const auto blend = [&](int axis) {
        const double top = lerp(at(0, axis), at(1, axis), fx);
        const double low = lerp(at(2, axis), at(3, axis), fx);
        return lerp(top, low, fy);
    };
    GunAimRecord merged = record;
    merged.gunX = toGunCoordinate(blend(0));
    merged.gunY = toGunCoordinate(blend(1));
    return merged;
}

void NativeAimTable::clearFlags() {
    std::lock_guard lock(m_mutex);
    for (Player& p : m_players) p.valid = false;
}
