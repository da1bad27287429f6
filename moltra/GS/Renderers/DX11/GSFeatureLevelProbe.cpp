/*
 * Answers kind 3, Direct3D 11, for Auto without probing a device.
 */
#include "moltra/GS/Renderers/DX11/GSFeatureLevelProbe.h"

namespace {

constexpr uint8_t kDirect3D11Kind = 3;

}  // namespace

uint8_t ProbeFeatureLevelForAutoRenderer() {
    return kDirect3D11Kind;
}
