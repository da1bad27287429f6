/*
 * Checks how function names are recognised as library code: the two fixed name tables, the lookups
 * into them, and a classifier whose verdict also draws on prefixes, patterns and name sets. The
 * tests fill a classifier with buildLibcIoNames before asking it anything, and attach a further
 * name set by pointer. The hand-written pattern matchers are held to the result of std::regex on
 * the same names.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tools/rekastscan/ElfReader.h"
#include "tools/rekastscan/LibraryNames.h"

namespace rekast {
namespace {

// Positions are checked besides the counts because a count alone misses a shift: dropping an early
// system call and appending another keeps 121 entries but moves sceSifSendCmd away from index 79.
TEST(LibraryNames, TablesKeepTheHostServiceOrder) {
    EXPECT_EQ(std::size(kSyscallNames), 121u);
    EXPECT_EQ(std::size(kStubNames), 554u);
    EXPECT_EQ(kSyscallNames[0], "FlushCache");
    EXPECT_EQ(kSyscallNames[79], "sceSifSendCmd");
    EXPECT_EQ(kSyscallNames[120], "RegisterExitHandler");
    EXPECT_EQ(kStubNames[0], "ret0");
    EXPECT_EQ(kStubNames[97], "sceSifLoadElfPart");
    EXPECT_EQ(kStubNames[405], "sceSifLoadElfPart");
    EXPECT_EQ(kStubNames[553], "sceWrite");
    EXPECT_EQ(std::set<std::string_view>(std::begin(kSyscallNames), std::end(kSyscallNames)).size(), 121u);
    // One less than the 554 entries, since sceSifLoadElfPart stands at both 97 and 405. Removing
    // the repeat would move every later stub down by one.
    EXPECT_EQ(std::set<std::string_view>(std::begin(kStubNames), std::end(kStubNames)).size(), 553u);
    LibraryNameClassifier classifier;
    buildLibcIoNames(classifier);
    EXPECT_EQ(classifier.libcNames.size(), 163u);
}

TEST(LibraryNames, MatchHandlersWithAtMostOneUnderscore) {
    EXPECT_TRUE(hasRuntimeHandler("FlushCache"));
    EXPECT_TRUE(hasRuntimeHandler("_FlushCache"));
    EXPECT_FALSE(hasRuntimeHandler("__FlushCache"));
    EXPECT_EQ(findStubName("_ret0"), "ret0");
    // Both underscores belong to the table's own spelling here, so the name matches as it stands,
    // without any being dropped.
    EXPECT_EQ(findStubName("__divdi3"), "__divdi3");
    EXPECT_EQ(findStubName("malloc_lock"), "");
    EXPECT_EQ(findStubName("_malloc_lock"), "");
    EXPECT_EQ(findStubName(""), "");
    EXPECT_EQ(findSyscallName("sceSifLoadModule"), "sceSifLoadModule");
}

TEST(LibraryNames, ClassifyNames) {
    struct Case {
        const char* name;
        bool meaningful, systemPrefix, library;
    };
    // A prefix such as sce, gs or mc does not count when a lower-case letter follows: sceCdRead
    // has the system prefix, scene does not. Numbers and generated names are not meaningful, but
    // 0xBadName is, because N is no hex digit. A name can be a library name without a prefix:
    // iSignalSema fits the kernel pattern, and memory_pool fits the libc pattern, which only looks
    // at the start.
    const Case cases[] = {
        {"sceCdRead", true, true, true},
        {"sce_read", true, true, true},
        {"gsKit", true, true, true},
        {"mc2", true, true, true},
        {"SIF", true, true, true},
        {"scene", true, false, false},
        {"gsort", true, false, false},
        {"mcount", true, false, false},
        {"sub_00100000", false, false, false},
        {"FUN_00100000", false, false, false},
        {"12345", false, false, false},
        {"0x1F00", false, false, false},
        {"0xBadName", true, false, false},
        {"iSignalSema", true, false, true},
        {"SifAnything_9", true, true, true},
        {"__strcat_chk", true, false, true},
        {"mem", true, false, true},
        {"strtok_r", true, false, true},
        {"_sceFoo", true, true, true},
        {"CreateThread", true, false, true},
        {"ExitDeleteThread", true, false, true},
        {"memory_pool", true, false, true},
        {"game_main", true, false, false},
    };
    LibraryNameClassifier classifier;
    buildLibcIoNames(classifier);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isMeaningfulName(c.name), c.meaningful);
        EXPECT_EQ(hasSystemPrefix(c.name), c.systemPrefix);
        EXPECT_EQ(classifier.isLibraryFunctionName(c.name), c.library);
    }
    // The classifier holds a pointer to this set, so the set must outlive the calls below. Scenery
    // fits neither pattern and is recognised through the set, also after one leading underscore.
    NameSet sce = {"Scenery"};
    classifier.sceNames = &sce;
    EXPECT_TRUE(classifier.isLibraryFunctionName("Scenery"));
    EXPECT_TRUE(classifier.isLibraryFunctionName("_Scenery"));
}

// The hand-written matchers agree with the two patterns compiled by std::regex.
TEST(LibraryNames, PatternMatchersAgreeWithTheRegularExpressions) {
    // Mostly one verb followed by one object, with nothing after it: ExitThread matches,
    // ExitDelete lacks an object, and SetGsCrt2 has a character too many. Sif needs at least one
    // more letter, digit or underscore, so Sif_ matches but Sif alone does not.
    const std::regex kernel(
        "^(?:(?:Create|Delete|Start|ExitDelete|Exit|Terminate|Suspend|Resume|Sleep|Wakeup|CancelWakeup|Change|Rotate|"
        "Release|Setup|Register|Query|Get|Set|Refer|Poll|Wait|Signal|Enable|Disable|Flush|Reset|Add|Init)(?:Thread|"
        "Sema|EventFlag|Alarm|Intc|IntcHandler2|Dmac|DmacHandler2|OsdConfigParam|MemorySize|VSyncFlag|Heap|TLS|"
        "Status|Cache|Syscall|TLB|TLBEntry|GsCrt)|EndOfHeap|GsGetIMR|GsPutIMR|Deci2Call|Sif[A-Za-z0-9_]+|i(?:"
        "SignalSema|PollSema|ReferSemaStatus|SetEventFlag|ClearEventFlag|PollEventFlag|ReferEventFlagStatus|"
        "WakeupThread|CancelWakeupThread|ReleaseWaitThread|SetAlarm|CancelAlarm|FlushCache|sceSifSetDma|"
        "sceSifSetDChain))$",
        std::regex::ECMAScript);
    // Any number of underscores, one of the listed words, then any tail. The dot does not match a
    // line break, so "str\nx" and "strx\r" fail although they begin with str; a matcher that only
    // compared the beginning would differ here. sprintf fails too, as only an f may precede
    // printf.
    const std::regex libc(
        "^_*(mem|str|time|f?printf|f?scanf|malloc|free|calloc|realloc|atoi|itoa|rand|srand|abort|"
        "exit|atexit|getenv|system|bsearch|qsort|abs|labs|div|ldiv|mblen|mbtowc|wctomb|mbstowcs|"
        "wcstombs).*",
        std::regex::ECMAScript);
    std::vector<std::string> names;
    for (const std::string_view n : kSyscallNames) names.emplace_back(n);
    for (const std::string_view n : kStubNames) names.emplace_back(n);
    const char* more[] = {"Sif",        "Sif_",       "Sif-x",          "iFlushCache", "iFlushCaches",
                          "ExitThread", "ExitDelete", "CreateTLBEntry", "InitTLB",     "__memcpy",
                          "fprintf_r",  "printf",     "sprintf",        "_",           "",
                          "str\nx",     "strx\r",     "time",           "ldiv_t",      "labs",
                          "xmem",       "__",         "Deci2Call",      "Deci2Calls",  "GetGsCrt",
                          "SetGsCrt2",  "SifA b",     "mbstowcs_l",     "wctomb"};
    for (const char* n : more) names.emplace_back(n);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(matchesKernelCallPattern(n), std::regex_match(n, kernel));
        EXPECT_EQ(matchesLibcPattern(n), std::regex_match(n, libc));
    }
}

}  // namespace
}  // namespace rekast
