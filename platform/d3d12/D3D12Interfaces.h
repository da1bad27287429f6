/*
 * Supplies binary layouts and method tables for calling the Direct3D 12 runtime; apart from
 * constants it holds no logic. Callers fill the pass and barrier records and hand them by pointer
 * to the list interfaces, which the runtime implements. Each list interface derives from the one
 * before, so a method's slot depends on every declaration above it. The ids let QueryInterface
 * find these interfaces on an existing object. Field order, enum values and method order are
 * therefore a fixed contract: an edit that compiles can still make calls land on the wrong
 * function or misread a record.
 */
#pragma once

// The Direct3D 12 interfaces and records the device uses that neither mingw-w64's nor libvkd3d's headers
// declare, written from the public interface description in vtable order, with their ids: command lists 3 to 7
// (render passes in 4, barrier groups in 7), the OPTIONS12 feature record, and the SDK configuration, device
// factory and device configuration of the Agility SDK. Methods the device never calls take their arguments as
// plain words and opaque records; their place in the vtable is what matters. Not included directly: D3D12Api.h
// includes it after the platform's headers.

// ---------------------------------------------------------------------------------------------------------------
// Render passes (ID3D12GraphicsCommandList4)

enum D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE {
    // Zero means DISCARD, so a zero-filled access record gives up the old contents instead of
    // keeping them. Callers must set PRESERVE explicitly.
    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD = 0,
    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE = 1,
    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR = 2,
    // The values end at 3, so each fits the four-bit fields of the command log and 0xF stays free
    // to mean an absent target.
    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS = 3,
};

// The same number can differ in meaning between the two access enums: 2 is RESOLVE here but CLEAR
// at the beginning. A logged value can be read only by knowing which word it came from.
enum D3D12_RENDER_PASS_ENDING_ACCESS_TYPE {
    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD = 0,
    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_PRESERVE = 1,
    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_RESOLVE = 2,
    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_NO_ACCESS = 3,
};

// Single bits that may be combined: a pass in the middle of a suspended chain both resumes and
// suspends, 0x2 | 0x4 = 0x6.
enum D3D12_RENDER_PASS_FLAGS {
    D3D12_RENDER_PASS_FLAG_NONE = 0,
    D3D12_RENDER_PASS_FLAG_ALLOW_UAV_WRITES = 0x1,
    D3D12_RENDER_PASS_FLAG_SUSPENDING_PASS = 0x2,
    D3D12_RENDER_PASS_FLAG_RESUMING_PASS = 0x4,
    D3D12_RENDER_PASS_FLAG_BIND_READ_ONLY_DEPTH = 0x8,
    D3D12_RENDER_PASS_FLAG_BIND_READ_ONLY_STENCIL = 0x10,
};

struct D3D12_RENDER_PASS_BEGINNING_ACCESS_CLEAR_PARAMETERS {
    // Holds a format and then a union of colour and depth-stencil values, so the reader picks the
    // member by the kind of target it clears.
    D3D12_CLEAR_VALUE ClearValue;
};

// Clear has meaning only when Type is CLEAR. The union is anonymous, so its member is reached
// directly, as in access.Clear.ClearValue.
struct D3D12_RENDER_PASS_BEGINNING_ACCESS {
    D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE Type;
    union {
        D3D12_RENDER_PASS_BEGINNING_ACCESS_CLEAR_PARAMETERS Clear;
    };
};

// Describes one subresource pair of a resolve; a pass end can carry an array of these.
struct D3D12_RENDER_PASS_ENDING_ACCESS_RESOLVE_SUBRESOURCE_PARAMETERS {
    UINT SrcSubresource;
    UINT DstSubresource;
    UINT DstX;
    UINT DstY;
    D3D12_RECT SrcRect;
};

struct D3D12_RENDER_PASS_ENDING_ACCESS_RESOLVE_PARAMETERS {
    ID3D12Resource* pSrcResource;
    ID3D12Resource* pDstResource;
    UINT SubresourceCount;
    // Points to SubresourceCount entries. The list refers to this array instead of copying it, so
    // it must stay alive and unchanged until EndRenderPass.
    const D3D12_RENDER_PASS_ENDING_ACCESS_RESOLVE_SUBRESOURCE_PARAMETERS* pSubresourceParameters;
    DXGI_FORMAT Format;
    D3D12_RESOLVE_MODE ResolveMode;
    BOOL PreserveResolveSource;
};

