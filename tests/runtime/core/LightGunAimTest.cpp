// Light-gun aim mapping: the gun coordinate range, the picture mapping with warp and offset, the native aim
// correction from the game's nine calibration points, and the stick aim.

#include <array>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/core/LightGunAim.h"

namespace {

const PictureRect kUnitPicture{0, 0, 1, 1};
constexpr AimPoint kNoScale{1, 1};
constexpr AimPoint kNone{0, 0};

GunAimRecord mapUnit(double u, double v, AimPoint warp = kNone, AimPoint offset = kNone) {
    return mapGunPosition({u, v}, kNoScale, kUnitPicture, warp, offset);
}

TEST(LightGunAim, GunCoordinateIsClampedTruncatedAndAvoids7FFF) {
    struct Case {
        double in;
        uint16_t out;
    };
    constexpr Case kCases[] = {{0.2, 1},          {-5, 1},          {70000, 65534},
                               {32767.9, 0x7FFE}, {32766.9, 32766}, {32768.2, 32768}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toGunCoordinate(c.in), c.out);
    }
    EXPECT_EQ(toGunCoordinate(std::nan("")), 1);
}

TEST(LightGunAim, MapsPointsIntoThePicture) {
    const GunAimRecord centre = mapUnit(0.5, 0.5);
    EXPECT_EQ(centre.valid, 1);
    EXPECT_EQ(centre.u, 0.5);
    EXPECT_EQ(centre.gunX, 0x7FFE);
    EXPECT_EQ(centre.gunY, 0x7FFE);

    const GunAimRecord quarter = mapUnit(0.25, 0.75);
    EXPECT_EQ(quarter.gunX, 20991);
    EXPECT_EQ(quarter.gunY, 22527);

    // Scale and picture rectangle: (100, 50) * 2 in a 400 x 200 picture at (0, 0) is u = 0.5, v = 0.5.
    const GunAimRecord scaled = mapGunPosition({100, 50}, {2, 2}, {0, 0, 400, 200}, kNone, kNone);
    EXPECT_EQ(scaled.px, 200);
    EXPECT_EQ(scaled.u, 0.5);
    EXPECT_EQ(scaled.v, 0.5);
}

TEST(LightGunAim, PointsOffThePictureAreNotValid) {
    struct Case {
        const char* why;
        AimPoint point;
        PictureRect picture;
    };
    const Case kCases[] = {
        {"u below 0.01", {0.005, 0.5}, kUnitPicture},        {"v above 0.99", {0.5, 0.995}, kUnitPicture},
        {"empty picture", {0.5, 0.5}, {0, 0, 0, 1}},         {"negative height", {0.5, 0.5}, {0, 0, 1, -1}},
        {"not a number", {std::nan(""), 0.5}, kUnitPicture}, {"infinite", {INFINITY, 0.5}, kUnitPicture},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        const GunAimRecord r = mapGunPosition(c.point, kNoScale, c.picture, kNone, kNone);
        EXPECT_EQ(r.valid, 0);
        EXPECT_EQ(r.gunX, 0xFFFF);
        EXPECT_EQ(r.gunY, 0xFFFF);
    }
    EXPECT_EQ(mapUnit(0.005, 0.5).u, 0.005);  // u and v are kept
}

TEST(LightGunAim, WarpMovesEachAxisByTheOtherOnesDistanceFromTheCentre) {
    // On the middle line (ys = 0) a horizontal warp changes nothing.
    const GunAimRecord middle = mapUnit(0.9, 0.5, {0.1, 0});
    EXPECT_DOUBLE_EQ(middle.u, 0.9);
    EXPECT_DOUBLE_EQ(middle.v, 0.5);
    // At v = 0.9 (ys = 0.8): u = 0.5 + 0.5 * 0.8 * (1 + 0.1 * 0.64).
    const GunAimRecord low = mapUnit(0.9, 0.9, {0.1, 0});
    EXPECT_DOUBLE_EQ(low.u, 0.5 + 0.4 * 1.064);
    EXPECT_DOUBLE_EQ(low.v, 0.9);
    // A warp that pushes the point past 0.99 takes it off the picture.
    EXPECT_EQ(mapUnit(0.98, 0.98, {0.2, 0.2}).valid, 0);
}

TEST(LightGunAim, OffsetIsInPictureUnitsAndClamped) {
    const GunAimRecord moved = mapUnit(0.5, 0.5, kNone, {64, -44.8});
    EXPECT_DOUBLE_EQ(moved.u, 0.6);
    EXPECT_DOUBLE_EQ(moved.v, 0.4);
    const GunAimRecord clamped = mapUnit(0.9, 0.1, kNone, {640, -448});
    EXPECT_EQ(clamped.valid, 1);
    EXPECT_DOUBLE_EQ(clamped.u, 0.99);
    EXPECT_DOUBLE_EQ(clamped.v, 0.01);
}

// The plain gun value of u and v before truncation.
double plainX(double u) {
    return (u - 0.5) * 47103.28125 + 32767.5;
}
double plainY(double v) {
    return (0.5 - v) * 40959.375 + 32767.5;
}

