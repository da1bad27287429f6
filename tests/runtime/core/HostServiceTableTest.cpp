/*
 * Pins down the table of host functions that guest modules call by slot number. The tests rebuild
 * the expected order from the two name lists, check the index-to-slot arithmetic, then build
 * tables from chosen bindings to see where each lands. Slots without a binding must still hold a
 * callable entry, one that reports itself and throws.
 */
#include "runtime/core/HostServiceBindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A file that can't be opened gives an empty list, which the size checks in the caller catch.
// Blank lines are skipped, so an index counts names, not lines.
std::vector<std::string> readNameList(const char* file) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/names/" + file);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

// These functions are never called. Only their addresses matter, to tell which binding reached
// which slot.
void boundStub(uint8_t*, R5900Context*, PS2Runtime*) {}
void boundKernelCall(uint8_t*, R5900Context*, PS2Runtime*) {}
bool boundCore(PS2Runtime*, uint64_t) {
    return true;
}

TEST(HostServiceTable, HeaderDescribesTheContext) {
    const HostServiceTable& table = hostServiceTable();
    // The sizes and offsets are written out as plain numbers so that a change to the context
    // layout fails here.
    EXPECT_EQ(table.version, 1u);
    EXPECT_EQ(table.contextSize, 1648u);
    EXPECT_EQ(table.pcOffset, 0x200u);
    EXPECT_EQ(table.fprOffset, 0x5E4u);
    for (uint32_t slot = 0; slot < kHostServiceCount; ++slot) EXPECT_NE(table.services[slot], nullptr) << slot;
}

// The slot order is the contract with the guest module; rekastscan reads the same two lists.
TEST(HostServiceTable, SlotsFollowTheSharedNameLists) {
    const auto stubs = readNameList("stub_names.txt");
    const auto kernelCalls = readNameList("kernel_calls.txt");
    ASSERT_EQ(stubs.size(), 554u);
    ASSERT_EQ(kernelCalls.size(), 121u);
    ASSERT_EQ(stubs[97], "sceSifLoadElfPart");
    ASSERT_EQ(stubs[405], "sceSifLoadElfPart");

    std::vector<std::string> expected;
    // Entry 405 repeats the name of entry 97 and gets no slot of its own. That leaves 26 core +
    // 553 stub + 121 kernel slots = 700.
    for (size_t entry = 0; entry < stubs.size(); ++entry)
        if (entry != 405) expected.push_back(stubs[entry]);
    expected.insert(expected.end(), kernelCalls.begin(), kernelCalls.end());
    ASSERT_EQ(kCoreServiceCount + expected.size(), 700u);
    for (uint32_t slot = kCoreServiceCount; slot < kHostServiceCount; ++slot)
        EXPECT_EQ(hostServiceName(slot), expected[slot - kCoreServiceCount]) << slot;

    struct Landmark {
        uint32_t slot;
        const char* name;
    };
    // Slots 430 and 431 sit on either side of the dropped entry: they are list entries 404 and
    // 406. The others mark the first and last slot of each group.
    const Landmark landmarks[] = {{0, "hostDispatchBranch"}, {25, "hostTlbProbe"},         {26, "ret0"},
                                  {430, "sceSifLoadElf"},    {431, "sceSifLoadFileReset"}, {578, "sceWrite"},
                                  {579, "FlushCache"},       {699, "RegisterExitHandler"}};
    for (const auto& l : landmarks) EXPECT_EQ(hostServiceName(l.slot), l.name) << l.slot;
    EXPECT_EQ(hostServiceName(700), "");
}

TEST(HostServiceTable, SlotNumbersOfListEntries) {
    // Stub entries before 405 are at 26 + entry and later ones at 25 + entry, so entry 553 is at
    // 578. The repeated entry shares the slot of entry 97. Kernel calls follow from 579.
    EXPECT_EQ(stubServiceSlot(0), 26u);
    EXPECT_EQ(stubServiceSlot(404), 430u);
    EXPECT_EQ(stubServiceSlot(405), stubServiceSlot(97));
    EXPECT_EQ(stubServiceSlot(406), 431u);
    EXPECT_EQ(stubServiceSlot(553), 578u);
    EXPECT_EQ(kernelCallSlot(0), 579u);
    EXPECT_EQ(kernelCallSlot(120), 699u);
}

TEST(HostServiceTable, BindingsLandAtTheirNamedSlots) {
    // Core bindings go by position, not by name. The null at position 0 must leave that slot with
    // its unbound entry.
    const HostServiceEntry core[] = {nullptr, reinterpret_cast<HostServiceEntry>(&boundCore)};
    // sceSifSendCmd is in both lists: each binding goes to its own list's slot only.
    const HostServiceBinding stubs[] = {{"sceSifSendCmd", &boundStub}, {"sceSifLoadElfPart", &boundStub}};
    const HostServiceBinding kernelCalls[] = {{"sceSifSendCmd", &boundKernelCall}};
    const HostServiceTable table = buildHostServiceTable(core, stubs, kernelCalls);
    const HostServiceTable unbound = buildHostServiceTable({}, {}, {});

    EXPECT_EQ(table.services[0], unbound.services[0]);
    EXPECT_EQ(table.service<bool (*)(PS2Runtime*, uint64_t)>(kSlotAddCycles), &boundCore);
    EXPECT_EQ(table.service<RecompiledFunction>(stubServiceSlot(99)), &boundStub);
    EXPECT_EQ(table.service<RecompiledFunction>(stubServiceSlot(97)), &boundStub);
    EXPECT_EQ(table.service<RecompiledFunction>(kernelCallSlot(79)), &boundKernelCall);
    // The neighbouring slot must keep its unbound entry, which shows that the binding did not
    // spill over.
    EXPECT_EQ(table.services[kernelCallSlot(78)], unbound.services[kernelCallSlot(78)]);

    const HostServiceBinding unknown[] = {{"sceNoSuchCall", &boundStub}};
    EXPECT_THROW(buildHostServiceTable({}, unknown, {}), std::invalid_argument);
    // "ret0" is a valid stub name but not a kernel call, so a name is accepted only from its own
    // list.
    const HostServiceBinding stubOnly[] = {{"ret0", &boundStub}};
    EXPECT_THROW(buildHostServiceTable({}, {}, stubOnly), std::invalid_argument);
}

TEST(HostServiceTable, UnboundSlotsReportTheirNameAndNumber) {
    // The program's own table binds every SDK slot; one built from no bindings has them all unbound.
    const HostServiceTable table = buildHostServiceTable({}, {}, {});
    // The call passes no slot number, so each unbound slot needs an entry that knows its own.
    // Trying two slots shows that they don't share one.
    const uint32_t slots[] = {stubServiceSlot(162), stubServiceSlot(303)};
    for (uint32_t slot : slots) {
        SCOPED_TRACE(slot);
        testing::internal::CaptureStderr();
        try {
            table.service<RecompiledFunction>(slot)(nullptr, nullptr, nullptr);
            // Reached only if the entry returns instead of throwing.
            ADD_FAILURE() << "returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(),
                      fmt::format("Unimplemented host service called: {} (slot {})", hostServiceName(slot), slot));
        }
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            fmt::format("Warning: Unimplemented host service called. slot={} name={}\n", slot, hostServiceName(slot)));
    }
}

}  // namespace
