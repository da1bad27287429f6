// GSDevice12's creation, features, lifetime, driver text and samplers, on the runtime of the program. Every answer
// where the two runtimes differ from each other or from Windows is pinned as measured on this machine.

#include <cfloat>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using d3d12_test::UnderWine;
using namespace gs_device_feature;

// Wine's adapter (its built-in description of an NVIDIA card).
constexpr char kWineDriverText[] = "D3D_FEATURE_LEVEL_11_0\nVID: 0x10DE PID: 0x06CD\nNVIDIA GeForce GTX 470\n";
constexpr uint32_t kWineVendorId = 0x10DE;
constexpr uint32_t kLavapipeVendorId = 0x10005;

class D3D12Creation : public D3D12Test {};

TEST_F(D3D12Creation, ComesUpWithWhatTheRuntimeAnswers) {
    ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    // Neither runtime has OPTIONS12 (E_NOTIMPL); the 6.5 query answers 5.1; both report a cache-coherent UMA.
    EXPECT_TRUE(HasLine("D3D12: Failed to check for Enhanced Barriers: 0x80004001"));
    EXPECT_FALSE(device->EnhancedBarriers());
    EXPECT_TRUE(HasLine("D3D12: Shader Model: 5.1"));
    EXPECT_EQ(device->ShaderModel(), 0x51u);
    EXPECT_TRUE(HasLine("D3D12: Cache Coherent Unified Memory Architecture"));
    EXPECT_TRUE(device->UnifiedMemory());
    EXPECT_EQ(device->AgilityVersion(), 0u);  // no ID3D12DeviceConfiguration
    EXPECT_FALSE(HasLine("D3D12: Agility version"));
    EXPECT_FALSE(device->CastingFullyTypedFormats());
    EXPECT_EQ(device->FeatureLevel(), 0xB000u);
    EXPECT_EQ(device->RenderApiKind(), gs_render_api::kD3D12);
    // Wine's DXGI offers tearing; the stand-in does not.
    EXPECT_EQ(device->TearingSupported(), UnderWine());
    // Wine's d3d12.dll has no D3D12GetInterface; the Linux build has no modules at all.
    EXPECT_EQ(HasLine("D3D12: Agility SDK configuration is not available"), UnderWine());

    struct Flag {
        uint32_t bit;
        bool on;
    };
    const Flag fixed[] = {{kPointSamplerWorkaround, false},
                          {kPrimitiveId, true},
                          {kFramebufferCopy, false},
                          {kProvokingVertexLast, false},
                          {kPointExpand, false},
                          {kLineExpand, false},
                          {kPreferFreshTextures, true},
                          {kFramebufferFetch, false},
                          {kStencilBuffer, true},
                          {kCasSharpening, true},
                          {kDepthTestAndSample, true},
                          {kDepthFeedback, false},
                          {kDxtnTextures, true},
                          {kBc7Textures, true},
                          {kRasterizerOrderedViews, false}};
    for (const Flag& flag : fixed) EXPECT_EQ(device->HasFeature(flag.bit), flag.on) << "feature bit " << flag.bit;
    EXPECT_EQ(device->maxTextureSize, 16384u);
    EXPECT_TRUE(device->casSupported);
}

TEST_F(D3D12Creation, ThreeFeaturesFollowTheirOptions) {
    ASSERT_TRUE(CreateDevice());
    struct Row {
        bool disableVsExpand;
        int8_t textureBarrierMode;
        bool coverageAlpha;
        bool vsExpand, textureBarrier, coverage;
    };
    const Row rows[] = {
        {false, -1, false, true, true, false}, {false, -1, true, true, true, true},
        {true, -1, true, false, true, false},  {false, 0, true, true, false, false},
        {false, 1, false, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.disableVsExpand << " " << int{row.textureBarrierMode} << " "
                                        << row.coverageAlpha);
        ActiveGSOptions.DisableVertexShaderExpand = row.disableVsExpand;
        ActiveGSOptions.DeviceFeatureOverrideA = row.textureBarrierMode;
        ActiveGSOptions.DeviceFeatureOptionA = row.coverageAlpha;
        device->CheckFeatures(0);
        EXPECT_EQ(device->HasFeature(kVsExpand), row.vsExpand);
        EXPECT_EQ(device->HasFeature(kTextureBarrier), row.textureBarrier);
        EXPECT_EQ(device->HasFeature(kCoverageAlpha), row.coverage);
    }
}

