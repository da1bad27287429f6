#pragma once

// The host-interface functions the GS renderer calls.

#include <string>
#include <string_view>

namespace GsHost {

// On-screen messages are only logged in this system; the icon and the duration are not used.
void AddOsdMessage(std::string key, std::string_view message, float durationSeconds);
void AddOsdMessageView(std::string key, std::string_view icon, std::string_view message, float durationSeconds);

}  // namespace GsHost
