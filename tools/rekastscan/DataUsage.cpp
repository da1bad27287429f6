/*
 * Works out which data each function touches and spots stores that may change code. The usage scan
 * runs over the functions that are not stubs, following register values to turn loads and stores
 * into addresses, and records symbol references, hardware accesses and data shared by several
 * functions in the analyzer's fields. The separate check for self-modifying code looks at one
 * store and jump pair at a time, and traces the store's base register backward instead of tracking
 * it forward.
 */
#include <map>
#include <set>
#include <unordered_map>

#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

namespace {

constexpr uint32_t kGpRegister = 28;
// Fewer distinct functions than this do not make an address common data.
constexpr size_t kCommonDataMinFunctions = 4;
constexpr size_t kArrayLookahead = 4;
constexpr size_t kResolveWindow = 8;

// Values of the primary opcode field. LQ and SQ are the 128-bit load and store of the EE.
enum Opcode : uint32_t {
    kSpecial = 0,
    kJ = 2,
    kJal = 3,
    kAddiu = 9,
    kOri = 13,
    kLui = 15,
    kLq = 30,
    kSq = 31,
    kLb = 32,
    kLh = 33,
    kLw = 35,
    kLbu = 36,
    kLhu = 37,
    kSb = 40,
    kSh = 41,
    kSw = 43,
};

// The loads and stores taken into account for data usage; an instruction with another opcode only
// updates the register tracker.
bool isScannedAccess(uint32_t opcode) {
    switch (opcode) {
        case kLq:
        case kSq:
        case kLb:
        case kLh:
        case kLw:
        case kLbu:
        case kLhu:
        case kSb:
        case kSh:
        case kSw:
            return true;
        default:
            return false;
    }
}

// EE hardware registers and the scratchpad.
bool isHardwareAddress(uint32_t address) {
    // Both ranges exclude their upper bound; the second spans 16 KB.
    return (address >= 0x10000000 && address < 0x14000000) || (address >= 0x70000000 && address < 0x70004000);
}

}  // namespace

