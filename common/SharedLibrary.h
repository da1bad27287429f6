#pragma once

#include <string>
#include <utility>

class ErrorDesc;

// A shared object opened at run time by file name (dlopen; LoadLibraryExW in the Windows build), closed on
// destruction.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary() { Close(); }
    SharedLibrary(SharedLibrary&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    SharedLibrary& operator=(SharedLibrary&& other) noexcept {
        if (this != &other) {
            Close();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // "lib{name}.so", "lib{name}.so.{major}" or "lib{name}.so.{major}.{minor}"; a negative
    // version counts as absent, and a negative major drops the minor too. Windows: "{name}.dll".
    static std::string GetVersionedFilename(const char* name, int major = -1, int minor = -1);

    // Opens with the loader's default search (a name with a '/' is taken as a path); in the Windows build
    // only the system folder and the program's own folder are searched. The result
    // replaces the module held, also when it fails. On failure error reads
    // "Loading {name} failed: {loader's text}".
    bool Open(const char* name, ErrorDesc* error);

    // Address of the exported symbol, or null when there is none or nothing is open.
    void* GetSymbol(const char* name) const;

    template <typename T>
    bool GetSymbol(const char* name, T* pointer) const {
        *pointer = reinterpret_cast<T>(GetSymbol(name));
        return *pointer != nullptr;
    }

    void Close();

    bool IsOpen() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};
