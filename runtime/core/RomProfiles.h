#pragma once
// The identity of the loaded ELF (file name, entry point, CRC-32) and the ROM profile it chooses:
// the files of the virtual "rom0:" device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The rom0 file map, keyed by normalised name, with the chosen profile.
struct Rom0Files {
    std::unordered_map<std::string, std::vector<uint8_t>> files;
    std::string profileId;
    std::string profileDescription;
};

// A candidate profile. Empty name, entry point 0 and CRC 0 match anything.
struct RomProfile {
    std::string id;
    std::string description;
    std::string elfFileName;
    uint32_t entryPoint = 0;
    uint32_t crc32 = 0;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
};

struct ElfIdentity {
    std::string fileName;
    uint32_t entryPoint = 0;
    uint32_t crc32 = 0;  // 0 when it could not be computed
};

// The standard reflected CRC-32 (polynomial 0xEDB88320, initial value and final complement all
// ones), continued from crc (0 to start).
uint32_t updateCrc32(uint32_t crc, const uint8_t* data, size_t size);
// The CRC-32 of the whole file, read in 16 KiB chunks; nothing when it cannot be opened or read.
[[nodiscard]] std::optional<uint32_t> computeElfCrc32(const std::string& path);

// The text after the last '/' or '\'; the whole text when that is empty.
std::string elfFileName(std::string_view path);

// Drops a leading "rom0:" (any case) and leading separators, turns '\' into '/', lower-cases.
std::string normalizeRom0Path(std::string_view text);

// Adds (or replaces) "ROMVER" with its 14 bytes.
void initRom0Files(Rom0Files& rom0);

// Rebuilds rom0 from its base content and the best-matching registered profile. False, with the
// reason in error, when two profiles tie for the best match; a chosen profile's description goes
// to error as well (it is the loader's note on what was chosen).
[[nodiscard]] bool selectRomProfile(Rom0Files& rom0, const ElfIdentity& elf, std::string& error);

// The process-wide profile registry; empty unless a caller (a test, a port) adds entries.
void registerRomProfile(RomProfile profile);
void clearRomProfiles();
