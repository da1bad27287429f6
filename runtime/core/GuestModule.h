#pragma once

// Loading the guest module and filling the process-wide address-slot table from its image.

#include <filesystem>
#include <string>

#include "runtime/abi/GuestModuleAbi.h"

// The process-wide table. Written once, by the start-up code before any other thread exists, and
// only read afterwards.
const AddressSlotTable& addressSlotTable();

// True when the image returned by a successful attach may be copied into the table.
bool guestImageFits(const GuestImage& image);

enum class GuestAttachResult { Attached, LoadFailed, Mismatch };

struct GuestAttachOutcome {
    GuestAttachResult result;
    uint32_t count = 0;           // slots copied, when attached
    uint32_t errorCode = 0;       // when the module would not load: 126 file missing, 193 not loadable
    std::string loaderText = {};  // when the module would not load: the dynamic loader's reason
};

// Opens the module at path, attaches it with the host-service table and, only when the image
// passes every check, copies its code pointers into table. The module is never unloaded.
GuestAttachOutcome attachGuestModule(const std::filesystem::path& path, const HostServiceTable& host,
                                     AddressSlotTable& table);

// main()'s start: attaches "zor7-guest.dll" from the current folder into the process-wide table
// and reports the outcome on standard error; a module that will not load is reported with the
// loader's reason, the path tried and where to start the program instead. Returns 0 when attached,
// else the exit code (2 will not load, 3 does not match).
int attachLocalGuestModule();

// The module attachLocalGuestModule attached; empty before.
const std::filesystem::path& localGuestModulePath();
