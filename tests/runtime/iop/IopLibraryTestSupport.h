/*
 * Gives tests of the kernel libraries an emulator that is ready before the test body starts. The
 * constructor copies the guest code in and clears the record and stack areas, so arguments a test
 * leaves unset on the stack read as 0. The call helpers then build a register state, dispatch it
 * as version 0x101 and return v0 as a signed number.
 */
#pragma once
// An emulator core with an EE-memory host and the guest code of library_cases.s loaded, and helpers that
// make a trapped call into a kernel library with the caller's a0 to a3.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "iop/library_cases.h"
#include "runtime/iop/IopEmulator.h"
#include "tests/runtime/iop/FakeIopHost.h"
#include "tests/runtime/iop/ProbeEmulator.h"

namespace iop_test {

using orun::iop::detail::IopCpuState;

// An unknown label marks the test as failed and returns 0, but the test runs on.
inline uint32_t libraryCase(std::string_view label) {
    for (const auto& entry : iop_fixture::kLibraryCasesSymbols)
        if (entry.name == label) return entry.address;
    ADD_FAILURE() << "no label " << label;
    return 0;
}

// The host comes before the emulator that refers to it, so it is built first and destroyed last.
struct IopLibraryTest : testing::Test {
    static constexpr uint32_t kStub = 0x4000;
    static constexpr uint32_t kStack = 0x9000;
    static constexpr uint32_t kRecord = 0xA000;  // guest records passed to the libraries
    static constexpr uint32_t kStrings = 0xB000;

    EeMemoryIopHost host;
    std::unique_ptr<ProbeEmulator> owned = std::make_unique<ProbeEmulator>(host);
    ProbeEmulator& iop = *owned;

    IopLibraryTest() {
        iop.bus.writeBlock(iop_fixture::kLibraryCasesBase, iop_fixture::kLibraryCasesWords,
                           sizeof iop_fixture::kLibraryCasesWords);
        iop.bus.zeroBlock(kRecord, 0x1000);
        iop.bus.zeroBlock(kStack, 0x100);
    }

    static IopCpuState caller(uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        IopCpuState s;
        s.pc = kStub;
        s.gpr[orun::iop::detail::kGprA0] = a0;
        s.gpr[orun::iop::detail::kGprA1] = a1;
        s.gpr[orun::iop::detail::kGprA2] = a2;
        s.gpr[orun::iop::detail::kGprA3] = a3;
        s.gpr[orun::iop::detail::kGprSp] = kStack;
        return s;
    }
    // The call's v0.
    int32_t call(std::string_view library, uint16_t index, IopCpuState& s) {
        // The dispatcher's own outcome is dropped. Tests that need it call dispatchImport
        // themselves.
        iop.dispatchImport({library, index, 0x101}, s);
        return static_cast<int32_t>(s.gpr[orun::iop::detail::kGprV0]);
    }
    int32_t call(std::string_view library, uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                 uint32_t a3 = 0) {
        IopCpuState s = caller(a0, a1, a2, a3);
        return call(library, index, s);
    }
    void words(uint32_t address, std::initializer_list<uint32_t> values) {
        for (const uint32_t value : values) {
            iop.bus.write32(address, value);
            address += 4;
        }
    }
    // Texts written to the same address replace each other. Pass a second address when two strings
    // must exist at once.
    uint32_t text(std::string_view value, uint32_t address = kStrings) {
        iop.bus.writeBlock(address, value.data(), value.size());
        iop.bus.write8(address + static_cast<uint32_t>(value.size()), 0);
        return address;
    }
    uint32_t word(uint32_t address) { return iop.bus.read32(address); }
};

}  // namespace iop_test
