// The device table of GSCreateDevice: one factory per render API.

#include <array>

#include "moltra/GS/GS.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

constexpr uint32_t kApiCount = 6;

// The table is built on the first call, so a factory registered while other statics are still
// initializing finds it constructed.
std::array<GSDeviceFactory, kApiCount>& deviceTable() {
    static std::array<GSDeviceFactory, kApiCount> table;
    return table;
}

}  // namespace

void GSSetDeviceFactory(uint8_t api, GSDeviceFactory factory) {
    if (api < kApiCount) deviceTable()[api] = std::move(factory);
}

// An out-of-range api yields a static empty factory, so the returned reference stays valid.
const GSDeviceFactory& GSDeviceFactoryFor(uint8_t api) {
    static const GSDeviceFactory kNone;
    return api < kApiCount ? deviceTable()[api] : kNone;
}

uint8_t GSDeviceApiServing(uint8_t api) {
    if (GSDeviceFactoryFor(api)) return api;
    // Vulkan stands in only for an unfilled Direct3D slot; otherwise api comes back unchanged.
    const bool direct3D = api == gs_render_api::kD3D11 || api == gs_render_api::kD3D12;
    return direct3D && GSDeviceFactoryFor(gs_render_api::kVulkan) ? gs_render_api::kVulkan : api;
}
