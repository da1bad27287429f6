/*
 * Turns the text of two environment variables into small checked numbers and keeps each in a
 * function-local static, which is filled on first use and afterwards changes only through the
 * reference handed out.
 */
#include "ext/mqgs/CabinetSettings.h"

#include <climits>
#include <iterator>
#include <string_view>

#include "common/EnvOptions.h"

namespace {

// Ids of the CRT preset table; row 0 is "no CRT pass" and is never chosen by name.
constexpr std::string_view kCrtPresetIds[] = {"off", "arcade", "soft", "sharp"};

}  // namespace

int32_t crtPresetFromName(const char* name) {
    if (name == nullptr) return 0;
    // Starting at row 1 lets "off" fall through to the same 0 as an unknown name, while "sharp"
    // gives 3.
    for (size_t row = 1; row < std::size(kCrtPresetIds); ++row)
        if (kCrtPresetIds[row] == name) return static_cast<int32_t>(row);
    return 0;
}

int32_t lightGunBorderFromText(const char* text) {
    if (text == nullptr) return 0;
    const int64_t value = parseLenientIntOption(text, INT32_MIN, INT32_MAX, "ZOR7_SINDEN_BORDER");
    return value == 100 || value == 150 ? static_cast<int32_t>(value) : 0;
}

std::atomic<int32_t>& sindenBorderValue() {
    static std::atomic<int32_t> cell{lightGunBorderFromText(processEnvironment("ZOR7_SINDEN_BORDER"))};
    return cell;
}

std::atomic<int32_t>& crtPresetIndex() {
    static std::atomic<int32_t> cell{crtPresetFromName(processEnvironment("ZOR7_CRT"))};
    return cell;
}
