// IOP modules and further EE ELF files: loads, stops and searches go to the IOP system, with a host-side
// list of the loaded modules (reference counts, for the diagnostics only); ELF parts are loaded on the
// host, their segments copied into RDRAM or the scratchpad.

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/EnvOptions.h"
#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "common/TextUtil.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/iop/IopSystem.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/PS2IopHostAdapter.h"
#include "runtime/kernel/SifCalls.h"

namespace ps2_syscalls {

// What sceSifSearchModuleByAddress returns when no module with a positive id covers the address.
constexpr int32_t kNoModuleAtAddress = -202;

namespace {

constexpr uint32_t kModulePathLimit = 260;
constexpr uint32_t kGuestStringLimit = 252;
// A longer argument block makes the load fail; it is not cut down to this size.
constexpr uint32_t kMaxModuleArguments = 0x1'0000;
constexpr int kModuleLineBudget = 24;
constexpr int kElfMessageBudget = 16;
constexpr int kSectionFilterBudget = 8;
// Only this many bytes name a buffer, so two images that agree in their first 2 KiB share one key
// in the module list.
constexpr uint32_t kModuleIdentityBytes = 2048;

constexpr uint32_t kExecRecordBytes = 16;

// One module id as the host knows it: path is the text it was loaded under, key the normalized
// lower-case form used for comparing. loaded holds exactly while refCount is above zero, and a
// stopped module keeps its record.
struct SifModuleRecord {
    int32_t id = 0;
    std::string path;
    std::string key;
    int32_t refCount = 0;
    bool loaded = false;
};

// The records by module id, plus an index from key to the id that last took that key. The mutex
// guards both maps and the log budget, and an index entry must be changed together with the record
// it points to.
struct SifModuleList {
    std::mutex mutex;
    std::unordered_map<int32_t, SifModuleRecord> records;
    std::unordered_map<std::string, int32_t> keyIndex;
    int logBudget = kModuleLineBudget;
};

// The function-local static is built on first use, and C++ makes that construction happen once
// even when threads race for it.
SifModuleList& sifModuleList() {
    static SifModuleList list;
    return list;
}

// Up to limit bytes from RDRAM offsets (address + i) mod 32 MiB, ending at the first zero byte.
std::string readRdramString(uint8_t* rdram, uint32_t address, uint32_t limit) {
    std::string out;
    if (!rdram || address == 0) return out;
    // A string with no zero byte within the limit comes back cut at limit bytes, without any sign
    // of an error.
    for (uint32_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>(rdram[(address + i) & (kRdramSize - 1)]);
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

// The argument bytes of a module load; false when they cannot all be read.
bool readModuleArguments(uint8_t* rdram, uint32_t address, uint32_t length, std::vector<uint8_t>& out) {
    out.clear();
    // An empty block succeeds whatever the address is; callers then see an empty vector and pass a
    // null pointer on.
    if (length == 0) return true;
    if (!rdram || address == 0 || length > kMaxModuleArguments) return false;
    const uint8_t* bytes = guestRangePointer(rdram, address, length);  // all in the memory they start in
    if (!bytes) return false;
    out.assign(bytes, bytes + length);
    return true;
}

// Takes the list mutex itself, and std::mutex is not recursive, so callers must have released it:
// they copy what they want printed first. Loads and stops draw on the same budget, and once it is
// spent the lines are dropped.
void moduleLine(const char* action, int32_t id, int32_t reference, const std::string& path) {
    SifModuleList& list = sifModuleList();
    const std::lock_guard hold(list.mutex);
    if (list.logBudget <= 0) return;
    --list.logBudget;
    writeRuntimeLogLine(fmt::format("[SIF module] {} id={} ref={} path=\"{}\"\n", action, id, reference, path));
}

// Enters a successful load in the list while keeping one live record per key. Loading the same key
// under the same id again raises its count; any other combination replaces what stood there. Paths
// without a usable key and ids below 1 are ignored.
void recordSifModule(const std::string& path, int32_t id) {
    const std::string key = TextUtil::ToLowerAscii(normalizeModulePath(path));
    if (path.empty() || id <= 0 || key.empty()) return;
    SifModuleList& list = sifModuleList();
    const std::lock_guard hold(list.mutex);
    if (const auto it = list.records.find(id); it != list.records.end()) {
        if (it->second.key == key) {
            it->second.loaded = true;
            ++it->second.refCount;
            return;
        }
        // The id now belongs to another module. Its old key leaves the index only if it still
        // points to this id, since a newer id may have taken that key over.
        if (!it->second.key.empty()) {
            const auto old = list.keyIndex.find(it->second.key);
            if (old != list.keyIndex.end() && old->second == id) list.keyIndex.erase(old);
        }
    }
    // The same module came back under a new id, so the record of the former id is marked as not
    // loaded. Otherwise the module would appear twice in loadedSifModulesText.
    if (const auto other = list.keyIndex.find(key); other != list.keyIndex.end() && other->second != id) {
        if (const auto record = list.records.find(other->second); record != list.records.end()) {
            record->second.loaded = false;
            record->second.refCount = 0;
        }
    }
    list.keyIndex[key] = id;
    list.records[id] = {id, path, key, 1, true};
}

// Loads by path and returns the module id or -1. The EE binding lives only in the inner block, so
// it covers the load and is gone before the list mutex is taken.
int32_t loadModuleResult(SifRuntime& runtime, uint8_t* rdram, const std::string& path, const std::vector<uint8_t>& args,
                         uint32_t length) {
    orun::iop::IopModuleLoadResult result;
    {
        const auto binding = runtime.iopHostAdapter()->bindEeCaller(nullptr, rdram);
        result = runtime.iopSystem()->loadModule(path, args.empty() ? nullptr : args.data(), length);
    }
    // Both conditions count: a load reported as handled but with an id of 0 or less is still a
    // failure to the guest.
    if (!result.handled || result.moduleId < 1) return -1;
    recordSifModule(path, result.moduleId);
    moduleLine("load-emulated", result.moduleId, 1, path);
    return result.moduleId;
}

// Loads and stops need both halves, because they bind the EE caller through the adapter before
// calling the system. A null runtime is accepted and gives false.
bool hasIop(SifRuntime* runtime) {
    return runtime && runtime->iopSystem() && runtime->iopHostAdapter();
}

// The FNV-1a 64-bit hash of the 2 KiB at a buffer address, as the buffer's name in the module list.
std::string moduleBufferIdentity(const uint8_t* rdram, uint32_t address) {
    uint64_t hash = 0xcbf2'9ce4'8422'2325ull;
    // Each byte is mixed in before the multiplication, which is what makes this FNV-1a. The mask
    // is applied per byte, so a buffer starting at offset 0x1FFFFFF takes its second byte from
    // offset 0.
    for (uint32_t i = 0; i < kModuleIdentityBytes; ++i) {
        hash ^= rdram[(address + i) & (kRdramSize - 1)];
        hash *= 0x100'0000'01b3ull;
    }
    return fmt::format("iopbuf:fnv64:{:016x}", hash);
}

// Little-endian 16-bit read that needs no alignment: bytes 08 00 give 8.
uint16_t half(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool readAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
    // An earlier read past the end leaves the stream's error bits set, and seekg would then fail;
    // clearing them makes each read independent of the last.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    // A short read counts as failure, though the bytes that did arrive are already in out.
    return static_cast<size_t>(in.gcount()) == size;
}

// The gp of the file's MIPS register-information record (a program header of type 0x70000000, else a
// section of type 0x70000006, of at least 24 bytes).
std::optional<uint32_t> readElfGpValue(const uint8_t* header, std::ifstream& in) {
    // An empty record keeps both searches running. The first match ends its loop and skips the
    // section loop, so a program header wins over a section. A table entry that cannot be read
    // ends the whole search without a value.
    std::optional<uint32_t> record;
    // Sized for a section header of 40 bytes; a program header fills only the first 32.
    uint8_t entry[40];
    for (uint32_t i = 0; i < half(header + 44) && !record; ++i) {
        if (!readAt(in, uint64_t{loadWord(header + 28)} + uint64_t{i} * half(header + 42), entry, 32))
            return std::nullopt;
        if (loadWord(entry) == 0x7000'0000 && loadWord(entry + 16) >= 24) record = loadWord(entry + 4);
    }
    for (uint32_t j = 0; j < half(header + 48) && !record; ++j) {
        if (!readAt(in, uint64_t{loadWord(header + 32)} + uint64_t{j} * half(header + 46), entry, 40))
            return std::nullopt;
        if (loadWord(entry + 4) == 0x7000'0006 && loadWord(entry + 20) >= 24) record = loadWord(entry + 16);
    }
    uint8_t info[24];
    if (!record || !readAt(in, *record, info, sizeof info)) return std::nullopt;
    // The gp value is the last word of the 24-byte record, after five register masks.
    return loadWord(info + 20);
}

// The first three words of the guest's exec record, in this order. The loader fills entry and gp,
// and loadElfPartForGuest adds the stack pointer.
struct ExecRecord {
    uint32_t entry = 0, gp = 0, sp = 0;
};

// The PT_LOAD segments of a host ELF file into guest memory; the reason of a failure in error.
bool loadElfSegments(SifRuntime* runtime, uint8_t* rdram, const std::filesystem::path& hostPath,
                     const std::string& section, ExecRecord& exec, std::string& error) {
    if (!rdram || hostPath.empty()) {
        error = "invalid path or RDRAM pointer";
        return false;
    }
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) {
        error = "failed to open ELF";
        return false;
    }
    uint8_t header[52];
    if (!readAt(in, 0, header, sizeof header)) {
        error = "failed to read ELF header";
        return false;
    }
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one. The two halfwords are the file type, 2 for an executable, and the machine, 8 for
    // MIPS.
    if (std::memcmp(header,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        half(header + 16) != 2 || half(header + 18) != 8) {
        error = "not a MIPS executable ELF";
        return false;
    }
    // A section name changes nothing about what is loaded; it only causes a log line, at most
    // eight times per process.
    if (const std::string lower = TextUtil::ToLowerAscii(section); !lower.empty() && lower != "all") {
        static int filterLines = 0;
        if (filterLines < kSectionFilterBudget) {
            ++filterLines;
            writeRuntimeLogLine(fmt::format(
                "[SifLoadElfPart] section filter \"{}\" requested; loading PT_LOAD segments only.\n", section));
        }
    }
    const uint32_t count = half(header + 44);
    if (count == 0) {
        error = "ELF has no loadable segments";
        return false;
    }
    PS2Memory* memory = runtime ? &runtime->memory() : nullptr;
    bool loaded = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t ph[32];
        if (!readAt(in, uint64_t{loadWord(header + 28)} + uint64_t{i} * half(header + 42), ph, sizeof ph)) {
            error = "failed to read ELF program headers";
            return false;
        }
        const uint32_t type = loadWord(ph), offset = loadWord(ph + 4), vaddr = loadWord(ph + 8);
        const uint32_t fileSize = loadWord(ph + 16), memSize = loadWord(ph + 20);
        // Type 1 is PT_LOAD. Segments without any memory size are passed over and do not count as
        // loaded.
        if (type != 1 || memSize == 0) continue;
        // Must come before the copy: the range checks below cover memSize only, and the unsigned
        // memSize - fileSize of the final clear would wrap.
        if (fileSize > memSize) {
            error = "ELF segment filesz > memsz";
            return false;
        }
        uint8_t* destination = nullptr;
        try {
            // One unsigned comparison tests both ends, as an address below the base wraps to a
            // huge difference.
            if (memory && vaddr - PS2Memory::kScratchpadBase < kScratchpadSize) {
                const uint32_t at = memory->translateAddress(vaddr);
                // Added in 64 bits, so a large memSize cannot wrap past the limit: offset 0x3000
                // with 0x1000 bytes just fits, one byte more does not.
                if (uint64_t{at} + memSize > kScratchpadSize || !memory->scratchpad) {
                    error = "ELF scratchpad segment out of range";
                    return false;
                }
                destination = memory->scratchpad + at;
            } else {
                // Without a runtime there is no translation, and the low 25 bits serve as the
                // offset: 0x80100000 becomes 0x100000.
                const uint32_t at = memory ? memory->translateAddress(vaddr) : (vaddr & (kRdramSize - 1));
                if (uint64_t{at} + memSize > kRdramSize) {
                    error = "ELF RDRAM segment out of range";
                    return false;
                }
                destination = rdram + at;
            }
        } catch (const std::runtime_error&) {
            // A TLB miss: the address has no place in guest memory.
            error = fmt::format("ELF segment address 0x{:x} does not translate", vaddr);
            return false;
        }
        if (fileSize != 0 && !readAt(in, offset, destination, fileSize)) {
            error = "failed to read ELF segment payload";
            return false;
        }
        // Clears the part of the segment that the file does not hold: with fileSize 0x100 and
        // memSize 0x180 the last 0x80 bytes become zero, and with fileSize 0 the whole segment
        // does.
        std::memset(destination + fileSize, 0, memSize - fileSize);
        loaded = true;
    }
    // Reached when the table has entries but none was a PT_LOAD segment with a memory size.
    if (!loaded) {
        error = "ELF has no loadable segments";
        return false;
    }
    // A file without a gp record leaves gp at 0, which the caller takes as a request to put in its
    // own.
    exec = {loadWord(header + 24), readElfGpValue(header, in).value_or(0), 0};
    return true;
}

// Runs a guest's ELF load from path string to exec record: the guest path is resolved to a host
// path, the segments are loaded, then gp and sp are completed. Returns 0 or -1. Failure and
// success lines have separate budgets, so many failures cannot silence the successes.
int32_t loadElfPartForGuest(uint8_t* rdram, R5900Context* ctx, SifRuntime* runtime, uint32_t pathAddress,
                            const std::string& section, uint32_t execAddress) {
    static int failures = 0, successes = 0;
    if (!rdram || !ctx) return -1;
    const std::string guestPath = readRdramString(rdram, pathAddress, kGuestStringLimit);
    if (guestPath.empty()) return -1;
    const HostPaths& paths = hostPaths();
    std::filesystem::path hostPath;
    if (!orun::iop::resolveHostPath(guestPath, {paths.hostRoot, paths.discRoot, paths.memoryCardFolder}, hostPath))
        return -1;
    ExecRecord exec;
    std::string error;
    if (!loadElfSegments(runtime, rdram, hostPath, section, exec, error)) {
        if (failures < kElfMessageBudget) {
            ++failures;
            printErrorLine("[SifLoadElfPart] failed path=\"{}\" host=\"{}\" reason={}", guestPath, hostPath.string(),
                           error);
        }
        return -1;
    }
    // The caller's gp stands in for a missing one. sp always comes from the caller, since the ELF
    // file supplies none.
    if (exec.gp == 0) exec.gp = ctx->gpr[kGprGp].u32[0];
    exec.sp = ctx->gpr[kGprSp].u32[0];
    // Address 0 means the caller wants no record. Otherwise all 16 bytes are checked before the
    // first store, so the record is never half written.
    if (execAddress != 0) {
        uint8_t* record = guestRangePointer(rdram, execAddress, kExecRecordBytes);
        if (!record) return -1;
        storeWord(record, exec.entry);
        storeWord(record + 4, exec.gp);
        storeWord(record + 8, exec.sp);
        storeWord(record + 12, 0);
    }
    if (successes < kElfMessageBudget) {
        ++successes;
        writeRuntimeLogLine(
            fmt::format("[SifLoadElfPart] loaded \"{}\" epc=0x{:x} gp=0x{:x}\n", guestPath, exec.entry, exec.gp));
    }
    return 0;
}

}  // namespace

// Cuts a version such as ";1" only when everything after the first semicolon is digits: "A.IRX;1"
// becomes "A.IRX", while "A.IRX;", "A;1b" and "A;1;2" stay as they are.
std::string stripIsoVersionSuffix(std::string_view path) {
    const size_t semicolon = path.find(';');
    if (semicolon == std::string_view::npos || semicolon + 1 == path.size()) return std::string(path);
    for (size_t i = semicolon + 1; i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9') return std::string(path);
    return std::string(path.substr(0, semicolon));
}

// Gives different spellings of a module path one form, apart from case, which recordSifModule
// lowers: "\DRV\A.IRX;1" becomes "DRV/A.IRX". Only leading slashes go, so one after a device name
// stays.
std::string normalizeModulePath(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    text = stripIsoVersionSuffix(text);
    // For a path of slashes alone the search returns npos; the minimum turns that into the full
    // length, and the empty result is then ignored by recordSifModule.
    text.erase(0, std::min(text.find_first_not_of("/\\"), text.size()));
    return text;
}

std::string loadedSifModulesText(size_t limit) {
    SifModuleList& list = sifModuleList();
    const std::lock_guard hold(list.mutex);
    std::string out;
    size_t shown = 0;
    // The map is unordered, so which modules appear under a limit, and in what order, is
    // unspecified. The limit counts modules, not characters.
    for (const auto& [id, record] : list.records) {
        if (!record.loaded || shown == limit) continue;
        if (shown++ != 0) out += "; ";
        out += record.key.empty() ? record.path : record.key;
    }
    return out;
}

void SifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const std::string path = readRdramString(rdram, argU32(*ctx, 0), kModulePathLimit);
    const uint32_t length = argU32(*ctx, 1);
    std::vector<uint8_t> args;
    // An empty path, unreadable arguments or an absent IOP all end in -1 before anything is loaded
    // or listed. Argument 1 is the length and argument 2 the address of the argument block.
    if (path.empty() || !readModuleArguments(rdram, argU32(*ctx, 2), length, args) || !hasIop(runtime)) {
        setReturn(*ctx, -1);
        return;
    }
    setReturn(*ctx, loadModuleResult(*runtime, rdram, path, args, length));
}

// Loads a module image that already lies in guest memory. It has no path, so the list knows it by
// the hash of its first bytes.
void sceSifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const uint32_t buffer = argU32(*ctx, 0);
    const uint32_t length = argU32(*ctx, 1);
    // Has to precede the hash, which reads through rdram without checking it.
    if (!rdram || buffer == 0) {
        setReturn(*ctx, -1);
        return;
    }
    const std::string identity = moduleBufferIdentity(rdram, buffer);
    std::vector<uint8_t> args;
    if (!readModuleArguments(rdram, argU32(*ctx, 2), length, args) || !hasIop(runtime)) {
        setReturn(*ctx, -1);
        return;
    }
    orun::iop::IopModuleLoadResult result;
    {
        const auto binding = runtime->iopHostAdapter()->bindEeCaller(nullptr, rdram);
        // The load goes to the emulator object directly, so the system's lock is taken here and
        // held until the result is copied out.
        const orun::iop::IopSystem::Lock hold = runtime->iopSystem()->lock();
        result = runtime->iopSystem()->emulator().loadModuleFromBuffer(buffer, args.empty() ? nullptr : args.data(),
                                                                       static_cast<int32_t>(length));
    }
    if (!result.handled || result.moduleId < 1) {
        setReturn(*ctx, -1);
        return;
    }
    recordSifModule(identity, result.moduleId);
    moduleLine("load-buffer-emulated", result.moduleId, 1, identity);
    setReturn(*ctx, result.moduleId);
}

// Stops a module in the IOP system and lowers its count in the host list, two steps that succeed
// independently. The call reports success if either knew the id, so a module that is only listed
// still stops with 0.
void SifStopModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const int32_t id = argS32(*ctx, 0);
    int32_t code = -1;
    bool stopped = false;
    if (hasIop(runtime)) {
        const auto binding = runtime->iopHostAdapter()->bindEeCaller(nullptr, rdram);
        stopped = runtime->iopSystem()->stopModule(id, &code);
    }
    bool listed = false;
    int32_t reference = 0;
    std::string path;
    // Ids below 1 never enter the list, so there is nothing to look up.
    if (id >= 1) {
        SifModuleList& list = sifModuleList();
        const std::lock_guard hold(list.mutex);
        if (const auto it = list.records.find(id); it != list.records.end()) {
            SifModuleRecord& record = it->second;
            // The count stops at zero and the record stays, so stopping a listed module again
            // still finds it.
            if (record.refCount > 0) --record.refCount;
            record.loaded = record.refCount > 0;
            listed = true;
            reference = record.refCount;
            path = record.path;
        }
    }
    setReturn(*ctx, stopped || listed ? 0 : -1);
    // The result word gets the module's own code if the IOP stopped it, 0 if only the list knew
    // it, and -1 otherwise. Address 0 means no word is wanted, even if it translates.
    if (uint8_t* result = guestRangePointer(rdram, argU32(*ctx, 3), 4); result && argU32(*ctx, 3) != 0)
        storeWord(result, static_cast<uint32_t>(stopped ? code : listed ? 0 : -1));
    if (stopped || listed) moduleLine(stopped ? "stop-emulated" : "stop", id, reference, path);
}

void SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    std::string section = readRdramString(rdram, argU32(*ctx, 1), kGuestStringLimit);
    // An empty name is treated as a request for everything, which also avoids the filter log line.
    if (section.empty()) section = "all";
    setReturn(*ctx, loadElfPartForGuest(rdram, ctx, runtime, argU32(*ctx, 0), section, argU32(*ctx, 2)));
}

void sceSifLoadElf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    // Here the exec record address is argument 1, since there is no section name in between.
    setReturn(*ctx, loadElfPartForGuest(rdram, ctx, runtime, argU32(*ctx, 0), "all", argU32(*ctx, 1)));
}

}  // namespace ps2_syscalls

