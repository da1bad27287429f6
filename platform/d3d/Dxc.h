#pragma once

// The DirectX Shader Compiler's COM interfaces as the Direct3D helpers call them, declared from the compiler's
// documented interface in vtable order (the Windows SDK's dxcapi.h is not part of mingw-w64). The library is
// dxcompiler.dll, whose one export DxcCreateInstance makes the compiler object. Windows build only.

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

inline constexpr GUID kClsidDxcCompiler = {
    0x73e22d93, 0xe6ce, 0x47f3, {0xb5, 0xbf, 0xf0, 0x66, 0x4f, 0x39, 0xc1, 0xb0}};
inline constexpr uint32_t kDxcCodePageUtf8 = 65001;  // DXC_CP_UTF8

// What IDxcResult holds (DXC_OUT_KIND).
enum DxcOutputKind : int32_t {
    DxcOutNone = 0,
    DxcOutObject = 1,
    DxcOutErrors = 2,
};

// The source handed to Compile (DxcBuffer).
struct DxcSourceBuffer {
    const void* Ptr;
    SIZE_T Size;
    UINT Encoding;
};

struct IDxcBlob : public IUnknown {
    virtual LPVOID STDMETHODCALLTYPE GetBufferPointer() = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetBufferSize() = 0;
};

struct IDxcBlobEncoding : public IDxcBlob {
    virtual HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* codePage) = 0;
};

struct IDxcBlobUtf8 : public IDxcBlobEncoding {
    virtual LPCSTR STDMETHODCALLTYPE GetStringPointer() = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetStringLength() = 0;
};

struct IDxcBlobUtf16 : public IDxcBlobEncoding {
    virtual LPCWSTR STDMETHODCALLTYPE GetStringPointer() = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetStringLength() = 0;
};

struct IDxcOperationResult : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResult(IDxcBlob** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorBuffer(IDxcBlobEncoding** errors) = 0;
};

struct IDxcResult : public IDxcOperationResult {
    virtual BOOL STDMETHODCALLTYPE HasOutput(DxcOutputKind kind) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutput(DxcOutputKind kind, REFIID iid, void** object,
                                                IDxcBlobUtf16** outputName) = 0;
    virtual UINT32 STDMETHODCALLTYPE GetNumOutputs() = 0;
    virtual DxcOutputKind STDMETHODCALLTYPE GetOutputByIndex(UINT32 index) = 0;
    virtual DxcOutputKind STDMETHODCALLTYPE PrimaryOutput() = 0;
};

// Not used here: Compile is called without an include handler.
struct IDxcIncludeHandler;

struct IDxcCompiler3 : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Compile(const DxcSourceBuffer* source, LPCWSTR* arguments, UINT32 argumentCount,
                                              IDxcIncludeHandler* includeHandler, REFIID iid, LPVOID* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disassemble(const DxcSourceBuffer* object, REFIID iid, LPVOID* result) = 0;
};

__CRT_UUID_DECL(IDxcBlob, 0x8ba5fb08, 0x5195, 0x40e2, 0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02)
__CRT_UUID_DECL(IDxcBlobEncoding, 0x7241d424, 0x2646, 0x4191, 0x97, 0xc0, 0x98, 0xe9, 0x6e, 0x42, 0xfc, 0x68)
__CRT_UUID_DECL(IDxcBlobUtf8, 0x3da636c9, 0xba71, 0x4024, 0xa3, 0x01, 0x30, 0xcb, 0xf1, 0x25, 0x30, 0x5b)
__CRT_UUID_DECL(IDxcBlobUtf16, 0xa3f84eab, 0x0faa, 0x497e, 0xa3, 0x9c, 0xee, 0x6e, 0xd6, 0x0b, 0x2d, 0x84)
__CRT_UUID_DECL(IDxcOperationResult, 0xcedb484a, 0xd4e9, 0x445a, 0xb9, 0x91, 0xca, 0x21, 0xca, 0x15, 0x7d, 0xc2)
__CRT_UUID_DECL(IDxcResult, 0x58346cda, 0xdde7, 0x4497, 0x94, 0x61, 0x6f, 0x87, 0xaf, 0x5e, 0x06, 0x59)
__CRT_UUID_DECL(IDxcCompiler3, 0x228b4687, 0x5a6a, 0x4730, 0x90, 0x0c, 0x97, 0x02, 0xb2, 0x20, 0x3f, 0x54)

// dxcompiler.dll's export.
using DxcCreateInstanceProc = HRESULT(WINAPI*)(REFCLSID clsid, REFIID iid, LPVOID* object);
