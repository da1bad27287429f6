#include "ext/mqgs/GsHost.h"

#include "common/Console.h"

namespace GsHost {

void AddOsdMessage(std::string key, std::string_view message, float durationSeconds) {
    AddOsdMessageView(std::move(key), {}, message, durationSeconds);
}

void AddOsdMessageView(std::string key, std::string_view /*icon*/, std::string_view message,
                       float /*durationSeconds*/) {
    ConsoleWriteFormatted(kLevelInfo, kColorDefault, "OSD [{}]: {}", key, message);
}

}  // namespace GsHost
