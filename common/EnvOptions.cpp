#include "common/EnvOptions.h"

#include <cerrno>
#include <cstdlib>

const char* processEnvironment(const char* name) {
    return std::getenv(name);
}

bool parsePresenceOption(const char* text) {
    return text != nullptr;
}

bool parseSwitchOption(const char* text) {
    return text != nullptr && text[0] != '\0' && text[0] != '0';
}

bool parseLeadingOneOption(const char* text) {
    return text != nullptr && text[0] == '1';
}

int32_t parseIntOption(const char* text, int32_t fallback, int32_t min, int32_t max) {
    if (text == nullptr || text[0] == '\0') return fallback;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return fallback;
    if (value < min || value > max) return fallback;
    return static_cast<int32_t>(value);
}

uint64_t parseCountOption(const char* text) {
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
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
    return parseCountOption(processEnvironment(name));
}

const char* readEnvPath(const char* name) {
    return processEnvironment(name);
}
