/*
 * Marks the entry function, sorts library functions by whether the runtime has a handler for them,
 * and prints notes on functions that may need special care. findEntryPoint must run before
 * classifyLibraryFunctions, which uses entryFunctionStarts to keep the entry function out of the
 * library sets. The sets hold names, not addresses. classifyFunction and noteSpecialInstructions
 * only print what they find.
 */
#include <unordered_map>

#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {
namespace {

constexpr uint32_t kOpJal = 3;
constexpr uint32_t kOpLui = 15;
constexpr uint32_t kOpMmi = 28;
constexpr uint32_t kOpSq = 31;
constexpr uint32_t kOpSb = 40;
constexpr uint32_t kOpSh = 41;
constexpr uint32_t kOpSw = 43;
constexpr size_t kLuiLookBack = 5;
constexpr int kLoopHeavyBranches = 6;
constexpr size_t kLargeFunctionInstructions = 500;

// EE hardware registers, and the scratchpad's view at 0x1F800000.
bool isHardwareValue(uint32_t value) {
    // Callers pass a LUI immediate shifted up, so the low 16 bits are zero. In the second range
    // 0x1F8F is thus the last immediate that matches.
    return (value >= 0x10000000u && value < 0x14000000u) || (value >= 0x1F800000u && value <= 0x1F8F0000u);
}

}  // namespace

void ElfAnalyzer::findEntryPoint() {
    const uint32_t entry = reader->getEntryPoint();
    const FunctionInfo* found = nullptr;
    for (const FunctionInfo& f : tables.functions)
        if (f.start == entry) {
            found = &f;
            break;
        }
    // An exact start is preferred; only when there is none does a function whose range holds the
    // entry address count.
    if (found == nullptr)
        for (const FunctionInfo& f : tables.functions)
            if (entry >= f.start && entry < f.end) {
                found = &f;
                break;
            }
    if (found != nullptr) {
        printLine("Found entry point from ELF header: 0x{:x} in function {} (starts at 0x{:x})", entry, found->name,
                  found->start);
        entryFunctionStarts.insert(found->start);
        for (const DecodedInstruction& in : getInstructions(*found)) {
            if (in.opcode != kOpJal) continue;
            // The callees are only printed; they are not added to entryFunctionStarts.
            if (const FunctionInfo* callee = tables.findFunctionByAddress(jumpTarget(in)))
                printLine("Found entry call to: {} at 0x{:x}", callee->name, in.address);
        }
        return;
    }
    printLine("Entry point 0x{:x} not mapped to an extracted function", entry);
    // With no function at the header's entry, the first one that starts at either of these two
    // addresses is taken instead.
    for (const FunctionInfo& f : tables.functions)
        if (f.start == 0x00100000u || f.start == 0x80100000u) {
            printLine("Found potential entry point by address: {} at 0x{:x}", f.name, f.start);
            entryFunctionStarts.insert(f.start);
            return;
        }
}

void ElfAnalyzer::classifyLibraryFunctions() {
    // Symbols and functions share most of their names: each name is judged once.
    std::unordered_map<std::string_view, bool> isLibrary;
    const auto classify = [&](std::string_view name, uint32_t address) {
        const auto [verdict, isNew] = isLibrary.try_emplace(name, false);
        // The name tests run only when a name is first seen. The map's keys are views into the
        // names in tables, so those must not change while it is in use.
        if (isNew) verdict->second = isMeaningfulName(name) && libraryNames.isLibraryFunctionName(name);
        // The entry test stays outside the stored verdict because it depends on the address, which
        // can differ between uses of one name.
        if (!verdict->second || entryFunctionStarts.count(address) != 0) return;
        if (hasRuntimeHandler(name))
            stubFunctions.emplace(name);
        else
            unhandledLibraryFunctions.emplace(name);
    };
    for (const SymbolInfo& s : tables.symbols)
        if (s.isFunction) classify(s.name, s.address);
    for (const FunctionInfo& f : tables.functions) classify(f.name, f.start);
}

void ElfAnalyzer::classifyFunction(const FunctionInfo& function) {
    noteSpecialInstructions(function);
    const std::vector<DecodedInstruction>& instructions = getInstructions(function);

    for (size_t i = 0; i < instructions.size(); ++i) {
        const DecodedInstruction& store = instructions[i];
        if (store.opcode != kOpSw && store.opcode != kOpSb && store.opcode != kOpSh && store.opcode != kOpSq) continue;
        const DecodedInstruction* lui = nullptr;
        // Looks back at most five instructions for the nearest LUI into the store's base register;
        // "back <= i" keeps the index from going below 0.
        for (size_t back = 1; back <= kLuiLookBack && back <= i; ++back) {
            const DecodedInstruction& candidate = instructions[i - back];
            if (candidate.opcode == kOpLui && candidate.rt == store.rs) {
                lui = &candidate;
                break;
            }
        }
        if (lui == nullptr || lui->immediate == 0) continue;
        // Only the LUI and the store's offset are added: lui 0x0020 with offset -4 gives
        // 0x001FFFFC. Instructions between the two that change the register are not followed.
        const uint32_t written = (lui->immediate << 16) + static_cast<uint32_t>(store.simmediate);
        if (tables.isCodeAddress(written)) {
            printLine("Function {} contains self-modifying code", function.name);
            break;
        }
    }

    int backwardBranches = 0;
    for (const DecodedInstruction& in : instructions)
        if (in.isBranch && in.simmediate < 0) ++backwardBranches;
    if (backwardBranches >= kLoopHeavyBranches)
        printLine("Function {} is loop-heavy, may need optimization", function.name);
}

void ElfAnalyzer::noteSpecialInstructions(const FunctionInfo& function) {
    if (hasSystemPrefix(function.name)) return;
    const std::vector<DecodedInstruction>& instructions = getInstructions(function);
    for (const DecodedInstruction& in : instructions)
        if (in.opcode == kOpLui && isHardwareValue(in.immediate << 16)) {
            printLine("Function {} has a hardware I/O signal", function.name);
            break;
        }
    // A function of exactly 500 instructions still counts as small and gets no MMI note.
    if (instructions.size() <= kLargeFunctionInstructions) return;
    for (const DecodedInstruction& in : instructions)
        if (in.isMmi && in.opcode == kOpMmi &&
            (in.function == 8 || in.function == 9 || in.function == 40 || in.function == 41)) {
            printLine("Function {} is large and uses complex MMI", function.name);
            break;
        }
}

}  // namespace rekast
