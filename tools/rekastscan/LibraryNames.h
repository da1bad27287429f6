#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace rekast {

// Hashes names of any string type alike, so that a set of names can be asked with a view.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
// A set of names that owns its text and is asked with views.
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The kernel calls and SDK library functions the runtime replaces, in the order of its
// host-service table (both programs build these from the lists under names/).
extern const std::string_view kSyscallNames[121];
extern const std::string_view kStubNames[554];

// The table entry a name stands for: the exact name, else the name less one leading "_", else
// "_" + name. Empty when there is none.
std::string_view findSyscallName(std::string_view name);
std::string_view findStubName(std::string_view name);
bool hasRuntimeHandler(std::string_view name);
// SDK-style prefixes such as "sce", "Sif", "gs", "mc" not followed by a lower-case letter.
bool hasSystemPrefix(std::string_view name);
// Not empty, not a generated name ("sub_...", "FUN_..."), not a bare number.
bool isMeaningfulName(std::string_view name);
// Whole-string matches of the kernel-call and C-library name patterns.
bool matchesKernelCallPattern(std::string_view name);
bool matchesLibcPattern(std::string_view name);

class LibraryNameClassifier {
public:
    bool isLibraryFunctionName(std::string_view name) const;

    std::unordered_set<std::string_view> libcNames;  // views of the built-in list
    const NameSet* sceNames = nullptr;               // not owned; may be null
};

void buildLibcIoNames(LibraryNameClassifier& classifier);

}  // namespace rekast
