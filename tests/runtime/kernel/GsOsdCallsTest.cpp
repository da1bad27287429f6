// GS display mode and interrupt mask calls with their trace lines, and the OSD configuration words.

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>

#include "common/LogHistory.h"
#include "tests/runtime/kernel/KernelCallsTestSupport.h"

namespace {

using namespace ps2_syscalls;
using testing::HasSubstr;

class GsOsdTest : public KernelCallTest {};

// Sets TZ for the duration of a scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied into a string because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        // The C library keeps the zone it has worked out; tzset makes it read TZ again now.
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_old.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_old.c_str(), 1);
        tzset();
    }

private:
    // Empty also stands for a TZ that was not set, in which case the destructor removes the
    // variable again.
    std::string m_old;
};

TEST_F(GsOsdTest, CrtModeSetsSmode2AndEnablesACircuit) {
    auto& slots = memory.gsPrivileged;
    slots[0] = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(GsSetCrt, 1, 2, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PS2 GsSetCrt: interlaced=1, videoMode=2, frameMode=1\n");
    // Bit 0 holds interlaced and bit 1 frameMode: 1 | 1 << 1 = 3. The video mode does not show in
    // this value.
    EXPECT_EQ(slots[2].load(), 3u);
    EXPECT_EQ(slots[0].load(), 1u);
    // One circuit is already on this time, so the call must leave slot 0 at 2 instead of turning
    // on the first one as above.
    slots[0] = 2;
    testing::internal::CaptureStdout();
    call(GsSetCrt, 0, 3, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(slots[0].load(), 2u);
    EXPECT_EQ(slots[2].load(), 0u);
    EXPECT_EQ(logHistory().snapshot().back().text, "PS2 GsSetCrt: interlaced=0, videoMode=3, frameMode=0\n");
}

TEST_F(GsOsdTest, InterruptMaskIsSwappedAndReadInBothHalves) {
    memory.gsPrivileged[17] = 0;
    // Set by hand because the trace lines print pc and ra, and the checks below expect these
    // values.
    ctx.pc = 0x200100;
    ctx.gpr[31].u64[0] = 0x200080;
    testing::internal::CaptureStdout();
    call(GsPutIMR, 0xFF00);
    EXPECT_EQ(ctx.gpr[2].u64[0], 0u);
    EXPECT_EQ(ctx.gpr[3].u64[0], 0u);
    ctx.gpr[4].u64[0] = 0x1'0000'FF00;  // all 64 bits of a0
    // The call returns the mask it replaces, here 0xFF00 from the call before, not the new one.
    GsPutIMR(memory.rdram, &ctx, runtime->opaque());
    EXPECT_EQ(ctx.gpr[2].u64[0], 0xFF00u);
    call(GsGetIMR);
    const std::string out = testing::internal::GetCapturedStdout();
    // v0 carries the full 64 bits while v1 repeats the upper half: 0x1'0000'FF00 >> 32 = 1.
    EXPECT_EQ(ctx.gpr[2].u64[0], 0x1'0000'FF00u);
    EXPECT_EQ(ctx.gpr[3].u64[0], 0x1u);
    EXPECT_THAT(out, HasSubstr("PS2 GsPutIMR:  new=0xff00 a0_64=0xff00 a0_32=0xff00 a1_32=0x0 pc=0x200100 "
                               "ra=0x200080\n"));
    EXPECT_THAT(out, HasSubstr("PS2 GsGetIMR: Returning IMR=0x10000ff00 pc=0x200100 ra=0x200080\n"));

    ctx.gpr[4].u64[0] = 0x1'0000'FF00;
    testing::internal::CaptureStdout();
    GsSetVideoMode(memory.rdram, &ctx, runtime->opaque());
    // The trace shows just the low 32 bits of a0, so the upper 1 is missing from the text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PS2 GsSetVideoMode: mode=0xff00\n");
    EXPECT_EQ(ctx.gpr[2].u64[0], 0x1'0000'FF00u);  // v0 untouched
}

TEST(OsdConfig, DefaultWordCarriesTheHostTimeZone) {
    struct Zone {
        const char* tz;
        int32_t minutes;
    };
    // POSIX zone strings count hours west of UTC, so the sign flips: EST5 means -300 minutes and
    // <+01>-1 means +60. Twenty hours is 1200 minutes, more than a signed 11-bit field holds, so
    // the last two cases are clamped to 1023 and -1024.
    constexpr Zone kZones[] = {{"UTC0", 0},       {"<+01>-1", 60},    {"EST5", -300},    {"<+0530>-5:30", 330},
                               {"<-12>12", -720}, {"<+20>-20", 1023}, {"<-20>20", -1024}};
    for (const Zone& zone : kZones) {
        SCOPED_TRACE(zone.tz);
        ScopedTimeZone scoped(zone.tz);
        // The minutes fill bits 21 to 31 in two's complement; the cast to unsigned lets the shift
        // drop the surplus sign bits.
        EXPECT_EQ(defaultOsdConfig(), (static_cast<uint32_t>(zone.minutes) << 21) | 0x12011u);
    }
    ScopedTimeZone oneHourEast("<+01>-1");
    // Worked out by hand: 60 << 21 = 0x0780'0000, and OR with 0x12011 gives 0x0781'2011.
    EXPECT_EQ(defaultOsdConfig(), 0x0781'2011u);
}

TEST(OsdConfig, SanitizingFixesVersionAndScreenType) {
    // In 0xE006 the version in bits 13 to 15 is 7 and becomes 1, and the screen type in bits 1 and
    // 2 is 3 and becomes 0. Version 2 with screen type 1 passes unchanged below.
    EXPECT_EQ(sanitizeOsdConfig(0x0000'E006), 0x0000'2000u);
    EXPECT_EQ(sanitizeOsdConfig(0x0000'4002), 0x0000'4002u);
}

TEST_F(GsOsdTest, ConfigurationWordsRoundTrip) {
    // Pins the zone, since the default word depends on the host's time zone.
    ScopedTimeZone zone("<+01>-1");
    // Count 0 answers 0 and touches nothing, even at an address that does not translate.
    EXPECT_EQ(call(GetOsdConfigParam2, 0x7000'0000, 0), 0);

    putWords(0x1000, {0xFFFF'FFFF});
    EXPECT_EQ(call(GetOsdConfigParam, 0x1000), 0);
    EXPECT_EQ(word(0x1000), 0x0781'2011u);
    putWords(0x1000, {0xFFFF'FFFF});
    EXPECT_EQ(call(GetOsdConfigParam2, 0x1000, 2), 0);
    // A count of 2 replaces just the two low bytes; the upper two keep the 0xFF filling. The count
    // of 9 below is accepted and fills the whole word.
    EXPECT_EQ(word(0x1000), 0xFFFF'0000u);
    EXPECT_EQ(call(GetOsdConfigParam2, 0x1000, 9), 0);
    EXPECT_EQ(word(0x1000), 0x0101'0000u);

    // The setter stores the sanitized word, so what is read back differs from what was passed in.
    putWords(0x1000, {0x0000'E006});
    EXPECT_EQ(call(SetOsdConfigParam, 0x1000), 0);
    EXPECT_EQ(call(GetOsdConfigParam, 0x1004), 0);
    EXPECT_EQ(word(0x1004), 0x0000'2000u);

    // From low to high the bytes are 0x12, 0xF5, 0x07 and 0x05. The second comes back as 0x30 and
    // the version 7 as 1, while the first and the language byte survive.
    putWords(0x1000, {0x0507'F512});
    EXPECT_EQ(call(SetOsdConfigParam2, 0x1000, 4), 0);
    EXPECT_EQ(call(GetOsdConfigParam2, 0x1008, 4), 0);
    EXPECT_EQ(word(0x1008), 0x0501'3012u);  // bytes 0x12, 0x30, version 1, language 5
    EXPECT_EQ(call(GetOsdConfigParam, 0x1004), 0);
    // Both configuration words share version and language: setting the second one also changed
    // bits 13 to 15 and 16 to 20 of the first.
    EXPECT_EQ((word(0x1004) >> 13) & 7, 1u);
    EXPECT_EQ((word(0x1004) >> 16) & 0x1F, 5u);

    // Without an active scratchpad the 0x70000000 addresses have no memory behind them. The
    // pointer is global, so it must be put back before later code needs it.
    uint8_t* scratchpad = activeScratchpad.exchange(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(GetOsdConfigParam, 0x7000'0000), -1);
    EXPECT_EQ(call(SetOsdConfigParam2, 0x7000'0000, 1), -1);
    EXPECT_EQ(call(GetOsdConfigParam, 0x01FF'FFFE), -1);  // the word would run past the end of RDRAM
    const std::string err = testing::internal::GetCapturedStderr();
    activeScratchpad.store(scratchpad);
    EXPECT_THAT(err, HasSubstr("PS2 GetOsdConfigParam error: Invalid parameter address: 0x70000000\n"));
    EXPECT_THAT(err, HasSubstr("PS2 SetOsdConfigParam2 error: Invalid parameter address: 0x70000000\n"));
    EXPECT_THAT(err, HasSubstr("PS2 GetOsdConfigParam error: Invalid parameter address: 0x1fffffe\n"));
}

}  // namespace
