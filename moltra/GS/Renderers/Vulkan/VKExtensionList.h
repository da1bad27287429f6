#pragma once

// The extensions an instance or a device offers, and the list of names being enabled on it.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/Console.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

class VKExtensionList {
public:
    VKExtensionList(std::vector<VkExtensionProperties> offered, std::vector<const char*>* enabled)
        : m_offered(std::move(offered)), m_enabled(enabled) {}

    bool Offers(const char* name) const {
        return std::any_of(m_offered.begin(), m_offered.end(),
                           [name](const VkExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
    }

    // Enables an offered extension (once; the name must outlive the list of names) and says so. A required one
    // that is not offered is an error line; either way the result tells whether it is enabled.
    bool Enable(const char* name, bool required) {
        if (!Offers(name)) {
            if (required) ConsoleErrorf("VK: Missing required extension %s.", name);
            return false;
        }
        const bool listed = std::any_of(m_enabled->begin(), m_enabled->end(),
                                        [name](const char* n) { return std::strcmp(n, name) == 0; });
        if (!listed) {
            m_enabled->push_back(name);
            ConsoleDevf("VK: Enabling extension: %s", name);
        }
        return true;
    }

private:
    std::vector<VkExtensionProperties> m_offered;
    std::vector<const char*>* m_enabled;
};

// Both calls of an extension enumeration (count, then list); VK_INCOMPLETE on the second keeps what it returned.
template <typename Enumerate>
VkResult EnumerateExtensionProperties(Enumerate enumerate, std::vector<VkExtensionProperties>* out) {
    uint32_t count = 0;
    VkResult result = enumerate(&count, nullptr);
    if (result != VK_SUCCESS) return result;
    out->resize(count);
    result = enumerate(&count, out->data());
    out->resize(count);
    return result == VK_INCOMPLETE ? VK_SUCCESS : result;
}

// What an instance or a device offers for a list of names to enable; nothing, after a report, when the
// enumeration fails (under the function name, "<enumeration> failed: ") or offers no extension at all.
template <typename Enumerate>
std::optional<VKExtensionList> OfferedExtensions(Enumerate enumerate, std::vector<const char*>* names,
                                                 const char* function, const char* enumeration, const char* offeredBy) {
    std::vector<VkExtensionProperties> offered;
    const VkResult result = EnumerateExtensionProperties(enumerate, &offered);
    if (result != VK_SUCCESS) {
        ReportVulkanResult(function, result, "%s failed: ", enumeration);
        return std::nullopt;
    }
    if (offered.empty()) {
        ConsoleErrorf("VK: No extensions supported by %s.", offeredBy);
        return std::nullopt;
    }
    return VKExtensionList(std::move(offered), names);
}
