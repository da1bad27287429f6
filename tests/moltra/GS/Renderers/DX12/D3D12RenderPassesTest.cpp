// The draw state and render passes, from the command log: when a pass is kept, the begin accesses of the
// targets' states and what the pass records for them on a list without render passes of its own, the utility
// state bound again after a submission, and the utility texture bound on a full frame heap.

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using Kind = D3D12RecordedCommand::Kind;
using namespace gs_texture_usage;

// Runs a GSDevice12 through target binds, pass begins and ends, and utility draws, then checks the
// commands recorded for them. SetUp supplies the device and three 8 by 8 textures. A test binds
// targets, restarts the log with StartCommandLog, acts, and counts or inspects the commands
// recorded since. Order matters: a texture's state has to be set before BeginRenderPassForTargets
// turns it into an access, and the log is restarted after the setup whose commands should stay out
// of the counts.
class D3D12RenderPasses : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
        color = MakeTexture(kRenderTarget, gs_texture_format::kColor, 8, 8);
        depth = MakeTexture(kDepthStencil, gs_texture_format::kDepthStencil, 8, 8);
        source = MakeTexture(kSampled, gs_texture_format::kColor, 8, 8);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use the
        // device and textures without null checks.
        ASSERT_TRUE(color && depth && source);
    }
    // Without these resets the textures would live until the fixture's destructor, after the base
    // TearDown has already run.
    void TearDown() override {
        color.reset();
        depth.reset();
        source.reset();
        D3D12Test::TearDown();
    }
    void bind(GSTexture12* c, GSTexture12* d) { device->BindRenderTargets(c, nullptr, d, kScissor, false, kSize); }
    std::vector<D3D12RecordedCommand> commandsOf(Kind kind) {
        std::vector<D3D12RecordedCommand> found;
        for (const D3D12RecordedCommand& c : Commands())
            if (c.kind == kind) found.push_back(c);
        return found;
    }
    // One COPY quad over the whole target with the point sampler.
    void drawCopy() {
        device->SetUtilityTexture(source.get(), device->PointSampler());
        device->SetUtilityPipeline(device->ConvertPipelineAt(kConvertCopyMaskPipelines + 0xF));
        // The source rectangle is normalised, 0 to 1, while the destination is in target pixels, 0
        // to 8, scaled by kSize.
        device->DrawTexturedQuad(GSRectF{0, 0, 1, 1}, GSRectF{0, 0, 8, 8}, kSize);
    }

    static constexpr GSRect kScissor{0, 0, 8, 8};
    static constexpr GSSize kSize{8, 8};
    std::unique_ptr<GSTexture12> color, depth, source;
};

TEST_F(D3D12RenderPasses, TheSameTargetsKeepThePassUnlessOneHasAClearPending) {
    bind(color.get(), depth.get());
    device->BeginRenderPassForTargets();
    StartCommandLog();
    bind(color.get(), depth.get());
    EXPECT_TRUE(device->InRenderPass());
    EXPECT_EQ(CountCommands(Kind::EndRenderPass), 0u);

    // The same two pointers are bound again below, so this state is the one difference that can
    // end the pass. A clear is carried out by a pass's begin, which an open pass is already past.
    depth->state = GSTextureState::ClearPending;
    bind(color.get(), depth.get());
    EXPECT_FALSE(device->InRenderPass());
    EXPECT_EQ(CountCommands(Kind::EndRenderPass), 1u);
    // The next pass performs the clear.
    device->BeginRenderPassForTargets();
    // The log has run since before both rebinds, so a clear recorded at a bind as well would make
    // this 2.
    EXPECT_EQ(CountCommands(Kind::ClearDepthStencil), 1u);
    EXPECT_EQ(depth->state, GSTextureState::Valid);

    // Other targets end it too.
    bind(color.get(), nullptr);
    EXPECT_FALSE(device->InRenderPass());
}

