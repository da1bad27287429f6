/*
 * Prints heuristic findings about the analyzed functions to the console, working from their
 * decoded instructions, their call sites and the patch list. Each pass is a separate ElfAnalyzer
 * method that walks the shared function table; the four that look at code skip functions named in
 * stubFunctions. Results are mostly text: findPerformanceCritical() alone stores something, the
 * performanceCritical map from function start to reason. The passes shown here do not use each
 * other's results, but the function table, stub names, call sites and patches must be filled
 * before they run.
 */
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "tools/rekastscan/AnalysisPasses.h"
#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

namespace {

constexpr int kHeavyLoopBranches = 6;
// An exclusive limit: a loop of 19 instructions is reported, one of 20 is not.
constexpr uint32_t kTightLoopLimit = 20;  // instructions
constexpr size_t kPrologueInstructions = 10;
constexpr size_t kManualReviewPatches = 3;

// General register numbers, also used as bit positions in the masks of reportRegisterUsage().
constexpr uint32_t kSp = 29, kFp = 30, kRa = 31;
// Bits 4 to 7, one for each of registers 4 to 7: 0x10 + 0x20 + 0x40 + 0x80 = 0xF0.
constexpr uint32_t kArgumentRegisters = 0xF0;  // a0-a3
constexpr uint32_t kReturnRegisters = 0x0C;    // v0, v1

// MIPS branch offsets are signed and count from the instruction after the branch, so a negative
// one leads back to the branch itself or to earlier code.
bool isBackwardBranch(const DecodedInstruction& insn) {
    return insn.isBranch && insn.simmediate < 0;
}

bool isArgumentRegister(uint32_t reg) {
    return reg >= 4 && reg <= 7;
}

}  // namespace

// Gives a function at most one stored reason, SIMD use winning over loop count, and separately
// prints its short loops. The loop scan runs for every function that is not a stub, whether or not
// a reason was stored.
void ElfAnalyzer::findPerformanceCritical() {
    printLine("Analyzing performance-critical paths...");
    // Without this, entries from an earlier run would stay for functions that no longer qualify.
    performanceCritical.clear();
    for (const FunctionInfo& function : tables.functions) {
        if (stubFunctions.count(function.name) != 0) continue;
        const std::vector<DecodedInstruction>& instructions = getInstructions(function);
        const bool simd = std::any_of(instructions.begin(), instructions.end(), [](const DecodedInstruction& i) {
            // Opcode 28 is the MMI group and 18 is COP2, the VU0 macro instructions. One such
            // instruction is enough to mark the function.
            return i.isMmi || i.opcode == 28 || i.isVu || i.opcode == 18;
        });
        if (simd)
            performanceCritical[function.start] = "Uses SIMD instructions";
        else if (std::count_if(instructions.begin(), instructions.end(), isBackwardBranch) >= kHeavyLoopBranches)
            performanceCritical[function.start] = "Contains heavy loops";

        for (size_t i = 0; i < instructions.size(); ++i) {
            const DecodedInstruction& branch = instructions[i];
            if (!branch.isBranch) continue;
            const uint32_t target = branchTarget(branch);
            // Drops forward branches and a branch to itself, and keeps the subtraction below from
            // wrapping around.
            if (target >= branch.address) continue;
            // Counts both ends, the target and the branch, but not the delay slot. A branch at
            // 0x1010 to 0x1000 gives 0x10 / 4 + 1 = 5 instructions.
            const uint32_t size = (branch.address - target) / 4 + 1;
            if (size >= kTightLoopLimit) continue;
            printLine("Found tight loop in function {} from {} to {} (size: {} instructions)", function.name,
                      formatHex32(target), formatHex32(branch.address), size);
            // The list is in address order: the loop's instructions are the ones just before the branch.
            bool multimedia = false;
            // Starts at the branch itself and walks back to the target. Testing k before
            // decrementing it lets the unsigned index reach 0 without wrapping, for a loop that
            // begins at the function's first instruction.
            for (size_t k = i + 1; k-- > 0 && instructions[k].address >= target;)
                multimedia = multimedia || instructions[k].isMultimedia;
            if (multimedia) printLine("  - Loop contains multimedia instructions");
        }
    }
}

