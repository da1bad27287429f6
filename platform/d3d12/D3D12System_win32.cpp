// The Windows forms of the layer's own functions.

#include "platform/d3d12/D3D12Api.h"

#include <vector>

#include "common/Win32Text.h"

std::wstring D3D12Utf8ToSystemWide(std::string_view text) {
    return Utf8ToWin32Wide(text);
}

// False means the device offers no info queue, and nothing was changed.
bool InstallD3D12InfoQueueFilter(ID3D12Device* device, const uint32_t* deniedIds, uint32_t count) {
    D3DRef<ID3D12InfoQueue> queue;
    if (FAILED(device->QueryInterface(D3D12_IID_PPV(ID3D12InfoQueue, queue)))) return false;
    // Breaking is asked for only under a debugger, since a break that nobody catches ends the
    // process.
    if (IsDebuggerPresent()) {
        queue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_ERROR, TRUE);
        queue->SetBreakOnSeverity(D3D12_MESSAGE_SEVERITY_WARNING, TRUE);
    }
    // The filter holds a bare pointer to this array, so it must live until PushStorageFilter
    // returns.
    std::vector<D3D12_MESSAGE_ID> ids;
    for (uint32_t i = 0; i < count; ++i) ids.push_back(static_cast<D3D12_MESSAGE_ID>(deniedIds[i]));
    D3D12_INFO_QUEUE_FILTER filter{};
    filter.DenyList.NumIDs = count;
    filter.DenyList.pIDList = ids.data();
    queue->PushStorageFilter(&filter);
    return true;
}