// Begin access by the colour target's state; a list without render passes records the pass's clear or discard.
TEST_F(D3D12RenderPasses, TheBeginAccessFollowsTheTargetsState) {
    // With native render passes the runtime would clear or discard inside the pass begin, and the
    // command counts in the table below would not hold.
    ASSERT_EQ(device->MainCommandList().List4(), nullptr) << "both runtimes here lack render passes";
    struct Row {
        const char* name;
        bool target;
        GSTextureState state;
        uint32_t begin;
        size_t clears, discards;
    };
    const Row rows[] = {
        {"no target", false, GSTextureState::Valid, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, 0, 0},
        {"holding", true, GSTextureState::Valid, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, 0, 0},
        {"clear pending", true, GSTextureState::ClearPending, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, 1, 0},
        {"invalidated", true, GSTextureState::Discarded, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device->EndRenderPass();
        // A begin leaves its bound target Valid, so each row sets its own state first.
        color->state = row.state;
        bind(row.target ? color.get() : nullptr, depth.get());
        StartCommandLog();
        device->BeginRenderPassForTargets();
        const std::vector<D3D12RecordedCommand> begins = commandsOf(Kind::BeginRenderPass);
        ASSERT_EQ(begins.size(), 1u);
        // The record gives 0xF for a slot without a target, so the first row's NO_ACCESS value is
        // not what is compared.
        EXPECT_EQ(PassAccessOf(begins[0].before, 0), row.target ? row.begin : 0xFu);
        // Bit 0 stands for the first colour target and 0x100 for depth: 0x101 with both bound,
        // 0x100 with depth alone.
        EXPECT_EQ(begins[0].targets, (row.target ? 1u : 0u) | 0x100u);
        EXPECT_EQ(CountCommands(Kind::ClearRenderTarget), row.clears);
        EXPECT_EQ(CountCommands(Kind::DiscardResource), row.discards);
        EXPECT_EQ(color->state, row.target ? GSTextureState::Valid : row.state);
        device->EndRenderPass();
        // A discarding end would add one here, taking the invalidated row from 1 to 2.
        EXPECT_EQ(CountCommands(Kind::DiscardResource), row.discards) << "ends with PRESERVE";
    }
    EXPECT_EQ(GSDevice12::BeginAccessFor(nullptr), D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS);
    EXPECT_EQ(GSDevice12::EndAccessFor(nullptr), D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS);
}

TEST_F(D3D12RenderPasses, ADiscardEndIsRecordedAtTheEndAndNoAccessBindsNothing) {
    bind(color.get(), depth.get());
    StartCommandLog();
    // The caller names the accesses here instead of having them derived from texture states. The
    // first begin and end pair applies to colour and the second to depth.
    device->BeginRenderPass(
        D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD,
        D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE,
        D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS, D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS);
    EXPECT_EQ(CountCommands(Kind::ClearDepthStencil), 1u);
    // Discarding already at the begin would lose the contents that PRESERVE promises to the pass.
    EXPECT_EQ(CountCommands(Kind::DiscardResource), 0u);
    device->EndRenderPass();
    const std::vector<D3D12RecordedCommand> discards = commandsOf(Kind::DiscardResource);
    ASSERT_EQ(discards.size(), 1u);
    EXPECT_EQ(discards[0].resource, color->Resource());
    // Being last in the log puts the discard after everything recorded for the pass, its end
    // included.
    ASSERT_EQ(Commands().back().kind, Kind::DiscardResource);
}

TEST_F(D3D12RenderPasses, AUtilityDrawAfterASubmissionBindsItsStateAgain) {
    bind(color.get(), nullptr);
    device->BeginRenderPassForTargets();
    drawCopy();
    StartCommandLog();
    drawCopy();
    // Nothing changed: nothing is bound again.
    for (const Kind kind : {Kind::SetRootSignature, Kind::SetDescriptorTable, Kind::SetPipeline})
        EXPECT_EQ(CountCommands(kind), 0u) << static_cast<int>(kind);

    // A new D3D12 command list inherits no root signature, tables or pipeline, so whatever the
    // device remembers as bound stops being true at this point.
    device->ExecuteCommandListWithReason(false, "test");
    StartCommandLog();
    bind(color.get(), nullptr);
    device->BeginRenderPassForTargets();
    drawCopy();
    EXPECT_EQ(CountCommands(Kind::SetRootSignature), 1u);
    std::vector<uint32_t> tables;
    for (const D3D12RecordedCommand& c : commandsOf(Kind::SetDescriptorTable)) tables.push_back(c.subresource);
    // For a table command, subresource holds the root parameter index: 1 is the texture and 2 the
    // sampler, after the constants at 0.
    EXPECT_EQ(tables, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(CountCommands(Kind::SetPipeline), 1u);
    const std::vector<D3D12RecordedCommand> state = commandsOf(Kind::FixedFunctionState);
    ASSERT_EQ(state.size(), 1u);
    const uint32_t expected = d3d12_dirty::kVertexBuffer | d3d12_dirty::kPrimitiveTopology |
                              d3d12_dirty::kPipeline | d3d12_dirty::kViewport | d3d12_dirty::kScissor;
    // The mask lets further bits be set; the test requires just these five.
    EXPECT_EQ(state[0].before & expected, expected);
    EXPECT_EQ(device->BoundRootSignature(), GSDevice12::RootSignatureKind::Utility);
}

TEST_F(D3D12RenderPasses, AFullHeapSubmitsAndTheTextureIsBound) {
    D3D12DescriptorHandle filler;
    // Takes descriptors one at a time until the frame's heap refuses, so the next texture bind
    // finds no room.
    while (device->CurrentFrame().descriptors.Allocate(1, &filler)) {
    }
    const uint32_t frame = device->CurrentFrameIndex();
    StartCommandLog();
    device->SetUtilityTexture(source.get(), device->LinearSampler());
    EXPECT_TRUE(HasLine("D3D12: Executing command buffer due to 'Ran out of utility texture descriptors'"));
    EXPECT_GE(CountCommands(Kind::Execute), 1u);  // the main list, after the init list when it was used
    EXPECT_NE(device->CurrentFrameIndex(), frame);
    bind(color.get(), nullptr);
    device->BeginRenderPassForTargets();
    device->SetUtilityPipeline(device->ConvertPipelineAt(kConvertCopyMaskPipelines + 0xF));
    device->ApplyUtilityState();
    // One table for the texture and one for the sampler. The log began before SetUtilityTexture,
    // so a bind on the submitted list would be counted too.
    EXPECT_EQ(commandsOf(Kind::SetDescriptorTable).size(), 2u);
}

}  // namespace