struct D3D12_RENDER_PASS_ENDING_ACCESS {
    D3D12_RENDER_PASS_ENDING_ACCESS_TYPE Type;
    // Read only when Type is RESOLVE. Its member holds pointers, so in a 64-bit build the union
    // begins at offset 8, after four bytes of padding behind Type.
    union {
        D3D12_RENDER_PASS_ENDING_ACCESS_RESOLVE_PARAMETERS Resolve;
    };
};

// Names the target by view alone. That is why D3D12CommandList::BeginRenderPass takes the
// resources separately for its discards and its log.
struct D3D12_RENDER_PASS_RENDER_TARGET_DESC {
    D3D12_CPU_DESCRIPTOR_HANDLE cpuDescriptor;
    D3D12_RENDER_PASS_BEGINNING_ACCESS BeginningAccess;
    D3D12_RENDER_PASS_ENDING_ACCESS EndingAccess;
};

// Depth and stencil share one view but have their own accesses, so one may be cleared while the
// other is preserved.
struct D3D12_RENDER_PASS_DEPTH_STENCIL_DESC {
    D3D12_CPU_DESCRIPTOR_HANDLE cpuDescriptor;
    D3D12_RENDER_PASS_BEGINNING_ACCESS DepthBeginningAccess;
    D3D12_RENDER_PASS_BEGINNING_ACCESS StencilBeginningAccess;
    D3D12_RENDER_PASS_ENDING_ACCESS DepthEndingAccess;
    D3D12_RENDER_PASS_ENDING_ACCESS StencilEndingAccess;
};

// ---------------------------------------------------------------------------------------------------------------
// Barrier groups (ID3D12GraphicsCommandList7)

enum D3D12_BARRIER_TYPE {
    // Selects which pointer of D3D12_BARRIER_GROUP is valid, so each value must agree with the
    // array the group carries.
    D3D12_BARRIER_TYPE_GLOBAL = 0,
    D3D12_BARRIER_TYPE_TEXTURE = 1,
    D3D12_BARRIER_TYPE_BUFFER = 2,
};

// A set of bits: pixel and compute shading together are 0x10 | 0x80 = 0x90. The fixed unsigned
// type keeps each field at four bytes and lets the top bit be held as a positive value.
enum D3D12_BARRIER_SYNC : uint32_t {
    D3D12_BARRIER_SYNC_NONE = 0,
    D3D12_BARRIER_SYNC_ALL = 0x1,
    D3D12_BARRIER_SYNC_DRAW = 0x2,
    D3D12_BARRIER_SYNC_INDEX_INPUT = 0x4,
    D3D12_BARRIER_SYNC_VERTEX_SHADING = 0x8,
    D3D12_BARRIER_SYNC_PIXEL_SHADING = 0x10,
    D3D12_BARRIER_SYNC_DEPTH_STENCIL = 0x20,
    D3D12_BARRIER_SYNC_RENDER_TARGET = 0x40,
    D3D12_BARRIER_SYNC_COMPUTE_SHADING = 0x80,
    D3D12_BARRIER_SYNC_RAYTRACING = 0x100,
    D3D12_BARRIER_SYNC_COPY = 0x200,
    D3D12_BARRIER_SYNC_RESOLVE = 0x400,
    D3D12_BARRIER_SYNC_EXECUTE_INDIRECT = 0x800,
    D3D12_BARRIER_SYNC_ALL_SHADING = 0x1000,
    D3D12_BARRIER_SYNC_NON_PIXEL_SHADING = 0x2000,
    D3D12_BARRIER_SYNC_CLEAR_UNORDERED_ACCESS_VIEW = 0x8000,
    // Marks one half of a split barrier: it stands as SyncAfter in the first half and as
    // SyncBefore in the matching second half.
    D3D12_BARRIER_SYNC_SPLIT = 0x80000000,
};