// Builds a call graph keyed by function name and leaves the cycle search to AnalysisPasses. Calls
// to stubs or unknown names are left out, so a cycle that passes through a stub is not reported.
void ElfAnalyzer::reportRecursion() {
    printLine("Identifying recursive functions...");
    std::unordered_set<std::string> known;
    for (const FunctionInfo& function : tables.functions)
        if (stubFunctions.count(function.name) == 0) known.insert(function.name);

    CallGraph graph;
    for (const FunctionInfo& function : tables.functions) {
        if (known.count(function.name) == 0) continue;
        const auto sites = callSites.find(function.start);
        if (sites == callSites.end()) continue;
        // Functions that share a name share one node, and their callees are added to the same
        // list. A callee called twice is listed twice.
        std::vector<std::string>& callees = graph[function.name];
        for (const CallSite& site : sites->second)
            if (known.count(site.callee) != 0) callees.push_back(site.callee);
    }

    for (const std::string& name : AnalysisPasses::findRecursiveFunctions(graph)) {
        const auto it = graph.find(name);
        // A function that calls itself is reported as directly recursive even when it also belongs
        // to a longer cycle.
        const bool direct =
            it != graph.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
        if (direct)
            printLine("Function {} is directly recursive", name);
        else
            printLine("Function {} is part of a mutually recursive cycle", name);
    }
}

void ElfAnalyzer::reportRegisterUsage() {
    printLine("Analyzing register usage patterns...");
    for (const FunctionInfo& function : tables.functions) {
        if (stubFunctions.count(function.name) != 0) continue;
        const std::vector<DecodedInstruction>& instructions = getInstructions(function);
        uint32_t read = 0, written = 0;  // one bit per register number
        for (const DecodedInstruction& insn : instructions) {
            // Register 0 is hardwired to zero, so reading or writing it says nothing about usage.
            if (insn.rs != 0) read |= 1u << insn.rs;
            const bool store = insn.opcode == 31 || insn.opcode == 40 || insn.opcode == 41 || insn.opcode == 43;
            if (insn.rt != 0 && !store) read |= 1u << insn.rt;
            switch (insn.opcode) {
                case 0:
                case 1:
                case 17:
                case 18:
                    if (insn.rd != 0) written |= 1u << insn.rd;
                    break;
                case 3:
                    // JAL names no destination register in its encoding; it writes the return
                    // address to $ra implicitly.
                    written |= 1u << kRa;
                    break;
                case 9:
                case 13:
                case 15:
                case 32:
                case 33:
                case 35:
                    if (insn.rt != 0) written |= 1u << insn.rt;
                    break;
                default:
                    break;
            }
        }

        bool frame = false, savesFp = false, savesRa = false;
        // The bound also covers functions shorter than the prologue window.
        for (size_t i = 0; i < std::min(instructions.size(), kPrologueInstructions); ++i) {
            const DecodedInstruction& insn = instructions[i];
            // Matches a stack pointer decrease such as "addiu $sp, $sp, -0x20". The positive
            // adjustment that releases the frame does not match.
            if (insn.opcode == 9 && insn.rs == kSp && insn.rt == kSp && insn.simmediate < 0) frame = true;
            if (insn.opcode == 43 && insn.rs == kSp && insn.rt == kFp) savesFp = true;
            if (insn.opcode == 43 && insn.rs == kSp && insn.rt == kRa) savesRa = true;
        }
        if (frame) {
            printLine("Function {} allocates a stack frame", function.name);
            if (savesFp) printLine("  - Saves frame pointer ($fp)");
            if (savesRa) printLine("  - Saves return address ($ra)");
        }
        if ((read & kArgumentRegisters) != 0) printLine("  - Uses argument registers (a0-a3)");
        if ((written & kReturnRegisters) != 0) printLine("  - Sets return values (v0-v1)");
    }
}

