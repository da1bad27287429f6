/*
 * Decides whether a function name found in a program belongs to a known library. Two name tables,
 * a built-in C-library list and a few spelling rules each give one kind of evidence.
 * LibraryNameClassifier::isLibraryFunctionName first turns down names that carry no meaning, then
 * accepts on the first evidence that fits, trying the name both as given and less one leading
 * underscore. Its libcNames set has to be filled by buildLibcIoNames beforehand, or that one test
 * finds nothing. The lookups hand out views into the static tables, so no result depends on the
 * lifetime of the name asked about.
 */
#include "tools/rekastscan/LibraryNames.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace rekast {

// The header fixes the size: a longer list does not compile, while a shorter one leaves empty
// entries at the end. Those do no harm in a lookup, since an empty result already means "not
// found".
const std::string_view kSyscallNames[121] = {
#include "names/kernel_calls.inc"
};

const std::string_view kStubNames[554] = {
#include "names/stub_names.inc"
};

namespace {

constexpr std::string_view kLibcNames[] = {
#include "names/libc_names.inc"
};

// No entry here is the beginning of another one, and hasSystemPrefix relies on that when it
// settles the answer at the first prefix that fits.
constexpr std::array<std::string_view, 27> kSystemPrefixes = {
    "sce", "Sce", "SCE", "sif", "Sif", "SIF", "gs",  "Gs", "GS", "dma", "Dma",  "DMA",  "iop", "Iop",
    "IOP", "vif", "Vif", "VIF", "spu", "Spu", "SPU", "mc", "Mc", "MC",  "libc", "Libc", "LIBC"};

// The kernel-call pattern:
//   (Create|Delete|...|Init)(Thread|Sema|...|GsCrt) | EndOfHeap | GsGetIMR | GsPutIMR | Deci2Call
//   | Sif[A-Za-z0-9_]+ | i(SignalSema|PollSema|...|sceSifSetDChain)
constexpr std::string_view kKernelVerbs[] = {
    "Create",       "Delete", "Start",  "ExitDelete", "Exit",    "Terminate", "Suspend", "Resume", "Sleep", "Wakeup",
    "CancelWakeup", "Change", "Rotate", "Release",    "Setup",   "Register",  "Query",   "Get",    "Set",   "Refer",
    "Poll",         "Wait",   "Signal", "Enable",     "Disable", "Flush",     "Reset",   "Add",    "Init"};
// Compared with all that follows the verb, so "TLB" does not cover "TLBEntry" and both have to be
// listed.
constexpr std::string_view kKernelObjects[] = {"Thread",       "Sema", "EventFlag",    "Alarm",          "Intc",
                                               "IntcHandler2", "Dmac", "DmacHandler2", "OsdConfigParam", "MemorySize",
                                               "VSyncFlag",    "Heap", "TLS",          "Status",         "Cache",
                                               "Syscall",      "TLB",  "TLBEntry",     "GsCrt"};
constexpr std::string_view kKernelWords[] = {"EndOfHeap", "GsGetIMR", "GsPutIMR", "Deci2Call"};
// Stored without the leading "i", which matchesKernelCallPattern takes off before it looks here.
constexpr std::string_view kInterruptForms[] = {"SignalSema",           "PollSema",       "ReferSemaStatus",
                                                "SetEventFlag",         "ClearEventFlag", "PollEventFlag",
                                                "ReferEventFlagStatus", "WakeupThread",   "CancelWakeupThread",
                                                "ReleaseWaitThread",    "SetAlarm",       "CancelAlarm",
                                                "FlushCache",           "sceSifSetDma",   "sceSifSetDChain"};

// The C-library pattern: "^_*(mem|str|time|f?printf|...|wcstombs).*".
constexpr std::string_view kLibcWords[] = {
    "mem",  "str",  "time", "printf", "fprintf", "scanf",  "fscanf", "malloc",   "free",    "calloc",  "realloc",
    "atoi", "itoa", "rand", "srand",  "abort",   "exit",   "atexit", "getenv",   "system",  "bsearch", "qsort",
    "abs",  "labs", "div",  "ldiv",   "mblen",   "mbtowc", "wctomb", "mbstowcs", "wcstombs"};

template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A name table's entries by their text, and those that begin with "_" by the rest of their text.
struct NameLookup {
    // Keys and values are views of the table's own text, so a lookup must not outlive its table.
    // Both maps give back the spelling of the table: for an entry "_Foo", underscored maps "Foo"
    // to "_Foo".
    std::unordered_map<std::string_view, std::string_view> exact, underscored;
};

template <size_t N>
NameLookup makeLookup(const std::string_view (&table)[N]) {
    NameLookup lookup;
    for (const std::string_view entry : table) {
        // emplace keeps what is there, so of two equal entries the first one stands.
        lookup.exact.emplace(entry, entry);
        if (!entry.empty() && entry.front() == '_') lookup.underscored.emplace(entry.substr(1), entry);
    }
    return lookup;
}

// Tries the spellings from closest to loosest. With "Foo" in the table, "Foo" is found as it is
// and "_Foo" by dropping its underscore; with "_Foo" in the table, "Foo" is found through
// underscored.
std::string_view findName(const NameLookup& lookup, std::string_view name) {
    if (name.empty()) return {};
    if (const auto it = lookup.exact.find(name); it != lookup.exact.end()) return it->second;
    if (name.front() == '_') {
        const auto it = lookup.exact.find(name.substr(1));
        return it == lookup.exact.end() ? std::string_view{} : it->second;
    }
    const auto it = lookup.underscored.find(name);
    return it == lookup.underscored.end() ? std::string_view{} : it->second;
}

// Plain comparisons, unlike the <cctype> functions, do not depend on the locale and are defined
// for negative char values.
bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A lone "_" is left as it is, so a non-empty name never becomes empty. "__x" loses one underscore
// and becomes "_x".
std::string_view stripOneUnderscore(std::string_view name) {
    return name.size() > 1 && name.front() == '_' ? name.substr(1) : name;
}

}  // namespace

