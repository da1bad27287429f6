// GSTexture12 on the runtime of the program: creation by format and usage, the barriers of its transitions, its
// clears read back, and its failures.

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
using ResourceState = GSTexture12::ResourceState;
using namespace gs_texture_usage;

// Makes textures straight from a fresh device and compares what they report with the runtime's own
// description, the recorded commands, the captured log and bytes read back. Each case starts with
// a new device from SetUp; make allocates a texture that the test owns, and descOf asks the
// resource beneath it. Cases that look at commands empty the command log just before the step
// under test, so setup barriers do not count. Cases that count log lines in a loop clear the log
// for each row. Recorded work reaches the runtime only when the command list is executed.
class D3D12Textures : public D3D12Test {
protected:
    // The base SetUp comes first, since the device is made inside the folders and log capture it
    // prepares. A fatal failure here keeps the test body from running, so the cases use device
    // without a null check.
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    }

    // Square textures only. AllocateTexture hands back a base pointer that the caller owns; the
    // downcast keeps null as null, so a refused creation shows as an empty pointer.
    std::unique_ptr<GSTexture12> make(uint8_t usage, uint8_t format, int32_t size = 8, int32_t levels = 1) {
        return std::unique_ptr<GSTexture12>(
            static_cast<GSTexture12*>(device->AllocateTexture(usage, size, size, levels, format)));
    }
    // Reads the description from the runtime's resource rather than from the wrapper's fields, so
    // a mismatch between the two can show.
    static D3D12_RESOURCE_DESC descOf(const GSTexture12& texture) {
        D3D12_RESOURCE_DESC desc;
        texture.Resource()->GetDesc(&desc);
        return desc;
    }
};

