#pragma once

// An aligned renderer object that is destroyed through a pointer to its base.

#include <cstddef>

#include "moltra/GS/GSAlignedClass.h"

template <std::size_t Alignment>
class GSVirtualAlignedClass : public GSAlignedClass<Alignment> {
public:
    virtual ~GSVirtualAlignedClass() = default;

protected:
    GSVirtualAlignedClass() = default;
};
