/*
 * Checks how option texts become settings, mostly through a lookup function backed by a map, so
 * the tests don't depend on the real environment. The cases concentrate on unset, empty, malformed
 * and huge values, because the options differ in how they treat them. The remaining tests cover
 * the named presets, the border width and the thread name.
 */
#include "runtime/core/HostOptions.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <string>
#include <thread>

namespace {

// A fake environment: a variable is set when it is in the map (an empty string is set and empty).
struct FakeEnvironment {
    std::map<std::string, std::string> vars;
    // The lookup keeps a pointer to this object, so the object must outlive it. The text it
    // returns points into the map and is lost when vars is reassigned.
    EnvironmentLookup lookup() const {
        return [this](const char* name) -> const char* {
            const auto found = vars.find(name);
            return found == vars.end() ? nullptr : found->second.c_str();
        };
    }
};

TEST(HostOptions, VolumeLevels) {
    // The offset is 200 * log10(percent / 100), so 1 percent gives 200 * -2 = -400. Zero has no
    // logarithm and gets the fixed floor of -999.
    EXPECT_EQ(volumeOffsetFromPercent(0), -999);
    EXPECT_EQ(volumeOffsetFromPercent(1), -400);
    EXPECT_EQ(volumeOffsetFromPercent(50), -60);
    EXPECT_EQ(volumeOffsetFromPercent(100), 0);
    EXPECT_EQ(volumeOffsetFromPercent(25), -120);  // 200 * log10(0.25) = -120.41
}

TEST(HostOptions, StartupTable) {
    FakeEnvironment env;
    // With nothing set, both volumes are at full level (offset 0), the in-place switch is on and
    // the spin budget is 50 microseconds.
    StartupOptions defaults = readStartupOptions(env.lookup());
    EXPECT_EQ(defaults.musicVolumeOffset, 0);
    EXPECT_EQ(defaults.voiceVolumeOffset, 0);
    EXPECT_FALSE(defaults.mqgsNotifyAlways);
    EXPECT_FALSE(defaults.mqgsStats);
    EXPECT_FALSE(defaults.mqgsPresentLog);
    EXPECT_FALSE(defaults.mqvuXgkickCheck);
    EXPECT_TRUE(defaults.mqvuXgkickInPlace);
    EXPECT_EQ(defaults.waitSpinNanoseconds, 50'000);

    // Texts need not be tidy: "0ff" begins with a zero and switches off, "12us" is read as 12, and
    // the log path keeps its leading space.
    env.vars = {{"ZOR7_VOLUME_MUSIC", "0"},     {"ZOR7_VOLUME_VOICE", "1"},        {"MQGS_NOTIFY_ALWAYS", "1"},
                {"MQGS_STATS", "10"},           {"MQGS_PRESENT_LOG", " p.log"},    {"MQVU_XGKICK_CHECK", "yes"},
                {"MQVU_XGKICK_INPLACE", "0ff"}, {"WAIT_SPIN_MICROSECONDS", "12us"}};
    StartupOptions set = readStartupOptions(env.lookup());
    EXPECT_EQ(set.musicVolumeOffset, -999);
    EXPECT_EQ(set.voiceVolumeOffset, -400);
    EXPECT_TRUE(set.mqgsNotifyAlways);
    EXPECT_TRUE(set.mqgsStats);
    EXPECT_EQ(set.mqgsPresentLog, " p.log");
    EXPECT_TRUE(set.mqvuXgkickCheck);
    EXPECT_FALSE(set.mqvuXgkickInPlace);
    EXPECT_EQ(set.waitSpinNanoseconds, 12'000);

    // Empty or malformed volumes fall back to offset 0, and an empty in-place switch stays on. The
    // spin budget differs: "soon" gives 0, not the default of 50,000.
    env.vars = {{"ZOR7_VOLUME_MUSIC", ""},
                {"ZOR7_VOLUME_VOICE", "50x"},
                {"MQGS_STATS", "00"},
                {"MQVU_XGKICK_INPLACE", ""},
                {"WAIT_SPIN_MICROSECONDS", "soon"}};
    StartupOptions odd = readStartupOptions(env.lookup());
    EXPECT_EQ(odd.musicVolumeOffset, 0);
    EXPECT_EQ(odd.voiceVolumeOffset, 0);
    EXPECT_FALSE(odd.mqgsStats);
    EXPECT_TRUE(odd.mqvuXgkickInPlace);
    EXPECT_EQ(odd.waitSpinNanoseconds, 0);
}

// Option texts that would overflow the spin budget or the border width: clamped, never undefined.
TEST(HostOptions, HugeNegativeAndMalformedValuesStayDefined) {
    struct Case {
        const char* spin;
        int64_t nanoseconds;
    };
    // The budget is given in microseconds and multiplied by 1000, so the limit is INT64_MAX / 1000
    // = 9223372036854775. That value passes unchanged, and one more is clamped to it. The first
    // two texts don't even fit in 64 bits before the multiplication.
    const Case kCases[] = {
        {"99999999999999999999", INT64_MAX / 1000 * 1000},
        {"-99999999999999999999", INT64_MIN / 1000 * 1000},
        {"9223372036854776", INT64_MAX / 1000 * 1000},
        {"9223372036854775", 9'223'372'036'854'775'000},
        {"-3", -3000},
        {"12us", 12'000},
        {"", 0},
        {"+", 0},
    };
    FakeEnvironment env;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.spin);
        env.vars = {{"WAIT_SPIN_MICROSECONDS", c.spin}};
        testing::internal::CaptureStderr();
        EXPECT_EQ(readStartupOptions(env.lookup()).waitSpinNanoseconds, c.nanoseconds);
        // Ends the capture and drops the text. Only one capture of stderr can be open at a time,
        // so each pass must close its own.
        testing::internal::GetCapturedStderr();
    }
    // 4294967396 is 2^32 + 100: cut to 32 bits it would become 100, which is an accepted width, so
    // it must be rejected before narrowing.
    for (const char* border : {"99999999999999999999", "-99999999999999999999", "4294967396", "150.5"}) {
        SCOPED_TRACE(border);
        testing::internal::CaptureStderr();
        EXPECT_EQ(lightGunBorderFromText(border), std::string_view(border) == "150.5" ? 150 : 0);
        testing::internal::GetCapturedStderr();
    }
}

TEST(HostOptions, StateMemoSwitches) {
    struct Case {
        const char* value;  // null: unset
        bool memo, verify, scalar;
    };
    // The same text goes to all three switches. The memo is on unless the text starts with '0',
    // verify also needs some text, and scalar needs a leading '1'. The first character decides,
    // not the number: "01" is off for all three although its value is 1.
    const Case cases[] = {
        {nullptr, true, false, false}, {"", true, false, false}, {"0", false, false, false},  {"1", true, true, true},
        {"yes", true, true, false},    {"10", true, true, true}, {"01", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        FakeEnvironment env;
        // Null must leave the variables out of the map, as a std::string can't be built from a
        // null pointer.
        if (c.value)
            env.vars = {
                {"MQVU_STATE_MEMO", c.value}, {"MQVU_STATE_MEMO_VERIFY", c.value}, {"MQ_VU_HASH_SCALAR", c.value}};
        const StartupOptions options = readStartupOptions(env.lookup());
        EXPECT_EQ(options.mqvuStateMemo, c.memo);
        EXPECT_EQ(options.mqvuStateMemoVerify, c.verify);
        EXPECT_EQ(options.mqVuHashScalar, c.scalar);
    }
}

TEST(HostOptions, AspectRatio) {
    struct Case {
        std::map<std::string, std::string> vars;
        float expected;
    };
    // Setting the probe variable, even to an empty text, makes the test variable decide and the
    // normal one count for nothing. Under the probe "14:9" is honoured, while "4:3" and an empty
    // text give 16:9. Without it only the exact text "16:9" leaves 4:3, so a trailing space is
    // enough to miss.
    const Case cases[] = {
        {{}, kAspect4x3},
        {{{"ZOR7_ASPECT_RATIO", "16:9"}}, kAspect16x9},
        {{{"ZOR7_ASPECT_RATIO", "16:9 "}}, kAspect4x3},
        {{{"ZOR7_ASPECT_RATIO", "16:10"}}, kAspect4x3},
        {{{"ZOR7_HIDDEN_PROBE", ""}, {"ZOR7_TEST_WIDESCREEN", "4:3"}, {"ZOR7_ASPECT_RATIO", "4:3"}}, kAspect16x9},
        {{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_WIDESCREEN", "14:9"}, {"ZOR7_ASPECT_RATIO", "16:9"}}, kAspect14x9},
        {{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_WIDESCREEN", ""}}, kAspect16x9},
        {{{"ZOR7_TEST_WIDESCREEN", "14:9"}, {"ZOR7_ASPECT_RATIO", "16:9"}}, kAspect16x9},  // not under probe
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const FakeEnvironment env{cases[i].vars};
        EXPECT_EQ(aspectRatioFromEnvironment(env.lookup()), cases[i].expected) << "case " << i;
    }
}

TEST(HostOptions, NamedTables) {
    // Null and unknown names both fall back to the original preset, so callers get a usable entry
    // without checking.
    EXPECT_EQ(resolutionPresetNamed(nullptr).id, "original");
    EXPECT_EQ(resolutionPresetNamed("1080p").width, 1920);
    EXPECT_EQ(resolutionPresetNamed("4k").rasterScale, 5);
    EXPECT_EQ(resolutionPresetNamed("4K").id, "original");  // ids compare case-sensitively
    EXPECT_EQ(resolutionPresetNamed("720").id, "original");
    ASSERT_EQ(resolutionPresets().size(), 4u);
    EXPECT_EQ(resolutionPresets()[1].height, 720);

    EXPECT_EQ(crtPresetFromName(nullptr), 0);
    EXPECT_EQ(crtPresetFromName("off"), 0);
    EXPECT_EQ(crtPresetFromName("Arcade"), 0);
    EXPECT_EQ(crtPresetFromName("arcade"), 1);
    EXPECT_EQ(crtPresetFromName("soft"), 2);
    EXPECT_EQ(crtPresetFromName("sharp"), 3);
    EXPECT_EQ(crtPresetFromName("sharp "), 0);

    EXPECT_EQ(lightGunBorderFromText(nullptr), 0);
    EXPECT_EQ(lightGunBorderFromText("100"), 100);
    EXPECT_EQ(lightGunBorderFromText("150px"), 150);
    // A readable number is not enough: 120 is not an offered width and falls back to 0, while
    // "150px" passes because the text after the digits is ignored.
    EXPECT_EQ(lightGunBorderFromText("120"), 0);
    EXPECT_EQ(lightGunBorderFromText("wide"), 0);
}

TEST(HostOptions, NamesTheCallingThread) {
    std::string seen;
    // The name is set on a thread of its own so the test runner keeps its name. The join comes
    // before seen is read, so the two threads never use it at once.
    std::thread([&seen] {
        setCurrentThreadName("GameThread");
        // Linux limits a thread name to 16 bytes with its terminator, and "GameThread" fits.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
    }).join();
    EXPECT_EQ(seen, "GameThread");
}

}  // namespace
