/*
 * Wraps the dl functions so that one object owns at most one loaded library, which Open replaces
 * and Close gives back.
 */
#include "common/SharedLibrary.h"

#include "common/ErrorDesc.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <utility>

std::string SharedLibrary::GetVersionedFilename(const char* name, int major, int minor) {
    if (major < 0) return fmt::format("lib{}.so", name);
    if (minor < 0) return fmt::format("lib{}.so.{}", name, major);
    return fmt::format("lib{}.so.{}.{}", name, major, minor);
}

bool SharedLibrary::Open(const char* name, ErrorDesc* error) {
    // RTLD_NOW makes a missing function fail the load here and not at its first call.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    std::string reason;
    if (!handle) {
        // Copied at once: the text lives in the loader's buffer, which the next dl call reuses.
        const char* text = dlerror();
        reason = text ? text : "unknown error";
    }
    // Released only after dlopen, so opening the library already held does not unload it in
    // between, and after dlerror, whose text dlclose could replace.
    Close();
    m_handle = handle;
    if (!handle) {
        ErrorDesc::SetText(error, fmt::format("Loading {} failed: {}", name, reason));
        return false;
    }
    return true;
}

void* SharedLibrary::GetSymbol(const char* name) const {
    if (!m_handle) return nullptr;
    return dlsym(m_handle, name);
}

void SharedLibrary::Close() {
    if (m_handle) dlclose(std::exchange(m_handle, nullptr));
}
