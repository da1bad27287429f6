#pragma once

// What the Direct3D 12 device's tests stand on, in both of their programs (the Windows one under Wine, the Linux
// one on libvkd3d and lavapipe, with the Vulkan validation layer watching, whose every error fails the test): a
// fixture with the renderer's folders in a folder of the test's own, the options and the log captured, the device
// made and shut down, its command log, and read-backs through a copy of the test's own into a buffer the CPU maps.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/support/TempDir.h"

namespace d3d12_test {

// The runtime the program runs on: Wine's Direct3D 12 (the Windows program) or libvkd3d (the Linux program).
enum class Runtime { Wine, Vkd3d };
Runtime CurrentRuntime();
inline bool UnderWine() {
    return CurrentRuntime() == Runtime::Wine;
}
// What the runtime's environment needs before a device is made. Linux: a private runtime folder for lavapipe, and
// the Vulkan validation layer beneath libvkd3d, its errors written to a file of the process's.
void PrepareRuntime(const testing_support::TempDir& folder);
// The validation errors reported since the last call (Linux program only).
std::string TakeValidationErrors();
// The GPU's name as vulkaninfo prints it (Linux program only).
std::string VulkanDeviceName();
// The source tree's folder of the device's shader texts (shaders), as the program names it.
std::string ShaderSourceFolder();
// The shader cache folder the two programs share (CORVANE_D3D12_SHARED_CACHE, a Z: path under Wine); "" when
// the variable names none. The Windows program's first case fills it; every other case starts from a copy of its
// shader pair, so that the Linux program, which has no compiler, finds the utility shaders.
std::string SharedCacheFolder();

class D3D12Test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new device (its test controls set by prepare first), initialised; the result of InitializeDevice.
    bool CreateDevice(const std::function<void(GSDevice12&)>& prepare = {});
    // The next device reads the source tree's tfx.fx in place of the stand-in without entry points.
    void UseTfxSource();
    void ShutdownDevice();

    static bool HasLine(std::string_view text) { return gs_test::LogCapture::has(text); }
    static size_t CountLines(std::string_view text);
    static std::vector<std::string> Lines() { return gs_test::LogCapture::lines(); }

    // The command log, switched on and emptied.
    void StartCommandLog();
    const std::vector<D3D12RecordedCommand>& Commands() { return device->TestControls().commandLog.commands; }
    size_t CountCommands(D3D12RecordedCommand::Kind kind);

    // Bytes of a buffer in the given state (it is returned to it), copied on the main list and waited for.
    std::vector<uint8_t> ReadBuffer(ID3D12Resource* buffer, uint64_t offset, uint64_t size,
                                    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON);
    // The rows of subresource 0 of a texture (left in the copy-source state), packed.
    std::vector<uint8_t> ReadTexture(GSTexture12& texture);
    // A texture of the device, one level; null when it cannot be made.
    std::unique_ptr<GSTexture12> MakeTexture(uint8_t usage, uint8_t format, int32_t width, int32_t height);
    // The same, holding the packed rows given (none: nothing uploaded; depth-stencil textures take no uploads).
    std::unique_ptr<GSTexture12> MakeTextureHolding(uint8_t usage, uint8_t format, int32_t width, int32_t height,
                                                    const std::vector<uint8_t>& rows);
    // A committed buffer of the heap type in the state given.
    D3DRef<ID3D12Resource> MakeBuffer(uint64_t size, D3D12_HEAP_TYPE heap, D3D12_RESOURCE_STATES state);

    testing_support::TempDir temp;
    std::unique_ptr<gs_test::LogCapture> log;
    std::unique_ptr<GSDevice12> device;

private:
    std::string m_previousResources, m_previousCache, m_previousData;
};

template <typename T>
T ValueAt(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace d3d12_test
