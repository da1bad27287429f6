#pragma once

// The software texture cache keeps an unswizzled copy of each texture the draws sample. A draw record
// names the texture records of its mip levels; their page walks are what the draw's page fences hold.
// Lookups, refreshes and invalidation are not done here: a record is only its layout and its pages.

#include "moltra/GS/GSTextureRead.h"

class GSTextureCacheSW {
public:
    class Texture;
};

class GSTextureCacheSW::Texture {
public:
    GSBufferLayout offset{};  // layout of (TBP0, TBW, PSM)
    GSPageWalker pages;       // pages of the rectangle (0, 0, 2^TW, 2^TH) in that layout
};