std::string_view findSyscallName(std::string_view name) {
    // Built on the first call and kept for the rest of the run; the language makes this
    // initialization happen once even with several threads.
    static const NameLookup lookup = makeLookup(kSyscallNames);
    return findName(lookup, name);
}
std::string_view findStubName(std::string_view name) {
    static const NameLookup lookup = makeLookup(kStubNames);
    return findName(lookup, name);
}

bool hasRuntimeHandler(std::string_view name) {
    return !findSyscallName(name).empty() || !findStubName(name).empty();
}

// "sceOpen" and "mc" pass, while "scene" fails because the letter after "sce" is lower case and
// the prefix is then taken for part of a longer word.
bool hasSystemPrefix(std::string_view name) {
    if (name.empty()) return false;
    const std::string_view work = stripOneUnderscore(name);
    for (const std::string_view prefix : kSystemPrefixes) {
        // substr stops at the end of the name, so a name shorter than the prefix compares unequal
        // instead of reading past its end.
        if (work.substr(0, prefix.size()) != prefix) continue;
        if (work.size() == prefix.size()) return true;
        const char next = work[prefix.size()];
        return !(next >= 'a' && next <= 'z');
    }
    return false;
}

bool isMeaningfulName(std::string_view name) {
    if (name.empty()) return false;
    // The test is case-sensitive and ignores what follows, so "sub_matrix" is turned down just
    // like "sub_1000".
    for (const std::string_view prefix : {"sub_", "FUN_", "func_", "entry_", "function_", "LAB_"})
        if (name.substr(0, std::string_view(prefix).size()) == prefix) return false;
    if (std::none_of(name.begin(), name.end(), isAsciiAlpha)) return false;
    if (name.substr(0, 2) != "0x" && name.substr(0, 2) != "0X") return true;
    // After "0x", one character that is neither a hex digit, an x nor an underscore makes it a
    // name: "0x1F20" is a number, "0xyz" is not.
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return !(isHexDigit(c) || c == 'x' || c == 'X' || c == '_'); });
}

bool matchesKernelCallPattern(std::string_view name) {
    // A verb that fits with an unknown rest does not end the search, because a later verb may
    // split the name differently.
    for (const std::string_view verb : kKernelVerbs)
        if (name.substr(0, verb.size()) == verb && contains(kKernelObjects, name.substr(verb.size()))) return true;
    if (contains(kKernelWords, name)) return true;
    // The length test keeps a bare "Sif" out, as the pattern asks for at least one character after
    // it.
    if (name.size() > 3 && name.substr(0, 3) == "Sif")
        return std::all_of(name.begin() + 3, name.end(),
                           [](char c) { return isAsciiAlpha(c) || isAsciiDigit(c) || c == '_'; });
    return name.size() > 1 && name.front() == 'i' && contains(kInterruptForms, name.substr(1));
}

bool matchesLibcPattern(std::string_view name) {
    // For a name of underscores alone find_first_not_of gives npos; min turns that into the size,
    // so rest is empty and no word matches.
    const size_t start = std::min(name.find_first_not_of('_'), name.size());
    const std::string_view rest = name.substr(start);
    for (const std::string_view word : kLibcWords) {
        if (rest.substr(0, word.size()) != word) continue;
        // ".*" matches any tail without line terminators.
        const std::string_view tail = rest.substr(word.size());
        // The first word that fits can settle the answer: no word holds a line terminator, so one
        // in the tail would spoil a match by another word too.
        return tail.find_first_of("\n\r") == std::string_view::npos;
    }
    return false;
}

void buildLibcIoNames(LibraryNameClassifier& classifier) {
    // The set stores views, which stay valid because the list has static storage. Names already in
    // the set are kept, and duplicates are dropped.
    for (const std::string_view name : kLibcNames) classifier.libcNames.emplace(name);
}

bool LibraryNameClassifier::isLibraryFunctionName(std::string_view name) const {
    // The one test that can veto: a generated name is turned down here even if one of the name
    // sets holds it. The tests below can only accept, so their order affects cost and not the
    // result.
    if (name.empty() || !isMeaningfulName(name)) return false;
    if (hasRuntimeHandler(name)) return true;
    const std::string_view stripped = stripOneUnderscore(name);
    // Reaches one underscore further than the test above: for "__Foo" that one tries "_Foo", and
    // this one also tries "Foo".
    if (hasRuntimeHandler(stripped)) return true;
    if (sceNames != nullptr && (sceNames->count(name) != 0 || sceNames->count(stripped) != 0)) return true;
    if (!stripped.empty() && matchesKernelCallPattern(stripped)) return true;
    if (libcNames.count(name) != 0 || libcNames.count(stripped) != 0) return true;
    // Gets the unstripped name because hasSystemPrefix takes off an underscore itself; given
    // stripped, it would take off two.
    if (hasSystemPrefix(name)) return true;
    return matchesLibcPattern(stripped);
}

}  // namespace rekast
