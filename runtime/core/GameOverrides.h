#pragma once
// Game overrides: host functions that adjust the runtime for one particular game, chosen by the
// loaded ELF's file name, entry point and CRC-32.

#include <cstdint>
#include <functional>
#include <string>

class PS2Runtime;

// Null or empty name, entry point 0 and CRC 0 match anything; entries without apply are skipped.
struct GameOverride {
    const char* displayName = nullptr;
    const char* elfFileName = nullptr;
    uint32_t entryPoint = 0;
    uint32_t crc32 = 0;
    std::function<void(PS2Runtime&)> apply;
};

// Applies every matching override in registry order, each announced by a runtime log line, and a
// closing count when any applied. A CRC-named override matches only when the CRC is known.
void applyGameOverrides(PS2Runtime& runtime, const std::string& elfPath, uint32_t entryPoint, uint32_t crc32,
                        bool crcKnown);

// The process-wide registry; empty unless a caller (a test, a port) adds entries.
void registerGameOverride(GameOverride entry);
void clearGameOverrides();
