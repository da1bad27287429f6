/*
 * Gives each test a Direct3D 12 device in a private set of folders, and ways to watch its work and
 * read back its results. SetUp fills a temporary resource and cache folder and points the
 * process-wide renderer folders and options at it; a device made afterwards works from there.
 * TearDown shuts the device down, checks for validation errors and restores the folders. The
 * buffer and texture reads record on the device's main command list, so they also submit whatever
 * was recorded there before them.
 */
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

#include <algorithm>
#include <filesystem>

#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "tests/support/EnvironmentFolder.h"

namespace d3d12_test {

namespace {

// Takes the place of the real tfx.fx in the test's folder until UseTfxSource copies that one in.
constexpr char kStandInTfx[] = "// The device's set-up reads this text; no shader is made from it.\n";

}  // namespace

// Callers take an empty answer to mean that there is no shared folder.
std::string SharedCacheFolder() {
    return testing_support::FolderFromEnvironment("CORVANE_D3D12_SHARED_CACHE");
}

void D3D12Test::SetUp() {
    PrepareRuntime(temp);
    // Discards errors left from before, so that TearDown blames this test only for its own.
    TakeValidationErrors();
    namespace fs = std::filesystem;
    fs::create_directories(temp / "resources/shaders");
    // The test gets its own copy of the shaders, so replacing one leaves the source tree as it is.
    for (const char* folder : {"dx11", "common"})
        fs::copy(fs::path(ShaderSourceFolder()) / folder, temp / "resources/shaders" / folder,
                 fs::copy_options::recursive);
    // Written after the copy, because fs::copy without an overwrite option throws when a file
    // already exists.
    temp.write("resources/shaders/dx11/tfx.fx", kStandInTfx);
    // The test works on a copy of the shared cache, so shaders it adds stay in its temporary
    // folder.
    if (const std::string shared = SharedCacheFolder(); !shared.empty()) {
        fs::create_directories(temp / "cache");
        for (const char* file : {"d3d12_shaders_sm51.idx", "d3d12_shaders_sm51.bin", "d3d12_shaders_sm51_debug.idx",
                                 "d3d12_shaders_sm51_debug.bin"}) {
            std::error_code ignored;  // before the Windows program's first case there is nothing to copy
            fs::copy_file(fs::path(shared) / file, temp / "cache" / file, ignored);
        }
    }
    RendererFolders& folders = ActiveRendererFolders();
    // These folders are global and outlive the fixture, so TearDown needs the old values to put
    // back.
    m_previousResources = folders.resources;
    m_previousCache = folders.cache;
    m_previousData = folders.dataRoot;
    folders.resources = (temp / "resources").string();
    folders.cache = (temp / "cache").string();
    folders.dataRoot = temp.path().string();
    ActiveGSOptions = GSRenderOptions{};
    // Capturing starts before any device exists, so the messages of its initialization can be
    // checked too.
    log = std::make_unique<gs_test::LogCapture>(kLevelDev);
}

void D3D12Test::TearDown() {
    // The shutdown comes before the errors are taken, so that errors it causes also fail the test.
    // The pointer is null when the test made no device or has shut it down itself.
    if (device) ShutdownDevice();
    const std::string errors = TakeValidationErrors();
    EXPECT_TRUE(errors.empty()) << errors;
    log.reset();
    ActiveGSOptions = GSRenderOptions{};
    RendererFolders& folders = ActiveRendererFolders();
    folders.resources = m_previousResources;
    folders.cache = m_previousCache;
    folders.dataRoot = m_previousData;
}

// The callback runs between construction and initialization, the place for controls that
// initialization reads, such as treatAsNonUma. When initialization fails the device is kept, and
// TearDown still shuts it down.
bool D3D12Test::CreateDevice(const std::function<void(GSDevice12&)>& prepare) {
    device = std::make_unique<GSDevice12>();
    if (prepare) prepare(*device);
    return device->InitializeDevice(0, false);
}

// Call it before CreateDevice, because the device reads the file during its set-up.
void D3D12Test::UseTfxSource() {
    namespace fs = std::filesystem;
    fs::copy_file(fs::path(ShaderSourceFolder()) / "dx11/tfx.fx", temp / "resources/shaders/dx11/tfx.fx",
                  fs::copy_options::overwrite_existing);
}

// Needs a device. A test that wants a second one calls this before CreateDevice.
void D3D12Test::ShutdownDevice() {
    device->ShutdownDevice();
    device.reset();
}

size_t D3D12Test::CountLines(std::string_view text) {
    // Held in a local so that both iterators belong to one vector. A line holding the text twice
    // counts once.
    const std::vector<std::string> all = Lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Drops what was recorded before. The log belongs to the device, so a new device needs a new call.
void D3D12Test::StartCommandLog() {
    D3D12CommandLog& commandLog = device->TestControls().commandLog;
    commandLog.enabled = true;
    commandLog.commands.clear();
}

size_t D3D12Test::CountCommands(D3D12RecordedCommand::Kind kind) {
    return static_cast<size_t>(std::count_if(Commands().begin(), Commands().end(),
                                             [&](const D3D12RecordedCommand& c) { return c.kind == kind; }));
}

std::unique_ptr<GSTexture12> D3D12Test::MakeTexture(uint8_t usage, uint8_t format, int32_t width, int32_t height) {
    // The order of arguments differs from this method's: the size comes before the format. A null
    // result stays null through the cast.
    return std::unique_ptr<GSTexture12>(static_cast<GSTexture12*>(device->AllocateTexture(usage, width, height, 1, format)));
}

// The rows must be tightly packed, height times RowBytes(width) bytes. Empty rows or a
// depth-stencil format give a texture without an upload, and a failed upload fails the test but
// still returns the texture.
std::unique_ptr<GSTexture12> D3D12Test::MakeTextureHolding(uint8_t usage, uint8_t format, int32_t width,
                                                        int32_t height, const std::vector<uint8_t>& rows) {
    std::unique_ptr<GSTexture12> texture = MakeTexture(usage, format, width, height);
    EXPECT_TRUE(texture);
    if (texture && !rows.empty() && format != gs_texture_format::kDepthStencil) {
        EXPECT_TRUE(texture->UploadRect({0, 0, width, height}, rows.data(),
                                        texture->RowBytes(static_cast<uint32_t>(width)), 0));
    }
    return texture;
}

// The state has to suit the heap: a read-back heap demands COPY_DEST. On failure the test is
// marked failed and the reference is null, which both readers check.
D3DRef<ID3D12Resource> D3D12Test::MakeBuffer(uint64_t size, D3D12_HEAP_TYPE heap, D3D12_RESOURCE_STATES state) {
    D3D12_HEAP_PROPERTIES properties{};
    properties.Type = heap;
    const D3D12_RESOURCE_DESC desc = D3D12BufferDesc(size);
    D3DRef<ID3D12Resource> buffer;
    EXPECT_TRUE(SUCCEEDED(device->Device()->CreateCommittedResource(&properties, D3D12_HEAP_FLAG_NONE, &desc, state,
                                                                    nullptr, D3D12_IID_PPV(ID3D12Resource, buffer))));
    return buffer;
}

// The buffer must be in the given state at the call and is returned to it after the copy.
std::vector<uint8_t> D3D12Test::ReadBuffer(ID3D12Resource* buffer, uint64_t offset, uint64_t size,
                                           D3D12_RESOURCE_STATES state) {
    const D3DRef<ID3D12Resource> readback = MakeBuffer(size, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
    if (!readback) return {};
    D3D12CommandList& list = device->MainCommandList();
    const auto transition = [&](D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
        D3D12_RESOURCE_BARRIER barrier{};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = buffer;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = before;
        barrier.Transition.StateAfter = after;
        list->ResourceBarrier(1, &barrier);
    };
    // A buffer in COMMON takes part in a copy without a barrier.
    const bool move = state != D3D12_RESOURCE_STATE_COMMON && state != D3D12_RESOURCE_STATE_COPY_SOURCE;
    if (move) transition(state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->CopyBufferRegion(readback.Get(), 0, buffer, offset, size);
    if (move) transition(D3D12_RESOURCE_STATE_COPY_SOURCE, state);
    // The wait is needed because the mapped memory holds the copy only once the GPU has finished
    // it.
    EXPECT_TRUE(device->ExecuteCommandList(GSDevice12::WaitMode::Sleep));

    std::vector<uint8_t> bytes(size);
    const D3D12_RANGE range{0, static_cast<SIZE_T>(size)};
    void* mapped = nullptr;
    if (FAILED(readback->Map(0, &range, &mapped))) {
        ADD_FAILURE() << "the read-back buffer cannot be mapped";
        return {};
    }
    std::memcpy(bytes.data(), mapped, size);
    // An empty written range tells the runtime that the CPU changed nothing.
    const D3D12_RANGE nothing{0, 0};
    readback->Unmap(0, &nothing);
    return bytes;
}

// Returns the first subresource with its rows tightly packed, without the padding of the copy's
// layout.
std::vector<uint8_t> D3D12Test::ReadTexture(GSTexture12& texture) {
    D3D12_RESOURCE_DESC desc;
    texture.Resource()->GetDesc(&desc);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT rows = 0;
    UINT64 rowBytes = 0, total = 0;
    device->Device()->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &rows, &rowBytes, &total);
    // A copy takes one plane: plane 0 of the depth-stencil format is R32_TYPELESS, 4 bytes a texel. Both runtimes
    // answer the whole format instead (R32G8X24_TYPELESS, 8 bytes, measured) and copy nothing with that footprint.
    if (desc.Format == DXGI_FORMAT_R32G8X24_TYPELESS) {
        // The pitch and total stay those of 8-byte texels, so there is room to spare: at a width
        // of 64 the pitch is 512, of which rowBytes = 256 are used.
        footprint.Footprint.Format = DXGI_FORMAT_R32_TYPELESS;
        rowBytes = sizeof(float) * desc.Width;
    }
    const D3DRef<ID3D12Resource> readback = MakeBuffer(total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
    if (!readback) return {};

    // Direct3D 12 allows no copy inside a render pass. The texture is left in CopySrc afterwards;
    // unlike ReadBuffer, nothing here puts the earlier state back.
    device->EndRenderPass();
    texture.TransitionToState(GSTexture12::ResourceState::CopySrc);
    D3D12_TEXTURE_COPY_LOCATION destination{};
    destination.pResource = readback.Get();
    destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    destination.PlacedFootprint = footprint;
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = texture.Resource();
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = 0;
    device->MainCommandList()->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    // As a read-back does: the next draw binds its state again on the new list.
    device->ExecuteCommandListForReadback();

    std::vector<uint8_t> bytes;
    const D3D12_RANGE range{0, static_cast<SIZE_T>(total)};
    void* mapped = nullptr;
    if (FAILED(readback->Map(0, &range, &mapped))) {
        ADD_FAILURE() << "the read-back buffer cannot be mapped";
        return {};
    }
    for (UINT row = 0; row < rows; ++row) {
        const uint8_t* start =
            static_cast<const uint8_t*>(mapped) + footprint.Offset + row * footprint.Footprint.RowPitch;
        // Takes rowBytes, not the pitch: rows of 40 bytes lie 256 apart, so row 2 is read from 512
        // to 552 past the footprint's offset.
        bytes.insert(bytes.end(), start, start + rowBytes);
    }
    const D3D12_RANGE nothing{0, 0};
    readback->Unmap(0, &nothing);
    return bytes;
}

}  // namespace d3d12_test
