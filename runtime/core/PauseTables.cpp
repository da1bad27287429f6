/*
 * Holds the fixed rows that tie each action to its settings key, environment variable, label and
 * default, plus bounds-checked lookups for the CRT presets. Loading, saving and the pad queries
 * walk the rows by index, so a row's position identifies its action.
 */
#include "runtime/core/PauseTables.h"

const std::array<MqgsBindingRow, 6> kPlayerOneBindingTable{{
    {"shoot", "ZOR7_BIND_SHOOT", "Shoot", -1},
    {"reload", "ZOR7_BIND_RELOAD", "Reload", -2},
    {"coin", "ZOR7_BIND_COIN", "Insert coin", 53},
    {"start", "ZOR7_BIND_START", "Start", 257},
    {"fullscreen", "ZOR7_BIND_FULLSCREEN", "Fullscreen", 300},
    {"screenshot", "ZOR7_BIND_SCREENSHOT", "Screenshot", 301},
}};

// The defaults are button masks: 0x1080 is bits 12 and 7, 0x440 is bits 10 and 6. No two rows
// share a default button.
const std::array<MqgsPadRow, 5> kPlayerTwoPadTable{{
    {"p2_shoot", "ZOR7_P2_SHOOT", "Shoot", "Default (RT / A)", 0x1080},
    {"p2_reload", "ZOR7_P2_RELOAD", "Reload", "Default (LT / B)", 0x440},
    {"p2_coin", "ZOR7_P2_COIN", "Insert coin", "Default (View)", 0x2000},
    {"p2_start", "ZOR7_P2_START", "Start", "Default (Start)", 0x8000},
    {"p2_pause", "ZOR7_P2_PAUSE", "Pause", "Default (Y)", 0x20},
}};

const std::array<const char*, 18> kPadButtonNames{
    "Default",    "D-pad Up",      "D-pad Right", "D-pad Down",      "D-pad Left", "Y / Triangle",
    "B / Circle", "A / Cross",     "X / Square",  "LB / L1",         "LT / L2",    "RB / R1",
    "RT / R2",    "View / Select", "Guide",       "Start / Options", "L3",         "R3",
};

const char* CrtPresetLabel(void*, int32_t index) {
    static constexpr const char* kLabels[] = {"Off", "Arcade CRT", "Soft CRT", "Sharp CRT"};
    return index >= 0 && index < 4 ? kLabels[index] : "";
}

// Entries follow the order of the labels in CrtPresetLabel, so both tables must change together.
CrtWarp crtWarp(int32_t index) {
    static constexpr CrtWarp kWarps[] = {{0, 0}, {0.026, 0.038}, {0.016, 0.024}, {0, 0}};
    return index >= 0 && index < 4 ? kWarps[index] : CrtWarp{};
}
