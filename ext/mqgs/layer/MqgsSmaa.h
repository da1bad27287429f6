#pragma once
// The SMAA pass that can take the place of the device's FXAA step. The switch is written only from the
// configuration; with it off, the device's own FXAA runs. GS thread, except for the switch.

#include <string>
#include <vector>

#include "moltra/GS/Renderers/DX11/GSSmaaPasses.h"

class GSDevice;
class GSTexture;

// The previous value; turning it on also clears the failure latch.
bool mqgsSmaaSetEnabled(bool on);
// Puts the SMAA routine in place of the current device's FXAA step when the device is Direct3D 11.
void mqgsSmaaInstall();
// The routine in the FXAA step: SMAA when enabled and not failed, else the source copied unchanged, else the
// device's own FXAA.
void mqgsSmaaDoFXAA(GSDevice& device, GSTexture* source, GSTexture* destination);

// MQGS_SMAA_THRESHOLD when its value is above 0, else 0.1.
float mqgsSmaaThreshold();
// The shader macros for a frame size and threshold, with MQGS_SMAA_STEPS, MQGS_SMAA_DIAG and MQGS_SMAA_CORNER.
std::vector<GSSmaaMacro> mqgsSmaaMacros(int32_t width, int32_t height, float threshold);
// Forgets what was made for the last device (GS thread, at shutdown and in tests).
void mqgsSmaaReset();
