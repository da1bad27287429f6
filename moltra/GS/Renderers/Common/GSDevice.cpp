#include "moltra/GS/Renderers/Common/GSDevice.h"

GSDevice::~GSDevice() = default;
