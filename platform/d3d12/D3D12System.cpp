// The Linux build's stand-ins of D3D12System.h, and the one definition of every interface id the headers declare.

#define INITGUID
#include "platform/d3d12/D3D12Api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

namespace {

// A COM object of one interface, counted; the last Release deletes it.
template <typename Interface>
class ComObject : public Interface {
public:
    // Release deletes through a ComObject pointer, so the destructor must be virtual for the
    // derived object to be destroyed whole.
    virtual ~ComObject() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result of the decrement itself is tested. Once the count has dropped, another
        // thread's Release may delete the object, so m_references must not be read again.
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }

protected:
    // The object itself for IUnknown and for the interface id it implements.
    HRESULT answer(REFIID asked, REFIID own, void** object) {
        if (!object) return E_POINTER;
        if (!IsEqualGUID(asked, IID_IUnknown) && !IsEqualGUID(asked, own)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // The caller gets a reference of its own. A creator that makes an object, queries it and
        // then releases it takes the count 1, 2, 1 on success, and 1, 0 on a refused id, which
        // deletes the object.
        AddRef();
        *object = this;
        return S_OK;
    }

private:
    std::atomic<ULONG> m_references{1};
};

// What the DXGI adapter says of the GPU: the one libvkd3d makes its devices on.
struct GpuDescription {
    DXGI_ADAPTER_DESC1 desc{};
};

// Asked once per process by making a device and reading its Vulkan GPU; none when no device can be made.
const std::optional<GpuDescription>& libvkd3dGpu() {
    // A static local is initialised once, even when several threads arrive together. A failure is
    // kept too: after one failed device creation the process answers no GPU until it ends.
    static const std::optional<GpuDescription> gpu = []() -> std::optional<GpuDescription> {
        ID3D12Device* device = nullptr;
        if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                     reinterpret_cast<void**>(&device))))
            return std::nullopt;
        // The properties and the LUID are copied into locals, so nothing read here depends on the
        // device after its Release.
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(vkd3d_get_vk_physical_device(device), &properties);
        LUID luid;
        device->GetAdapterLuid(&luid);
        device->Release();

        GpuDescription gpu;
        const std::u16string name = TextUtil::Utf8ToWide(properties.deviceName);
        // Description has 128 units, so at most 127 are copied. The record starts zeroed, which
        // leaves the terminator in place after a name that was cut.
        const size_t length = std::min(name.size(), std::size(gpu.desc.Description) - 1);
        std::copy_n(name.begin(), length, gpu.desc.Description);
        // The fields not set here, such as the memory sizes and SubSysId, stay 0.
        gpu.desc.VendorId = properties.vendorID;
        gpu.desc.DeviceId = properties.deviceID;
        gpu.desc.AdapterLuid = luid;
        return gpu;
    }();
    return gpu;
}

class StandInAdapter final : public ComObject<IDXGIAdapter1> {
public:
    explicit StandInAdapter(const DXGI_ADAPTER_DESC1& desc) : m_desc(desc) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return answer(iid, IID_IDXGIAdapter1, object);
    }
    // The assignment copies only the DXGI_ADAPTER_DESC base of the stored record; Flags is left
    // out.
    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override {
        if (!desc) return E_INVALIDARG;
        *desc = m_desc;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
        if (!desc) return E_INVALIDARG;
        *desc = m_desc;
        return S_OK;
    }

private:
    DXGI_ADAPTER_DESC1 m_desc;
};