// Calibration points at the grid positions the game shows, with the values the plain mapping gives there.
std::array<double, 18> plainCalibration() {
    constexpr double kDu = 230.0 / 640, kDv = 140.0 / 448;
    // Index -> (column, row) with -1 left/top, 0 centre, 1 right/bottom.
    constexpr int kGrid[9][2] = {{0, 0}, {-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {0, -1}, {1, 0}, {0, 1}, {-1, 0}};
    std::array<double, 18> values{};
    for (int i = 0; i < 9; ++i) {
        values[2 * i] = plainX(0.5 + kGrid[i][0] * kDu);
        values[2 * i + 1] = plainY(0.5 + kGrid[i][1] * kDv);
    }
    return values;
}

TEST(NativeAim, PlainCalibrationReproducesThePlainMappingEverywhere) {
    NativeAimTable table;
    const auto values = plainCalibration();
    table.storeNativeAim(0, values);
    for (double u = 0.02; u <= 0.98; u += 0.04) {
        for (double v = 0.02; v <= 0.98; v += 0.06) {
            const GunAimRecord plain = mapUnit(u, v);
            const GunAimRecord merged = table.mergeNativeAim(plain, 0);
            SCOPED_TRACE(testing::Message() << "u=" << u << " v=" << v);
            EXPECT_LE(std::abs(int{merged.gunX} - int{plain.gunX}), 1);
            EXPECT_LE(std::abs(int{merged.gunY} - int{plain.gunY}), 1);
        }
    }
}

TEST(NativeAim, CorrectsWithTheQuadrantAroundThePoint) {
    NativeAimTable table;
    auto values = plainCalibration();
    // Move the top-right point (2) by +1000 in x: only the top-right quadrant changes, most at point 2.
    values[2 * 2] += 1000;
    table.storeNativeAim(1, values);
    const double du = 230.0 / 640, dv = 140.0 / 448;
    const GunAimRecord atPoint2 = table.mergeNativeAim(mapUnit(0.5 + du, 0.5 - dv), 1);
    EXPECT_NEAR(atPoint2.gunX, plainX(0.5 + du) + 1000, 1);
    const GunAimRecord halfway = table.mergeNativeAim(mapUnit(0.5 + du / 2, 0.5 - dv / 2), 1);
    EXPECT_NEAR(halfway.gunX, plainX(0.5 + du / 2) + 250, 1);
    const GunAimRecord topLeft = table.mergeNativeAim(mapUnit(0.5 - du, 0.5 - dv), 1);
    EXPECT_NEAR(topLeft.gunX, plainX(0.5 - du), 1);
    // Player 0 has no calibration: unchanged.
    const GunAimRecord other = mapUnit(0.5 + du, 0.5 - dv);
    EXPECT_EQ(table.mergeNativeAim(other, 0).gunX, other.gunX);
}

TEST(NativeAim, PassesRecordsThroughWithoutAFlagOrOffThePicture) {
    NativeAimTable table;
    auto values = plainCalibration();
    for (double& x : values) x += 3000;  // a calibration that would move every point
    const GunAimRecord on = mapUnit(0.3, 0.3);
    EXPECT_EQ(table.mergeNativeAim(on, 0).gunX, on.gunX);  // flag clear
    table.storeNativeAim(0, values);
    EXPECT_NE(table.mergeNativeAim(on, 0).gunX, on.gunX);
    GunAimRecord off = on;
    off.valid = 0;
    EXPECT_EQ(table.mergeNativeAim(off, 0).gunX, on.gunX);  // invalid record
    table.clearFlags();
    EXPECT_EQ(table.mergeNativeAim(on, 0).gunX, on.gunX);
}

TEST(StickAim, DeadZoneSpeedAndBounds) {
    const AimPoint start{0.5, 0.5};
    const AimPoint still = smoothStickAim(start, {0.19, 0}, 1.0 / 60);
    EXPECT_EQ(still.x, 0.5);
    EXPECT_EQ(still.y, 0.5);

    const AimPoint moved = smoothStickAim(start, {1, 0}, 1.0 / 60);
    EXPECT_NEAR(moved.x - 0.5, 0.75 * 0.81 * (1.0 / 60) * 0.81 * 2.743484224965706, 1e-12);
    EXPECT_NEAR(moved.x - 0.5, 0.0225, 1e-9);
    EXPECT_EQ(moved.y, 0.5);

    // Elapsed time is capped at 0.05 s, and the point stays within 0.045..0.955.
    EXPECT_EQ(smoothStickAim(start, {1, 0}, 10).x, smoothStickAim(start, {1, 0}, 0.05).x);
    AimPoint aim = start;
    for (int i = 0; i < 400; ++i) aim = smoothStickAim(aim, {-1, 1}, 0.05);
    EXPECT_DOUBLE_EQ(aim.x, 0.045);
    EXPECT_DOUBLE_EQ(aim.y, 0.955);
}

}  // namespace