// Estimates each signature from register fields and opcodes anywhere in the function, without
// following data flow, so the printed facts are hints rather than proof.
void ElfAnalyzer::reportSignatures() {
    printLine("Analyzing function signatures...");
    for (const FunctionInfo& function : tables.functions) {
        if (stubFunctions.count(function.name) != 0) continue;
        const std::vector<DecodedInstruction>& instructions = getInstructions(function);
        if (instructions.empty()) continue;
        uint32_t parameters = 0;
        bool floatingPoint = false, sixtyFourBit = false, returns = false;
        for (const DecodedInstruction& insn : instructions) {
            // Keeps the highest argument register seen, not how many were seen: a2 is register 6,
            // so a function that touches only a2 counts 6 - 3 = 3 parameters.
            for (uint32_t reg : {insn.rs, insn.rt})
                if (isArgumentRegister(reg)) parameters = std::max(parameters, reg - 3);
            if (insn.opcode == 17) {
                floatingPoint = true;
                // No test below can match opcode 17, so skipping them loses nothing.
                continue;
            }
            // LD and SD, then the SPECIAL doubleword shifts: DSLLV, DSRLV, DSRAV, DSLL, DSRL and
            // DSRA.
            if (insn.opcode == 55 || insn.opcode == 63 ||
                (insn.opcode == 0 && (insn.function == 20 || insn.function == 22 || insn.function == 23 ||
                                      insn.function == 56 || insn.function == 58 || insn.function == 59)))
                sixtyFourBit = true;
            // Looks for a write to v0 or v1 by ADDIU, ORI, LW or the SPECIAL functions from ADD to
            // NOR. "addu $v0, $a0, $a1" has function 33 and rd 2, so it sets returns, and its a1
            // field raises parameters to 2.
            if (((insn.opcode == 9 || insn.opcode == 13 || insn.opcode == 35) && (insn.rt == 2 || insn.rt == 3)) ||
                (insn.opcode == 0 && insn.function >= 32 && insn.function <= 39 && (insn.rd == 2 || insn.rd == 3)))
                returns = true;
        }
        // Nothing was found, so the heading is not printed either.
        if (parameters == 0 && !floatingPoint && !sixtyFourBit && !returns) continue;
        printLine("Function {} signature analysis:", function.name);
        if (parameters > 0) printLine("  - Uses approximately {} parameter(s)", parameters);
        if (floatingPoint) printLine("  - Uses floating point operations");
        if (sixtyFourBit) printLine("  - Uses 64-bit operations");
        if (returns) printLine("  - Returns a value");
    }
}

// Only reports; the patches themselves are left unchanged.
void ElfAnalyzer::reviewPatches() {
    printLine("Optimizing patches...");
    std::map<uint32_t, std::vector<uint32_t>> byFunction;  // function start to its patch addresses
    for (const auto& [address, value] : patches)
        for (const FunctionInfo& function : tables.functions)
            if (address >= function.start && address < function.end) {
                // The end address is exclusive, and the first function that contains the patch
                // takes it. A patch outside every function is not counted here but still takes
                // part in the sequence check below.
                byFunction[function.start].push_back(address);
                break;
            }
    for (const auto& [start, addresses] : byFunction) {
        const FunctionInfo* function = tables.findFunctionByAddress(start);
        if (function == nullptr || entryFunctionStarts.count(start) != 0) continue;
        // The limit itself is still accepted: three patches print nothing, four do.
        if (addresses.size() > kManualReviewPatches)
            printLine("Function {} has {} patches. Manual review may be needed.", function->name, addresses.size());
    }
    for (auto it = patches.begin(); it != patches.end(); ++it) {
        const auto next = std::next(it);
        // Relies on patches being iterated in ascending address order. A run is reported pair by
        // pair, so patches at 0x1000, 0x1004 and 0x1008 give two messages.
        if (next == patches.end() || next->first != it->first + 4) continue;
        printLine("Sequential patches at {} and {}", formatHex32(it->first), formatHex32(next->first));
        // The all-zero word is "sll $zero, $zero, 0", the MIPS NOP.
        if (it->second == 0 && next->second == 0) printLine("  - Both are NOPs, could be combined in recompilation");
    }
}

}  // namespace rekast
