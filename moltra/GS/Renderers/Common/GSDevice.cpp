#include "moltra/GS/Renderers/Common/GSDevice.h"

GSDevice::~GSDevice() = default;

GSTexture* GSDevice::ObtainDrawTarget(int32_t, int32_t, uint32_t, bool, bool) {
    return nullptr;
}

void GSDevice::BuildClutTexture(GSTexture*, float, int32_t, int32_t, GSTexture*, uint32_t, uint32_t) {}
