#pragma once
// What the IOP side asks of the EE side. The runtime implements it (PS2IopHostAdapter); tests may
// put a fake in its place.

#include <cstdint>
#include <filesystem>

namespace orun::iop {

// Host folders by kind: 1 disc root, 2 CD-image path, 3 host-file root, 4 memory-card folder,
// anything else the ELF's folder.
enum class HostDirectoryKind : int { DiscRoot = 1, CdImage = 2, HostRoot = 3, MemoryCard = 4 };

class IopHost {
public:
    virtual ~IopHost() = default;

    virtual std::filesystem::path hostDirectory(int kind) const = 0;
    // Whether the guest module holds code for the EE address pc.
    virtual bool hasRecompiledFunction(uint32_t pc) const = 0;
};

}  // namespace orun::iop