TEST_F(D3D12Creation, DescribesTheDriverWithTheAdapterFoundByLuid) {
    ASSERT_TRUE(CreateDevice());
    ASSERT_TRUE(device->Adapter());
    DXGI_ADAPTER_DESC desc;
    ASSERT_TRUE(SUCCEEDED(device->Adapter()->GetDesc(&desc)));
    LUID luid;
    device->Device()->GetAdapterLuid(&luid);
    EXPECT_EQ(desc.AdapterLuid.LowPart, luid.LowPart);
    EXPECT_EQ(desc.AdapterLuid.HighPart, luid.HighPart);
    if (UnderWine()) {
        EXPECT_EQ(device->DescribeDriver(), kWineDriverText);
        EXPECT_EQ(device->name, "NVIDIA GeForce GTX 470");
    } else {
        // The stand-in's adapter is the Vulkan GPU libvkd3d uses, with LUID 0:0 as libvkd3d's devices report.
        const std::string gpu = d3d12_test::VulkanDeviceName();
        EXPECT_EQ(luid.LowPart, 0u);
        EXPECT_EQ(luid.HighPart, 0);
        EXPECT_EQ(device->DescribeDriver(), "D3D_FEATURE_LEVEL_11_0\nVID: 0x10005 PID: 0x0000\n" + gpu + "\n");
        EXPECT_EQ(device->name, gpu);
    }
}

TEST_F(D3D12Creation, TheVendorIdComesOnlyFromANamedAdapter) {
    ASSERT_TRUE(CreateDevice());
    const std::string adapterName = DescribeAdapterName(device->Adapter());
    ShutdownDevice();
    const uint32_t namedVendor = UnderWine() ? kWineVendorId : kLavapipeVendorId;
    for (const std::string& name : {std::string(), std::string("(Default)"), adapterName}) {
        SCOPED_TRACE(name);
        ActiveGSOptions.AdapterName = name;
        GSDevice12 probe;
        uint32_t vendor = 0;
        ASSERT_TRUE(probe.CreateDevice(&vendor));
        EXPECT_EQ(vendor, name == adapterName ? namedVendor : 0u);
        EXPECT_TRUE(probe.Adapter());
    }
}

TEST_F(D3D12Creation, TheDebugOptionWithoutADebugLayerLogsAndGoesOn) {
    ActiveGSOptions.UseDebugDevice = 1;
    // Wine answers 0x887A002D (SDK component missing), libvkd3d-utils E_NOTIMPL.
    ASSERT_TRUE(CreateDevice());
    EXPECT_EQ(CountLines("D3D12: Debug layer requested but not available."), 1u);
}

TEST_F(D3D12Creation, AFailedLuidLookupEndsAtTheAllocator) {
    EXPECT_FALSE(CreateDevice([](GSDevice12& d) { d.TestControls().failLuidLookup = true; }));
    const int lookup = gs_test::LogCapture::find("D3D12: Failed to get lookup adapter by device LUID");
    const int allocator = gs_test::LogCapture::find("D3D12: CreateAllocator() failed with HRESULT 80070057");
    EXPECT_GE(lookup, 0);
    EXPECT_GT(allocator, lookup);
    EXPECT_FALSE(device->Adapter());
}

