// The virtual disc's volume: the walk of the host's disc folder, the ISO-9660 layout of its directories
// and files, the metadata sectors kept in memory, path lookup and the reading of one sector.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/VirtualDisc.h"

namespace orun::iop::detail {

namespace {

namespace fs = std::filesystem;

// ISO-9660 volume descriptors start at sector 16; the terminator follows the single primary one.
constexpr uint32_t kPrimaryDescriptorSector = 16;
constexpr uint32_t kTerminatorSector = 17;
constexpr uint32_t kFirstExtentSector = 20;
constexpr uint32_t kMinimumVolumeSectors = 32;
// A record's length must fit in one byte. The longest name is 200 plus ";1", which gives 33 + 202
// + 1 = 236.
constexpr size_t kMaxIsoName = 200;
constexpr uint32_t kDotRecordBytes = 34;
constexpr uint8_t kFlagDirectory = 2;

// A record has 33 fixed bytes, the name, and a pad byte when the name length is even: names of 10
// and 11 bytes both take 44.
uint32_t recordLength(size_t nameLength) {
    return static_cast<uint32_t>(33 + nameLength + (nameLength % 2 == 0 ? 1 : 0));
}

// Little-endian copy first, big-endian second: 0x12345678 becomes 78 56 34 12 12 34 56 78.
void putBothEndian32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
        at[7 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The same pairing in four bytes: 2048, or 0x0800, becomes 00 08 08 00.
void putBothEndian16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// One directory record naming the entry's extent; returns its length.
uint32_t putRecord(uint8_t* at, const VirtualDiscEntry& target, std::string_view name) {
    // Fields not set here, such as the date, keep what the buffer holds, so callers pass zeroed
    // memory with room for the whole record.
    const uint32_t length = recordLength(name.size());
    at[0] = static_cast<uint8_t>(length);
    putBothEndian32(at + 2, target.extentStart);
    putBothEndian32(at + 10, target.size);
    at[25] = target.isDirectory ? kFlagDirectory : 0;
    putBothEndian16(at + 28, 1);
    at[32] = static_cast<uint8_t>(name.size());
    std::memcpy(at + 33, name.data(), name.size());
    return length;
}

// Where each record of a directory goes: ".", "..", then one per child; a record never crosses a
// sector boundary. Returns the laid-out length.
template <typename Place>
uint32_t layOut(const std::vector<size_t>& nameLengths, Place place) {
    // Measuring and writing a directory both go through this function, so the size reserved for an
    // extent always matches the offsets used to fill it.
    uint32_t offset = 2 * kDotRecordBytes;
    for (size_t i = 0; i < nameLengths.size(); ++i) {
        const uint32_t length = recordLength(nameLengths[i]);
        // A 44-byte record at offset 2020 would end at 2064, so it moves to 2048. The gap stays
        // zero, and a zero length byte tells ISO readers to go on to the next sector.
        if (offset % VirtualDisc::kSectorBytes + length > VirtualDisc::kSectorBytes)
            offset = (offset / VirtualDisc::kSectorBytes + 1) * VirtualDisc::kSectorBytes;
        place(i, offset);
        offset += length;
    }
    return offset;
}

std::string isoNameOf(const fs::path& name, bool isDirectory) {
    std::string iso = name.string();  // the host's names are UTF-8 bytes
    for (char& c : iso) {
        const auto byte = static_cast<unsigned char>(c);
        // Each non-ASCII byte is replaced on its own, so a two-byte character turns into two
        // underscores.
        if (byte >= 0x80)
            c = '_';
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    // The cut comes before the suffix is added, so a long file name still ends in ";1".
    if (iso.size() > kMaxIsoName) iso.resize(kMaxIsoName);
    if (!isDirectory && iso.find(';') == std::string::npos) iso += ";1";
    return iso;
}

}  // namespace

std::string VirtualDisc::lookupName(std::string_view isoName) {
    std::string name(isoName);
    // Only a semicolon followed by nothing but digits is a version: "A.BIN;1" becomes "A.BIN",
    // while "A;B" and "A;" stay whole.
    if (const size_t semicolon = name.rfind(';'); semicolon != std::string::npos && semicolon + 1 < name.size() &&
                                                  std::all_of(name.begin() + static_cast<ptrdiff_t>(semicolon) + 1,
                                                              name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        name.resize(semicolon);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

bool VirtualDisc::build() {
    if (!buildAttempted) {
        // Set before the work starts, so a failure is remembered too and the folder is not walked
        // again.
        buildAttempted = true;
        buildSucceeded = buildVolume();
        if (!buildSucceeded) {
            // Drops a half-made volume. With no entries, no kept sectors and a size of 0,
            // readSector refuses any sector.
            entries.clear();
            sectorMap.clear();
            volumeSectors = 0;
        }
    }
    return buildSucceeded;
}

// Lists and sorts one directory, then appends its entries, going down into each subdirectory as
// soon as it is added. Directories are passed by index because entries can move in memory as it
// grows.
bool VirtualDisc::scanDirectory(uint64_t directory) {
    struct Found {
        std::string isoName;
        fs::path path;
        bool isDirectory;
        uint64_t size;
    };
    std::vector<Found> found;
    std::error_code ec;
    // A directory the host may not open counts as empty; other errors on opening fail the whole
    // build.
    fs::directory_iterator it(entries[directory].hostPath, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code entryError;
        // Asks about the link itself, not its target. An entry whose status cannot be read is left
        // out instead of failing the build.
        const fs::file_status status = it->symlink_status(entryError);
        if (entryError || fs::is_symlink(status)) continue;
        const bool isDirectory = fs::is_directory(status);
        if (!isDirectory && !fs::is_regular_file(status)) continue;
        uint64_t size = 0;
        if (!isDirectory) {
            size = fs::file_size(it->path(), entryError);
            if (entryError) continue;
        }
        found.push_back({isoNameOf(it->path().filename(), isDirectory), it->path(), isDirectory, size});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and the error must be checked here.
    if (ec) return false;
    // The host lists files in no fixed order; sorting by ISO name makes the layout repeatable.
    // Host names that map to the same ISO name all stay.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.isoName < b.isoName; });

    for (Found& f : found) {
        const uint64_t index = entries.size();
        VirtualDiscEntry entry;
        entry.hostPath = f.path.string();
        entry.isoName = std::move(f.isoName);
        entry.parent = directory;
        entry.isDirectory = f.isDirectory;
        // Clamping avoids wrapping: 5 GiB would otherwise be recorded as 1 GiB.
        entry.size = static_cast<uint32_t>(std::min<uint64_t>(f.size, UINT32_MAX));
        entries.push_back(std::move(entry));
        // Looked up again after push_back, which may have moved the parent entry.
        entries[directory].children.push_back(index);
        if (f.isDirectory && !scanDirectory(index)) return false;
    }
    return true;
}

// The steps depend on each other: the scan gives the names, the names give the directory sizes,
// the sizes give the extents, and only then can records that hold extents be written.
bool VirtualDisc::buildVolume() {
    const std::string root = m_host.hostDirectory(static_cast<int32_t>(HostDirectoryKind::DiscRoot));
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return false;
    entries.clear();
    sectorMap.clear();
    VirtualDiscEntry rootEntry;
    rootEntry.hostPath = root;
    rootEntry.isDirectory = true;
    entries.push_back(std::move(rootEntry));
    if (!scanDirectory(0)) return false;

    // Directory extents first, then the files', each in entry order.
    for (VirtualDiscEntry& entry : entries) {
        if (!entry.isDirectory) continue;
        std::vector<size_t> lengths;
        for (const uint64_t child : entry.children) lengths.push_back(entries[child].isoName.size());
        // The empty callback makes this a measuring pass. The length is then rounded up to full
        // sectors: 68 gives 2048 and 2100 gives 4096.
        const uint32_t laidOut = layOut(lengths, [](size_t, uint32_t) {});
        entry.size = std::max(kSectorBytes, (laidOut + kSectorBytes - 1) / kSectorBytes * kSectorBytes);
        entry.sectorCount = entry.size / kSectorBytes;
    }
    // Kept in 64 bits so that the check below can see a volume too large for 32-bit sector
    // numbers.
    uint64_t next = kFirstExtentSector;
    for (const bool directories : {true, false}) {
        for (VirtualDiscEntry& entry : entries) {
            if (entry.isDirectory != directories) continue;
            // An empty file gets no sectors and shares its start with whatever follows; 2049 bytes
            // take two. The sum is 64-bit because a clamped size would wrap.
            if (!directories)
                entry.sectorCount = static_cast<uint32_t>((uint64_t{entry.size} + kSectorBytes - 1) / kSectorBytes);
            if (next + entry.sectorCount > UINT32_MAX) return false;
            entry.extentStart = static_cast<uint32_t>(next);
            next += entry.sectorCount;
        }
    }
    volumeSectors = std::max(static_cast<uint32_t>(next), kMinimumVolumeSectors);

    std::vector<uint8_t> primary(kSectorBytes, 0);
    // Type 1, the "CD001" mark and version 1 identify a primary volume descriptor.
    primary[0] = 1;
    std::memcpy(&primary[1], "CD001", 5);
    primary[6] = 1;
    // Both text fields are 32 bytes filled with spaces, so the text must not be longer than that.
    const auto padded = [&](size_t offset, std::string_view text) {
        std::memset(&primary[offset], ' ', 32);
        std::memcpy(&primary[offset], text.data(), text.size());
    };
    padded(8, "ORUNRECOMP");
    padded(40, "ORUN VIRTUAL DISC");
    putBothEndian32(&primary[80], volumeSectors);
    putBothEndian16(&primary[120], 1);
    putBothEndian16(&primary[124], 1);
    // The logical block equals a sector, so extent numbers in the records are plain sector
    // numbers.
    putBothEndian16(&primary[128], static_cast<uint16_t>(kSectorBytes));
    // The root's name is a single zero byte. The length is given explicitly because a string_view
    // made from the literal alone would be empty.
    putRecord(&primary[156], entries[0], std::string_view("\0", 1));
    primary[881] = 1;
    sectorMap[kPrimaryDescriptorSector] = std::move(primary);

    std::vector<uint8_t> terminator(kSectorBytes, 0);
    // Type 255 ends the descriptor list.
    terminator[0] = 255;
    std::memcpy(&terminator[1], "CD001", 5);
    terminator[6] = 1;
    sectorMap[kTerminatorSector] = std::move(terminator);

    for (const VirtualDiscEntry& entry : entries)
        if (entry.isDirectory) layOutDirectory(entry);
    return true;
}

void VirtualDisc::layOutDirectory(const VirtualDiscEntry& directory) {
    std::vector<uint8_t> extent(directory.size, 0);
    putRecord(&extent[0], directory, std::string_view("\0", 1));
    // A name of one byte with value 1 stands for ".."; for the root this record points back at the
    // root.
    putRecord(&extent[kDotRecordBytes], entries[directory.parent], std::string_view("\1", 1));
    std::vector<size_t> lengths;
    for (const uint64_t child : directory.children) lengths.push_back(entries[child].isoName.size());
    layOut(lengths, [&](size_t i, uint32_t offset) {
        const VirtualDiscEntry& child = entries[directory.children[i]];
        putRecord(&extent[offset], child, child.isoName);
    });
    // The extent is cut into sectors keyed by disc position, which is how readSector finds them.
    for (uint32_t piece = 0; piece < directory.sectorCount; ++piece) {
        const auto start = extent.begin() + static_cast<ptrdiff_t>(piece) * kSectorBytes;
        sectorMap[directory.extentStart + piece] = std::vector<uint8_t>(start, start + kSectorBytes);
    }
}

std::optional<uint64_t> VirtualDisc::findEntry(std::string_view guestPath) {
    if (!build()) return std::nullopt;
    const GuestPath parsed = parseGuestPath(guestPath);
    if (parsed.kind != GuestDeviceKind::Cdrom) return std::nullopt;
    // The walk starts at the root, so an empty path names the root itself.
    uint64_t at = 0;
    std::string_view rest = parsed.path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Doubled slashes and "." are skipped, so "A//./B" finds the same entry as "A/B".
        if (component.empty() || component == ".") continue;
        // ".." is refused, not resolved, and a path cannot continue below a file.
        if (component == ".." || !entries[at].isDirectory) return std::nullopt;
        const std::string wanted = lookupName(component);
        const auto& children = entries[at].children;
        // Both sides go through lookupName, so case and version number do not matter. Among equal
        // names the first child wins.
        const auto match = std::find_if(children.begin(), children.end(),
                                        [&](uint64_t child) { return lookupName(entries[child].isoName) == wanted; });
        if (match == children.end()) return std::nullopt;
        at = *match;
    }
    return at;
}

bool VirtualDisc::readSector(uint32_t sector, uint8_t* destination) {
    // Kept metadata is tried first, then file extents, then the gaps. The volume is not built
    // here, so callers call build() beforehand.
    if (const auto kept = sectorMap.find(sector); kept != sectorMap.end()) {
        std::memcpy(destination, kept->second.data(), kSectorBytes);
        return true;
    }
    // Clearing first gives zeros both for gaps and for the tail of a file's last sector.
    std::memset(destination, 0, kSectorBytes);
    const auto file = std::find_if(entries.begin(), entries.end(), [&](const VirtualDiscEntry& e) {
        // Comparing the difference avoids adding start and count, and a file with no sectors never
        // matches.
        return !e.isDirectory && sector >= e.extentStart && sector - e.extentStart < e.sectorCount;
    });
    // An unclaimed sector inside the volume, such as 18, reads as zeros; one past the end fails.
    if (file == entries.end()) return sector < volumeSectors;
    if (file->hostHandle == 0) file->hostHandle = m_host.openHostFile(file->hostPath);
    if (file->hostHandle == 0) return false;
    const uint64_t offset = uint64_t{sector - file->extentStart} * kSectorBytes;
    // For a 5000-byte file the third sector starts at 4096, so 904 bytes are read and 1144 stay
    // zero.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(file->size - offset, kSectorBytes));
    size_t read = 0;
    // A file that now gives fewer bytes than the scan recorded fails the read.
    return m_host.readHostFile(file->hostHandle, offset, destination, wanted, read) && read == wanted;
}

}  // namespace orun::iop::detail
