#pragma once
// Fitting the game window to a resolution preset.

#include "runtime/core/HostOptions.h"
#include "runtime/core/HostWindowLayer.h"

// Sizes the window for the preset, scaled down to fit its monitor less a margin; with center it
// also moves the window to the middle of that monitor. Monitors of 320 x 240 or less are left alone.
void fitWindowToPreset(HostWindowLayer& window, const ResolutionPreset& preset, bool center);
// "Corvane Export - " and the preset's label.
void setWindowTitleForPreset(HostWindowLayer& window, const ResolutionPreset& preset);
