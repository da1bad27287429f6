// Records and blocks placed across the end of the memory they start in: RDRAM through each of its windows and
// mirrors, and the scratchpad with its mirror. No service carries such a record on at another guest address; a
// record service refuses it whole, a copy or fill stops at the end.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

constexpr uint32_t kBefore = 16;  // bytes of the record that fit before the end
constexpr uint8_t kInside = 0xC3, kElsewhere = 0x5A;

struct MemoryEnd {
    const char* what;
    uint32_t end;  // guest address of the first byte past the memory
};
constexpr MemoryEnd kEnds[] = {
    {"RDRAM", 0x0200'0000},
    {"RDRAM, uncached window", 0x2200'0000},
    {"RDRAM, KSEG0", 0x8200'0000},
    {"RDRAM, KSEG1", 0xA200'0000},
    {"RDRAM mirror", 0x0400'0000},
    {"scratchpad", 0x7000'4000},
    {"scratchpad mirror", 0xF000'4000},
};

constexpr uint32_t kSource = 0x1000;  // the source block of the copies, filled with kSourceByte
constexpr uint8_t kSourceByte = 0x77, kFillByte = 0x11;
constexpr uint32_t kRecord = 0xFFFF'FFFF;  // stands for the record's address in an argument list

struct ServiceCase {
    const char* what;
    RecompiledFunction service;
    uint32_t args[3];
    int argCount;
    int clippedTo;  // the byte a clipped copy or fill leaves in the part that fits; -1: refused whole
    bool answersMinusOne;
};
const ServiceCase kServices[] = {
    {"fstat", fstat, {3, kRecord}, 2, -1, true},
    {"stat", stat, {kSource, kRecord}, 2, -1, true},
    {"sceVu0UnitMatrix", sceVu0UnitMatrix, {kRecord}, 1, -1, false},
    {"sceVu0CopyMatrix", sceVu0CopyMatrix, {kRecord, kSource}, 2, -1, false},
    {"memcpy", memcpy, {kRecord, kSource, 64}, 3, kSourceByte, false},
    {"memset", memset, {kRecord, kFillByte, 64}, 3, kFillByte, false},
};

class RecordsAtMemoryEnds : public GuestMachine {};

TEST_F(RecordsAtMemoryEnds, NeverContinueAtAnotherGuestAddress) {
    for (const MemoryEnd& end : kEnds) {
        for (const ServiceCase& c : kServices) {
            SCOPED_TRACE(std::string(end.what) + ", " + c.what);
            const uint32_t record = end.end - kBefore;
            std::memset(rdram, kElsewhere, 0x200);
            std::memset(at(record), kInside, kBefore);
            std::memset(at(kSource), kSourceByte, 0x100);
            for (int i = 0; i < c.argCount; ++i)
                ctx.gpr[4 + i].s64[0] = static_cast<int32_t>(c.args[i] == kRecord ? record : c.args[i]);
            setV0(7);
            c.service(rdram, &ctx, nullptr);

            for (uint32_t i = 0; i < 0x200; ++i) ASSERT_EQ(rdram[i], kElsewhere) << "RDRAM offset " << i;
            const uint8_t expected = c.clippedTo < 0 ? kInside : static_cast<uint8_t>(c.clippedTo);
            for (uint32_t i = 0; i < kBefore; ++i) EXPECT_EQ(at(record)[i], expected) << i;
            if (c.answersMinusOne) {
                EXPECT_EQ(v0s(), -1);
            }
        }
    }
}

}  // namespace
