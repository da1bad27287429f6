/*
 * Does the host's work for one frame: hands display registers to the renderer, applies changed
 * volume offsets to guest memory, and can play the game by itself. For automated play, sync()
 * reads the game mode from guest memory, derives coin, start, trigger and aim from the ticks since
 * certain modes were first seen, and passes them on through the hand-over callback. The switches
 * come from the environment and are installed by configure(), which also clears the state kept
 * between frames. Guest reads are masked and bounds-checked, so a stray guest pointer yields zero
 * or some other guest value, not a host fault.
 */
#include "runtime/core/CabinetSync.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/core/GamePatches.h"
#include "runtime/core/RendererLayer.h"
#include "runtime/ee/PS2Memory.h"

namespace {

constexpr uint32_t kRdramMask = 0x1FF'FFFF;
constexpr uint32_t kLastWord = 0x1FF'FFFC;

constexpr uint32_t kGameMode = 0x3C'C264;
constexpr uint32_t kFreePlayByte = 0x42'3942;
constexpr uint32_t kCalibrationRecords = 0x42'5DE0;  // player 2's 0x60 above
constexpr uint32_t kCalibrationStride = 0x60;
constexpr uint32_t kSwitchWord = 0x3C'C780;
constexpr uint32_t kSwitchEdges = 0x3C'C784;
constexpr uint32_t kGunState = 0x42'5DD8;

constexpr uint32_t kModeAttract = 4, kModeInPlay = 6, kModeSelect = 9, kModeTitle = 10;
constexpr uint16_t kSwitchStart = 0x8000, kSwitchOnScreen = 0x0200, kSwitchTrigger = 0x0001;
constexpr uint16_t kOffPicture = 0xFFFF;

constexpr uint64_t kDefaultSmode1 = 0x7'4083'4504;
constexpr uint64_t kDefaultSyncv = 0xC7'8006'01A0'1801;
constexpr uint32_t kSmode1Slot = 1, kSyncvSlot = 6, kDisplaySlots = 15;
struct SlotOffset {
    size_t slot;
    uint32_t offset;
};
// The first 15 registers lie 0x10 bytes apart in the renderer's block; these four do not follow
// that pattern and need explicit offsets.
constexpr SlotOffset kControlSlots[] = {
    {PS2Memory::kGsCsr, 0x1000}, {17, 0x1010}, {18, 0x1040}, {19, 0x1080}};  // CSR, IMR, BUSDIR, SIGLBLID

// Points are in a 640x480 picture. The x of -16 lies left of it, which makes that shot a reload.
constexpr AimPoint kBasicAim[8] = {{320, 240}, {240, 240}, {320, 340}, {80, 60},
                                   {560, 60},  {-16, 240}, {80, 420},  {560, 420}};
constexpr AimPoint kCombatAim[12] = {{320, 274}, {330, 245}, {315, 285}, {305, 252}, {320, 310}, {-16, 240},
                                     {305, 275}, {320, 240}, {335, 265}, {350, 283}, {320, 290}, {-16, 240}};

// Reads guest memory by guest address. The mask folds address mirrors together, so 0x8020'0000
// reads offset 0x20'0000. A null base, or a value that would run past the end of memory, reads as
// 0.
struct Guest {
    const uint8_t* rdram;
    uint32_t word(uint32_t x) const {
        const uint32_t m = x & kRdramMask;
        uint32_t v = 0;
        if (rdram && m <= kLastWord) std::memcpy(&v, rdram + m, 4);
        return v;
    }
    uint16_t half(uint32_t x) const {
        const uint32_t m = x & kRdramMask;
        uint16_t v = 0;
        if (rdram && m <= kRdramMask - 1) std::memcpy(&v, rdram + m, 2);
        return v;
    }
    uint8_t byte(uint32_t x) const { return rdram ? rdram[x & kRdramMask] : 0; }
    float single(uint32_t x) const {
        const uint32_t v = word(x);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
};

// A decimal value clamped to the range; the fallback when unset or not a whole number.
uint32_t clampedDecimal(const char* text, uint32_t fallback, uint32_t low, uint32_t high) {
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0') return fallback;
    // Clamping before the cast turns a negative number into the lower limit instead of a huge
    // unsigned one. With limits 12 and 120, "5" gives 12 and "60x" gives the fallback.
    return static_cast<uint32_t>(std::clamp<long long>(value, low, high));
}

// A record that is not valid drops the on-screen bit and sends 0xFFFF for both coordinates.
// Together with the trigger bit that is a reload shot.
orun::iop::JvsPlayerInput inputOf(bool start, const GunAimRecord& record, bool fire) {
    return {static_cast<uint16_t>((start ? kSwitchStart : 0) | (record.valid ? kSwitchOnScreen : 0) |
                                  (fire ? kSwitchTrigger : 0)),
            record.valid ? record.gunX : kOffPicture, record.valid ? record.gunY : kOffPicture};
}

}  // namespace

// A practice chapter implies free play and intro skipping and shortens the default start delay.
// Co-op, mouse reload and the route test also need the hidden switch.
CabinetSyncSwitches readCabinetSyncSwitches(const EnvironmentLookup& env, float displayAspect,
                                            const ResolutionPreset& preset) {
    const auto present = [&](const char* name) { return parsePresenceOption(env(name)); };
    CabinetSyncSwitches s;
    s.hidden = present("ZOR7_HIDDEN_PROBE");
    s.smokePlay = present("ZOR7_SMOKE_PLAY");
    s.play = present("ZOR7_PLAY");
    s.practiceChapter = practiceChapterFrom(env);
    s.freePlay = s.practiceChapter != 0 || present("ZOR7_FREE_PLAY");
    s.coop = s.hidden && present("ZOR7_TEST_COOP");
    s.startDelay = clampedDecimal(env("ZOR7_SMOKE_START_DELAY"), s.practiceChapter ? 100 : 270, 90, 1200);
    s.skipIntro = s.practiceChapter != 0 || present("ZOR7_SMOKE_SKIP_INTRO");
    s.shotInterval = clampedDecimal(env("ZOR7_SMOKE_SHOT_INTERVAL"), 60, 12, 120);
    s.keepLives = present("ZOR7_TEST_KEEP_LIVES");
    s.combat = present("ZOR7_SMOKE_COMBAT");
    s.mouseReload = s.hidden && present("ZOR7_TEST_MOUSE_RELOAD");
    s.routeTest = s.hidden && present("ZOR7_TEST_ROUTE");
    s.displayAspect = displayAspect;
    s.presetWidth = preset.width;
    s.presetHeight = preset.height;
    return s;
}

// Chooses where automated shot q aims: projects the objects found in guest memory onto the 640x480
// picture, keeps the visible ones, and rotates through them by shot number. The result depends
// only on memory, q and the aspect, so equal inputs give the same shot.
AimPoint pickSmokeTarget(const uint8_t* rdram, uint32_t q, float displayAspect) {
    if (q % 8 == 7) return {-16, 240};  // off the picture: a reload
    const Guest g{rdram};
    const float f = g.single(0x20'76C0);
    // Narrows x for wide pictures: at 16:9 the factor is 0.75, at 4:3 it is 1.
    const double ax = (4.0 / 3.0) / displayAspect;
    std::vector<AimPoint> points;
    const auto project = [&](float x, float y, float z) {
        // Visible points have negative z; the -0.5 limit also keeps the division away from zero.
        // With f = 500 and z = -1000 the scale is 0.5, so x = 100 lands at 370 in 4:3.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !(z < -0.5f)) return;
        const double s = -f / z;
        const double sx = 320 + x * s * ax;
        const double sy = 240 - y * s * 1.0714285714285714;
        if (sx >= 9 && sx <= 631 && sy >= 9 && sy <= 471) points.push_back({sx, sy});
    };
    // The upper limit leaves room for three floats: 0x1FF'FFF4 + 12 is exactly the end of memory.
    const auto readable = [](uint32_t at) { return at >= 0x20'0000 && at <= 0x1FF'FFF4; };
    // The cap bounds the loop when the count in guest memory is not meaningful yet.
    const uint32_t enemies = std::min<uint32_t>(g.word(0x20'77F8), 32);
    for (uint32_t i = 0; i < enemies; ++i) {
        const uint32_t at = (g.word(0x81'0404 + 8 * i) & kRdramMask) + 0x158;
        if (readable(at)) project(g.single(at), g.single(at + 4), g.single(at + 8));
    }
    // Points below index a come from the first table and those from a to b from the second, which
    // adds up to two points per object.
    const size_t a = points.size();
    const uint32_t others = std::min<uint32_t>(g.word(0x20'77E4), 64);
    for (uint32_t j = 0; j < others; ++j) {
        if (!(g.byte(0x80'9004 + 20 * j) & 0x80)) continue;
        const uint32_t p = g.word(0x80'9000 + 20 * j) & kRdramMask;
        if (p <= 0x1F'FFFF) continue;
        const uint32_t at = (g.word(p + 4) & kRdramMask) + 0x30;
        if (!readable(at)) continue;
        const float x = g.single(at), y = g.single(at + 4), z = g.single(at + 8);
        project(x, y, z);
        project(x, y + 4, z);
    }
    const size_t b = points.size();
    // Three shots in four go to the first group. Subtracting q / 4 closes the gaps left by the
    // fourth ones, so shots 1, 2, 3, 5 use the numbers 1, 2, 3, 4.
    if (a > 0 && q % 4 != 0) return points[(q - q / 4) % a];
    const uint32_t gq = q - q / 8;
    if (a < b && q % 13 != 0) return points[a + gq % (b - a)];
    if (a == 0) {
        // With no target, shots walk a grid of 11 columns and 7 rows. 29 shares no factor with 77,
        // so every cell comes up once before any repeats. Number 1 gives cell 29, the point (440,
        // 169).
        const uint32_t k = gq * 29 % 77;
        return {static_cast<double>(k % 11 * 60 + 20), static_cast<double>(k / 11 * 71 + 27)};
    }
    return points[q % a];
}

CabinetSync::CabinetSync(PS2Memory& memory, GamePatches& patches, NativeAimTable& nativeAim, RendererLayer* renderer,
                         JvsHandOver handOver)
    : m_memory(memory),
      m_patches(patches),
      m_nativeAim(nativeAim),
      m_renderer(renderer),
      m_handOver(std::move(handOver)) {}

void CabinetSync::configure(const CabinetSyncSwitches& switches) {
    m_switches = switches;
    m_practiceStartPulse.store(0, std::memory_order_relaxed);
    // No 16-bit mode in normal use has this value, so the first frame logs the current mode.
    m_lastMode = 0xFFFF;
    m_titleTick.reset();
    m_playTick.reset();
    m_lastSwitches = 0;
    m_player2Aim = {0.72, 0.62};
    m_held = {};
    m_lastPicked = {320, 240};
}

void CabinetSync::pushVSync() {
    if (!m_renderer || !m_renderer->isOpen()) return;
    const auto block = m_renderer->privilegedRegisters();
    const auto store = [&](uint32_t offset, uint64_t value) { std::memcpy(block.data() + offset, &value, 8); };
    for (uint32_t slot = 0; slot < kDisplaySlots; ++slot) {
        uint64_t value = m_memory.gsPrivileged[slot].load(std::memory_order_acquire);
        // A register still at zero gets a default in the renderer's copy only; guest state stays
        // as it is.
        if (value == 0 && slot == kSmode1Slot) value = kDefaultSmode1;
        if (value == 0 && slot == kSyncvSlot) value = kDefaultSyncv;
        store(0x10 * slot, value);
    }
    for (const SlotOffset& control : kControlSlots)
        store(control.offset, m_memory.gsPrivileged[control.slot].load(std::memory_order_acquire));
    const uint64_t csr = m_memory.gsPrivileged[PS2Memory::kGsCsr].load(std::memory_order_acquire);
    // The field number passed on is the inverse of CSR bit 13.
    const uint32_t field = ((csr >> 13) & 1) ^ 1;
    m_renderer->pushVSync(field, 1, m_switches.displayAspect == kAspect14x9 ? 1 : 0);
}

void CabinetSync::reapplyVolumes(uint8_t* rdram) {
    const Guest g{rdram};
    for (MixRecord& record : m_patches.mixRecords()) {
        if (record.offset == record.offsetInForce) continue;
        // Marked as applied before the checks below, so a record without a usable handle is not
        // retried each frame, only after its offset changes again.
        record.offsetInForce = record.offset;
        const uint32_t h = g.word(record.handleAddress);
        // A handle that differs from the remembered one no longer belongs to the remembered
        // volume. The limits make the 2-byte write at +0x40 end within memory, as those on t do
        // for the 4-byte write at +0x30.
        if (h != record.lastHandle || h < 0x10'0000 || h > 0x1FF'FFBE) continue;
        const uint32_t t = g.word(h + 12);
        if (t < 0x10'0000 || t > 0x1FF'FFCC || !rdram) continue;
        // A request of -600 with an offset of -500 would be -1100 and becomes -999.
        const int32_t v = std::max(record.lastRequested + record.offset, -999);
        const auto v16 = static_cast<int16_t>(v);
        std::memcpy(rdram + h + 0x40, &v16, 2);
        std::memcpy(rdram + t + 0x30, &v, 4);
    }
}

// Copies each player's calibration from guest memory into the aim table, but only when it is
// plausible. Point n has x at index 2n and y at 2n + 1. Zeroed or half-written records fail the
// tests, and nothing is stored for that player.
void CabinetSync::captureNativeAim(const uint8_t* rdram) {
    const Guest g{rdram};
    for (int player = 0; player < 2; ++player) {
        std::array<double, NativeAimTable::kValues> values{};
        bool inRange = true;
        for (uint32_t i = 0; i < values.size(); ++i) {
            values[i] = g.single(kCalibrationRecords + kCalibrationStride * player + 4 * i);
            inRange &= values[i] >= 1 && values[i] <= 65534;
        }
        // Point 6 (right) and 8 (left) in x, 5 (top) and 7 (bottom) in y must be at least 256 apart.
        if (!inRange || values[12] - values[16] < 256 || values[11] - values[15] < 256) continue;
        m_nativeAim.storeNativeAim(player, values);
    }
}

// Stretches a one-tick edge into a press of 6 ticks with the aim frozen at its start. A reload
// takes priority over a trigger edge and stays pending in hold.held until it can begin. Returns
// whether the trigger is down and, while it is, replaces record with the frozen one.
bool CabinetSync::holdTrigger(HeldTrigger& hold, GunAimRecord& record, bool triggerEdge, bool reloadEdge, uint64_t tick,
                              uint32_t mode) {
    if (mode != kModeInPlay) {
        hold.holdUntil = 0;
        return false;
    }
    const auto startHold = [&](const GunAimRecord& held) {
        hold.holdUntil = tick + 6;
        hold.record = held;
    };
    hold.held |= reloadEdge;
    if (hold.held) {
        // The 2 extra ticks give the game a release between presses. A shot at tick 100 is held
        // through 105; a reload asked for at 103 starts at 108.
        if (hold.holdUntil == 0 || tick >= hold.holdUntil + 2) {
            startHold(GunAimRecord{});  // off the picture: the game reloads
            hold.held = false;
        }
    } else if (triggerEdge && tick >= hold.holdUntil) {
        startHold(record);
    }
    const bool fire = tick < hold.holdUntil;
    if (fire) record = hold.record;
    return fire;
}

// Runs the frame's steps in order, and each early return marks how far a kind of run needs to go.
// Display and volumes are for every run, free play and calibration for play mode too, and
// generated input only for automated or practice runs.
void CabinetSync::sync(uint8_t* rdram, uint64_t tick) {
    const CabinetSyncSwitches& s = m_switches;
    pushVSync();
    reapplyVolumes(rdram);
    if (!(s.automated() || s.playMode() || s.practiceChapter) || !rdram) return;

    const Guest g{rdram};
    // Written again every frame, so a value the game stores there does not last.
    if (s.freePlay) rdram[kFreePlayByte] = 1;
    captureNativeAim(rdram);
    if (!s.automated() && !s.practiceChapter) return;

    const uint32_t mode = g.half(kGameMode);
    if (mode != m_lastMode) {
        printErrorLine("[ZOR7 INPUT] native mode={} at frame={}", mode, tick);
        m_lastMode = mode;
        // Only the first sighting is kept, so h and w go on counting through later mode changes.
        if (mode == kModeTitle && !m_titleTick) m_titleTick = tick;
        if (mode == kModeInPlay && !m_playTick) m_playTick = tick;
    }
    const uint64_t h = m_titleTick ? tick - *m_titleTick : 0;
    const uint64_t w = m_playTick ? tick - *m_playTick : 0;
    // One-tick coins at h = 2, 18, 34, 50 and 66, five in all; co-op goes on to 146 for ten.
    const bool coin = !s.freePlay && h >= 2 && h <= (s.coop ? 146u : 66u) && h % 16 == 2;
    const bool start = (mode == kModeAttract || mode == kModeSelect || mode == kModeTitle) && h >= s.startDelay &&
                       (h - s.startDelay) % 90 < 16 && (!s.practiceChapter || !m_playTick);
    const uint64_t playStart = m_patches.playStartTick();
    // Avoids unsigned wrap-around before tick 190. The separate w >= 190 test is still needed, as
    // 0 would otherwise count as a press.
    const uint64_t skipStep = w >= 190 ? w - 190 : 0;
    const bool introSkip =
        s.skipIntro && mode == kModeInPlay && playStart == 0 && w >= 190 && skipStep < 2400 && skipStep % 90 < 16;

    if (s.practiceChapter) {
        m_practiceStartPulse.store(start || introSkip ? 1 : 0, std::memory_order_relaxed);
        if (!s.automated()) {
            // In play mode the pulse flag is the only output; handing over here as well would send
            // a second set of player inputs.
            if (s.playMode()) return;
            const orun::iop::JvsPlayerInput players[2] = {
                {static_cast<uint16_t>(start || introSkip ? kSwitchStart : 0), kOffPicture, kOffPicture},
                {0, kOffPicture, kOffPicture}};
            if (m_handOver) m_handOver(players, 0);
            return;
        }
    }

    // Automated play, player 1.
    const bool active = playStart != 0 && tick >= playStart;
    const uint64_t n = active ? tick - playStart : 0;
    const uint64_t q = n / s.shotInterval;
    // The trigger is down for the first 6 ticks of each interval. At an interval of 60, ticks 120
    // to 125 are shot 2. Without keepLives, shooting ends after 4500 ticks.
    bool fire = mode == kModeInPlay && active && (s.keepLives || n < 4500) && n % s.shotInterval < 6;
    const bool triggerEdge = fire && n % s.shotInterval == 0;
    AimPoint aim = kBasicAim[q % 8];
    if (s.combat && q >= 8) aim = kCombatAim[(q - 8) % 12];
    if (s.routeTest && active) {
        // Picked once per shot and kept, so the aim does not follow a moving target while the
        // trigger is down.
        if (n % s.shotInterval == 0) m_lastPicked = pickSmokeTarget(rdram, static_cast<uint32_t>(q), s.displayAspect);
        aim = m_lastPicked;
    }
    // Stretches x from 640 units to the real picture width: at 16:9 the centre 320 becomes about
    // 426.7 of 853.3.
    const double width = s.displayAspect * 480.0;
    GunAimRecord p1 = m_nativeAim.mergeNativeAim(
        mapGunPosition({aim.x * width / 640, aim.y}, {1, 1}, {0, 0, width, 480}, {0, 0}, {0, 0}), 0);
    bool reloadEdge = false;
    if (s.mouseReload) {
        reloadEdge = triggerEdge && q == 1;
        fire = holdTrigger(m_held[0], p1, triggerEdge, reloadEdge, tick, mode);
    }
    orun::iop::JvsPlayerInput players[2] = {inputOf(start || introSkip, p1, fire), {0, kOffPicture, kOffPicture}};

    // Player 2 in co-op: a stick-driven aim that sweeps the picture.
    if (s.coop && mode == kModeInPlay) {
        // The limits and the remainder together give presses from 270-285 up to 1260-1275.
        const bool start2 = w >= 201 && w <= 1299 && w % 90 < 16;
        const AimPoint stick{q % 2 == 0 ? 0.75 : -0.75, q % 3 == 0 ? -0.45 : 0.65};
        m_player2Aim = smoothStickAim(m_player2Aim, stick, 1.0 / 60);
        GunAimRecord p2 =
            m_nativeAim.mergeNativeAim(mapGunPosition(m_player2Aim, {1, 1}, {0, 0, 1, 1}, {0, 0}, {0, 0}), 1);
        // Player 2 shoots on player 1's schedule, with a reload wherever q % 7 is 5.
        const bool fire2 = holdTrigger(m_held[1], p2, triggerEdge, triggerEdge && q % 7 == 5, tick, mode);
        players[1] = inputOf(start2, p2, fire2);
        if (m_renderer && m_renderer->isOpen()) {
            const double W = s.presetWidth, H = s.presetHeight;
            // Width of the largest 4:3 picture that fits the preset. In 1920x1080 it is 1440 with
            // bars of 240, so an aim x of 0.72 lands at 0.665 of the full width.
            const double m = std::min(H * 4 / 3, W);
            m_renderer->setCrosshair(1, 2, static_cast<float>(((W - m) / 2 + m * m_player2Aim.x) / W),
                                     static_cast<float>(((H - 0.75 * m) / 2 + 0.75 * m * m_player2Aim.y) / H), 100,
                                     100);
        }
    }
    if (m_handOver) m_handOver(players, coin ? 1 : 0);

    // What the game made of it.
    const uint16_t switches = g.half(kSwitchWord), edges = g.half(kSwitchEdges);
    // Logs when the switch word changes or when a start or trigger edge is set, so a held button
    // does not fill the log.
    if (switches != m_lastSwitches || (edges & 0x8001) != 0) {
        printErrorLine("[ZOR7 INPUT] native switches=0x{:04x} edges=0x{:04x} at frame={}", switches, edges, tick);
        if ((edges & 0x200) && !(m_lastSwitches & 0x200)) {
            const auto field = [&](int i) { return static_cast<int16_t>(g.half(kGunState + 2 * i)); };
            printErrorLine("[ZOR7 INPUT] native gun x={} y={} screen={} trigger={}", field(0), field(1), field(2),
                           field(3));
        }
    }
    m_lastSwitches = switches;

    // Names at most one event per frame, at the first tick of a press. The order decides when
    // several coincide, with coin first.
    const char* kind = nullptr;
    if (coin)
        kind = "coin";
    else if (start && (h - s.startDelay) % 90 == 0)
        kind = "start";
    else if (introSkip && skipStep % 90 == 0)
        kind = "intro skip";
    else if (fire && n % s.shotInterval == 0)
        kind = reloadEdge ? "right-click reload" : p1.valid ? "trigger" : "off-screen reload";
    if (kind)
        printErrorLine("[ZOR7 INPUT] cabinet {} at frame={} x={} y={}", kind, tick, players[0].gunX, players[0].gunY);
}