// The rules by usage, for every format that has the view a usage needs. Both runtimes refuse the typeless
// depth-stencil resource (format 5) for any use but a depth-stencil one, sampled included (E_INVALIDARG, measured).
// They make pairs that Windows refuses (depth-stencil views of colour formats, render targets of block-compressed
// ones) by asking Vulkan for images the driver does not support, which the validation layer reports: those pairs
// are not asked for.
TEST_F(D3D12Textures, CreationFollowsTheUsageForEveryFormat) {
    // What a one-level texture of one usage must look like right after creation: its resource
    // flags, first tracked state and kind of write descriptor.
    struct Usage {
        uint8_t usage;
        UINT flags;
        ResourceState state;
        GSTexture12::WriteDescriptorKind write;
    };
    // The storage row expects write kind None because its writable view is reported by Uav()
    // instead. The sampled row expects no flags, which holds for one level only; the mip chain at
    // the end of the case differs.
    const Usage usages[] = {
        {kSampled, D3D12_RESOURCE_FLAG_NONE, ResourceState::CopyDst, GSTexture12::WriteDescriptorKind::None},
        {kDepthStencil, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, ResourceState::DepthWrite,
         GSTexture12::WriteDescriptorKind::Dsv},
        {kRenderTarget, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, ResourceState::RenderTarget,
         GSTexture12::WriteDescriptorKind::Rtv},
        {kStorage, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, ResourceState::PixelShaderResource,
         GSTexture12::WriteDescriptorKind::None},
    };
    // Relies on the format constants being consecutive from kColor to kBC7; a format added outside
    // that range is not covered.
    for (uint8_t format = gs_texture_format::kColor; format <= gs_texture_format::kBC7; ++format) {
        const D3D12TextureFormats formats = D3D12FormatsOf(format, false);
        for (const Usage& u : usages) {
            // Sampling is asked of every format, while the other usages need the matching view
            // format to be set; an unset one converts to false and the pair is skipped.
            const bool viewable = u.usage == kSampled || (u.usage == kDepthStencil && formats.dsv) ||
                                  (u.usage == kRenderTarget && formats.rtv) || (u.usage == kStorage && formats.uav);
            if (!viewable) continue;
            SCOPED_TRACE(testing::Message() << "format " << int{format} << ", usage " << int{u.usage});
            // Cleared for each pair so that the count of two below belongs to this creation alone.
            gs_test::LogCapture::clear();
            const std::unique_ptr<GSTexture12> texture = make(u.usage, format);
            const bool refused = format == gs_texture_format::kDepthStencil && u.usage != kDepthStencil;
            if (refused) {
                EXPECT_FALSE(texture);
                // Two lines for one call: the first attempt fails, the device flushes and empties
                // its pool, and the retry fails with the same code, E_INVALIDARG.
                EXPECT_EQ(CountLines("Create texture failed: 0x80070057"), 2u);
                continue;
            }
            ASSERT_TRUE(texture);
            const D3D12_RESOURCE_DESC desc = descOf(*texture);
            EXPECT_EQ(desc.Flags, u.flags);
            // The resource format may differ from the view formats, so it is compared with the
            // table's resource entry, and the wrapper must report that same one.
            EXPECT_EQ(desc.Format, D3D12FormatsOf(format, false).resource);
            EXPECT_EQ(texture->DxgiFormat(), desc.Format);
            EXPECT_EQ(texture->State(), u.state);
            EXPECT_TRUE(texture->Srv().Valid());
            EXPECT_EQ(texture->WriteKind(), u.write);
            EXPECT_EQ(texture->WriteDescriptor().Valid(), u.write != GSTexture12::WriteDescriptorKind::None);
            EXPECT_EQ(texture->ReadOnlyDsv().Valid(), u.usage == kDepthStencil);
            EXPECT_EQ(texture->Uav().Valid(), u.usage == kStorage);
            // No usage in the table carries kFeedback, so neither the alias resource nor
            // simultaneous access may appear.
            EXPECT_FALSE(texture->AliasResource());
            EXPECT_FALSE(texture->SimultaneousAccess());
        }
    }
    // Levels of a sampled texture are rendered into, except for block-compressed formats.
    const std::unique_ptr<GSTexture12> rgba = make(kSampled, gs_texture_format::kColor, 16, 4);
    // Four levels of a 16 by 16 texture are 16, 8, 4 and 2 texels wide. Only the level count
    // separates the first texture from the sampled row above, and it alone brings in the
    // render-target flag.
    const std::unique_ptr<GSTexture12> bc3 = make(kSampled, gs_texture_format::kBC3, 16, 4);
    ASSERT_TRUE(rgba && bc3);
    EXPECT_EQ(descOf(*rgba).Flags, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    EXPECT_EQ(descOf(*rgba).MipLevels, 4);
    EXPECT_EQ(descOf(*bc3).Flags, D3D12_RESOURCE_FLAG_NONE);
}

TEST_F(D3D12Textures, TransitionsRecordTheBarriersTheirStatesNeed) {
    // Depth read combines two state bits, so that the depth plane can be tested against and
    // sampled at once. It is kept as an integer because the command log stores states that way.
    constexpr uint32_t kDepthRead =
        uint32_t{D3D12_RESOURCE_STATE_DEPTH_READ} | uint32_t{D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE};
    // One transition: the texture is first brought to from, then moved to to, and only the second
    // move is compared with expected.
    struct Row {
        const char* why;
        uint8_t usage;
        uint8_t format;
        ResourceState from, to;
        std::vector<D3D12RecordedCommand> expected;  // the barriers' kinds, subresources and states
    };
    // With one level and one layer, subresource 0 is the depth plane and 1 the stencil plane. In
    // depth read the stencil plane stays in DEPTH_WRITE, so coming from depth write moves plane 0
    // alone, while coming from shader resource moves both planes to different states. Storage to
    // storage changes no Direct3D state and needs an unordered-access barrier to order the writes.
    const Row rows[] = {
        {"depth write to depth read: plane 0",
         kDepthStencil,
         gs_texture_format::kDepthStencil,
         ResourceState::DepthWrite,
         ResourceState::DepthRead,
         {{.kind = Kind::Transition,
           .subresource = 0,
           .before = D3D12_RESOURCE_STATE_DEPTH_WRITE,
           .after = kDepthRead}}},
        {"shader resource to depth read: both planes",
         kDepthStencil,
         gs_texture_format::kDepthStencil,
         ResourceState::PixelShaderResource,
         ResourceState::DepthRead,
         {{.kind = Kind::Transition,
           .subresource = 0,
           .before = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
           .after = kDepthRead},
          {.kind = Kind::Transition,
           .subresource = 1,
           .before = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
           .after = D3D12_RESOURCE_STATE_DEPTH_WRITE}}},
        {"pixel storage to compute storage: an unordered-access barrier",
         kStorage,
         gs_texture_format::kColor,
         ResourceState::PixelStorage,
         ResourceState::ComputeStorage,
         {{.kind = Kind::UavBarrier}}},
        {"a render target to a copy source",
         kRenderTarget,
         gs_texture_format::kColor,
         ResourceState::RenderTarget,
         ResourceState::CopySrc,
         {{.kind = Kind::Transition,
           .subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
           .before = D3D12_RESOURCE_STATE_RENDER_TARGET,
           .after = D3D12_RESOURCE_STATE_COPY_SOURCE}}},
        {"the state it is in",
         kRenderTarget,
         gs_texture_format::kColor,
         ResourceState::RenderTarget,
         ResourceState::RenderTarget,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::unique_ptr<GSTexture12> texture = make(row.usage, row.format);
        ASSERT_TRUE(texture);
        // Done before the log is emptied, as it may record barriers of its own: a storage texture
        // starts in PixelShaderResource, not PixelStorage.
        texture->TransitionToState(row.from);
        StartCommandLog();
        texture->TransitionToState(row.to);
        EXPECT_EQ(texture->State(), row.to);
        // Fatal, because the loop below indexes the log by the expected count. An empty list
        // checks that a move to the current state records nothing.
        ASSERT_EQ(Commands().size(), row.expected.size());
        for (size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(Commands()[i].kind, row.expected[i].kind);
            EXPECT_EQ(Commands()[i].resource, texture->Resource());
            // Fields a row leaves out are compared too, at their defaults; the unordered-access
            // row depends on this.
            EXPECT_EQ(Commands()[i].subresource, row.expected[i].subresource);
            EXPECT_EQ(Commands()[i].before, row.expected[i].before);
            EXPECT_EQ(Commands()[i].after, row.expected[i].after);
        }
    }
    // Until here the barriers were only recorded. Submitting them and waiting puts them before the
    // runtime and, in the Linux program, the validation layer.
    ASSERT_TRUE(device->ExecuteCommandList(GSDevice12::WaitMode::Sleep));
}

// Oracle: the clear value itself; exact, as 8-bit channels of n / 255 and floats survive the round trip.
TEST_F(D3D12Textures, PendingClearsAreReadBackExactly) {
    const std::unique_ptr<GSTexture12> color = make(kRenderTarget, gs_texture_format::kColor, 4);
    const std::unique_ptr<GSTexture12> single = make(kRenderTarget, gs_texture_format::kFloat32, 4);
    const std::unique_ptr<GSTexture12> depth = make(kDepthStencil, gs_texture_format::kDepthStencil, 4);
    ASSERT_TRUE(color && single && depth);
    // The packed value gives red 0x10, green 0x20, blue 0x40 and alpha 0x80. Four different bytes
    // make a swapped channel visible.
    device->DeferColorClear(color.get(), 0x80402010);  // red in the low byte
    // A float colour target takes its clear value through the depth setter, and the pending state
    // is set by hand. The value 1.5 lies outside 0 to 1, so clamping on the way would show.
    single->SetClearDepth(1.5f);
    single->state = GSTextureState::ClearPending;
    device->DeferDepthClear(depth.get(), 0.25f);

    StartCommandLog();
    for (GSTexture12* texture : {color.get(), single.get(), depth.get()}) {
        texture->CommitClear();
        EXPECT_EQ(texture->state, GSTextureState::Valid);
    }
    // The float target counts as a render-target clear even though its value was set as a depth.
    EXPECT_EQ(CountCommands(Kind::ClearRenderTarget), 2u);
    EXPECT_EQ(CountCommands(Kind::ClearDepthStencil), 1u);
    color->CommitClear();  // nothing pending: nothing recorded
    EXPECT_EQ(CountCommands(Kind::ClearRenderTarget), 2u);

    const std::vector<uint8_t> rgba = ReadTexture(*color);
    ASSERT_EQ(rgba.size(), 4u * 4 * 4);
    for (size_t p = 0; p < 16; ++p) EXPECT_EQ(d3d12_test::ValueAt<uint32_t>(rgba, 4 * p), 0x80402010u) << p;
    const std::vector<uint8_t> floats = ReadTexture(*single);
    ASSERT_EQ(floats.size(), 4u * 4 * 4);
    for (size_t p = 0; p < 16; ++p) EXPECT_EQ(d3d12_test::ValueAt<float>(floats, 4 * p), 1.5f) << p;
    const std::vector<uint8_t> depths = ReadTexture(*depth);
    ASSERT_GE(depths.size(), 4u * 4 * 4);
    // The row pitch comes from the size returned, since only a minimum is required: 64 bytes over
    // 4 rows give 16, and a longer read-back gives a wider pitch. Each row is expected to start
    // with its four depth floats.
    const size_t pitch = depths.size() / 4;
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 4; ++x) EXPECT_EQ(d3d12_test::ValueAt<float>(depths, y * pitch + 4 * x), 0.25f);
}

// An allocation gets two attempts with a flush between them. The injected failures decide which of
// them fail: two use up both attempts and leave no texture, one lets the retry succeed. Each row
// consumes all its failures, so none leak into the next.
TEST_F(D3D12Textures, AllocatorFailuresAreLoggedUnlessMemoryRanOut) {
    struct Row {
        HRESULT result;
        uint32_t failures;
        bool made;  // by the retry after the pool was emptied
        const char* line;
    };
    const Row rows[] = {{E_OUTOFMEMORY, 2, false, nullptr},
                        {E_INVALIDARG, 2, false, "Create texture failed: 0x80070057"},
                        {E_FAIL, 1, true, "Create texture failed: 0x80004005"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << D3D12ResultCode(row.result));
        gs_test::LogCapture::clear();
        device->Allocator()->FailNextCreations(row.result, row.failures);
        const std::unique_ptr<GSTexture12> texture = make(kRenderTarget, gs_texture_format::kColor);
        EXPECT_EQ(static_cast<bool>(texture), row.made);
        // One line for each failed attempt, or none at all when the result is E_OUTOFMEMORY, whose
        // row has no line.
        EXPECT_EQ(CountLines("Create texture failed"), row.line ? row.failures : 0u);
        if (row.line) {
            EXPECT_TRUE(HasLine(row.line));
        }
        // The flush before the retry happens once in every row, also when the failure itself is
        // not logged.
        EXPECT_EQ(CountLines("D3D12: Executing command buffer due to 'Couldn't allocate texture.'"), 1u);
    }
}

// The aliasing pair of usage bit 4 needs the 64 KiB undefined-swizzle layout, which both runtimes size as 2^64-1
// bytes; the heap of that size is refused with E_OUTOFMEMORY (measured), so nothing is logged for it.
TEST_F(D3D12Textures, ASimultaneousAccessTargetCannotBeMadeAndEmptiesThePool) {
    // Gives the pool something to lose: without a returned target, the check that the pool is
    // empty afterwards would pass trivially.
    GSTexture* pooled = device->ObtainRenderTarget(8, 8, gs_texture_format::kColor, false, false);
    ASSERT_TRUE(pooled);
    device->ReturnTextureToPool(pooled);
    ASSERT_FALSE(device->targetPool.empty());
    EXPECT_EQ(device->AllocateTexture(kRenderTarget | kFeedback, 8, 8, 1, gs_texture_format::kColor), nullptr);
    EXPECT_TRUE(device->targetPool.empty());
    EXPECT_EQ(CountLines("D3D12: Executing command buffer due to 'Couldn't allocate texture.'"), 1u);
    EXPECT_FALSE(HasLine("Allocate texture memory failed"));
    EXPECT_FALSE(HasLine("Create texture resource"));
}

TEST_F(D3D12Textures, AnAdoptedResourceTakesItsSizeFromItsDescription) {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    // Width and height differ so that swapping them would fail the checks below.
    desc.Width = 24;
    desc.Height = 10;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    D3DRef<ID3D12Resource> resource;
    ASSERT_TRUE(SUCCEEDED(device->Device()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                                    D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                                    D3D12_IID_PPV(ID3D12Resource, resource))));
    // Present is passed for a resource created in COMMON; the two are the same Direct3D state,
    // value 0, so the tracked state matches the real one.
    const std::unique_ptr<GSTexture12> adopted(GSTexture12::Adopt(
        *device, resource, kRenderTarget, gs_texture_format::kColor, DXGI_FORMAT_R8G8B8A8_UNORM,
        DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, ResourceState::Present));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->width, 24);
    EXPECT_EQ(adopted->height, 10);
    EXPECT_EQ(adopted->mipLevels, 1);
    EXPECT_EQ(adopted->DxgiFormat(), DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(adopted->State(), ResourceState::Present);
    EXPECT_EQ(adopted->WriteKind(), GSTexture12::WriteDescriptorKind::Rtv);
    EXPECT_TRUE(adopted->Srv().Valid());
    // The resource was created on the Direct3D device directly, so no allocator block stands
    // behind it.
    EXPECT_FALSE(adopted->Allocation());
    StartCommandLog();
    adopted->TransitionToState(ResourceState::RenderTarget);
    ASSERT_EQ(Commands().size(), 1u);
    // The first barrier must start from the state given to Adopt, here Present translated to
    // COMMON.
    EXPECT_EQ(Commands()[0].before, static_cast<uint32_t>(D3D12_RESOURCE_STATE_COMMON));
    EXPECT_EQ(Commands()[0].after, static_cast<uint32_t>(D3D12_RESOURCE_STATE_RENDER_TARGET));
}