void ElfAnalyzer::scanDataUsage() {
    printLine("Analyzing data usage patterns...");

    // The first data symbol, in table order, that starts at an address, and the first whose
    // range holds it: indexed once, as the same addresses come up again and again.
    std::unordered_map<uint32_t, const SymbolInfo*> startingAt;
    // One slot per symbol, functions included, so that an index returned by the interval search
    // can be used directly in tables.symbols.
    std::vector<IntervalIndex::Range> ranges(tables.symbols.size());
    for (size_t i = 0; i < tables.symbols.size(); ++i) {
        const SymbolInfo& s = tables.symbols[i];
        if (s.isFunction) continue;
        // emplace keeps the entry already there, so the first symbol in table order wins when
        // several share an address. The stored pointers require that tables.symbols does not
        // change during the scan.
        startingAt.emplace(s.address, &s);
        // The end is computed in 64 bits so that a symbol at the top of the address space does not
        // wrap.
        ranges[i] = {s.address, uint64_t{s.address} + s.size};
    }
    const IntervalIndex holdingIndex(ranges);
    struct DataSymbols {
        const SymbolInfo* at = nullptr;       // first data symbol starting at the address
        const SymbolInfo* holding = nullptr;  // first data symbol containing it
    };
    const auto dataSymbols = [&](uint32_t address) {
        DataSymbols found;
        if (const auto it = startingAt.find(address); it != startingAt.end()) found.at = it->second;
        // A negative index means that no range holds the address.
        if (const int64_t i = holdingIndex.find(address); i >= 0) found.holding = &tables.symbols[i];
        return found;
    };
    const auto firstDataSymbolAt = [&](uint32_t address) { return dataSymbols(address).at; };
    const auto firstDataSymbolHolding = [&](uint32_t address) { return dataSymbols(address).holding; };

    // Start of the first section, in table order, with one of the names below. $gp-relative
    // offsets are added to it, and 0 means none was found, in which case those accesses are
    // skipped.
    uint32_t smallDataBase = 0;
    for (const SectionInfo& s : tables.sections)
        if (s.name == ".got" || s.name == ".data" || s.name == ".sdata" || s.name == ".sbss") {
            smallDataBase = s.address;
            break;
        }

    // $gp-relative address to the functions (table indexes, ascending, each once) that use it.
    std::map<uint32_t, std::vector<size_t>> gpAccesses;
    for (size_t index = 0; index < tables.functions.size(); ++index) {
        const FunctionInfo& function = tables.functions[index];
        if (stubFunctions.count(function.name) != 0) continue;
        // Each function starts with a fresh tracker, so register values from the function before
        // cannot leak into it.
        RegisterTracker tracker;
        tracker.reset();
        for (const DecodedInstruction& insn : getInstructions(function)) {
            // The address has to be taken before update sees the instruction, because a load may
            // overwrite its own base register, as in lw $a0, 4($a0).
            const auto [known, address] = tracker.effectiveAddress(insn);
            if (isScannedAccess(insn.opcode)) {
                if (insn.rs == kGpRegister) {
                    if (smallDataBase != 0) {
                        // The signed offset is added modulo 2^32, so a negative one reaches below
                        // the base: 0x200000 with -16 gives 0x1FFFF0.
                        const uint32_t accessed = smallDataBase + static_cast<uint32_t>(insn.simmediate);
                        std::vector<size_t>& users = gpAccesses[accessed];
                        // Functions are visited in ascending index, so a repeat from the same
                        // function can only match the last entry.
                        if (users.empty() || users.back() != index) users.push_back(index);
                        // A symbol that starts exactly at the address is preferred; one that
                        // merely contains it is the fallback.
                        if (const SymbolInfo* exact = firstDataSymbolAt(accessed)) {
                            printLine("Function {} accesses data symbol {} at 0x{:x}", function.name, exact->name,
                                      accessed);
                            dataSymbolRefs[function.name].insert(exact->name);
                        } else if (const SymbolInfo* within = firstDataSymbolHolding(accessed)) {
                            printLine("Function {} accesses data within symbol {} at offset 0x{:x}", function.name,
                                      within->name, accessed - within->address);
                            dataSymbolRefs[function.name].insert(within->name);
                        }
                    }
                } else if ((insn.opcode == kLw || insn.opcode == kSw) && known) {
                    if (isHardwareAddress(address)) {
                        // Keyed by the address of the instruction, so each accessing instruction
                        // has its own entry even when several use one register.
                        mmioAccesses[insn.address] = address;
                        printLine("Detected MMIO access at {:x} -> {:x}", insn.address, address);
                    }
                    if (tables.isMappedAddress(address))
                        if (const SymbolInfo* symbol = firstDataSymbolHolding(address)) {
                            printLine("Function {} directly accesses {} data symbol {} at 0x{:x}", function.name,
                                      insn.opcode == kLw ? "reads from" : "writes to", symbol->name, address);
                            dataSymbolRefs[function.name].insert(symbol->name);
                        }
                }
            }
            tracker.update(insn);
        }
    }

    for (const auto& [address, users] : gpAccesses) {
        // A cheap first test: there cannot be more distinct names than users, so nothing that
        // would pass the name count is dropped here.
        if (users.size() < kCommonDataMinFunctions) continue;
        std::set<std::string_view> names;  // functions that share a name count once
        for (size_t index : users) names.insert(tables.functions[index].name);
        if (names.size() < kCommonDataMinFunctions) continue;
        const SymbolInfo* symbol = firstDataSymbolAt(address);
        // Without a symbol starting at the address, the address itself in hex serves as the name.
        const std::string name = symbol ? std::string(symbol->name) : formatHex32(address);
        printLine("Common data: {} at 0x{:x} accessed by {} functions", name, address, names.size());
        commonData[address] = name;
    }

    // This pass only prints hints and stores nothing. It looks for a shift or multiply whose
    // result register serves as the base of a LW or SW soon after.
    for (const FunctionInfo& function : tables.functions) {
        if (stubFunctions.count(function.name) != 0) continue;
        const std::vector<DecodedInstruction>& instructions = getInstructions(function);
        for (size_t i = 0; i < instructions.size(); ++i) {
            const DecodedInstruction& scale = instructions[i];
            // Function codes 0, 4 and 24 are SLL, SLLV and MULT; on the EE, MULT can also write
            // its low result to rd.
            if (scale.opcode != kSpecial || (scale.function != 0 && scale.function != 4 && scale.function != 24))
                continue;
            for (size_t j = i + 1; j < instructions.size() && j <= i + kArrayLookahead; ++j) {
                const DecodedInstruction& access = instructions[j];
                if ((access.opcode == kLw || access.opcode == kSw) && access.rs == scale.rd) {
                    printLine("Found possible array access in function {} at 0x{:x}", function.name, access.address);
                    break;
                }
            }
        }
    }
}

