// Texture names: made from hash-cache keys, written as dump file names, read back from replacement file names,
// and the index of the replacement folder.

#include <array>
#include <cinttypes>
#include <cstdio>

#include <fmt/format.h>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacementsState.h"

namespace GSTextureReplacements {
namespace {

// Gives each texture a name that can be compared, hashed and written as a file name.
// TextureNameForKey builds it from a hash-cache key, BuildReplacementFileName prints it for a
// dump, and ParseReplacementFileName reads it back, so these three must agree on the fields and
// bits for a renamed or edited dump to be found. IndexReplacementFolder fills two tables in the
// shared name state, one by exact name and one with the palette hash removed. The folder paths
// derive from the current serial and are empty while it is.
constexpr uint64_t kGoldenRatio = 0x9E3779B9;
constexpr uint32_t kFormatBitsTex0Mask = 0x3FFF;  // PSM, TW and TH
// TextureNameForKey leaves this bit at zero, between TH and TA0. Parsed names clear it too, since
// otherwise they could not equal a name made from a key.
constexpr uint32_t kFormatBitsClearedBit = 1u << 14;
constexpr float kCaseWarningSeconds = 10.0f;
constexpr std::string_view kReplacementsName = "replacements";

bool formatHasPalette(uint32_t psm) {
    return GSPixelFormatTable[psm & 63].paletteSize > 0;
}

// The first folder listed in parent whose name equals expected ignoring ASCII case but not byte for byte.
std::string folderNamedInOtherCase(const std::string& parent, std::string_view expected) {
    std::vector<FsFindData> folders;
    FsUtil::FindFiles(parent.c_str(), "*", FindIncludeHidden | FindListDirectories, folders);
    for (const FsFindData& entry : folders) {
        const std::string_view name = PathUtil::GetFileName(entry.fileName);
        // An exact match is passed over, so a correctly named folder alone gives no result. An
        // empty expected name finds nothing either.
        if (name.size() == expected.size() && name != expected && TextUtil::EqualsIgnoringCase(name, expected))
            return entry.fileName;
    }
    return {};
}

void warnAboutCase(const std::string& found, const std::string& expected) {
    GsHost::AddOsdMessage("TextureReplacementDirCaseMismatch",
                          fmt::format("Texture replacement directory {} will not work on case sensitive "
                                      "filesystems.\nRename it to {} to remove this warning.",
                                      found, expected),
                          kCaseWarningSeconds);
}

// A region value of forms 3 and 4: SourceRegion's four signed 16-bit fields.
void setRegionFromBits(TextureName& name, unsigned long long bits) {
    // Only the size survives: two regions of equal size at different positions give the same name
    // fields.
    GSTextureCache::SourceRegion region;
    region.bits = bits;
    name.regionWidth = static_cast<uint32_t>(region.Right() - region.Left());
    name.regionHeight = static_cast<uint32_t>(region.Bottom() - region.Top());
}

}  // namespace

namespace detail {

NameState& Names() {
    static NameState state;
    return state;
}

}  // namespace detail

uint64_t HashOfTextureName(const TextureName& name) {
    // Packing two 32-bit fields into one word brings the whole name into the hash: height 64 and
    // width 128 become 0x0000004000000080.
    const uint64_t values[] = {name.TEX0Hash, name.CLUTHash, uint64_t{name.regionHeight} << 32 | name.regionWidth,
                               uint64_t{name.mipLevel} << 32 | name.formatBits};
    uint64_t seed = 0;
    // The shifted seed feeds into the next step, so the result depends on order and swapping the
    // two hashes gives a different value in general.
    for (const uint64_t v : values) seed ^= HashCacheFnv1a(v) + kGoldenRatio + (seed << 6) + (seed >> 2);
    return seed;
}

TextureName TextureNameForKey(const GSTextureCache::HashCacheKey& key, uint32_t level) {
    const GIFRegTEX0 tex0{key.TEX0};
    const GIFRegTEXA texa{key.TEXA};
    TextureName name;
    name.TEX0Hash = key.TEX0Hash;
    // A format without a palette gets zero, whatever the key holds, because its file name has no
    // palette part and parses back without one.
    name.CLUTHash = formatHasPalette(tex0.psm()) ? key.CLUTHash : 0;
    name.regionWidth = key.regionWidth;
    name.regionHeight = key.regionHeight;
    name.formatBits = static_cast<uint32_t>(key.TEX0 >> 20) & kFormatBitsTex0Mask;
    // TA0 fills bits 15 to 22, AEM bit 23 and TA1 bits 24 to 31. With PSM 0x13, TW 8, TH 8, TA0
    // and AEM 0 and TA1 0x80, the result is 0x80002213.
    name.formatBits |= texa.ta0() << 15 | texa.aem() << 23 | texa.ta1() << 24;
    name.mipLevel = level;
    return name;
}

std::string GameFolder() {
    const std::string& serial = detail::Names().currentSerial;
    // Without a serial the result is empty, not the shared textures folder, and the two functions
    // below pass that emptiness on.
    return serial.empty() ? std::string() : PathUtil::Join(ActiveRendererFolders().textures, serial);
}

std::string DumpFolder() {
    const std::string game = GameFolder();
    return game.empty() ? game : PathUtil::Join(game, "dumps");
}

std::string ReplacementFolder() {
    const std::string game = GameFolder();
    return game.empty() ? game : PathUtil::Join(game, kReplacementsName);
}

std::string BuildReplacementFileName(const TextureName& name, uint32_t level) {
    if (detail::Names().currentSerial.empty()) return {};
    const std::string game = GameFolder(), dumps = DumpFolder(), replacements = ReplacementFolder();
    // Asking for a name also creates the folders, but only while the dump folder is missing. If
    // one cannot be made, the empty result tells DumpTexture to give up.
    if (!FsUtil::DirectoryExists(dumps.c_str()) &&
        (!FsUtil::CreateDirectory(game.c_str(), false) || !FsUtil::EnsureDirectory(dumps.c_str(), false) ||
         !FsUtil::EnsureDirectory(replacements.c_str(), false)))
        return {};

    // One non-zero side is enough, so a region limited in width alone is written as r64x0.
    const bool region = name.regionWidth != 0 || name.regionHeight != 0;
    const bool palette = formatHasPalette(name.formatBits & 63);
    // The copies have the exact type that %llx expects, which uint64_t need not be.
    const unsigned long long tex0Hash = name.TEX0Hash, clutHash = name.CLUTHash;
    // Hashes 0x1234 and 0xab, a 64x32 region and format bits 0x80002213 give
    // "1234-ab-r64x32-80002213.png". The parts that do not apply are left out.
    std::string file;
    if (region && palette)
        file = TextUtil::PrintfToString("%llx-%llx-r%ux%u-%08x", tex0Hash, clutHash, name.regionWidth,
                                        name.regionHeight, name.formatBits);
    else if (region)
        file = TextUtil::PrintfToString("%llx-r%ux%u-%08x", tex0Hash, name.regionWidth, name.regionHeight,
                                        name.formatBits);
    else if (palette)
        file = TextUtil::PrintfToString("%llx-%llx-%08x", tex0Hash, clutHash, name.formatBits);
    else
        file = TextUtil::PrintfToString("%llx-%08x", tex0Hash, name.formatBits);
    // ParseReplacementFileName does not accept this suffix: after the format field it finds "-"
    // where it needs ".".
    if (level > 0) file += TextUtil::PrintfToString("-mip%u", level);
    file += ".png";
    return PathUtil::Join(dumps, file);
}

std::optional<TextureName> ParseReplacementFileName(std::string_view fileName) {
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string text(fileName);
    const char* s = text.c_str();
    unsigned long long tex0Hash = 0, clutHash = 0, regionBits = 0;
    unsigned width = 0, height = 0, formatBits = 0;
    char dot = 0;
    TextureName name;
    // Captures by reference, so it picks up the values scanned by the form that matched.
    const auto finish = [&]() {
        name.TEX0Hash = tex0Hash;
        name.formatBits = formatBits & ~kFormatBitsClearedBit;
        return name;
    };
    // Each form's every conversion must succeed and the character after the format field must be ".".
    if (std::sscanf(s, "%llx-%llx-r%ux%u-%08x%c", &tex0Hash, &clutHash, &width, &height, &formatBits, &dot) == 6 &&
        dot == '.') {
        name.CLUTHash = clutHash;
        name.regionWidth = width;
        name.regionHeight = height;
        return finish();
    }
    // A failed form may leave values behind, but each later form rescans those it uses, and name
    // is not touched before a match.
    if (std::sscanf(s, "%llx-r%ux%u-%08x%c", &tex0Hash, &width, &height, &formatBits, &dot) == 5 && dot == '.') {
        name.regionWidth = width;
        name.regionHeight = height;
        return finish();
    }
    // Reached when the region is not written as width x height; it is then one hexadecimal number
    // holding the four edges.
    if (std::sscanf(s, "%llx-%llx-r%llx-%08x%c", &tex0Hash, &clutHash, &regionBits, &formatBits, &dot) == 5 &&
        dot == '.') {
        name.CLUTHash = clutHash;
        setRegionFromBits(name, regionBits);
        return finish();
    }
    if (std::sscanf(s, "%llx-r%llx-%08x%c", &tex0Hash, &regionBits, &formatBits, &dot) == 4 && dot == '.') {
        setRegionFromBits(name, regionBits);
        return finish();
    }
    // A region name cannot match here, as "r" is not a hexadecimal digit.
    if (std::sscanf(s, "%llx-%llx-%08x%c", &tex0Hash, &clutHash, &formatBits, &dot) == 4 && dot == '.') {
        name.CLUTHash = clutHash;
        return finish();
    }
    if (std::sscanf(s, "%llx-%08x%c", &tex0Hash, &formatBits, &dot) == 3 && dot == '.') return finish();
    return std::nullopt;
}

void IndexReplacementFolder() {
    detail::NameState& names = detail::Names();
    const std::string& textures = ActiveRendererFolders().textures;
    const std::string game = GameFolder(), replacements = ReplacementFolder();

    // At most one warning is shown, with the game's own folder checked first.
    if (const std::string found = folderNamedInOtherCase(textures, names.currentSerial); !found.empty())
        warnAboutCase(found, game);
    else if (const std::string other = folderNamedInOtherCase(game, kReplacementsName); !other.empty())
        warnAboutCase(other, replacements);

    // Sorted, so that which of two equally named files wins does not depend on the file system.
    std::vector<FsFindData> files;
    FsUtil::FindFiles(replacements.c_str(), "*", FindRecurse | FindIncludeHidden | FindListFiles | FindSort, files);
    for (const FsFindData& file : files) {
        const std::string_view fileName = PathUtil::GetFileName(file.fileName);
        if (!SelectReplacementLoader(fileName)) continue;
        const std::optional<TextureName> name = ParseReplacementFileName(fileName);
        if (!name) continue;
        // try_emplace keeps the entry already present, so the first file in sorted order wins.
        names.replacementIndex.try_emplace(*name, file.fileName);
        TextureName anyPalette = *name;
        // With the palette hash zeroed, replacements that differ in palette alone share one entry,
        // which is what HasReplacementForAnyPalette looks up.
        anyPalette.CLUTHash = 0;
        names.replacementsWithoutClut.insert(anyPalette);
    }
}

bool HasAnyReplacements() {
    return !detail::Names().replacementIndex.empty();
}

bool HasReplacementForAnyPalette(const GSTextureCache::HashCacheKey& key) {
    // The palette hash has to be removed from the key first, since TextureNameForKey would copy it
    // for a palette format and miss the zeroed entries.
    return detail::Names().replacementsWithoutClut.contains(
        TextureNameForKey(GSTextureCache::HashCacheKey::WithoutClutHash(key), 0));
}

}  // namespace GSTextureReplacements
