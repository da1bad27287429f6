// The entry points: opening per renderer kind, the device table, the three configuration paths, reopening
// with its fallback, and device-loss recovery.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/Common/GSRendererNull.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::LogCapture;

// The device table rows the tests fill; TearDown empties the same set, so an API added to a test
// belongs here too.
constexpr uint8_t kAllApis[] = {gs_render_api::kD3D11, gs_render_api::kD3D12, gs_render_api::kVulkan};
constexpr uint64_t kTicksPerSecond = 1'000'000'000;  // the timer counts nanoseconds

// A renderer that records what the configuration paths ask of it.
class ConfigRenderer : public GSRenderer {
public:
    bool IsCoverageAlphaSupported() override { return false; }
    void DrawPrimitives() override {}
    GSTexture* FetchDisplayTexture(int, float&, int32_t&) override { return nullptr; }
    // Logs the call and then runs the real code, so the options still take effect. The other
    // overrides only log.
    void ApplyOptions(const GSRenderOptions& previous) override {
        calls.push_back("ApplyOptions");
        GSRenderer::ApplyOptions(previous);
    }
    void SelectDrawHacks() override { calls.push_back("SelectDrawHacks"); }
    // The three digits are sources, targets and hash cache in that order: "Drop101" drops sources
    // and the hash cache but keeps the targets.
    void DropCachedTextures(bool sources, bool targets, bool hashCache) override {
        calls.push_back(std::string("Drop") + (sources ? "1" : "0") + (targets ? "1" : "0") + (hashCache ? "1" : "0"));
    }
    void FlushTargetsToLocalMemory() override { calls.push_back("FlushTargets"); }

    std::vector<std::string> calls;
};

class GSEntryPointsTest : public ::testing::Test {
protected:
    // The entry points work on process-wide globals, so each test has to leave them as it found
    // them. Factories and clocks may refer to locals of the finished test, and a later open must
    // not reach them.
    void TearDown() override {
        GSshutdown();
        for (uint8_t api : kAllApis) GSSetDeviceFactory(api, {});
        GSDeviceChoiceNamed = false;
        ActiveGSOptions = GSRenderOptions{};
        GSSetRendererClocks({});
        LastDeviceLossTime = 0;
    }

    static GSRenderOptions optionsOfKind(uint8_t kind) {
        GSRenderOptions o;
        o.RendererKind = kind;
        return o;
    }
    // Passes the kind both in the options and as the kind to open, with the fixture's registers,
    // which the renderer then points to.
    bool open(uint8_t kind) { return GSopen(optionsOfKind(kind), kind, &regs, 0, false); }

    // An unchecked cast: use it only while the running device is a GSDeviceHeadless or derives
    // from it.
    static GSDeviceHeadless& device() { return static_cast<GSDeviceHeadless&>(*ActiveGSDevice); }
    // Counts calls logged on the device object itself; a call with the same slot number on another
    // object does not count. Call ClearCalls first to measure a single step.
    static size_t callsOf(uint32_t slot) {
        size_t n = 0;
        for (const GSHeadlessCall& c : device().Calls())
            if (c.object == GSHeadlessCall::Object::Device && c.slot == slot) ++n;
        return n;
    }
    // Swaps the opened renderer for the recorder and leaves the device in place. The old renderer
    // is destroyed before the new one is built. GSopen is bypassed here, so privRegs has to be set
    // by hand.
    ConfigRenderer& installConfigRenderer() {
        ActiveGSRenderer.reset();
        ActiveGSRenderer = std::make_unique<ConfigRenderer>();
        ActiveGSRenderer->privRegs = &regs;
        return static_cast<ConfigRenderer&>(*ActiveGSRenderer);
    }

    LogCapture log;
    GSPrivilegedRegisters regs{};
};