class StandInFactory final : public ComObject<IDXGIFactory5> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return answer(iid, IID_IDXGIFactory5, object);
    }
    // Index 0 is the only adapter, so a loop that counts up until DXGI_ERROR_NOT_FOUND ends at
    // index 1. The new adapter's first reference belongs to the caller.
    HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
        if (!adapter) return E_INVALIDARG;
        *adapter = nullptr;
        if (index != 0 || !libvkd3dGpu()) return DXGI_ERROR_NOT_FOUND;
        *adapter = new StandInAdapter(libvkd3dGpu()->desc);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumAdapterByLuid(LUID luid, REFIID iid, void** adapter) override {
        if (!adapter) return E_INVALIDARG;
        *adapter = nullptr;
        const std::optional<GpuDescription>& gpu = libvkd3dGpu();
        if (!gpu || gpu->desc.AdapterLuid.LowPart != luid.LowPart || gpu->desc.AdapterLuid.HighPart != luid.HighPart)
            return DXGI_ERROR_NOT_FOUND;
        StandInAdapter* found = new StandInAdapter(gpu->desc);
        // QueryInterface adds the caller's reference and Release drops the one from new. With an
        // id the adapter does not implement, Release deletes it and the caller is left with null.
        const HRESULT hr = found->QueryInterface(iid, adapter);
        found->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT size) override {
        // The size must be that of a BOOL because the answer is written through a BOOL pointer.
        if (feature != DXGI_FEATURE_PRESENT_ALLOW_TEARING || !data || size != sizeof(BOOL)) return E_INVALIDARG;
        *static_cast<BOOL*>(data) = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSwapChainForHwnd(IUnknown*, HWND, const DXGI_SWAP_CHAIN_DESC1*,
                                                     const DXGI_SWAP_CHAIN_FULLSCREEN_DESC*, IDXGIOutput*,
                                                     IDXGISwapChain1** swapChain) override {
        if (swapChain) *swapChain = nullptr;
        return DXGI_ERROR_UNSUPPORTED;
    }
};

}  // namespace

HRESULT CreateDXGIFactory2(UINT, REFIID iid, void** factory) {
    if (!factory) return E_INVALIDARG;
    // As in EnumAdapterByLuid, the creating reference is dropped after the query, so a refused id
    // leaves no factory behind.
    StandInFactory* made = new StandInFactory;
    const HRESULT hr = made->QueryInterface(iid, factory);
    made->Release();
    return hr;
}

// The security attributes and the name are ignored, so two calls with the same name make two
// separate events.
HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, const wchar_t*) {
    if (manualReset) return nullptr;  // libvkd3d-utils' events reset themselves
    HANDLE event = vkd3d_create_event();
    // An event that starts signalled is made by signalling it at once, so the first wait returns
    // without blocking and uses the signal up.
    if (event && initialState) vkd3d_signal_event(event);
    return event;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
    // A time-out of 0 is refused as well, so an event cannot be polled here.
    if (milliseconds != INFINITE) return WAIT_FAILED;
    return vkd3d_wait_event(event, VKD3D_INFINITE) == VKD3D_WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_FAILED;
}

BOOL CloseHandle(HANDLE event) {
    if (!event) return FALSE;
    vkd3d_destroy_event(event);
    return TRUE;
}

// The value is an errno number and not a Win32 error code.
DWORD GetLastError() {
    return static_cast<DWORD>(errno);
}

HMODULE GetModuleHandleW(const wchar_t*) {
    return nullptr;
}

FARPROC GetProcAddress(HMODULE, const char*) {
    return nullptr;
}

// A size of 0 is the Win32 answer for a file without version information.
DWORD GetFileVersionInfoSizeW(const wchar_t*, DWORD* handle) {
    if (handle) *handle = 0;
    return 0;
}

BOOL GetFileVersionInfoW(const wchar_t*, DWORD, DWORD, void*) {
    return FALSE;
}

BOOL VerQueryValueW(const void*, const wchar_t*, void** value, UINT* length) {
    if (value) *value = nullptr;
    if (length) *length = 0;
    return FALSE;
}

// Goes through UTF-16 and then joins surrogate pairs, because wchar_t on Linux holds a whole code
// point.
std::wstring D3D12Utf8ToSystemWide(std::string_view text) {
    const std::u16string units = TextUtil::Utf8ToWide(text);
    std::wstring wide;
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            wide.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            // Skips the low half; the loop's own step passes the high half.
            ++i;
        } else {
            // A surrogate without its partner is passed on unchanged.
            wide.push_back(static_cast<wchar_t>(unit));
        }
    }
    return wide;
}

bool InstallD3D12InfoQueueFilter(ID3D12Device*, const uint32_t*, uint32_t) {
    return false;
}
