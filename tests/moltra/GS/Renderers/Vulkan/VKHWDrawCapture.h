#pragma once

// Draw capture on the Vulkan device: an observer that records each hardware draw, with what it reads and the
// targets it leaves (tests/support/HWDrawCapture), into a folder any device's replay reads.

#include <functional>
#include <string>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "tests/support/HWDrawCapture/HWDrawCapture.h"

namespace vk_test {

// The folder CORVANE_HW_DRAW_CAPTURES names; empty when it is unset.
std::string HWDrawCaptureFolder();

// The device's texels of one level, depth as 32-bit floats.
testing_support::TextureReader TextureReaderOf(GSDeviceVK& device);

// Records each draw (but those made while a colour-clip texture is live) into "<folder>/<file()>.hwdraws", named "<file()> <label()>", or "<file()>#<n>" (its number in
// that file) without a label.
GSDeviceVK::HWDrawObserver HWDrawCaptureObserver(std::string folder, std::function<std::string()> file,
                                                 std::function<std::string()> label = {});

}  // namespace vk_test
