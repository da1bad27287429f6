#pragma once

// Bases for renderer objects that generated code or vector loads need aligned: `new` of a class derived
// from them returns storage aligned to the class's alignment.

#include <cstddef>

template <size_t Alignment>
struct alignas(Alignment) GSAlignedClass {};

template <size_t Alignment>
struct alignas(Alignment) GSVirtualAlignedClass {
    GSVirtualAlignedClass() = default;
    GSVirtualAlignedClass(const GSVirtualAlignedClass&) = default;
    GSVirtualAlignedClass& operator=(const GSVirtualAlignedClass&) = default;
    virtual ~GSVirtualAlignedClass() = default;
};