// Also bits, so several reads can be named at once: shader resource and copy source give 0x80 |
// 0x800 = 0x880.
enum D3D12_BARRIER_ACCESS : uint32_t {
    // Zero is COMMON and not the absence of access, so a cleared field still allows accesses.
    // NO_ACCESS has to be written out.
    D3D12_BARRIER_ACCESS_COMMON = 0,
    D3D12_BARRIER_ACCESS_VERTEX_BUFFER = 0x1,
    D3D12_BARRIER_ACCESS_CONSTANT_BUFFER = 0x2,
    D3D12_BARRIER_ACCESS_INDEX_BUFFER = 0x4,
    D3D12_BARRIER_ACCESS_RENDER_TARGET = 0x8,
    D3D12_BARRIER_ACCESS_UNORDERED_ACCESS = 0x10,
    D3D12_BARRIER_ACCESS_DEPTH_STENCIL_WRITE = 0x20,
    D3D12_BARRIER_ACCESS_DEPTH_STENCIL_READ = 0x40,
    D3D12_BARRIER_ACCESS_SHADER_RESOURCE = 0x80,
    D3D12_BARRIER_ACCESS_STREAM_OUTPUT = 0x100,
    D3D12_BARRIER_ACCESS_INDIRECT_ARGUMENT = 0x200,
    D3D12_BARRIER_ACCESS_COPY_DEST = 0x400,
    D3D12_BARRIER_ACCESS_COPY_SOURCE = 0x800,
    D3D12_BARRIER_ACCESS_RESOLVE_DEST = 0x1000,
    D3D12_BARRIER_ACCESS_RESOLVE_SOURCE = 0x2000,
    D3D12_BARRIER_ACCESS_NO_ACCESS = 0x80000000,
};

// Unlike sync and access, these are plain numbers and must not be combined: GENERIC_READ |
// RENDER_TARGET would be 1 | 2 = 3, which is UNORDERED_ACCESS.
enum D3D12_BARRIER_LAYOUT : uint32_t {
    // All bits set, because zero is already COMMON. A zero-filled texture barrier therefore claims
    // the COMMON layout, not unknown contents.
    D3D12_BARRIER_LAYOUT_UNDEFINED = 0xFFFFFFFF,
    D3D12_BARRIER_LAYOUT_COMMON = 0,
    // Shares the value 0 with COMMON, so a switch cannot have a case for both and a log cannot
    // tell them apart.
    D3D12_BARRIER_LAYOUT_PRESENT = 0,
    D3D12_BARRIER_LAYOUT_GENERIC_READ = 1,
    D3D12_BARRIER_LAYOUT_RENDER_TARGET = 2,
    D3D12_BARRIER_LAYOUT_UNORDERED_ACCESS = 3,
    D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE = 4,
    D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_READ = 5,
    D3D12_BARRIER_LAYOUT_SHADER_RESOURCE = 6,
    D3D12_BARRIER_LAYOUT_COPY_SOURCE = 7,
    D3D12_BARRIER_LAYOUT_COPY_DEST = 8,
    D3D12_BARRIER_LAYOUT_RESOLVE_SOURCE = 9,
    D3D12_BARRIER_LAYOUT_RESOLVE_DEST = 10,
    D3D12_BARRIER_LAYOUT_SHADING_RATE_SOURCE = 11,
    // The numbering jumps from 11 to 18 here, so the value must be explicit; left to count on, it
    // would become 12.
    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COMMON = 18,
    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_GENERIC_READ = 19,
    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS = 20,
    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE = 21,
    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_SOURCE = 22,
    D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST = 23,
};

enum D3D12_TEXTURE_BARRIER_FLAGS {
    D3D12_TEXTURE_BARRIER_FLAG_NONE = 0,
    // Asks for the texture's metadata to be set up afresh, so it belongs with LayoutBefore
    // UNDEFINED, where the old contents are given up.
    D3D12_TEXTURE_BARRIER_FLAG_DISCARD = 0x1,
};

struct D3D12_BARRIER_SUBRESOURCE_RANGE {
    // With NumMipLevels at 0 this is a subresource index, and 0xFFFFFFFF then means all
    // subresources. Otherwise it is the first mip of the range, so a reader has to look at both
    // fields.
    UINT IndexOrFirstMipLevel;
    UINT NumMipLevels;
    UINT FirstArraySlice;
    UINT NumArraySlices;
    UINT FirstPlane;
    UINT NumPlanes;
};

// Has neither a resource nor a layout: it orders accesses in general and cannot change a texture's
// layout.
struct D3D12_GLOBAL_BARRIER {
    D3D12_BARRIER_SYNC SyncBefore;
    D3D12_BARRIER_SYNC SyncAfter;
    D3D12_BARRIER_ACCESS AccessBefore;
    D3D12_BARRIER_ACCESS AccessAfter;
};

