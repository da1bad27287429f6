#pragma once

// UTF-8 to the wide text of the Windows API and back (UTF-16 in 16-bit wchar_t), for the Windows build's
// sources. Ill-formed input converts as TextUtil's conversions do.

#include <string>
#include <string_view>

#include "common/TextUtil.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Windows API's wide text is UTF-16");

inline std::wstring Utf8ToWin32Wide(std::string_view text) {
    const std::u16string wide = TextUtil::Utf8ToWide(text);
    return std::wstring(wide.begin(), wide.end());
}

inline std::string Win32WideToUtf8(std::wstring_view text) {
    return TextUtil::WideToUtf8(std::u16string(text.begin(), text.end()));
}