// A creation that stopped before the command lists (a failed LUID lookup) or after them (no TFX source): shutdown
// skips the submission when there is no list, and deleting the object without a shutdown releases what it holds,
// its fence event too (the sanitizer build watches for leaks).
TEST_F(D3D12Creation, AHalfMadeDeviceShutsDownAndDeletesCleanly) {
    struct Row {
        const char* why;
        bool failLuidLookup;
        bool shutDown;
    };
    const Row rows[] = {{"no adapter, shut down", true, true},
                        {"no adapter, deleted", true, false},
                        {"no TFX source, deleted", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        if (!row.failLuidLookup) std::filesystem::remove(temp / "resources/shaders/dx11/tfx.fx");
        ASSERT_FALSE(CreateDevice([&](GSDevice12& d) { d.TestControls().failLuidLookup = row.failLuidLookup; }));
        EXPECT_EQ(static_cast<bool>(device->MainCommandList()), !row.failLuidLookup);
        if (row.shutDown) device->ShutdownDevice();
        device.reset();
    }
}

TEST_F(D3D12Creation, ShutdownAndInitializeAgainStartAtSlotOne) {
    ASSERT_TRUE(CreateDevice());
    EXPECT_EQ(device->CurrentFrameIndex(), 0u);
    ASSERT_TRUE(device->ExecuteCommandList(GSDevice12::WaitMode::Sleep));
    device->ShutdownDevice();
    EXPECT_EQ(device->CurrentFrameIndex(), 0u);
    EXPECT_FALSE(device->Device());
    ASSERT_TRUE(device->InitializeDevice(0, false)) << testing::PrintToString(Lines());
    EXPECT_EQ(device->CurrentFrameIndex(), 1u);
    EXPECT_EQ(device->CurrentFenceCounter(), 1u);
    EXPECT_EQ(device->CurrentFrame().readyFenceValue, 1u);
    EXPECT_TRUE(device->ExecuteCommandList(GSDevice12::WaitMode::Sleep));
    EXPECT_EQ(device->CompletedFenceValue(), 1u);
}

TEST_F(D3D12Creation, WithoutAnAdapterTheDriverTextIsTheFeatureLevelLine) {
    const GSDevice12 unmade;
    EXPECT_EQ(unmade.DescribeDriver(), "D3D_FEATURE_LEVEL_11_0\n");
}

// Both runtimes size the 64 KiB undefined-swizzle layout of the simultaneous-access pair as 2^64-1, so usage 14
// cannot be made; the null texture is the same surface without simultaneous access.
TEST_F(D3D12Creation, TheNullTextureIsMadeWithoutSimultaneousAccess) {
    ASSERT_TRUE(CreateDevice());
    EXPECT_FALSE(HasLine("Failed to create dummy texture"));
    GSTexture12* null = device->NullTexture();
    ASSERT_TRUE(null);
    EXPECT_EQ(null->usage, 10);
    EXPECT_TRUE(null->Srv().Valid());
    EXPECT_TRUE(null->Uav().Valid());
    EXPECT_FALSE(null->AliasResource());
    EXPECT_EQ(null->State(), GSTexture12::ResourceState::PixelShaderResource);
    for (const D3D12DescriptorHandle& slot : device->TextureSlots()) EXPECT_EQ(slot, null->Srv());
    for (const D3D12DescriptorHandle& slot : device->StorageSlots()) EXPECT_EQ(slot, null->Uav());
    EXPECT_EQ(device->StencilReference(), 1u);
}

TEST_F(D3D12Creation, TheNullTextureSamplesAsZero) {
    // Slots the draw does not fill keep the null texture, and shaders may read it. The validation layer checks the
    // read at tear-down.
    ASSERT_TRUE(CreateDevice());
    std::unique_ptr<GSTexture12> target = MakeTexture(gs_texture_usage::kRenderTarget, gs_texture_format::kColor, 4, 4);
    ASSERT_TRUE(target);
    device->DeferColorClear(target.get(), 0xFFFFFFFF);
    device->StretchCopy(device->NullTexture(), GSRectF{0, 0, 1, 1}, target.get(), GSRectF{0, 0, 4, 4},
                        MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, false), false);
    EXPECT_EQ(ReadTexture(*target), std::vector<uint8_t>(4 * 4 * 4, 0));
}

TEST_F(D3D12Creation, AMissingTfxSourceFailsCreationWithItsMessage) {
    std::filesystem::remove(temp / "resources/shaders/dx11/tfx.fx");
    EXPECT_FALSE(CreateDevice());
    EXPECT_TRUE(HasLine("GS: Failed to read shaders/dx11/tfx.fx."));
}

