/*
 * Builds the control flow graph of each function that is not a stub, records its direct calls, and
 * finds the functions that can call themselves again. A function's instruction list is cut into
 * basic blocks at its leaders, then the blocks are linked by index and finally stored by start
 * address. Blocks view the cached instruction list instead of copying it, so that list must stay
 * in place as long as the graphs are used. The recursion search works on a separate call graph by
 * name and touches no analyzer state.
 */
#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "tools/rekastscan/AnalysisPasses.h"
#include "tools/rekastscan/Console.h"
#include "tools/rekastscan/ElfAnalyzer.h"

namespace rekast {

namespace {

// Primary opcodes of the two MIPS jumps that carry their target in the instruction word.
constexpr uint32_t kJ = 2, kJal = 3;

// True for BEQL, BNEL, BLEZL and BGTZL, the primary opcodes 20 to 23.
bool isBranchLikely(const DecodedInstruction& insn) {
    return insn.opcode >= 20 && insn.opcode <= 23;
}

}  // namespace

void ElfAnalyzer::buildControlFlow() {
    printLine("Analyzing control flow of functions...");
    for (const FunctionInfo& function : tables.functions) {
        if (stubFunctions.count(function.name) != 0) continue;
        // Assignment replaces an earlier graph for the same start address, while the call sites
        // below are appended, so a second run would list them twice.
        functionCfgs[function.start] = buildFunctionCfg(function);
        for (const DecodedInstruction& insn : getInstructions(function)) {
            if (insn.opcode != kJal) continue;
            const uint32_t target = jumpTarget(insn);
            const FunctionInfo* callee = tables.findFunctionByAddress(target);
            // A JAL whose target matches no function in the table leaves no call site. Jumps
            // through a register are not looked at here, as their target is not in the word.
            if (callee == nullptr) continue;
            callSites[function.start].push_back({insn.address, target, callee->name});
            printLine("Function {} calls {} at {}", function.name, callee->name, formatHex32(insn.address));
        }
    }
}

FunctionCfg ElfAnalyzer::buildFunctionCfg(const FunctionInfo& function) {
    const std::vector<DecodedInstruction>& instructions = getInstructions(function);
    if (instructions.empty()) return {};

    // Leaders may repeat, arrive out of order or lie outside the function. Marking them as flags
    // below sorts this out, since a repeated mark changes nothing and an address not in the list
    // is dropped.
    std::vector<uint32_t> leaders{function.start};
    for (size_t i = 0; i < instructions.size(); ++i) {
        const DecodedInstruction& insn = instructions[i];
        if (!insn.isBranch && !insn.isJump) continue;
        // A delay slot belongs to the block of its branch. For a branch at index 3 with a delay
        // slot the next leader is index 5, without one it is index 4.
        const size_t after = i + (insn.hasDelaySlot ? 2 : 1);
        if (after < instructions.size()) leaders.push_back(instructions[after].address);
        if (insn.isBranch)
            leaders.push_back(branchTarget(insn));
        else if ((insn.opcode == kJ || insn.opcode == kJal) && !insn.isCall)
            leaders.push_back(jumpTarget(insn));
    }
    // Which instructions begin a block: each leader address found once in the (ascending) list,
    // straight at its word's place when the list has no gap before it.
    std::vector<bool> leads(instructions.size(), false);
    const uint32_t base = instructions.front().address;
    for (const uint32_t leader : leaders) {
        // The subtraction wraps for a leader below base, so the guess is used only after the tests
        // below. With base 0x1000, leader 0x1010 gives index 4, and the address comparison
        // confirms that no gap shifted it.
        const size_t guess = (leader - base) / 4;
        if (leader >= base && (leader - base) % 4 == 0 && guess < instructions.size() &&
            instructions[guess].address == leader) {
            leads[guess] = true;
            continue;
        }
        // Reached when the list has a gap before the leader, or when the leader is not in the list
        // at all.
        const auto it = std::lower_bound(instructions.begin(), instructions.end(), leader,
                                         [](const DecodedInstruction& in, uint32_t a) { return in.address < a; });
        if (it != instructions.end() && it->address == leader)
            leads[static_cast<size_t>(it - instructions.begin())] = true;
    }

    // Blocks in instruction order; each a run of the function's list that starts at a leader.
    std::vector<BasicBlock> blocks;
    size_t first = 0;
    // Takes an index one past the block's last instruction, while block.end holds the address of
    // the last instruction itself. Each call covers at least one instruction, so body.back()
    // further down has an element to return.
    const auto close = [&](size_t endIndex) {
        BasicBlock& block = blocks.emplace_back();
        block.start = instructions[first].address;
        block.end = instructions[endIndex - 1].address;
        block.instructions = std::span(instructions).subspan(first, endIndex - first);
    };
    // Index 0 opens the first block whether or not it is marked, so the search for further starts
    // begins at 1.
    for (size_t i = 1; i < instructions.size(); ++i)
        if (leads[i]) {
            close(i);
            first = i;
        }
    close(instructions.size());

    // Edges by block index. Blocks do not overlap and ascend: the block holding an address is the
    // last one starting at or below it.
    const auto startingAt = [&](uint32_t address) -> std::optional<size_t> {
        // Finds a block only by its exact start address; anything else, such as a target outside
        // the function, gives no edge.
        const auto it = std::lower_bound(blocks.begin(), blocks.end(), address,
                                         [](const BasicBlock& b, uint32_t a) { return b.start < a; });
        if (it == blocks.end() || it->start != address) return std::nullopt;
        return static_cast<size_t>(it - blocks.begin());
    };
    const auto holding = [&](uint32_t address) -> std::optional<size_t> {
        const auto it = std::upper_bound(blocks.begin(), blocks.end(), address,
                                         [](uint32_t a, const BasicBlock& b) { return a < b.start; });
        if (it == blocks.begin()) return std::nullopt;
        // The candidate can still end before the address when the list has a gap, and then no
        // block holds it.
        const BasicBlock& block = *(it - 1);
        if (block.start != address && block.end < address) return std::nullopt;
        return static_cast<size_t>(it - 1 - blocks.begin());
    };
    // Indexes stay valid while the blocks are being linked. A branch whose target is also its
    // fall-through yields the same pair twice, and both copies are kept in the successor and
    // predecessor lists.
    std::vector<std::pair<size_t, size_t>> edges;  // (from, to)
    for (size_t b = 0; b < blocks.size(); ++b) {
        const auto body = blocks[b].instructions;
        const DecodedInstruction& last = body.back();
        // The instruction that ends a block is normally second to last, with its delay slot after
        // it. If the delay slot is itself a leader, the branch is the last instruction of its own
        // block and the default stands.
        const DecodedInstruction* terminator = &last;
        if (body.size() >= 2) {
            const DecodedInstruction& before = body[body.size() - 2];
            if (before.hasDelaySlot && (before.isBranch || before.isJump) && last.address == before.address + 4)
                terminator = &before;
        }
        if (terminator->isBranch) {
            if (const auto to = startingAt(branchTarget(*terminator))) edges.emplace_back(b, *to);
            if (!isBranchLikely(*terminator)) {
                // Skips the delay slot, so a branch at 0x100 with one continues at 0x108.
                const uint32_t fallThrough = terminator->address + (terminator->hasDelaySlot ? 8 : 4);
                if (function.end >= fallThrough)
                    if (const auto to = holding(fallThrough)) edges.emplace_back(b, *to);
            }
        } else if (terminator->isJump) {
            if (terminator->opcode == kJ || terminator->opcode == kJal) {
                const uint32_t target = jumpTarget(*terminator);
                // A jump out of the function, for example a tail call, gives no edge. Neither does
                // a register jump, which the opcode test above leaves out.
                if (target >= function.start && target < function.end)
                    if (const auto to = startingAt(target)) edges.emplace_back(b, *to);
            }
        } else if (!last.isReturn) {
            // No transfer ends this block; it was cut because the next instruction is a leader, so
            // control simply runs on into that one.
            const uint32_t next = last.address + 4;
            if (function.end >= next)
                if (const auto to = startingAt(next)) edges.emplace_back(b, *to);
        }
    }
    // Counting first lets each list be reserved at its exact size before it is filled.
    std::vector<uint32_t> inCount(blocks.size(), 0), outCount(blocks.size(), 0);
    for (const auto& [from, to] : edges) ++outCount[from], ++inCount[to];
    for (size_t b = 0; b < blocks.size(); ++b) {
        blocks[b].successors.reserve(outCount[b]);
        blocks[b].predecessors.reserve(inCount[b]);
    }
    for (const auto& [from, to] : edges) {
        blocks[from].successors.push_back(blocks[to].start);
        blocks[to].predecessors.push_back(blocks[from].start);
    }

    FunctionCfg cfg;
    cfg.reserve(blocks.size());
    // The blocks are moved out only here, because the edge step still needed them in order and by
    // index.
    for (BasicBlock& block : blocks) cfg.emplace(block.start, std::move(block));
    return cfg;
}

// Tarjan's strongly-connected-components search, driven by an explicit stack of frames so that
// a call chain as long as the program itself cannot exhaust the call stack.
std::unordered_set<std::string> AnalysisPasses::findRecursiveFunctions(const CallGraph& graph) {
    // The views point into the strings of the graph, which must not change during the search. The
    // result set makes its own copies.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<std::string_view> names;
    // Hands out dense numbers in order of first sight, so the vectors below can be indexed by
    // function.
    const auto idOf = [&](std::string_view name) {
        const auto [it, inserted] = ids.try_emplace(name, static_cast<uint32_t>(names.size()));
        if (inserted) names.push_back(name);
        return it->second;
    };
    std::vector<std::vector<uint32_t>> callees;
    for (const auto& [caller, list] : graph) {
        const uint32_t from = idOf(caller);
        std::vector<uint32_t> targets;
        targets.reserve(list.size());
        for (const std::string& callee : list) targets.push_back(idOf(callee));
        // Numbering the callees may have added names, so the table has to grow before the row of
        // this caller is stored.
        if (callees.size() < names.size()) callees.resize(names.size());
        callees[from] = std::move(targets);
    }
    // Functions that appear only as callees get an empty row here.
    callees.resize(names.size());

    constexpr uint32_t kUnvisited = UINT32_MAX;
    // index is the order of discovery, and low is the smallest index found so far that is
    // reachable and still on the stack. UINT32_MAX marks a node not yet entered.
    std::vector<uint32_t> index(names.size(), kUnvisited), low(names.size(), 0);
    std::vector<bool> onStack(names.size(), false);
    std::vector<uint32_t> stack;
    struct Frame {
        uint32_t node;
        size_t next;  // the next callee to look at
    };
    std::vector<Frame> frames;
    uint32_t counter = 0;
    std::unordered_set<std::string> recursive;

    const auto enter = [&](uint32_t v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        onStack[v] = true;
        frames.push_back({v, 0});
    };
    for (uint32_t root = 0; root < names.size(); ++root) {
        if (index[root] != kUnvisited) continue;
        enter(root);
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const uint32_t v = frame.node;
            if (frame.next < callees[v].size()) {
                // The position advances before enter is called, so the frame resumes at the
                // following callee when the search comes back to it.
                const uint32_t w = callees[v][frame.next++];
                if (index[w] == kUnvisited)
                    enter(w);  // invalidates frame
                else if (onStack[w])
                    low[v] = std::min(low[v], index[w]);
                continue;
            }
            // The node is the root of its component, and the members are on the stack from it
            // upward. If A calls B and B calls A, they get indexes 0 and 1, B's low drops to 0,
            // and both are popped together when A finishes.
            if (low[v] == index[v]) {
                std::vector<uint32_t> component;
                uint32_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = false;
                    component.push_back(w);
                } while (w != v);
                // A component of one function is recursive only if the function calls itself
                // directly.
                const bool selfCall =
                    component.size() == 1 && std::find(callees[v].begin(), callees[v].end(), v) != callees[v].end();
                if (component.size() >= 2 || selfCall)
                    for (uint32_t member : component) recursive.emplace(names[member]);
            }
            frames.pop_back();
            // Does what a recursive version would do after its call returns: the caller inherits
            // the lowest index its callee reached.
            if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[v]);
        }
    }
    return recursive;
}

}  // namespace rekast