namespace ps2_stubs {

using ps2_syscalls::SifRuntime;
using ps2_syscalls::sifRuntime;

// Forwards to the kernel-call version, so both entry points share one module list and one log
// budget.
void sceSifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::sceSifLoadModuleBuffer(rdram, ctx, runtime);
}

void sceSifLoadElf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ps2_syscalls::sceSifLoadElf(rdram, ctx, runtime);
}

// Resets the IOP, and returns 1 even when there is none. With the environment option present and
// the image path matching exactly, it also tries to load a fixed set of modules and prints each
// outcome.
void sceSifRebootIop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    static constexpr const char* kProbeModules[] = {"RQDEV", "RQLOCORE", "RQINTR", "RQDMA",  "RQTIMER",
                                                    "RQJV",  "RQJVE",    "RQRAM",  "RQIOPME"};
    static constexpr char kProbeImage[] = "mc0:IOPRP";
    if (runtime && runtime->iopSystem()) {
        runtime->iopSystem()->reset();
        bool probe = readEnvPresence("ZOR7_IOPRP_PROBE");
        // sizeof counts the closing zero, so ten bytes are compared and a longer path that merely
        // starts the same does not match. The loop ends at the first difference.
        for (uint32_t i = 0; probe && i < sizeof kProbeImage; ++i) {
            const uint32_t address = argU32(*ctx, 0) + i;
            // An address in neither the scratchpad nor a physical window ends the comparison
            // without being translated.
            const bool window = isScratchpadAddress(address) || guest_address::physicalAddress(address).has_value();
            const uint8_t* byte = window ? guestToHostPointer(rdram, address) : nullptr;
            probe = byte && *byte == static_cast<uint8_t>(kProbeImage[i]);
        }
        if (probe) {
            for (const char* name : kProbeModules) {
                // These loads bypass recordSifModule, so the probe's modules do not show up in the
                // host list.
                const auto r =
                    runtime->iopSystem()->loadModule(fmt::format("host:arcade-boot/{}.IRX", name), nullptr, 0);
                printErrorLine("[ZOR7 IOPRP probe] {} handled={} id={} start={}", name, r.handled ? 1 : 0,
                               r.moduleId, r.moduleResult);
            }
            printErrorLine("[ZOR7 IOPRP probe] RPC 0x76500001 available={}",
                           runtime->iopSystem()->hasRpcServer(0x7650'0001) ? 1 : 0);
        }
    }
    setReturn(*ctx, 1);
}

void sceSifResetIop(uint8_t*, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    if (runtime && runtime->iopSystem()) runtime->iopSystem()->reset();
    setReturn(*ctx, 1);
}

void sceSifSearchModuleByAddress(uint8_t*, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    int32_t found = ps2_syscalls::kNoModuleAtAddress;
    if (runtime && runtime->iopSystem()) {
        // Drops the segment bits, so 0x80012340 and 0x00012340 find the same module.
        const uint32_t address = argU32(*ctx, 0) & 0x1FFF'FFFF;
        // Held for the whole walk, because the loop refers to entries of the emulator's module
        // table in place.
        const orun::iop::IopSystem::Lock hold = runtime->iopSystem()->lock();
        for (const auto& [moduleId, module] : runtime->iopSystem()->emulator().modules) {
            // The end is exclusive: a module at 0x1000 of size 0x200 covers 0x11FF but not 0x1200.
            // The first module that covers the address ends the search, even if its id is not
            // positive and the not-found code remains.
            if (address - module.base < module.size) {
                if (module.id > 0) found = module.id;
                break;
            }
        }
    }
    setReturn(*ctx, found);
}

}  // namespace ps2_stubs
