// The sysmem library ("sysmem"): allocations on the IOP heap, the heap's sizes and the kernel print.

#include "runtime/iop/IopSysmem.h"

#include <optional>
#include <string>

namespace orun::iop::detail {

namespace {

constexpr uint32_t kAllocationAlignment = 16;
constexpr uint32_t kAllocateAtAddress = 2;  // allocation mode: the block must start at a2
constexpr size_t kKprintfLimit = 512;
constexpr int32_t kRefused = -1;

}  // namespace

bool IopSysmem::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const auto blockHolding = [&](uint32_t address) -> const IopHeapBlock* {
        for (const IopHeapBlock& block : m_bus.heapBlocks())
            if (address >= block.start && address - block.start < block.size) return &block;
        return nullptr;
    };
    switch (index) {
        case 4: {
            const std::optional<uint32_t> at =
                a0 == kAllocateAtAddress ? std::optional<uint32_t>(s.gpr[kGprA2]) : std::nullopt;
            s.gpr[kGprV0] = m_bus.allocate(a1, kAllocationAlignment, at);
            return true;
        }
        case 5:
            setReturnValue(s, m_bus.free(a0) ? 0 : kRefused);
            return true;
        case 6:
            s.gpr[kGprV0] = IopBus::kRamSize;
            return true;
        case 7:
        case 8:  // largest and total free: both the largest gap
            s.gpr[kGprV0] = m_bus.largestFreeBlock();
            return true;
        case 9: {
            const IopHeapBlock* block = blockHolding(a0);
            s.gpr[kGprV0] = block ? block->start : 0;
            return true;
        }
        case 10: {
            const IopHeapBlock* block = blockHolding(a0);
            setReturnValue(s, block ? static_cast<int32_t>(block->size) : kRefused);
            return true;
        }
        case 14: {  // kernel print: the text as it stands, without formatting
            const std::string text = m_bus.readGuestString(a0, kKprintfLimit);
            m_host.log(static_cast<int32_t>(IopLogLevel::Info), "[IOP Kprintf] " + text);
            setReturnValue(s, static_cast<int32_t>(text.size()));
            return true;
        }
        case 15:
            setReturnValue(s, 0);
            return true;
        default:
            return false;
    }
}

}  // namespace orun::iop::detail
