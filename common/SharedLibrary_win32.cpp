#include "common/SharedLibrary.h"

#include <windows.h>

#include <fmt/format.h>

#include "common/ErrorDesc.h"
#include "common/Win32Text.h"

std::string SharedLibrary::GetVersionedFilename(const char* name, int, int) {
    return fmt::format("{}.dll", name);
}

bool SharedLibrary::Open(const char* name, ErrorDesc* error) {
    // The system folder and the program's folder only: never the working folder or PATH, where another
    // library of that name could be planted.
    HMODULE module = LoadLibraryExW(Utf8ToWin32Wide(name).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    const DWORD reason = module ? 0 : GetLastError();
    Close();
    m_handle = module;
    if (!module) {
        ErrorDesc desc = ErrorDesc::FromWin32(reason);
        ErrorDesc::SetText(error, fmt::format("Loading {} failed: {}", name, desc.GetDescription()));
        return false;
    }
    return true;
}

void* SharedLibrary::GetSymbol(const char* name) const {
    if (!m_handle) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

void SharedLibrary::Close() {
    if (m_handle) FreeLibrary(static_cast<HMODULE>(std::exchange(m_handle, nullptr)));
}
