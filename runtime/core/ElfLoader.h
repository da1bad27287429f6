#pragma once
// What the main body reads of the game's ELF before the window opens; PS2Runtime::loadELF loads it.

#include <cstdint>
#include <optional>
#include <string>

struct ElfFirstLook {
    int openError = 0;              // errno of a failed open (EISDIR for a folder); 0 when the file opened
    std::optional<uint32_t> entry;  // the entry point, when the header is that of a 32-bit MIPS executable
};

ElfFirstLook lookAtElfFile(const std::string& path);
