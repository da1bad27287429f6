#pragma once

#include <string>

class ErrorDesc;

// A shared object opened at run time by file name (dlopen), closed on destruction.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary() { Close(); }
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // "lib{name}.so", "lib{name}.so.{major}" or "lib{name}.so.{major}.{minor}"; a negative
    // version counts as absent, and a negative major drops the minor too.
    static std::string GetVersionedFilename(const char* name, int major = -1, int minor = -1);

    // Opens with the loader's default search (a name with a '/' is taken as a path). The result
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
