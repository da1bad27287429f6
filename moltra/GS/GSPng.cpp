#include "moltra/GS/GSPng.h"

// Renderer images are not encoded in this build: every write is refused and no file is created.
bool GSWritePng(GSPngKind, const std::string&, const uint8_t*, int32_t, int32_t, uint32_t, int32_t, bool) {
    return false;
}
