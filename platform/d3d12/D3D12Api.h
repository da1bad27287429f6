#pragma once

// The Direct3D 12, DXGI and HLSL-compiler interfaces as the Direct3D 12 device and the Direct3D helpers see them,
// in both builds: in the Windows build the platform's own headers (mingw-w64's, whose d3d12.h ends at
// ID3D12GraphicsCommandList2), in the Linux build libvkd3d's headers with the stand-ins of D3D12System.h for the
// rest of the platform (events, modules, file versions, DXGI). The interfaces newer than both headers are
// declared in D3D12Interfaces.h. Both builds read the headers with WIDL_EXPLICIT_AGGREGATE_RETURNS: without it
// g++ takes the structures that COM methods return (descriptor-heap start handles, resource descriptions) from
// the wrong place.

#ifndef WIDL_EXPLICIT_AGGREGATE_RETURNS
#error "the Direct3D headers are read with WIDL_EXPLICIT_AGGREGATE_RETURNS (set by the platform_d3d12 target)"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "common/TextUtil.h"

#if defined(_WIN32)

#include <windows.h>

#include <d3d12.h>
#include <d3d12sdklayers.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

// A counted reference to a COM object: released on replacement and on destruction.
template <typename T>
using D3DRef = Microsoft::WRL::ComPtr<T>;

// The interface id of a COM interface type.
#define D3D12_IID(T) __uuidof(T)
// Declares the id of an interface this layer declares itself.
#define D3D12_DECLARE_IID(T, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    __CRT_UUID_DECL(T, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

#else

#include <vkd3d.h>
#include <vkd3d_d3d12sdklayers.h>
#include <vkd3d_utils.h>

#include "platform/d3d12/D3DRefNative.h"

// The headers' __uuidof stand-in needs typeof, which strict C++ lacks; every interface has its IID_ constant
// (defined once, in D3D12Guids.cpp).
#define D3D12_IID(T) IID_##T
#define D3D12_DECLARE_IID(T, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    DEFINE_GUID(IID_##T, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

#include "platform/d3d12/D3D12System.h"

#endif

#include "platform/d3d12/D3D12Interfaces.h"

// The id and out pointer of a creation call that fills a reference: D3D12_IID_PPV(ID3D12Fence, m_fence).
#define D3D12_IID_PPV(T, ref) D3D12_IID(T), reinterpret_cast<void**>((ref).ReleaseAndGetAddressOf())

// The 32-bit code of an HRESULT, as the logs print it.
inline uint32_t D3D12ResultCode(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

// The description of a buffer of that many bytes (row-major, one level, one sample, no flags).
inline D3D12_RESOURCE_DESC D3D12BufferDesc(uint64_t bytes) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = bytes;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = D3D12_RESOURCE_FLAG_NONE;
    return desc;
}

// UTF-8 of a UTF-16 text field of a DXGI record (the Description of an adapter), up to its first zero.
template <typename Char, size_t N>
std::string DxgiTextToUtf8(const Char (&text)[N]) {
    static_assert(sizeof(Char) == sizeof(char16_t), "DXGI text fields are UTF-16");
    std::u16string wide;
    for (size_t i = 0; i < N && text[i] != 0; ++i) wide.push_back(static_cast<char16_t>(text[i]));
    return TextUtil::WideToUtf8(wide);
}

// The wide text the system's file and module calls take (UTF-16 on Windows; wchar_t code points in the Linux
// build, whose stand-ins read no text).
std::wstring D3D12Utf8ToSystemWide(std::string_view text);

// The debug layer's message filter: denies the given message ids and, under an attached debugger, breaks on
// errors and warnings. False, with nothing done, when the device has no info queue (libvkd3d has none).
bool InstallD3D12InfoQueueFilter(ID3D12Device* device, const uint32_t* deniedIds, uint32_t count);
