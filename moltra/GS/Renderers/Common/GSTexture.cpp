#include "moltra/GS/Renderers/Common/GSTexture.h"

GSTexture::~GSTexture() = default;