struct D3D12_TEXTURE_BARRIER {
    D3D12_BARRIER_SYNC SyncBefore;
    D3D12_BARRIER_SYNC SyncAfter;
    D3D12_BARRIER_ACCESS AccessBefore;
    D3D12_BARRIER_ACCESS AccessAfter;
    // Only texture barriers carry layouts. This pair is what D3D12CommandList::Barrier logs for a
    // texture, while for a buffer it logs the access pair.
    D3D12_BARRIER_LAYOUT LayoutBefore;
    D3D12_BARRIER_LAYOUT LayoutAfter;
    ID3D12Resource* pResource;
    D3D12_BARRIER_SUBRESOURCE_RANGE Subresources;
    D3D12_TEXTURE_BARRIER_FLAGS Flags;
};

struct D3D12_BUFFER_BARRIER {
    D3D12_BARRIER_SYNC SyncBefore;
    D3D12_BARRIER_SYNC SyncAfter;
    D3D12_BARRIER_ACCESS AccessBefore;
    D3D12_BARRIER_ACCESS AccessAfter;
    ID3D12Resource* pResource;
    // Barriers apply to whole buffers, so Offset is 0 and Size is the buffer's full size or
    // UINT64_MAX.
    UINT64 Offset;
    UINT64 Size;
};

// All entries of a group have one type, so mixed barriers need several groups: two textures and
// one buffer make two groups with NumBarriers 2 and 1.
struct D3D12_BARRIER_GROUP {
    D3D12_BARRIER_TYPE Type;
    UINT32 NumBarriers;
    // The three pointers share storage and their records differ in size, so indexing through the
    // wrong one reads misplaced fields from the first entry on.
    union {
        const D3D12_GLOBAL_BARRIER* pGlobalBarriers;
        const D3D12_TEXTURE_BARRIER* pTextureBarriers;
        const D3D12_BUFFER_BARRIER* pBufferBarriers;
    };
};

// ---------------------------------------------------------------------------------------------------------------
// Command lists 3 to 7

struct ID3D12ProtectedResourceSession;
// These types are used only through pointers in the methods below, so an incomplete declaration is
// enough to keep the signatures' shape.
struct ID3D12MetaCommand;
struct ID3D12StateObject;
struct D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC;
struct D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC;
struct D3D12_DISPATCH_RAYS_DESC;
struct D3D12_SHADING_RATE_COMBINER_PAIR;

// Its single method holds a slot. Leaving it out would move BeginRenderPass and everything after
// it up by one.
struct ID3D12GraphicsCommandList3 : public ID3D12GraphicsCommandList2 {
    virtual void STDMETHODCALLTYPE SetProtectedResourceSession(ID3D12ProtectedResourceSession* session) = 0;
};

struct ID3D12GraphicsCommandList4 : public ID3D12GraphicsCommandList3 {
    // First of the nine methods this interface adds. The descriptions are passed by pointer, so
    // their layouts above must match the runtime's exactly.
    virtual void STDMETHODCALLTYPE BeginRenderPass(UINT renderTargetCount,
                                                   const D3D12_RENDER_PASS_RENDER_TARGET_DESC* renderTargets,
                                                   const D3D12_RENDER_PASS_DEPTH_STENCIL_DESC* depthStencil,
                                                   D3D12_RENDER_PASS_FLAGS flags) = 0;
    virtual void STDMETHODCALLTYPE EndRenderPass() = 0;
    // From here to DispatchRays the methods keep their slots for the interfaces derived from this
    // one, even where nothing calls them.
    virtual void STDMETHODCALLTYPE InitializeMetaCommand(ID3D12MetaCommand* command, const void* parameters,
                                                         SIZE_T size) = 0;
    virtual void STDMETHODCALLTYPE ExecuteMetaCommand(ID3D12MetaCommand* command, const void* parameters,
                                                      SIZE_T size) = 0;
    virtual void STDMETHODCALLTYPE BuildRaytracingAccelerationStructure(
        const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC* desc, UINT postbuildInfoCount,
        const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuildInfo) = 0;
    virtual void STDMETHODCALLTYPE EmitRaytracingAccelerationStructurePostbuildInfo(
        const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* desc, UINT sourceCount,
        const D3D12_GPU_VIRTUAL_ADDRESS* sources) = 0;
    // The mode is an enum in the API. A UINT has the same width and is passed the same way, so the
    // call is unaffected.
    virtual void STDMETHODCALLTYPE CopyRaytracingAccelerationStructure(D3D12_GPU_VIRTUAL_ADDRESS destination,
                                                                       D3D12_GPU_VIRTUAL_ADDRESS source, UINT mode) = 0;
    virtual void STDMETHODCALLTYPE SetPipelineState1(ID3D12StateObject* stateObject) = 0;
    virtual void STDMETHODCALLTYPE DispatchRays(const D3D12_DISPATCH_RAYS_DESC* desc) = 0;
};

