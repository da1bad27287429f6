/*
 * Turns the text of environment variables into flags, numbers and paths. The parse functions work
 * on plain text, where null stands for an unset variable, and the readEnv functions feed them from
 * the process environment. Nothing is cached, so each read sees the current environment.
 */
#include "common/EnvOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/ErrorLine.h"

// The text belongs to the environment, and a later change to the variable may invalidate the
// pointer.
const char* processEnvironment(const char* name) {
    return std::getenv(name);
}

bool parsePresenceOption(const char* text) {
    return text != nullptr;
}

// Only the first character decides: "01" is off, while "no" is on.
bool parseSwitchOption(const char* text) {
    return text != nullptr && text[0] != '\0' && text[0] != '0';
}

bool parseLeadingOneOption(const char* text) {
    return text != nullptr && text[0] == '1';
}

// Strict reading: "12abc", "12 " and out-of-range numbers all give the fallback, which is not
// itself checked against the limits.
int32_t parseIntOption(const char* text, int32_t fallback, int32_t min, int32_t max) {
    if (text == nullptr || text[0] == '\0') return fallback;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return fallback;
    if (value < min || value > max) return fallback;
    return static_cast<int32_t>(value);
}

namespace {

const char* afterBlanks(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    return text;
}

void warnClamped(const char* name, const char* text, const char* value) {
    printErrorLine("[options] {}={} does not fit; using {}", name, text, value);
}

}  // namespace

// Reads the leading number and ignores the rest: "12abc" gives 12 and "abc" gives 0. Needs min <=
// max, as std::clamp does.
int64_t parseLenientIntOption(const char* text, int64_t min, int64_t max, const char* name) {
    if (text == nullptr) return std::clamp<int64_t>(0, min, max);
    errno = 0;
    const long long converted = std::strtoll(text, nullptr, 10);  // saturates, with ERANGE
    // With max at INT64_MAX a saturated result equals the limit, so only ERANGE reveals the
    // overflow.
    const bool outside = errno == ERANGE || converted < min || converted > max;
    const int64_t value = std::clamp<int64_t>(converted, min, max);
    if (outside) warnClamped(name, text, std::to_string(value).c_str());
    return value;
}

// "-5" gives 0 with a warning, "-0" gives 0 silently, and an overflowing count warns and stays at
// the largest value.
uint64_t parseCountOption(const char* text, const char* name) {
    if (text == nullptr) return 0;
    const char* digits = afterBlanks(text);
    if (digits[0] == '-') {  // strtoull would turn the magnitude around
        if (digits[1] >= '0' && digits[1] <= '9' && std::strtoull(digits + 1, nullptr, 10) != 0)
            warnClamped(name, text, "0");
        return 0;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits, nullptr, 10);
    if (errno == ERANGE) warnClamped(name, text, std::to_string(value).c_str());
    return value;
}

bool readEnvPresence(const char* name) {
    return parsePresenceOption(processEnvironment(name));
}

bool readEnvSwitch(const char* name) {
    return parseSwitchOption(processEnvironment(name));
}

bool readEnvLeadingOne(const char* name) {
    return parseLeadingOneOption(processEnvironment(name));
}

int32_t readEnvInt(const char* name, int32_t fallback, int32_t min, int32_t max) {
    return parseIntOption(processEnvironment(name), fallback, min, max);
}

uint64_t readEnvCount(const char* name) {
    return parseCountOption(processEnvironment(name), name);
}

// Null means unset; a variable set to nothing comes back as an empty string.
const char* readEnvPath(const char* name) {
    return processEnvironment(name);
}
