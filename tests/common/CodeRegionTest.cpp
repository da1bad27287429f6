/*
 * Checks the allocator of executable memory: its blocks lie within 2 GiB of the program's statics,
 * cover whole pages, run code written into them and pass from one owner to another. Failures
 * arrive as exceptions, std::system_error with ENOMEM where no block can be had and
 * std::invalid_argument for a zero size or a bad guard range. The write into a guard page runs in
 * a child process, since it must kill it.
 */
#include "common/CodeRegion.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace {

int g_imageStatic = 0;  // lies in the program image with the statics that generated code addresses

constexpr uint64_t kTwoGiB = uint64_t{1} << 31;

// Measures to the farther end of the block, so that all of it is in reach: its end when it lies
// above the static, its start when below. A 64 MiB block starting 2 GiB - 32 MiB above fails, as
// its end is 2 GiB + 32 MiB away.
bool reachesStatics(const CodeRegion& region) {
    const auto image = reinterpret_cast<uint64_t>(&g_imageStatic);
    const auto start = reinterpret_cast<uint64_t>(region.data());
    const uint64_t end = start + region.size();
    return (start > image ? end - image : image - start) < kTwoGiB;
}

}  // namespace

TEST(CodeRegion, PlacesBlocksWithinReachOfTheImageStatics) {
    // The VU code block is the VU1 cache size + 64 MiB: 4, 64 and 256 MiB caches.
    for (size_t megabytes : {68u, 128u, 320u}) {
        SCOPED_TRACE(megabytes);
        CodeRegion region(megabytes << 20);
        ASSERT_TRUE(region);
        EXPECT_EQ(region.size(), megabytes << 20);
        EXPECT_TRUE(reachesStatics(region));
    }
    // Two at once do not overlap, and both reach.
    CodeRegion first(64 << 20), second(64 << 20);
    EXPECT_TRUE(first.data() + first.size() <= second.data() || second.data() + second.size() <= first.data());
    EXPECT_TRUE(reachesStatics(first));
    EXPECT_TRUE(reachesStatics(second));
}

TEST(CodeRegion, HoldsWritableExecutableWholePages) {
    CodeRegion region(1);
    EXPECT_EQ(region.size(), CodeRegion::pageSize());
    const uint8_t returns42[] = {0xB8, 42, 0, 0, 0, 0xC3};  // mov eax, 42; ret
    std::memcpy(region.data(), returns42, sizeof returns42);
    EXPECT_EQ(reinterpret_cast<int (*)()>(region.data())(), 42);
}

TEST(CodeRegion, RefusedMappingFailsWithItsErrno) {
    {
        const CodeRegion::ScopedMapFailure refuse;  // as when the system is out of memory
        try {
            CodeRegion region(64 << 20);
            FAIL() << "the mapping was not refused";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOMEM);
            EXPECT_NE(std::string(e.what()).find("code memory"), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(CodeRegion(64 << 20));  // the hook is gone with its scope
}

TEST(CodeRegion, BlockLargerThanTheReachIsRefused) {
    try {
        // The shift is done in size_t, as 3 << 30 does not fit an int.
        CodeRegion region(size_t{3} << 30);
        FAIL() << "a 3 GiB block cannot lie within 2 GiB of the image";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOMEM);
    }
    EXPECT_THROW(CodeRegion(0), std::invalid_argument);
}

TEST(CodeRegion, MovesOwnership) {
    CodeRegion a(1 << 16);
    uint8_t* const data = a.data();
    // The mapping keeps its address through both moves, so pointers into it stay valid.
    CodeRegion b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.data(), data);
    CodeRegion c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.data(), data);
    c.data()[0] = 1;  // still mapped
}

TEST(CodeRegion, GuardRangesMustBeWholePagesInside) {
    const size_t page = CodeRegion::pageSize();
    CodeRegion region(4 * page);
    // In turn: an offset off the page boundary, a length that is no multiple of the page, and a
    // range ending at page 5 of 4.
    EXPECT_THROW(region.makeInaccessible(1, page), std::invalid_argument);
    EXPECT_THROW(region.makeInaccessible(0, page + 1), std::invalid_argument);
    EXPECT_THROW(region.makeInaccessible(3 * page, 2 * page), std::invalid_argument);
    EXPECT_NO_THROW(region.makeInaccessible(3 * page, page));
    region.data()[3 * page - 1] = 0xC3;  // the page before the guard stays writable
}

TEST(CodeRegionDeathTest, WriteIntoAGuardPageFaults) {
    const size_t page = CodeRegion::pageSize();
    CodeRegion region(4 * page);
    region.makeInaccessible(2 * page, page);
    // volatile keeps the compiler from dropping a store that nothing reads.
    volatile uint8_t* const guard = region.data() + 2 * page;
    EXPECT_DEATH(guard[16] = 0xCC, "");
}