// Adds two slots between the render-pass methods and DispatchMesh.
struct ID3D12GraphicsCommandList5 : public ID3D12GraphicsCommandList4 {
    virtual void STDMETHODCALLTYPE RSSetShadingRate(UINT baseShadingRate,
                                                    const D3D12_SHADING_RATE_COMBINER_PAIR* combiners) = 0;
    virtual void STDMETHODCALLTYPE RSSetShadingRateImage(ID3D12Resource* image) = 0;
};

struct ID3D12GraphicsCommandList6 : public ID3D12GraphicsCommandList5 {
    virtual void STDMETHODCALLTYPE DispatchMesh(UINT groupsX, UINT groupsY, UINT groupsZ) = 0;
};

// Barrier follows 1 + 9 + 2 + 1 = 13 methods added by lists 3 to 6, so it is the fourteenth after
// those of ID3D12GraphicsCommandList2. Adding or removing any of them would send this call
// elsewhere.
struct ID3D12GraphicsCommandList7 : public ID3D12GraphicsCommandList6 {
    virtual void STDMETHODCALLTYPE Barrier(UINT32 groupCount, const D3D12_BARRIER_GROUP* groups) = 0;
};

D3D12_DECLARE_IID(ID3D12GraphicsCommandList3, 0x6fda83a7, 0xb84c, 0x4e38, 0x9a, 0xc8, 0xc7, 0xbd, 0x22, 0x01, 0x6b,
                  0x3d);
// QueryInterface compares the id bit for bit. A wrong digit would raise no error:
// D3D12CommandList::Create would leave m_list4 null and passes would take the path without it.
D3D12_DECLARE_IID(ID3D12GraphicsCommandList4, 0x8754318e, 0xd3a9, 0x4541, 0x98, 0xcf, 0x64, 0x5b, 0x50, 0xdc, 0x48,
                  0x74);
D3D12_DECLARE_IID(ID3D12GraphicsCommandList5, 0x55050859, 0x4024, 0x474c, 0x87, 0xf5, 0x64, 0x72, 0xea, 0xee, 0x44,
                  0xea);
D3D12_DECLARE_IID(ID3D12GraphicsCommandList6, 0xc3827890, 0xe548, 0x4cfa, 0x96, 0xcf, 0x56, 0x89, 0xa9, 0x37, 0x0f,
                  0x80);
// A mistake here would likewise look like a runtime without the interface, leaving m_list7 null.
D3D12_DECLARE_IID(ID3D12GraphicsCommandList7, 0xdd171223, 0x8b61, 0x4769, 0x90, 0xe3, 0x16, 0x0c, 0xcd, 0xe4, 0xe2,
                  0xc1);

// ---------------------------------------------------------------------------------------------------------------
// Feature record of D3D12_FEATURE_D3D12_OPTIONS12

inline constexpr UINT kD3D12FeatureOptions12 = 41;  // D3D12_FEATURE_D3D12_OPTIONS12

// CheckFeatureSupport is given the record's size and refuses one that does not match, so the three
// four-byte fields, 12 bytes in all, must stay as they are.
struct D3D12_FEATURE_DATA_D3D12_OPTIONS12 {
    // Signed because the unknown state is -1, beside 0 for false and 1 for true. Testing it as a
    // plain boolean would take unknown for true.
    INT MSPrimitivesPipelineStatisticIncludesCulledPrimitives;  // D3D12_TRI_STATE
    BOOL EnhancedBarriersSupported;
    BOOL RelaxedFormatCastingSupported;
};

// ---------------------------------------------------------------------------------------------------------------
// Agility SDK configuration

struct D3D12_DEVICE_CONFIGURATION_DESC {
    UINT Flags;  // D3D12_DEVICE_FLAGS
    UINT GpuBasedValidationFlags;
    UINT SDKVersion;
    // Tells how many ids GetEnabledExperimentalFeatures can fill, so it is read first to size that
    // array.
    UINT NumEnabledExperimentalFeatures;
};

