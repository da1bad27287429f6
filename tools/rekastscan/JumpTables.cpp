/*
 * Finds the address tables behind switch statements and records their entries. For each function,
 * detectJumpTables passes the decoded instructions to findJumpTableCandidates, which looks for a
 * bounds check, a table load and a jump through the loaded register, and then works out the
 * table's address from the code before the load. readJumpTable reads the slots and decides whether
 * enough of them look like code. Functions in stubFunctions are passed over, so that set must be
 * filled beforehand.
 */
#include <algorithm>
#include <tuple>

#include "tools/rekastscan/AnalysisPasses.h"
#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

namespace {

constexpr uint32_t kBeq = 4, kBne = 5, kAddiu = 9, kSltiu = 11, kOri = 13, kLui = 15, kLw = 35, kLd = 55;
constexpr size_t kDispatchWindow = 8;  // positions after the guard where the table load may sit
constexpr uint32_t kMaxSlots = 1000;

bool isJr(const DecodedInstruction& insn) {
    return insn.opcode == 0 && insn.function == 8;
}

bool isCodeAddress(const std::vector<SectionInfo>& sections, uint32_t value) {
    if (value == 0) return false;
    // Without section data there is nothing to check against, so each nonzero value passes.
    if (sections.empty()) return true;
    for (const SectionInfo& s : sections)
        if (s.isCode && s.contains(value)) return true;
    return false;
}

}  // namespace

void ElfAnalyzer::detectJumpTables() {
    printLine("Detecting jump tables...");
    const ReadWordCallback read = [this](uint32_t address, uint32_t& word) { return readWord(*reader, address, word); };
    for (const FunctionInfo& function : tables.functions) {
        if (stubFunctions.count(function.name) != 0) continue;
        for (JumpTableInfo& table :
             AnalysisPasses::findJumpTableCandidates(getInstructions(function), tables.sections, read)) {
            printLine("Detected jump table in function {} at {}", function.name, formatHex32(table.address));
            for (const JumpTableEntry& entry : table.entries)
                printLine("  - Jump table entry {}: 0x{:x}", entry.index, entry.target);
            jumpTables.push_back(std::move(table));
        }
    }
}

std::vector<JumpTableInfo> AnalysisPasses::findJumpTableCandidates(const std::vector<DecodedInstruction>& instructions,
                                                                   const std::vector<SectionInfo>& sections,
                                                                   const ReadWordCallback& readWord) {
    std::vector<JumpTableInfo> found;
    const size_t n = instructions.size();
    for (size_t k = 0; k + 2 < n; ++k) {
        const DecodedInstruction& guard = instructions[k];
        // The guard is an unsigned "index < bound" test followed directly by the branch that uses
        // its result.
        if (guard.opcode != kSltiu || (instructions[k + 1].opcode != kBne && instructions[k + 1].opcode != kBeq))
            continue;

        size_t l = 0;
        bool dispatch = false;
        for (size_t i = k + 2; i < std::min(n, k + 2 + kDispatchWindow); ++i) {
            const DecodedInstruction& load = instructions[i];
            // The jump must follow the load directly and go through the register just loaded;
            // other loads in the window are passed over.
            if ((load.opcode == kLw || load.opcode == kLd) && i + 1 < n && isJr(instructions[i + 1]) &&
                instructions[i + 1].rs == load.rt) {
                l = i;
                dispatch = true;
                break;
            }
        }
        if (!dispatch) continue;

        // SLTIU compares against its immediate, so this is the number of slots: 0 to bound - 1 are
        // valid. A bound of 0, or of 1000 and up, is not taken as a table.
        const uint32_t bound = guard.immediate;
        if (bound == 0 || bound >= kMaxSlots) continue;

        const DecodedInstruction& load = instructions[l];
        uint32_t table = 0;
        bool located = false;
        // Walks back from the instruction before the load to the guard itself, so the LUI nearest
        // to the load is tried first.
        for (size_t i = l; i-- > k;) {
            const DecodedInstruction& lui = instructions[i];
            if (lui.opcode != kLui) continue;
            const uint32_t high = lui.immediate << 16;
            if (i + 1 < n) {
                const DecodedInstruction& low = instructions[i + 1];
                if ((low.opcode == kAddiu || low.opcode == kOri) && low.rs == lui.rt && low.rt == load.rs) {
                    // ADDIU sign-extends its low half and ORI does not: with lui 0x0035 and a low
                    // half of 0x8100, ADDIU gives 0x00348100 and ORI gives 0x00358100.
                    table = low.opcode == kAddiu ? high + static_cast<uint32_t>(low.simmediate) : high | low.immediate;
                    located = true;
                    break;
                }
            }
            // Here the low half sits in the load's own offset, as when the index is added to the
            // LUI register between the two.
            if (lui.rt == load.rs) {
                table = high + static_cast<uint32_t>(load.simmediate);
                located = true;
                break;
            }
        }
        if (!located || table == 0) continue;

        const bool sixtyFour = load.opcode == kLd;
        auto [info, accepted] = readJumpTable(readWord, sections, table, load.rs, bound, sixtyFour ? 8 : 4, sixtyFour);
        // A doubleword load normally means 8-byte slots. If that reading is rejected, the table is
        // tried once more with 4-byte slots.
        if (!accepted && sixtyFour)
            std::tie(info, accepted) = readJumpTable(readWord, sections, table, load.rs, bound, 4, true);
        if (accepted) found.push_back(std::move(info));
    }
    return found;
}

std::pair<JumpTableInfo, bool> AnalysisPasses::readJumpTable(const ReadWordCallback& readWord,
                                                             const std::vector<SectionInfo>& sections,
                                                             uint32_t tableAddress, uint32_t reg, uint32_t bound,
                                                             uint32_t stride, bool sixtyFourBit) {
    JumpTableInfo info{tableAddress, reg, {}};
    uint32_t reads = 0, inCode = 0;
    for (uint32_t j = 0; j < bound; ++j) {
        const uint32_t address = tableAddress + j * stride;
        uint32_t word = 0;
        // An unreadable slot is left out, but the others keep their own j, so an entry's index
        // still matches the case value.
        if (!readWord(address, word)) continue;
        if (sixtyFourBit) {
            uint32_t upper = 0;
            // The upper word is used only when the lower one is no code address and the upper one
            // is.
            if (readWord(address + 4, upper) && !isCodeAddress(sections, word) && isCodeAddress(sections, upper))
                word = upper;
        }
        ++reads;
        if (isCodeAddress(sections, word)) ++inCode;
        info.entries.push_back({j, word});
    }
    bool accepted = !info.entries.empty();
    if (sections.empty())
        accepted = accepted && reads >= 2;
    else
        accepted = accepted && inCode >= 2 && reads >= 2 && reads <= 2 * inCode;
    return {std::move(info), accepted};
}

}  // namespace rekast