TEST_F(D3D12Textures, DestroyingTheBoundTargetsInAPassEndsThePassFirst) {
    std::unique_ptr<GSTexture12> color = make(kRenderTarget, gs_texture_format::kColor);
    std::unique_ptr<GSTexture12> depth = make(kDepthStencil, gs_texture_format::kDepthStencil);
    ASSERT_TRUE(color && depth);
    device->BindRenderTargets(color.get(), nullptr, depth.get(), GSRect{0, 0, 8, 8}, true, GSSize{8, 8});
    // The depth texture was made in DepthWrite; binding it with these arguments has already moved
    // it to DepthRead.
    EXPECT_EQ(depth->State(), ResourceState::DepthRead);
    device->BeginRenderPass(
        D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE,
        D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE,
        D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS);
    ASSERT_TRUE(device->InRenderPass());
    // Gives the colour texture a second use, as a shader view, so its destruction has to clear a
    // texture slot as well as the target.
    device->SetTextureSlot(0, color->Srv());

    StartCommandLog();
    color.reset();
    // The pass end must be the only command: a target cannot go away while a pass still uses it.
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].kind, Kind::EndRenderPass);
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_EQ(device->CurrentRenderTarget(), nullptr);
    // The slot falls back to the null texture's view, and the dirty bit makes the change known to
    // the next draw's setup.
    EXPECT_EQ(device->TextureSlots()[0], device->NullTexture()->Srv());
    EXPECT_TRUE(device->DirtyState() & d3d12_dirty::kTfxTextures);
    // Destroying one target unbinds that one alone; the depth target stays until its own reset.
    EXPECT_EQ(device->CurrentDepthTarget(), depth.get());
    depth.reset();
    EXPECT_EQ(device->CurrentDepthTarget(), nullptr);
    // Their views and resources go once the slot's work is done.
    EXPECT_FALSE(device->CurrentFrame().pendingDescriptors.empty());
    ASSERT_TRUE(device->ExecuteCommandList(GSDevice12::WaitMode::Sleep));
    // Executing moves on to the next of three frame slots, so adding 2 modulo 3 finds the previous
    // one: if the current slot is now 1, that is slot 0. The wait has finished its work, so its
    // pending descriptors must be gone.
    EXPECT_TRUE(device->Frame((device->CurrentFrameIndex() + 2) % 3).pendingDescriptors.empty());
}

}  // namespace
