#pragma once
// Two services of the frame loop around the renderer layer: the pause menu's input record for one frame, built
// from the window's keyboard, mouse and pads, and saving the renderer's current output frame as an image file.

#include <array>
#include <cstdint>
#include <string>

#include "ext/mqgs/layer/Mqgs.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/core/RendererLayer.h"

// Fills input for one menu frame. Unfocused, it carries only the focus flag and the toggle byte (mouse at -1, -1).
// In binding capture it carries only the code pressed: the next key of the pressed-key queue, else -1 - i for the
// first mouse button i (0..2) pressed this frame or set in extraButtons (bit i). padSlots: pad indices, negative
// for an empty slot.
MqgsPauseInput& buildPauseMenuInput(MqgsPauseInput& input, HostWindowLayer& window, bool focused,
                                    bool bindingCapture, bool togglePressed, uint32_t extraButtons,
                                    const std::array<int, 2>& padSlots);

// Reads the renderer's current output back (at width x height when both are above 0, else at its own size) and
// writes it as an RGBA PNG, printing "[ZOR7 resolution] <path> <w>x<h>"; false when the read-back fails or is
// empty, or the file cannot be written.
bool saveRendererFrame(RendererLayer& renderer, const std::string& path, int32_t width, int32_t height);
