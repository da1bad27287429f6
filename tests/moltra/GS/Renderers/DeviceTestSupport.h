/*
 * Gives tests a headless device whose calls and texture contents can be inspected. SetUp installs
 * a new device as ActiveGSDevice and keeps a typed pointer to it; the helpers make textures
 * through that pointer, filter its call log and read texels back. TearDown destroys the device and
 * restores the global options.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace testing_support {

// A headless device installed as ActiveGSDevice for the test's life.
class HeadlessDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActiveGSDevice = std::make_unique<GSDeviceHeadless>();
        // ActiveGSDevice owns the device; this pointer only borrows it and dangles once TearDown
        // has run.
        device = static_cast<GSDeviceHeadless*>(ActiveGSDevice.get());
    }
    void TearDown() override {
        ActiveGSDevice.reset();
        // The options are global, so a test's changes would otherwise reach the next test.
        ActiveGSOptions = GSRenderOptions{};
    }

    // The logged device calls of one slot, in order.
    std::vector<GSHeadlessCall> CallsOf(uint32_t slot) const {
        std::vector<GSHeadlessCall> out;
        for (const GSHeadlessCall& c : device->Calls())
            if (c.object == GSHeadlessCall::Object::Device && c.slot == slot) out.push_back(c);
        return out;
    }

    // Names are C strings, so strcmp compares their text, not their addresses.
    size_t CountOf(GSHeadlessCall::Object object, const char* name) const {
        return static_cast<size_t>(std::count_if(
            device->Calls().begin(), device->Calls().end(),
            [&](const GSHeadlessCall& c) { return c.object == object && std::strcmp(c.name, name) == 0; }));
    }

    // An RGBA8 texture filled with one colour (red in the low byte).
    GSTextureHeadless* SolidTexture(int32_t width, int32_t height, uint32_t rgba,
                                    uint8_t usage = gs_texture_usage::kRenderTarget) {
        auto* t = static_cast<GSTextureHeadless*>(
            device->AllocateTexture(usage, width, height, 1, gs_texture_format::kColor));
        const std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, rgba);
        t->UploadRect({0, 0, width, height}, pixels.data(), static_cast<uint32_t>(width) * 4, 0);
        return t;
    }

    // Reads four bytes of level 0, so it suits formats of four bytes per texel.
    static uint32_t PixelOf(GSTextureHeadless& t, int32_t x, int32_t y) {
        uint32_t p;
        std::memcpy(&p, t.BlockAt(0, x, y), 4);
        return p;
    }

    GSDeviceHeadless* device = nullptr;
};

}  // namespace testing_support
