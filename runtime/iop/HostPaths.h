#pragma once
// The host folders and files that stand in for the game's devices, and the path rules that keep
// guest-facing paths inside them.

#include <filesystem>
#include <string>

// Six paths, in this order. Defaults (D: the current folder, lexically normal, or "." when it
// cannot be read): elfPath empty, elfFolder D, hostRoot D, discRoot D, memoryCardFolder D/"mc0",
// cdImagePath empty.
struct HostPaths {
    std::filesystem::path elfPath;           // the ELF being run, absolute
    std::filesystem::path elfFolder;         // its folder; the fallback root of the others
    std::filesystem::path hostRoot;          // behind "host:" paths
    std::filesystem::path discRoot;          // behind disc paths
    std::filesystem::path memoryCardFolder;  // memory-card files
    std::filesystem::path cdImagePath;       // raw sector reads; empty means no image
};

// The process-wide record, built with the defaults on first use. It is replaced whole, by the ELF
// loader on the main thread before any other thread starts; afterwards it is only read.
const HostPaths& hostPaths();

// Absolute and lexically normal; only lexically normal when it cannot be made absolute; an empty
// path stays empty.
std::filesystem::path normalizeHostPath(const std::filesystem::path& path);

// Normalises every non-empty path, completes the empty ones (elfFolder from elfPath's parent,
// hostRoot and discRoot from elfFolder, memoryCardFolder as elfFolder/"mc0"; cdImagePath stays)
// and replaces the process-wide record.
void storeHostPaths(HostPaths paths);

// Points the record at the ELF's location: elfPath, and the ELF's folder as elfFolder, hostRoot
// and discRoot, with memoryCardFolder below it.
void configureHostPathsForElf(const std::string& elfPath);
