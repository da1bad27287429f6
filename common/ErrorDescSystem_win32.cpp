// The system's texts for errno values, Win32 codes and HRESULTs: the operating-system half of ErrorDesc.

#include "common/ErrorDesc.h"

#include <windows.h>

#include <cstring>

#include "common/Win32Text.h"

namespace {

constexpr size_t kErrnoTextBuffer = 128;
constexpr DWORD kSystemTextUnits = 128;  // the room the message table may fill, terminator included

}  // namespace

namespace error_detail {

std::string ErrnoText(int err) {
    char buffer[kErrnoTextBuffer];
    return strerror_s(buffer, sizeof buffer, err) == 0 ? std::string(buffer) : std::string();
}

std::string SystemMessageText(uint32_t id) {
    wchar_t buffer[kSystemTextUnits];
    const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0,
                                       buffer, kSystemTextUnits, nullptr);
    if (units == 0) return {};
    return FitSystemMessage(Win32WideToUtf8(std::wstring_view(buffer, units)));
}

}  // namespace error_detail