TEST_F(GSEntryPointsTest, KindsWithoutADeviceOpenOnTheHeadlessDevice) {
    struct Case {
        uint8_t kind;
        uint8_t activeKind;
        bool nullRenderer;
    };
    // No factory is installed, so each kind falls to the headless device but still reports its own
    // number. Kind 255 resolves to 3, and 11 is the one that gets the null renderer.
    const Case cases[] = {{3, 3, false},  {14, 14, false}, {15, 15, false},
                          {11, 11, true}, {17, 17, false}, {255, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Without this, lines from an earlier kind would satisfy the log checks of the next.
        LogCapture::clear();
        ASSERT_TRUE(open(c.kind));
        EXPECT_NE(dynamic_cast<GSDeviceHeadless*>(ActiveGSDevice.get()), nullptr);
        EXPECT_EQ(GSCurrentRendererKind(), c.activeKind);
        EXPECT_EQ(dynamic_cast<GSRendererNull*>(ActiveGSRenderer.get()) != nullptr, c.nullRenderer);
        EXPECT_EQ(ActiveGSRenderer->privRegs, &regs);
        EXPECT_TRUE(LogCapture::has("Graphics Driver Info:"));
        EXPECT_TRUE(LogCapture::has("standing in: this build has no"));
        GSshutdown();
        EXPECT_FALSE(ActiveGSDevice);
        EXPECT_FALSE(ActiveGSRenderer);
    }
    EXPECT_EQ(GSRecommendedRendererKind(), 3);
    EXPECT_EQ(RecommendedRendererKindCache, 3);
    EXPECT_EQ(GSRendererKindToApi(11), gs_render_api::kD3D11);
}

// An unsupported API fails the open outright, unlike an API whose table row is empty, for which
// the headless device stands in.
TEST_F(GSEntryPointsTest, OpenGlIsRefused) {
    EXPECT_FALSE(open(12));
    EXPECT_TRUE(LogCapture::has("Unsupported render API OpenGL"));
    EXPECT_TRUE(LogCapture::has("Failed to create render device."));
    EXPECT_TRUE(LogCapture::has("(OpenGL)"));
    EXPECT_FALSE(ActiveGSDevice);
}

TEST_F(GSEntryPointsTest, SoftwareKindOpensTheSoftwareRenderer) {
    ASSERT_TRUE(open(13));
    EXPECT_TRUE(LogCapture::has("Headless CPU device"));
    EXPECT_TRUE(ActiveGSDevice);
    EXPECT_NE(dynamic_cast<isa_native::GSRendererSW*>(ActiveGSRenderer.get()), nullptr);
    EXPECT_TRUE(ActiveGSRenderer->softwareRenderer);
}

TEST_F(GSEntryPointsTest, AutoOpensTheProbedKindButAFailureNamesAuto) {
    int made = 0;
    // A row that is filled but returns null makes the open fail; the headless device steps in for
    // an empty row, not for this.
    GSSetDeviceFactory(gs_render_api::kD3D11, [&made]() -> std::unique_ptr<GSDevice> {
        ++made;
        return nullptr;
    });
    EXPECT_FALSE(open(255));
    EXPECT_EQ(made, 1);  // Auto became Direct3D 11
    EXPECT_TRUE(LogCapture::has("Failed to create GS device"));
    // The message names the choice the user made, although kind 3 was the one tried.
    EXPECT_TRUE(LogCapture::has("the chosen renderer (Auto)"));
}

TEST_F(GSEntryPointsTest, InstalledRowsBuildTheirApisDevices) {
    std::vector<uint8_t> made;
    for (uint8_t api : kAllApis)
        GSSetDeviceFactory(api, [&made, api] {
            made.push_back(api);
            return std::make_unique<GSDeviceHeadless>();
        });
    // Kinds 3, 14 and 15 must reach the D3D11, Vulkan and D3D12 rows once each and in this order,
    // which is what the list below compares.
    for (uint8_t kind : {3, 14, 15}) {
        ASSERT_TRUE(open(kind));
        GSshutdown();
    }
    EXPECT_EQ(made, (std::vector<uint8_t>{gs_render_api::kD3D11, gs_render_api::kVulkan, gs_render_api::kD3D12}));
    EXPECT_FALSE(LogCapture::has("standing in"));
    EXPECT_FALSE(LogCapture::has("is not available on this platform"));  // as in the Windows build
}

// A device that says it is the Vulkan device on a named adapter; `starts` false makes its start-up fail as the
// Vulkan device's does without a loader or a driver.
class StandInDevice : public GSDeviceHeadless {
public:
    // The name is what the log line shows in parentheses after "using Vulkan".
    explicit StandInDevice(bool starts) : m_starts(starts) { name = "Test GPU (2)"; }
    // Reporting Vulkan is what makes the entry points treat this headless device as a Vulkan one,
    // for instance when they work out the current kind.
    uint8_t RenderApiKind() const override { return gs_render_api::kVulkan; }
    // The failing case reports its error before it returns false. The text has a line break on
    // purpose: the log line built from it must have a space there instead.
    bool InitializeDevice(uint8_t vsyncMode, bool allowThrottle) override {
        if (m_starts) return GSDeviceHeadless::InitializeDevice(vsyncMode, allowThrottle);
        GsHost::ReportError("Error", "Failed to create Vulkan instance.\nDoes your GPU support Vulkan?");
        return false;
    }

private:
    bool m_starts;
};

// Counts lines, not occurrences, so a line holding the text twice adds 1. LogCapture::has cannot
// tell one report from several, hence this count.
int linesWith(std::string_view text) {
    int n = 0;
    for (const std::string& line : LogCapture::lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Where the build has no Direct3D device, the Vulkan row serves a Direct3D request; the renderer is made for the
// device that runs, the options keep the kind asked for, and the choice is named once however often the device
// is made again.
TEST_F(GSEntryPointsTest, VulkanServesDirect3DWhereTheBuildHasNone) {
    int made = 0;
    GSSetDeviceFactory(gs_render_api::kVulkan, [&made] {
        ++made;
        return std::make_unique<StandInDevice>(true);
    });
    // Only the Vulkan row is filled, so a request for kind 3 has no device of its own API and goes
    // to Vulkan.
    ASSERT_TRUE(open(3));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(ActiveGSDevice->RenderApiKind(), gs_render_api::kVulkan);
    EXPECT_EQ(GSCurrentRendererKind(), 14);
    EXPECT_NE(dynamic_cast<GSRendererHW*>(ActiveGSRenderer.get()), nullptr);
    // The options keep 3 while the running kind is 14. Storing 14 here would lose what the user
    // asked for.
    EXPECT_EQ(ActiveGSOptions.RendererKind, 3);
    EXPECT_TRUE(LogCapture::has("Direct3D 11 is not available on this platform; using Vulkan (Test GPU (2))"));
    EXPECT_TRUE(LogCapture::has("Vulkan Graphics Driver Info:"));
    EXPECT_FALSE(LogCapture::has("standing in"));

    // A new adapter makes both again: the kind stays the device's, the line is not repeated.
    GSRenderOptions next = ActiveGSOptions;
    next.AdapterName = "Second adapter";
    GSUpdateConfig(next);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(GSCurrentRendererKind(), 14);
    GSshutdown();
    // GSshutdown does not clear GSDeviceChoiceNamed, so this open makes a third device without
    // naming the choice again, even though another Direct3D kind is asked for.
    ASSERT_TRUE(open(15));
    EXPECT_EQ(made, 3);
    EXPECT_EQ(GSCurrentRendererKind(), 14);
    EXPECT_EQ(linesWith("is not available on this platform"), 1);

    GSshutdown();
    // Clearing the flag by hand allows one more line, which must now name Direct3D 12, the kind of
    // this request.
    GSDeviceChoiceNamed = false;
    LogCapture::clear();
    ASSERT_TRUE(open(15));
    EXPECT_TRUE(LogCapture::has("Direct3D 12 is not available on this platform; using Vulkan (Test GPU (2))"));

    // The software kind keeps the headless device.
    GSshutdown();
    ASSERT_TRUE(open(13));
    // The count was 4 after the last open and stays there: the software kind did not ask the
    // Vulkan row for a device.
    EXPECT_EQ(made, 4);
    EXPECT_NE(dynamic_cast<isa_native::GSRendererSW*>(ActiveGSRenderer.get()), nullptr);
    EXPECT_EQ(ActiveGSDevice->RenderApiKind(), gs_render_api::kNone);
}

// When the Vulkan device cannot start either, the headless device serves the request and the run goes on; the
// line says why, on one line, and what to install.
TEST_F(GSEntryPointsTest, AVulkanDeviceThatCannotStartLeavesTheHeadlessDevice) {
    GSSetDeviceFactory(gs_render_api::kVulkan, [] { return std::make_unique<StandInDevice>(false); });
    ASSERT_TRUE(open(3));
    EXPECT_NE(dynamic_cast<GSDeviceHeadless*>(ActiveGSDevice.get()), nullptr);
    // The cast above would pass for a StandInDevice too, since it derives from the headless
    // device. The API kind tells them apart: kNone means that the Vulkan one was discarded.
    EXPECT_EQ(ActiveGSDevice->RenderApiKind(), gs_render_api::kNone);
    // With no Vulkan device running, the kind stays the requested 3 instead of becoming 14.
    EXPECT_EQ(GSCurrentRendererKind(), 3);
    EXPECT_TRUE(LogCapture::has(
        "Direct3D 11 is not available on this platform and Vulkan could not start (Error: Failed to create Vulkan "
        "instance. Does your GPU support Vulkan?); using the headless device, which shows no picture. A machine "
        "without a GPU driver needs mesa-vulkan-drivers."));
    EXPECT_TRUE(LogCapture::has("standing in: this build has no D3D11 device"));
    GSVBlank(0, 1);  // the renderer runs on
    GSshutdown();
    ASSERT_TRUE(open(3));
    // The second open ends on the headless device again, but the reason is logged once over both.
    EXPECT_EQ(linesWith("Vulkan could not start"), 1);
}

TEST_F(GSEntryPointsTest, InPlaceConfigurationChanges) {
    // One option change and its expected effects. The lambdas capture nothing, so they convert to
    // plain function pointers; calls is compared in order as well as content.
    struct Case {
        const char* why;
        void (*change)(GSRenderOptions&);
        std::vector<std::string> calls;
        size_t samplerResets;
    };
    // The order matters: draw hacks are chosen before ApplyOptions, and caches are dropped after
    // it. Preloading drops all three caches, while replacements spare the targets. The anisotropy
    // change is the one that resets the samplers.
    const Case cases[] = {
        {"unchanged", [](GSRenderOptions&) {}, {"ApplyOptions"}, 0},
        {"anisotropy", [](GSRenderOptions& o) { o.MaxAnisotropy = 8; }, {"ApplyOptions"}, 1},
        {"hook index", [](GSRenderOptions& o) { o.SkipDrawHookIndex = 3; }, {"SelectDrawHacks", "ApplyOptions"}, 0},
        {"upscale above the device",
         [](GSRenderOptions& o) { o.UpscaleMultiplier = 100.0f; },
         {"SelectDrawHacks", "ApplyOptions"},
         0},
        {"preloading", [](GSRenderOptions& o) { o.TexturePreloading = 1; }, {"ApplyOptions", "Drop111"}, 0},
        {"replacements", [](GSRenderOptions& o) { o.LoadTextureReplacements = 1; }, {"ApplyOptions", "Drop101"}, 0},
    };
    ASSERT_TRUE(open(3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new recorder for each case starts with an empty list. The reference stays valid
        // through the update because these changes do not rebuild the renderer.
        ConfigRenderer& r = installConfigRenderer();
        const GSRenderOptions base = ActiveGSOptions;
        GSRenderOptions next = base;
        c.change(next);
        // Forgets the calls of opening and of earlier cases, so the slot counts below belong to
        // this change alone.
        device().ClearCalls();
        GSUpdateConfig(next);
        EXPECT_EQ(r.calls, c.calls);
        EXPECT_EQ(callsOf(37), c.samplerResets);
        EXPECT_EQ(callsOf(10), 0u);  // the device stays
        // Matters for the upscale case: 100 was asked for, and the stored value must have been
        // brought down to 12 or less.
        EXPECT_LE(ActiveGSOptions.UpscaleMultiplier, 12.0f);
        // Returns to the common starting options for the next case. The calls this adds go to a
        // recorder whose list has already been compared.
        GSUpdateConfig(base);
    }
}

TEST_F(GSEntryPointsTest, RefusedStatisticsClearTheirOption) {
    ASSERT_TRUE(open(3));
    EXPECT_EQ(ActiveGSOptions.GpuTiming, 0);  // the headless device cannot time
    GSRenderOptions next = ActiveGSOptions;
    next.PipelineStatistics = 1;
    next.GpuTiming = 1;
    device().ClearCalls();
    GSUpdateConfig(next);
    // The device is asked once for each feature. It refuses both, so the stored options must go
    // back to 0 and not claim something that is off.
    EXPECT_EQ(callsOf(22), 1u);
    EXPECT_EQ(callsOf(24), 1u);
    EXPECT_EQ(ActiveGSOptions.PipelineStatistics, 0);
    EXPECT_EQ(ActiveGSOptions.GpuTiming, 0);
}

TEST_F(GSEntryPointsTest, SoftwareThreadsRebuildTheRendererOnTheSameDevice) {
    ASSERT_TRUE(open(3));
    GSDevice* const before = ActiveGSDevice.get();
    GSRenderer& old = *ActiveGSRenderer;
    // The register and the memory byte are markers: they can appear in the new renderer only if
    // the state is saved from the old one and loaded again.
    gs_test::writeRegister(old, gs_reg::FOGCOL, 0x123456);
    old.localMemory.vm[0x1234] = 0xAB;
    old.duplicateFrames = 2;  // not part of the state: the new renderer starts at 0

    GSRenderOptions next = ActiveGSOptions;
    next.SoftwareThreads = 4;
    device().ClearCalls();
    // The old renderer is destroyed in here, so the reference to it must not be used afterwards;
    // the checks go through ActiveGSRenderer.
    GSUpdateConfig(next);
    EXPECT_EQ(ActiveGSDevice.get(), before);
    EXPECT_EQ(callsOf(10), 0u);
    ASSERT_TRUE(ActiveGSRenderer);
    // Proves that the renderer really is a new one. The 2 set above would still be there if the
    // old renderer had been kept.
    EXPECT_EQ(ActiveGSRenderer->duplicateFrames, 0);
    EXPECT_EQ(ActiveGSRenderer->env.FOGCOL.raw, 0x123456u);
    EXPECT_EQ(ActiveGSRenderer->localMemory.vm[0x1234], 0xAB);
    EXPECT_EQ(ActiveGSRenderer->privRegs, &regs);
    EXPECT_TRUE(LogCapture::has("Reopening GS with existing device"));
}

TEST_F(GSEntryPointsTest, AdapterChangeRebuildsBoth) {
    ASSERT_TRUE(open(3));
    gs_test::writeRegister(*ActiveGSRenderer, gs_reg::FOGCOL, 0x654321);
    const GSDevice* before = ActiveGSDevice.get();
    GSRenderOptions next = ActiveGSOptions;
    next.AdapterName = "Second adapter";
    GSUpdateConfig(next);
    EXPECT_NE(ActiveGSDevice.get(), before);
    // The emulated state must outlive both objects, since neither the old device nor the old
    // renderer remains to take it from.
    EXPECT_EQ(ActiveGSRenderer->env.FOGCOL.raw, 0x654321u);
    EXPECT_EQ(ActiveGSOptions.AdapterName, "Second adapter");
    EXPECT_TRUE(LogCapture::has("Reopening GS with new device"));
}

TEST_F(GSEntryPointsTest, AFailingNewDeviceRestoresTheOldConfiguration) {
    // Only the Vulkan row is filled and it yields nothing. Kind 3 still opens on the headless
    // device, so there is a working configuration to return to.
    GSSetDeviceFactory(gs_render_api::kVulkan, []() -> std::unique_ptr<GSDevice> { return nullptr; });
    ASSERT_TRUE(open(3));
    gs_test::writeRegister(*ActiveGSRenderer, gs_reg::FOGCOL, 0x111111);
    GSRenderOptions next = ActiveGSOptions;
    next.RendererKind = 14;  // Vulkan, whose row cannot make a device
    next.AdapterName = "Other";
    // The update returns no result; the failure shows in the message and in the restored options.
    GSUpdateConfig(next);
    EXPECT_TRUE(LogCapture::has("OSD [GSReopenFailed]: Failed to reopen, restoring old configuration."));
    ASSERT_TRUE(ActiveGSDevice);
    EXPECT_EQ(ActiveGSOptions.RendererKind, 3);
    EXPECT_EQ(ActiveGSOptions.AdapterName, "");
    // The renderer is of the restored kind, so the next device loss reopens a kind that works.
    EXPECT_EQ(GSCurrentRendererKind(), 3);
    // The state saved before the failed attempt must also reach the renderer built for the
    // restored configuration.
    EXPECT_EQ(ActiveGSRenderer->env.FOGCOL.raw, 0x111111u);
}

TEST_F(GSEntryPointsTest, CsrHighAndVsyncModeReachTheirTargets) {
    ASSERT_TRUE(open(3));
    regs.CSR = 0x0000'0000'1234'5678;
    GSSetCsrHigh(0xCAFEF00D);
    // Only the upper 32 bits are replaced; the lower half keeps 0x12345678.
    EXPECT_EQ(regs.CSR, 0xCAFEF00D'1234'5678u);
    GSApplyVSyncMode(2, true);
    EXPECT_EQ(ActiveGSDevice->vsyncMode, 2);
    EXPECT_TRUE(ActiveGSDevice->allowThrottle);
    EXPECT_TRUE(LogCapture::has("Setting vsync mode: Mailbox (throttle allowed)"));
    GSResizeRenderWindow(800, 600, 1.0f);
    EXPECT_EQ(ActiveGSDevice->window.surfaceWidth, 800u);
}

// A device that is lost at its first present; every device the table makes is one.
void installLosingDevices() {
    // Recovery takes its new device from the same row, so the replacement is lost at its own first
    // present too. That gives a test a second loss at the next GSVBlank without further setup.
    GSSetDeviceFactory(gs_render_api::kD3D11, [] {
        auto d = std::make_unique<GSDeviceHeadless>();
        d->ScriptBeginPresent(GSDevice::PresentResult::DeviceLost);
        return d;
    });
}

TEST_F(GSEntryPointsTest, DeviceLossesFarApartAreRecovered) {
    // Starting at 100 seconds keeps the first loss well away from LastDeviceLossTime's 0, so that
    // it does not count as a repeat.
    uint64_t now = 100 * kTicksPerSecond;
    // The clock reads now by reference, so the test moves time forward by changing the variable.
    GSSetRendererClocks({[&now] { return now; }, {}});
    installLosingDevices();
    ASSERT_TRUE(open(3));
    const GSRenderer* renderer = ActiveGSRenderer.get();
    GSVBlank(0, 1);
    EXPECT_TRUE(LogCapture::has("OSD [GSDeviceLost]"));
    // Makes the next check depend on a second loss, not on the line from the first.
    LogCapture::clear();
    // A gap of 20 seconds is recovered from, while the 10 seconds of the next test end the
    // process, so the two tests bracket the limit.
    now += 20 * kTicksPerSecond;
    GSVBlank(1, 1);
    EXPECT_TRUE(LogCapture::has("OSD [GSDeviceLost]"));
    EXPECT_EQ(ActiveGSRenderer.get(), renderer);  // only the device is rebuilt
    EXPECT_EQ(LastDeviceLossTime, now);
}

TEST_F(GSEntryPointsTest, DeviceLossesTooCloseEndTheProcess) {
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so its clock, factories and lost devices do not touch
    // this process's globals. The child must exit with code 1, and the text is matched as a
    // pattern against its stderr.
    EXPECT_EXIT(
        {
            uint64_t now = 100 * kTicksPerSecond;
            GSSetRendererClocks({[&now] { return now; }, {}});
            installLosingDevices();
            open(3);
            GSVBlank(0, 1);
            now += 10 * kTicksPerSecond;
            GSVBlank(1, 1);
        },
        testing::ExitedWithCode(1), "Host GPU lost too many times, device is probably completely wedged.");
}

}  // namespace
