/*
 * Identifies an ELF by name, entry point and CRC-32, and fills the rom0 file map from the
 * registered profile that fits it best. Selection first resets the map to its base content, then
 * scores a snapshot of the registry, and copies the winner's files in last so that they override
 * base files of the same name. Map keys are stored in the form normalizeRom0Path produces, so
 * lookups need that form too.
 */
#include "runtime/core/RomProfiles.h"

#include "common/TextUtil.h"
#include "runtime/core/ProcessRegistry.h"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Already in normalised lower case, because initRom0Files uses it as a key directly.
constexpr char kRomVersionName[] = "romver";
constexpr std::string_view kRomVersion = "0200AC20040614";  // 14 bytes, no terminator
constexpr size_t kCrcChunkBytes = 16 * 1024;

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // One step per bit, low bit first; eight steps give the effect of a whole byte. Entry 0 is
        // 0 and entry 1 is 0x77073096.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB8'8320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

// A function-local static is built on first use, so registering from another file's static
// initialiser works.
ProcessRegistry<RomProfile>& profileRegistry() {
    static ProcessRegistry<RomProfile> registry;
    return registry;
}

// The profile's score against the ELF, or nothing when one of the fields it names differs.
std::optional<int> matchScore(const RomProfile& profile, const ElfIdentity& elf) {
    // One point for each field the profile names, so the score is 0 to 3. A profile that names
    // none scores 0 and serves as a fallback for every ELF. An ELF CRC of 0 fails any profile that
    // names one.
    int score = 0;
    if (!profile.elfFileName.empty()) {
        if (!TextUtil::EqualsIgnoringCase(profile.elfFileName, elf.fileName)) return std::nullopt;
        ++score;
    }
    if (profile.entryPoint != 0) {
        if (profile.entryPoint != elf.entryPoint) return std::nullopt;
        ++score;
    }
    if (profile.crc32 != 0) {
        if (profile.crc32 != elf.crc32) return std::nullopt;
        ++score;
    }
    return score;
}

}  // namespace

uint32_t updateCrc32(uint32_t crc, const uint8_t* data, size_t size) {
    // Undoes the final complement of the previous call, which lets chunks be chained. With size 0
    // the two complements cancel and crc comes back unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::optional<uint32_t> computeElfCrc32(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::vector<uint8_t> chunk(kCrcChunkBytes);
    uint32_t crc = 0;
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        crc = updateCrc32(crc, chunk.data(), got);
        // A short read means end of file or an error; ferror tells them apart below. A file of
        // exactly 16384 bytes takes a second read of 0 bytes, which leaves the CRC as it is.
        if (got < chunk.size()) break;
    }
    if (std::ferror(file.get())) return std::nullopt;
    return crc;
}

std::string elfFileName(std::string_view path) {
    const size_t separator = path.find_last_of("/\\");
    const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    return std::string(name.empty() ? path : name);
}

std::string normalizeRom0Path(std::string_view text) {
    // The prefix goes before the separators, and only once: "ROM0:\Dir\A" becomes "dir/a", while
    // "/rom0:a" keeps its "rom0:".
    if (text.size() >= 5 && TextUtil::EqualsIgnoringCase(text.substr(0, 5), "rom0:")) text.remove_prefix(5);
    while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
    std::string out(text);
    for (char& c : out) c = c == '\\' ? '/' : TextUtil::LowerAscii(c);
    return out;
}

void initRom0Files(Rom0Files& rom0) {
    rom0.files[kRomVersionName] = std::vector<uint8_t>(kRomVersion.begin(), kRomVersion.end());
}

bool selectRomProfile(Rom0Files& rom0, const ElfIdentity& elf, std::string& error) {
    rom0.files.clear();
    rom0.profileId.clear();
    rom0.profileDescription.clear();
    initRom0Files(rom0);

    // best and tied point into this copy, so they stay valid if the registry changes meanwhile.
    const std::vector<RomProfile> profiles = profileRegistry().snapshot();

    const RomProfile* best = nullptr;
    const RomProfile* tied = nullptr;
    int bestScore = -1;
    for (const RomProfile& profile : profiles) {
        const auto score = matchScore(profile, elf);
        if (!score) continue;
        // A higher score also cancels an earlier tie: scores 1, 1, 2 choose the third profile,
        // while 1, 2, 2 are ambiguous.
        if (*score > bestScore) {
            best = &profile;
            tied = nullptr;
            bestScore = *score;
        } else if (*score == bestScore && tied == nullptr) {
            tied = &profile;
        }
    }
    if (tied != nullptr) {
        error = "ambiguous ROM profiles '" + best->description + ":" + best->id + "' and '" + tied->description + ":" +
                tied->id + "'";
        return false;
    }
    // No match is a success: rom0 keeps its base content and error is not touched.
    if (best == nullptr) return true;
    for (const auto& [name, bytes] : best->files) rom0.files[normalizeRom0Path(name)] = bytes;
    rom0.profileId = best->id;
    rom0.profileDescription = best->description;
    error = best->description;
    return true;
}

void registerRomProfile(RomProfile profile) {
    profileRegistry().add(std::move(profile));
}

void clearRomProfiles() {
    profileRegistry().clear();
}