// Reports a SW that is directly followed by J or JAL when both the written address and the jump
// target lie in code. Returns false without recording anything if the pair does not fit or the
// base register cannot be resolved.
bool ElfAnalyzer::checkSelfModifyingCode(const FunctionInfo& function,
                                         const std::vector<DecodedInstruction>& instructions, size_t index) {
    if (index + 1 >= instructions.size()) return false;
    const DecodedInstruction& store = instructions[index];
    const DecodedInstruction& jump = instructions[index + 1];
    if (store.opcode != kSw || (jump.opcode != kJ && jump.opcode != kJal)) return false;
    uint32_t base = 0;
    // The search starts just before the store, so it yields the value the register has when the
    // store executes.
    if (!resolveAddressBackward(instructions, index, store.rs, base)) return false;
    const uint32_t written = base + static_cast<uint32_t>(store.simmediate);
    if (!tables.isCodeAddress(written)) return false;
    const uint32_t target = jumpTarget(jump);
    if (!tables.isCodeAddress(target)) return false;
    printLine("Potential self-modifying code at {} writing to {} then jumping to {} in function {}",
              formatHex32(store.address), formatHex32(written), formatHex32(target), function.name);
    // Both maps use the address of the store as key, so that the reason can be matched to its
    // patch.
    patches[store.address] = 0;
    patchReasons[store.address] = "Potential self-modifying code";
    return true;
}

// Looks back at most eight instructions for the LUI that built the register, through any chain
// of ADDIU and ORI steps (each with a fresh window before it). Walked as a loop, not by
// recursion, so that a long chain of such steps cannot exhaust the stack.
bool ElfAnalyzer::resolveAddressBackward(const std::vector<DecodedInstruction>& instructions, size_t index,
                                         uint32_t reg, uint32_t& value) const {
    // Callers see 0 when the search fails.
    value = 0;
    std::vector<const DecodedInstruction*> steps;  // the ADDIU and ORI met, outermost first
    // Each round moves index to an earlier instruction, so the loop ends at a LUI, at a
    // conflicting instruction or at an exhausted window.
    for (;;) {
        // The window is cut short at the start of the list. From index 20 it covers 19 down to 12.
        const size_t lowest = index > kResolveWindow ? index - kResolveWindow : 0;
        const DecodedInstruction* found = nullptr;
        for (size_t j = index; j-- > lowest;) {
            const DecodedInstruction& insn = instructions[j];
            if (insn.rt == reg && (insn.opcode == kAddiu || insn.opcode == kOri || insn.opcode == kLui)) {
                found = &insn;
                index = j;
                break;
            }
            // Gives up when the rt field or the rd bits name the register in some other
            // instruction. This is deliberately coarse: those bits may be a mere source or part of
            // an immediate, but a possible write makes the value uncertain.
            if (insn.rt == reg || ((insn.raw >> 11) & 31) == reg) return false;
        }
        if (found == nullptr) return false;
        if (found->opcode == kLui) {
            uint32_t result = found->immediate << 16;
            // The steps were met from last to first, so they are replayed in reverse. For LUI
            // 0x0012, ORI 0x3400, ADDIU -4 the list holds ADDIU then ORI, and the result goes from
            // 0x00120000 to 0x00123400 to 0x001233FC.
            for (auto it = steps.rbegin(); it != steps.rend(); ++it)
                result = (*it)->opcode == kAddiu ? result + static_cast<uint32_t>((*it)->simmediate)
                                                 : result | (*it)->immediate;
            value = result;
            return true;
        }
        steps.push_back(found);
        // The step computed the register from its source register, so the search goes on for that
        // one, which may be a different register.
        reg = found->rs;
    }
}

}  // namespace rekast