// Wine's compiler has no shader model 5.1 and compiles the shader for 5.0; the Linux build has no compiler.
TEST_F(D3D12Creation, AShaderModel51CompileFollowsTheBuildsCompiler) {
    constexpr char kShader[] = "float4 ps_main(float4 p : SV_Position) : SV_Target0 { return p; }";
    const D3DRef<ID3DBlob> code = CompileHlslShader(gs_shader_kind::kPixel, 0x51, false, kShader, nullptr, "ps_main");
    EXPECT_EQ(static_cast<bool>(code), UnderWine());
    EXPECT_EQ(HasLine("D3D: no HLSL compiler in this build"), !UnderWine());
}

// ---------------------------------------------------------------------------------------------------------------
// Samplers

TEST(D3D12Samplers, TheDescriptionFollowsTheKey) {
    struct Row {
        uint8_t key;
        D3D12_FILTER filter;
        D3D12_TEXTURE_ADDRESS_MODE u, v;
        float maxLod;
    };
    constexpr auto kClamp = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    constexpr auto kWrap = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    const Row rows[] = {
        // biln, triln 2, lodclamp
        {0x54, D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT, kClamp, kClamp, 0.25f},
        // biln, triln 5
        {0x2C, D3D12_FILTER_MIN_MAG_MIP_LINEAR, kClamp, kClamp, FLT_MAX},
        // lodclamp, triln 5
        {0x68, D3D12_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR, kClamp, kClamp, 0.25f},
        // tau, tav, nearest
        {0x03, D3D12_FILTER_MIN_MAG_MIP_POINT, kWrap, kWrap, 0.25f},
        {0x01, D3D12_FILTER_MIN_MAG_MIP_POINT, kWrap, kClamp, 0.25f},
        // biln, triln 1
        {0x0C, D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT, kClamp, kClamp, 0.25f},
        // triln 3: nearest minification, linear mips
        {0x18, D3D12_FILTER_MIN_MAG_POINT_MIP_LINEAR, kClamp, kClamp, FLT_MAX},
        // triln 4
        {0x20, D3D12_FILTER_MIN_LINEAR_MAG_MIP_POINT, kClamp, kClamp, FLT_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << int{row.key});
        const D3D12_SAMPLER_DESC desc = GSDevice12::SamplerDescFor(SamplerKey{row.key});
        EXPECT_EQ(desc.Filter, row.filter);
        EXPECT_EQ(desc.AddressU, row.u);
        EXPECT_EQ(desc.AddressV, row.v);
        EXPECT_EQ(desc.AddressW, kClamp);
        EXPECT_EQ(desc.MaxLOD, row.maxLod);
        EXPECT_EQ(desc.MinLOD, 0.0f);
        EXPECT_EQ(desc.MaxAnisotropy, 1u);
        EXPECT_EQ(desc.ComparisonFunc, D3D12_COMPARISON_FUNC_NEVER);
    }
}

class D3D12SamplerCache : public D3D12Test {};

TEST_F(D3D12SamplerCache, OneKeyGivesOneSlotAndResetsReuseTheirSlots) {
    ASSERT_TRUE(CreateDevice());
    D3D12DescriptorHandle first, second;
    ASSERT_TRUE(device->GetSampler(&first, SamplerKey{0x54}));
    const uint32_t used = device->SamplerHeap().UsedSlots();
    ASSERT_TRUE(device->GetSampler(&second, SamplerKey{0x54}));
    EXPECT_EQ(first, second);
    EXPECT_EQ(device->SamplerHeap().UsedSlots(), used);

    for (int i = 0; i < 1000; ++i) device->ResetSamplerCache();
    // The three standing samplers are made again; the one of key 0x54 is gone with the cache.
    EXPECT_EQ(device->SamplerHeap().UsedSlots(), used - 1);
    EXPECT_EQ(device->SamplerCacheSize(), 2u);  // keys 0 and 4: the draw sampler is key 0
    EXPECT_TRUE(device->PointSampler().Valid());
    EXPECT_TRUE(device->LinearSampler().Valid());
    EXPECT_TRUE(device->DirtyState() & d3d12_dirty::kTfxSampler);
}

}  // namespace
