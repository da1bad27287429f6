#pragma once
// The IOP's table of modules the host answers itself (HLE modules): loading one only records it. It
// also keeps, by module name, how many times each module is loaded, through an IRX file or the table,
// which decides which core services are eligible.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/iop/IopRpc.h"

namespace orun::iop {

struct IopModuleRecord {
    std::string name;
    int32_t referenceCount = 0;
    bool physical = false;  // an IRX file the emulator loaded, not an HLE record
};

class IopModuleTable {
public:
    static constexpr int32_t kFirstHleId = 0x4000'0000;

    // Fills the provider names with the modules the host answers itself.
    IopModuleTable();

    // {true, id, 0} for a module the host provides; {true, -1, -1} otherwise. A module already
    // recorded keeps its id and gains a reference.
    IopModuleLoadResult loadFromProviders(std::string_view guestPath);
    // Replaces the core module names with these paths' or names' module names.
    void setCoreModuleNames(const std::vector<std::string>& pathsOrNames);
    // One load fewer of the name; the entry goes when it reaches zero.
    void dropLoadCount(const std::string& name);

    // Back to construction: no records, ids or counts, the next HLE id 0x40000000.
    void clear();

    std::set<std::string> providerNames;    // the host's kernel libraries and device modules
    std::set<std::string> coreModuleNames;  // the core services' modules
    std::map<int32_t, IopModuleRecord> records;
    std::unordered_map<std::string, int32_t> hleIds;
    std::unordered_map<std::string, int32_t> loadCounts;
    int32_t nextHleId = kFirstHleId;
};

}  // namespace orun::iop
