#pragma once
// An emulator core whose "testprob" library the test answers on the host, and the flat test program of
// emulator_cases.s loaded into IOP RAM.

#include <functional>
#include <memory>
#include <string_view>

#include "common/TextUtil.h"
#include "iop/emulator_cases.h"
#include "runtime/iop/IopEmulator.h"
#include "tests/runtime/iop/FakeIopHost.h"

namespace iop_test {

using orun::iop::detail::IopCpuState;
using orun::iop::detail::IopEmulator;
using orun::iop::detail::IopImport;

class ProbeEmulator : public IopEmulator::Impl {
public:
    using Impl::Impl;

    // Answers "testprob" imports: the index and the caller's registers; returns the dispatch result.
    std::function<int32_t(uint16_t, IopCpuState&)> probe;

    int32_t dispatchImport(const IopImport& import, IopCpuState& state) override {
        if (probe && TextUtil::EqualsIgnoringCase(import.library, "testprob")) return probe(import.index, state);
        return Impl::dispatchImport(import, state);
    }

    void loadCases() {
        bus.writeBlock(iop_fixture::kEmulatorCasesBase, iop_fixture::kEmulatorCasesWords,
                       sizeof iop_fixture::kEmulatorCasesWords);
    }
};

inline uint32_t caseAddress(std::string_view label) {
    for (const auto& entry : iop_fixture::kEmulatorCasesSymbols)
        if (entry.name == label) return entry.address;
    return 0;
}

}  // namespace iop_test
