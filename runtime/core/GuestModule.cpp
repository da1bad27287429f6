/*
 * Opens the guest module as a shared library, lets it describe its code in a GuestImage, checks
 * that description and copies the code pointers into a table indexed by guest address.
 * attachLocalGuestModule does this for the module in the current folder and the process-wide
 * table, then turns the outcome into messages and an exit code. The table has no lock, so the
 * attach must finish before other threads read it.
 */
#include "runtime/core/GuestModule.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/core/HostServiceBindings.h"

namespace {

// Error numbers of a failed load, the same as the Windows loader's for the same cause so that
// reports read alike on both systems.
constexpr uint32_t kModuleNotFound = 126;
constexpr uint32_t kModuleNotLoadable = 193;

AddressSlotTable g_addressSlots;  // 14 MiB of static storage, all null until the module attaches
std::filesystem::path g_localModulePath;

}  // namespace

const AddressSlotTable& addressSlotTable() {
    return g_addressSlots;
}

// The operands run left to right, so start < end is known before the subtraction and the span
// cannot wrap. One slot stands for four bytes of guest code: a span of 0x100 bytes needs a count
// of 64.
bool guestImageFits(const GuestImage& image) {
    return image.slots != nullptr && image.start % 4 == 0 && image.start >= kGuestCodeStart &&
           image.end <= kGuestCodeEnd && image.start < image.end && (image.end - image.start) / 4 == image.count;
}

GuestAttachOutcome attachGuestModule(const std::filesystem::path& path, const HostServiceTable& host,
                                     AddressSlotTable& table) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call in mid-game.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        std::error_code ec;
        // The error_code overload does not throw; a check that itself fails yields false and is
        // reported as 126.
        const bool present = std::filesystem::exists(path, ec);
        return {.result = GuestAttachResult::LoadFailed,
                .errorCode = present ? kModuleNotLoadable : kModuleNotFound,
                .loaderText = reason != nullptr ? reason : ""};
    }
    const auto attach = reinterpret_cast<AttachGuestFunction>(dlsym(module, kAttachGuestExport));
    GuestImage image{};
    // Short-circuiting keeps a missing export from being called and an unfilled image from being
    // judged. The table is still untouched on this path.
    if (attach == nullptr || !attach(&host, &image) || !guestImageFits(image))
        return {.result = GuestAttachResult::Mismatch};
    // An image that starts 0x40 bytes above kGuestCodeStart fills the table from slot 16.
    std::copy_n(image.slots, image.count, table.slots + (image.start - kGuestCodeStart) / 4);
    return {.result = GuestAttachResult::Attached, .count = image.count};
}

const std::filesystem::path& localGuestModulePath() {
    return g_localModulePath;
}

int attachLocalGuestModule() {
    std::error_code ec;
    const std::filesystem::path current = std::filesystem::current_path(ec);
    if (ec) throw std::filesystem::filesystem_error("current_path()", ec);

    const std::filesystem::path path = current / kGuestModuleFileName;
    const GuestAttachOutcome outcome = attachGuestModule(path, hostServiceTable(), g_addressSlots);
    switch (outcome.result) {
        case GuestAttachResult::Attached:
            // Set on success only, because hostMain quotes it as the module in use.
            g_localModulePath = path;
            printErrorLine("Loaded local guest module ({} address slots).", outcome.count);
            return 0;
        case GuestAttachResult::LoadFailed:
            printErrorLine("Could not load the locally compiled guest (Win32 {}).\n{}", outcome.errorCode,
                           outcome.loaderText);
            printErrorLine(
                "[main] tried {}: corvane loads {} from the current folder, so start it in the folder "
                "that holds the module (make run starts the demo in build/release/demo)",
                path.string(), kGuestModuleFileName);
            return 2;
        case GuestAttachResult::Mismatch:
            break;
    }
    printErrorLine("The guest module does not match this runtime.");
    return 3;
}
