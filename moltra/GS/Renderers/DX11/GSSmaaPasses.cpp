/*
 * Keeps one process-wide pointer to the SMAA passes in use and falls back to a built-in object
 * whose creating and drawing calls return false.
 */
#include "moltra/GS/Renderers/DX11/GSSmaaPasses.h"

#include <atomic>

namespace {

// Without a Direct3D 11 device nothing can be made or drawn.
class UnavailableSmaaPasses final : public GSSmaaPasses {
public:
    bool CreateLookupResources(GSDevice&) override { return false; }
    bool CompileShaders(GSDevice&, const std::string&, std::span<const GSSmaaMacro>, std::string& failedEntry,
                        std::string& message) override {
        failedEntry = "vs_tri";
        message = "no Direct3D 11 shader compiler";
        return false;
    }
    bool CreateTargets(GSDevice&, int32_t, int32_t) override { return false; }
    bool RunPasses(GSDevice&, GSTexture*, GSTexture*) override { return false; }
    void Release() override {}
};

UnavailableSmaaPasses g_unavailable;
std::atomic<GSSmaaPasses*> g_installed{nullptr};

}  // namespace

GSSmaaPasses& ActiveSmaaPasses() {
    // Read once, so that the null test and the returned reference use the same pointer even if
    // another thread stores meanwhile.
    GSSmaaPasses* installed = g_installed.load();
    return installed ? *installed : g_unavailable;
}

void SetSmaaPasses(GSSmaaPasses* passes) {
    // Not owned: the object must outlive its use.
    g_installed.store(passes);
}
