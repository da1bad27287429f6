#pragma once

// How every Vulkan failure of the device is reported.

#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

// Logs "(<function>) <message> (<result>: <result name>)" as an error; the message is printf-formatted.
__attribute__((format(printf, 3, 4))) void ReportVulkanResult(const char* function, VkResult result, const char* format,
                                                              ...);
// The VkResult's name, or "UNKNOWN_VK_RESULT".
const char* VkResultToString(VkResult result);
