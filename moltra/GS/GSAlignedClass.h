#pragma once

#include <cstddef>
#include <new>

// Base of the renderer objects that vector code reads with aligned loads: every heap instance is allocated
// with the given alignment and freed with the matching aligned free.
template <std::size_t Alignment>
class GSAlignedClass {
public:
    static void* operator new(std::size_t size) { return ::operator new (size, std::align_val_t{Alignment}); }
    static void* operator new[](std::size_t size) { return ::operator new[](size, std::align_val_t{Alignment}); }
    static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{Alignment}); }
    static void operator delete[](void* p) noexcept { ::operator delete[](p, std::align_val_t{Alignment}); }

protected:
    GSAlignedClass() = default;
    ~GSAlignedClass() = default;
};
