#include "tools/rekastscan/CodePointerScanner.h"

namespace rekast {

// The data-pointer, jump-table-slot and return-stub heuristics are not part of this build yet;
// until they are, they find nothing.

CodePointerScanner::JumpTableMap CodePointerScanner::findJumpTables(const TargetSet&) const {
    return {};
}

std::unordered_set<uint32_t> CodePointerScanner::collectJumpTableSlots(const JumpTableMap&) const {
    return {};
}

void CodePointerScanner::scanDataPointers(TargetSet&, const std::unordered_set<uint32_t>&) const {}

void CodePointerScanner::addReturnStubChains(TargetSet&) const {}

}  // namespace rekast
