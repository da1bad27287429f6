#pragma once
// Light-gun aim mapping: a pointer position or a synthetic aim point becomes the JVS analogue values the
// game reads (a 16-bit horizontal and vertical gun coordinate and an on-picture flag), in three steps:
// map the point into the game picture with the CRT warp and aim offset in force, convert to the gun
// coordinate range, and, once the game has calibrated that gun, correct the result with the game's own
// nine calibration points (the native aim). Also the analogue-stick aim smoothing of a stick-driven
// aim point.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

inline constexpr uint16_t kGunOffPicture = 0xFFFF;

struct GunAimRecord {
    double px = 0, py = 0;  // the input point after scaling
    double u = 0, v = 0;    // position inside the picture, 0-1 (after warp and offset when valid)
    uint16_t gunX = kGunOffPicture;
    uint16_t gunY = kGunOffPicture;
    uint8_t valid = 0;  // 1 when the point is on the picture
};

struct AimPoint {
    double x = 0, y = 0;
};

// In the units of the input point.
struct PictureRect {
    double left = 0, top = 0, width = 0, height = 0;
};

// Clamped to [1, 65534] and truncated; 0x7FFF is never produced (0x7FFE in its place).
uint16_t toGunCoordinate(double value);

// point * scale inside picture; warp (kx, ky) is the CRT curvature, offset (ox, oy) the aim offset in
// 640 x 448 picture units. Points outside the central 98% of the picture (before or after the warp) are
// off the picture.
GunAimRecord mapGunPosition(AimPoint point, AimPoint scale, const PictureRect& picture, AimPoint warp, AimPoint offset);

// Moves a stick-driven aim point (0-1 on both axes) by the stick deflection over the elapsed seconds, with a
// dead zone of 0.19 and the point kept within 0.045..0.955.
AimPoint smoothStickAim(AimPoint aim, AimPoint stick, double seconds);

// The game's nine calibration points of each player, (x, y) in gun-coordinate units, indexed as the game
// stores them; as a grid around the picture centre:
//     1 5 2
//     8 0 6
//     4 7 3
// Written on the game thread and read on the main thread; the table's mutex (the cabinet-input mutex)
// guards every read and write.
class NativeAimTable {
public:
    static constexpr size_t kValues = 18;  // x0, y0, x1, y1, ... x8, y8

    // Stores a player's points and sets its native-aim flag.
    void storeNativeAim(int player, std::span<const double, kValues> values);
    // The record with gunX and gunY taken from the player's points, bilinearly between the four around it
    // (and extrapolated beyond the outer ones); unchanged while the player's flag is clear or the record
    // is off the picture.
    GunAimRecord mergeNativeAim(const GunAimRecord& record, int player) const;
    // Both players' native-aim flags cleared, so a new run starts without native aim.
    void clearFlags();

private:
    struct Player {
        std::array<double, kValues> values{};
        bool valid = false;
    };
    mutable std::mutex m_mutex;
    std::array<Player, 2> m_players{};
};
