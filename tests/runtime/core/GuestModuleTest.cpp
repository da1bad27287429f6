/*
 * Attaches small test modules to an address-to-function table and checks both the reported outcome
 * and the slots left behind. Each fixture test starts with a fresh table, passes it with the
 * shared host service table to attachGuestModule, then looks addresses up. The last test needs no
 * module and gives image records straight to guestImageFits.
 */
#include "runtime/core/GuestModule.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "runtime/core/HostServiceBindings.h"
#include "tests/support/TempDir.h"

namespace {

std::filesystem::path testGuest(const std::string& name) {
    return std::filesystem::path(TEST_GUEST_DIR) / (name + ".so");
}

bool allEmpty(const AddressSlotTable& table) {
    return std::all_of(std::begin(table.slots), std::end(table.slots), [](RecompiledFunction f) { return !f; });
}

struct GuestModuleTest : testing::Test {
    std::unique_ptr<AddressSlotTable> table = std::make_unique<AddressSlotTable>();
    const HostServiceTable& host = hostServiceTable();
};

TEST_F(GuestModuleTest, CopiesTheImageToItsGuestAddresses) {
    const GuestAttachOutcome outcome = attachGuestModule(testGuest("small"), host, *table);
    ASSERT_EQ(outcome.result, GuestAttachResult::Attached);
    // The count covers the slots of the image, not its functions: 0x200000 up to 0x200010 in steps
    // of 4 is four slots, and only the first and last hold a function.
    EXPECT_EQ(outcome.count, 4u);

    // The module keeps the host's table.
    void* module = dlopen(testGuest("small").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only for a module that is already loaded, so this also shows that
    // attaching left it loaded.
    ASSERT_NE(module, nullptr);
    const auto keptHost = reinterpret_cast<const HostServiceTable* (*)()>(dlsym(module, "testGuestHost"));
    ASSERT_NE(keptHost, nullptr);
    EXPECT_EQ(keptHost(), &host);

    R5900Context ctx{};
    ASSERT_NE(table->lookup(0x200000), nullptr);
    table->lookup(0x200000)(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[2].u64[0], 0x1111u);
    ASSERT_NE(table->lookup(0x20000C), nullptr);
    table->lookup(0x20000C)(nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gpr[2].u64[0], 0x2222u);
    EXPECT_EQ(table->lookup(0x200004), nullptr);
    EXPECT_EQ(table->lookup(0x1FFFFC), nullptr);
    EXPECT_EQ(table->lookup(0x200010), nullptr);
    EXPECT_EQ(std::count_if(std::begin(table->slots), std::end(table->slots), [](RecompiledFunction f) { return f; }),
              2);
}

TEST_F(GuestModuleTest, AcceptsAnImageOfTheWholeRange) {
    const GuestAttachOutcome outcome = attachGuestModule(testGuest("full"), host, *table);
    ASSERT_EQ(outcome.result, GuestAttachResult::Attached);
    // (0x840000 - 0x140000) / 4 = 0x1C0000 slots, the last one at 0x83FFFC.
    EXPECT_EQ(outcome.count, 0x1C0000u);
    EXPECT_NE(table->lookup(0x140000), nullptr);
    EXPECT_NE(table->lookup(0x83FFFC), nullptr);
}

TEST_F(GuestModuleTest, MismatchLeavesTheTableEmpty) {
    for (const char* name : {"end_past_range", "start_unaligned", "start_below", "empty", "count_above", "count_below",
                             "refuses", "null_slots", "no_export"}) {
        SCOPED_TRACE(name);
        // All the names share one table, so slots left by one module would still show up in the
        // checks after it.
        EXPECT_EQ(attachGuestModule(testGuest(name), host, *table).result, GuestAttachResult::Mismatch);
        EXPECT_TRUE(allEmpty(*table));
    }
}

TEST_F(GuestModuleTest, LoadFailureSaysWhy) {
    testing_support::TempDir dir;
    const GuestAttachOutcome missing = attachGuestModule(dir / "zor7-guest.dll", host, *table);
    EXPECT_EQ(missing.result, GuestAttachResult::LoadFailed);
    EXPECT_EQ(missing.errorCode, 126u);
    EXPECT_NE(missing.loaderText.find("zor7-guest.dll"), std::string::npos) << missing.loaderText;

    // The path that was missing above now exists but holds plain text, which must give a different
    // error code from a missing file.
    const GuestAttachOutcome notElf = attachGuestModule(dir.write("zor7-guest.dll", "not a module"), host, *table);
    EXPECT_EQ(notElf.result, GuestAttachResult::LoadFailed);
    EXPECT_EQ(notElf.errorCode, 193u);
    EXPECT_FALSE(notElf.loaderText.empty());
    EXPECT_TRUE(allEmpty(*table));
}

TEST(GuestImageChecks, BoundaryRecords) {
    // One entry is enough even for the record that claims 0x1C0000 slots, because the check must
    // judge the record without reading the slots.
    static const RecompiledFunction slots[1] = {};
    struct Case {
        const char* why;
        GuestImage image;
        bool fits;
    };
    // In the wrapping case 0x200000 - 0x200010 is 0xFFFFFFF0 in 32 bits, and a quarter of that is
    // the given count 0x3FFFFFFC, so only comparing start with end rejects it. In the "one past"
    // case 5 / 4 rounds down to the count 1, so only the upper bound does.
    const Case cases[] = {
        {"whole range", {0x140000, 0x840000, 0x1C0000, 0, slots}, true},
        {"one slot at the top", {0x83FFFC, 0x840000, 1, 0, slots}, true},
        {"end rounds down to the count", {0x200000, 0x200006, 1, 0, slots}, true},
        {"end one past the range", {0x83FFFC, 0x840001, 1, 0, slots}, false},
        {"start above end", {0x200010, 0x200000, 0, 0, slots}, false},
        {"count wraps with start above end", {0x200010, 0x200000, 0x3FFFFFFC, 0, slots}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(guestImageFits(c.image), c.fits) << c.why;
}

}  // namespace
