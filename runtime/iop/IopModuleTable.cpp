/*
 * Records loads of modules that have no guest code to run, giving each one an id and counting its
 * loads. A path is first reduced to a module name, and that name is the key for the provider and
 * core sets, the id map and the load counts. A repeated load finds its id by name and then its
 * record by id, so hleIds and records must change together.
 */
#include "runtime/iop/IopModuleTable.h"

#include "runtime/iop/GuestPaths.h"

namespace orun::iop {

namespace {

std::string moduleNameOf(std::string_view pathOrName) {
    return moduleNameFromPath(parseGuestPath(pathOrName));
}

constexpr const char* kProviderNames[] = {
    "sysmem",   "loadcore", "intrman", "sifman",   "sifcmd",  "sifinit", "ioman",   "iomanx",  "modload",  "stdio",
    "sysclib",  "thbase",   "thevent", "thsemap",  "thmsgbx", "timrman", "vblank",  "sio2man", "xsio2man", "sio2d",
    "padman",   "xpadman",  "mcman",   "xmcman",   "mcserv",  "libsd",   "cdvdman", "cdvdfsv", "dev9",     "usbd",
    "usbhdfsd", "udnl",     "fileio",  "poweroff", "netman",  "ps2ip",   "dbcman",  "dbcm",
};

}  // namespace

IopModuleTable::IopModuleTable() : providerNames(std::begin(kProviderNames), std::end(kProviderNames)) {}

IopModuleLoadResult IopModuleTable::loadFromProviders(std::string_view guestPath) {
    // Marked as handled even though the load failed, so the refusal shows only in the two -1
    // values.
    const IopModuleLoadResult refused{true, -1, -1};
    const std::string name = moduleNameOf(guestPath);
    if (name.empty() || (!providerNames.contains(name) && !coreModuleNames.contains(name))) return refused;
    if (const auto it = hleIds.find(name); it != hleIds.end()) {
        ++records[it->second].referenceCount;
        ++loadCounts[name];
        return {true, it->second, 0};
    }
    if (nextHleId <= 0) return refused;
    const int32_t id = nextHleId++;
    records[id] = {name, 1, false};
    hleIds[name] = id;
    ++loadCounts[name];
    return {true, id, 0};
}

// Entries that yield no module name are skipped, and duplicates collapse in the set.
void IopModuleTable::setCoreModuleNames(const std::vector<std::string>& pathsOrNames) {
    coreModuleNames.clear();
    for (const std::string& entry : pathsOrNames)
        if (std::string name = moduleNameOf(entry); !name.empty()) coreModuleNames.insert(std::move(name));
}

// Touches the load count alone; the module's record, id and reference count stay. An unknown name
// is ignored.
void IopModuleTable::dropLoadCount(const std::string& name) {
    const auto it = loadCounts.find(name);
    if (it == loadCounts.end()) return;
    if (--it->second <= 0) loadCounts.erase(it);
}

// The provider and core names stay, so the same modules can be loaded again afterwards.
void IopModuleTable::clear() {
    records.clear();
    hleIds.clear();
    loadCounts.clear();
    nextHleId = kFirstHleId;
}

}  // namespace orun::iop
