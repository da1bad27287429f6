// The Windows build has no PNG library: no image is written there.

#include "moltra/GS/GSPng.h"

bool GSWritePng(GSPngFormat, const std::string&, const uint8_t*, int32_t, int32_t, uint32_t, uint8_t, bool) {
    return false;
}
