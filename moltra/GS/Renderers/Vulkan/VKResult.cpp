/*
 * Turns a failed Vulkan call into one line on the error log. ReportVulkanResult formats the
 * caller's message first, then adds the calling function's name, the numeric result and the name
 * VkResultToString finds for it in a fixed table.
 */
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

#include <cstdarg>
#include <string>

#include "common/Console.h"
#include "common/TextUtil.h"

// With function "Foo", message "failed" and VK_ERROR_DEVICE_LOST, which is -4, the line reads
// "(Foo) failed (-4: VK_ERROR_DEVICE_LOST)". The formatted message is passed on as an argument, so
// a percent sign in it is not read as a format again.
void ReportVulkanResult(const char* function, VkResult result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    ConsoleErrorf("(%s) %s (%d: %s)", function, message.c_str(), static_cast<int>(result), VkResultToString(result));
}

namespace {

struct NamedResult {
    VkResult result;
    const char* name;
};

// Searched from the top by value. A result without a row here is still logged with its number, so
// adding a row changes only the text.
constexpr NamedResult kNamedResults[] = {
    {VK_SUCCESS, "VK_SUCCESS"},
    {VK_NOT_READY, "VK_NOT_READY"},
    {VK_TIMEOUT, "VK_TIMEOUT"},
    {VK_EVENT_SET, "VK_EVENT_SET"},
    {VK_EVENT_RESET, "VK_EVENT_RESET"},
    {VK_INCOMPLETE, "VK_INCOMPLETE"},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
    {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED"},
    {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
    {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED"},
    {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT"},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT"},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER"},
    {VK_ERROR_TOO_MANY_OBJECTS, "VK_ERROR_TOO_MANY_OBJECTS"},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
    {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR"},
    {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
    {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"},
    {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
    {VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR"},
    {VK_ERROR_VALIDATION_FAILED_EXT, "VK_ERROR_VALIDATION_FAILED_EXT"},
    {VK_ERROR_INVALID_SHADER_NV, "VK_ERROR_INVALID_SHADER_NV"},
};

}  // namespace

const char* VkResultToString(VkResult result) {
    for (const NamedResult& named : kNamedResults)
        if (named.result == result) return named.name;
    return "UNKNOWN_VK_RESULT";
}
