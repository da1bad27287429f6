#pragma once

// The Linux build's stand-ins for the parts of the Windows platform around Direct3D 12 that libvkd3d does not
// bring, with the meaning the device relies on:
// - events over libvkd3d-utils' events; a wait is an infinite one (libvkd3d-utils 1.2 has no timed wait);
// - no loaded modules (GetModuleHandleW answers none) and no file versions (the version calls answer 0);
// - DXGI: a factory with one adapter made from the Vulkan GPU libvkd3d creates its devices on (name, vendor and
//   device id), whose LUID is 0:0, the LUID libvkd3d's devices report; tearing is not offered and swap chains
//   cannot be made (there are no Win32 windows here: only window kind 0);
// - the HLSL compiler's macro record, for the helpers' declarations (there is no compiler in this build).
// Not included directly: D3D12Api.h chooses it.

#include <cstddef>

#include <vkd3d.h>

// ---------------------------------------------------------------------------------------------------------------
// Win32

#define REFCLSID const GUID&

// HMODULE and HWND are libvkd3d's (untyped pointers).
using FARPROC = void (*)();

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// An auto-reset event (libvkd3d-utils' events reset when a wait returns); null when it cannot be made.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState, const wchar_t* name);
// Waits without a time-out; any other time-out answers WAIT_FAILED at once.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);
DWORD GetLastError();

HMODULE GetModuleHandleW(const wchar_t* name);
FARPROC GetProcAddress(HMODULE module, const char* name);

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
DWORD GetFileVersionInfoSizeW(const wchar_t* path, DWORD* handle);
BOOL GetFileVersionInfoW(const wchar_t* path, DWORD handle, DWORD size, void* data);
BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, void** value, UINT* length);

// ---------------------------------------------------------------------------------------------------------------
// DXGI

#define DXGI_ERROR_UNSUPPORTED _HRESULT_TYPEDEF_(0x887A0004)
#define DXGI_ERROR_SDK_COMPONENT_MISSING _HRESULT_TYPEDEF_(0x887A002D)

inline constexpr UINT DXGI_CREATE_FACTORY_DEBUG = 1;

enum DXGI_FEATURE { DXGI_FEATURE_PRESENT_ALLOW_TEARING = 0 };

struct DXGI_ADAPTER_DESC {
    char16_t Description[128];
    UINT VendorId;
    UINT DeviceId;
    UINT SubSysId;
    UINT Revision;
    SIZE_T DedicatedVideoMemory;
    SIZE_T DedicatedSystemMemory;
    SIZE_T SharedSystemMemory;
    LUID AdapterLuid;
};

struct DXGI_ADAPTER_DESC1 : DXGI_ADAPTER_DESC {
    UINT Flags;
};

// Records of swap chains and outputs: named by the interfaces, never made here.
struct DXGI_SWAP_CHAIN_DESC1;
struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC;
struct DXGI_MODE_DESC;
struct IDXGIOutput;
struct IDXGISwapChain1;

struct IDXGIAdapter1 : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
};

// The factory methods the devices call; IDXGIFactory4 and IDXGIFactory5 are one interface here.
struct IDXGIFactory5 : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumAdapterByLuid(LUID luid, REFIID iid, void** adapter) = 0;
    virtual HRESULT STDMETHODCALLTYPE CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT size) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSwapChainForHwnd(IUnknown* device, HWND window,
                                                             const DXGI_SWAP_CHAIN_DESC1* desc,
                                                             const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen,
                                                             IDXGIOutput* output, IDXGISwapChain1** swapChain) = 0;
};
using IDXGIFactory4 = IDXGIFactory5;

DEFINE_GUID(IID_IDXGIAdapter1, 0x29038f61, 0x3839, 0x4626, 0x91, 0xfd, 0x08, 0x68, 0x79, 0x01, 0x1a, 0x05);
DEFINE_GUID(IID_IDXGIFactory5, 0x7632e1f5, 0xee65, 0x4dca, 0x87, 0xfd, 0x84, 0xcd, 0x75, 0xf8, 0x83, 0x8d);

HRESULT CreateDXGIFactory2(UINT flags, REFIID iid, void** factory);

// ---------------------------------------------------------------------------------------------------------------
// HLSL compiler

struct D3D_SHADER_MACRO {
    const char* Name;
    const char* Definition;
};
struct ID3DInclude;