struct ID3D12SDKConfiguration : public IUnknown {
    // The choice applies to the whole process, so it has to be made before the first device is
    // created.
    virtual HRESULT STDMETHODCALLTYPE SetSDKVersion(UINT sdkVersion, const char* sdkPath) = 0;
};

// Extends the first interface, so both of its methods come after SetSDKVersion in the table.
struct ID3D12SDKConfiguration1 : public ID3D12SDKConfiguration {
    // Takes the version and path for this factory alone, so its devices need not follow the
    // process-wide choice.
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceFactory(UINT sdkVersion, const char* sdkPath, REFIID iid,
                                                          void** factory) = 0;
    virtual void STDMETHODCALLTYPE FreeUnusedSDKs() = 0;
};

struct ID3D12DeviceFactory : public IUnknown {
    // Copies the process-wide settings into the factory; ApplyToGlobalState goes the other way.
    virtual HRESULT STDMETHODCALLTYPE InitializeFromGlobalState() = 0;
    virtual HRESULT STDMETHODCALLTYPE ApplyToGlobalState() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFlags(UINT flags) = 0;
    virtual UINT STDMETHODCALLTYPE GetFlags() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConfigurationInterface(REFGUID clsid, REFIID iid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnableExperimentalFeatures(UINT count, const IID* features, void* configurations,
                                                                 UINT* configurationSizes) = 0;
    // Settings made on the factory affect the devices it creates afterwards, so SetFlags and
    // EnableExperimentalFeatures come before this call.
    virtual HRESULT STDMETHODCALLTYPE CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL featureLevel, REFIID iid,
                                                   void** device) = 0;
};

// GetDesc fills storage that the caller provides and returns its address. Compilers can differ in
// how a member function returns a structure by value, so the result pointer is spelled out as an
// argument after the object.
struct ID3D12DeviceConfiguration : public IUnknown {
    // An aggregate return, in the explicit form of WIDL_EXPLICIT_AGGREGATE_RETURNS.
    virtual D3D12_DEVICE_CONFIGURATION_DESC* STDMETHODCALLTYPE GetDesc(D3D12_DEVICE_CONFIGURATION_DESC* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEnabledExperimentalFeatures(GUID* features, UINT count) = 0;
    // Results come back as blobs that the caller must release. The error blob carries text when
    // serialising fails.
    virtual HRESULT STDMETHODCALLTYPE SerializeVersionedRootSignature(const D3D12_VERSIONED_ROOT_SIGNATURE_DESC* desc,
                                                                      ID3DBlob** result, ID3DBlob** errors) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateVersionedRootSignatureDeserializer(const void* blob, SIZE_T size,
                                                                               REFIID iid, void** deserializer) = 0;
};

// The same id is repeated as kClsidD3D12SDKConfiguration below, once for the interface and once
// for the class, so the two must stay equal.
D3D12_DECLARE_IID(ID3D12SDKConfiguration, 0x7cda6aca, 0xa03e, 0x49c8, 0x94, 0x58, 0x03, 0x34, 0xd2, 0x0e, 0x07, 0xce);
D3D12_DECLARE_IID(ID3D12SDKConfiguration1, 0x8aaf9303, 0xad25, 0x48b9, 0x9a, 0x57, 0xd9, 0xc3, 0x7e, 0x00, 0x9d, 0x9f);
D3D12_DECLARE_IID(ID3D12DeviceFactory, 0x61f307d3, 0xd34e, 0x4e7c, 0x83, 0x74, 0x3b, 0xa4, 0xde, 0x23, 0xcc, 0xcb);
D3D12_DECLARE_IID(ID3D12DeviceConfiguration, 0x78dbf87b, 0xf766, 0x422b, 0xa6, 0x1c, 0xc8, 0xc4, 0x46, 0xbd, 0xb9,
                  0xad);

// The class of the SDK configuration object D3D12GetInterface makes (the id of ID3D12SDKConfiguration).
inline constexpr GUID kClsidD3D12SDKConfiguration = {
    0x7cda6aca, 0xa03e, 0x49c8, {0x94, 0x58, 0x03, 0x34, 0xd2, 0x0e, 0x07, 0xce}};

// D3D12GetInterface, the export of the Agility SDK's d3d12.dll.
using PFN_D3D12GetInterface = HRESULT(WINAPI*)(REFGUID clsid, REFIID iid, void** object);
