#pragma once
// A disc folder for the libcdvd tests: <temp>/disc is the disc root of the host paths (and the image, when a test
// names one), and the drive state starts as at program start.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/iop/HostPaths.h"
#include "runtime/stubs/CdvdState.h"
#include "runtime/stubs/MpegState.h"
#include "runtime/stubs/SdkServices.h"
#include "tests/support/TempDir.h"

class DiscFolder {
public:
    DiscFolder() {
        std::filesystem::create_directories(disc());
        useImage({});
        ps2_stubs::cdvdState() = ps2_stubs::CdvdState{};
        ps2_stubs::cdvdState().switchesRead = true;  // the read switches off, whatever the environment holds
        std::lock_guard lock(ps2_stubs::mpegLock());
        ps2_stubs::resetMpegState();
    }

    std::filesystem::path disc() const { return m_dir / "disc"; }
    const testing_support::TempDir& dir() const { return m_dir; }

    void useImage(const std::filesystem::path& image) {
        HostPaths paths;
        paths.elfFolder = m_dir.path();
        paths.discRoot = disc();
        paths.cdImagePath = image;
        storeHostPaths(paths);
    }

    // A file below the disc root whose byte i is (i + seed) & 0xFF.
    std::filesystem::path writeFile(std::string_view name, size_t size, uint8_t seed = 0) const {
        return m_dir.write("disc/" + std::string(name), pattern(size, seed));
    }
    static std::vector<unsigned char> pattern(size_t size, uint8_t seed) {
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i + seed) & 0xFF);
        return bytes;
    }

private:
    testing_support::TempDir m_dir;
};
