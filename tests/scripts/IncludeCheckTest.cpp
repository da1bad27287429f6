// scripts/check-includes.py: the tree keeps its layers, and a planted include or link a unit may not use is
// reported with its file, its line and the rule it breaks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing::HasSubstr;
using testing_support::runProcess;
using testing_support::TempDir;

// Script and layer table both come from the source tree, so the planted trees below are judged by
// the rules the real tree follows.
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/scripts/check-includes.py";
const std::string kRules = std::string(CORVANE_SOURCE_DIR) + "/scripts/include-layers.txt";

// Only the root varies between callers. The script's exit code and its error text carry the
// verdict: 0 for a clean tree, 1 for faults, 2 for a table it cannot parse.
testing_support::ProcessResult checkTree(const std::string& root) {
    return runProcess({PYTHON3, kScript, "--root", root, "--rules", kRules});
}

TEST(IncludeCheck, TheTreeKeepsItsLayers) {
    const auto r = checkTree(CORVANE_SOURCE_DIR);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A small tree under the real table: files that keep the layers, then one fault planted at a time.
struct Planted {
    // Shown as the trace when a case fails; it plays no part in the check.
    const char* why;
    const char* file;
    const char* text;
    const char* report;  // expected in the failure line
};
constexpr Planted kFaults[] = {
    {"the kernel reaches the core", "runtime/kernel/Planted.cpp", "// x\n\n#include \"runtime/core/PS2Runtime.h\"\n",
     "runtime/kernel/Planted.cpp:3: #include \"runtime/core/PS2Runtime.h\": runtime/kernel may not include "
     "runtime/core"},
    {"the guest ABI reaches the EE", "runtime/abi/Planted.h", "#include \"runtime/ee/PS2Memory.h\"\n",
     "runtime/abi/Planted.h:1: #include \"runtime/ee/PS2Memory.h\": runtime/abi may not include runtime/ee"},
    {"common reaches the GS host layer", "common/Planted.h", "#pragma once\n#include <ext/mqgs/RenderWindowDesc.h>\n",
     "common/Planted.h:2: #include <ext/mqgs/RenderWindowDesc.h>: common may not include ext/mqgs"},
    {"a guest module reaches the runtime", "demo/planted.cpp", "#include \"runtime/stubs/SdkServices.h\"\n",
     "demo/planted.cpp:1: #include \"runtime/stubs/SdkServices.h\": demo may not include runtime/stubs"},
    {"the analyzer reaches common", "tools/rekastscan/Planted.cpp", "#include \"common/Console.h\"\n",
     "tools/rekastscan/Planted.cpp:1: #include \"common/Console.h\": tools/rekastscan may not include common"},
    {"one platform layer reaches another", "platform/window/Planted.cpp", "#include \"platform/rawinput/Raw.h\"\n",
     "platform/window/Planted.cpp:1: #include \"platform/rawinput/Raw.h\": platform/window may not include "
     "platform/rawinput"},
    {"a folder without a rule", "newunit/Planted.cpp", "int x;\n",
     "newunit/Planted.cpp: no line of the layer table covers this file's folder"},
    {"a library links upwards", "runtime/stubs/CMakeLists.txt", "corvane_unit(runtime_stubs PUBLIC runtime_core)\n",
     "runtime/stubs/CMakeLists.txt:1: links runtime_core: runtime/stubs may not use runtime/core"},
};

// Writes files whose includes and links all follow the table. Several included headers, such as
// common/X.h and platform/window/W.h, are never created, so the check has to work from the include
// text and not from files it can open.
void writeLayeredTree(const TempDir& dir) {
    dir.write("runtime/abi/GuestArgs.h", "#pragma once\n#include <cstdint>\n");
    dir.write("runtime/ee/PS2Memory.h",
              "#pragma once\n#include \"runtime/abi/GuestArgs.h\"\n#include \"common/X.h\"\n");
    dir.write("runtime/kernel/Calls.cpp", "#include \"runtime/ee/PS2Memory.h\"\n#include \"runtime/iop/Io.h\"\n");
    dir.write("runtime/core/PS2Runtime.h", "#include \"runtime/kernel/Calls.h\"\n#include \"platform/window/W.h\"\n");
    // Link lines name units with underscores where the table uses folders: runtime_kernel stands
    // for runtime/kernel.
    dir.write("runtime/core/CMakeLists.txt", "corvane_unit(runtime_core PUBLIC runtime_kernel platform_window)\n");
    dir.write("runtime/kernel/CMakeLists.txt", "corvane_unit(runtime_kernel PUBLIC runtime_ee)\n");
    dir.write("runtime/stubs/CMakeLists.txt", "corvane_unit(runtime_stubs PUBLIC runtime_kernel)\n");
    dir.write("platform/window/CMakeLists.txt", "corvane_unit(platform_window PRIVATE common)\n");
    // An include from outside the tree, here fmt, has to be accepted next to the guest ABI header.
    dir.write("demo/guest.cpp", "#include \"runtime/abi/GuestArgs.h\"\n#include <fmt/format.h>\n");
    dir.write("tools/rekastscan/Elf.cpp", "#include \"tools/rekastscan/Elf.h\"\n#include \"names/stub_names.inc\"\n");
    dir.write("build/test/Generated.cpp", "#include \"runtime/core/PS2Runtime.h\"\n");  // build folders are skipped
}

// The baseline for the fault test: since this tree alone gives 0, a fault reported there can only
// come from the planted file.
TEST(IncludeCheck, PassesATreeThatKeepsItsLayers) {
    TempDir dir;
    writeLayeredTree(dir);
    const auto r = checkTree(dir.path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(IncludeCheck, ReportsEachPlantedFaultWithFileLineAndRule) {
    for (const Planted& fault : kFaults) {
        SCOPED_TRACE(fault.why);
        // A new folder for each case keeps earlier faults from adding to the count of one expected
        // below.
        TempDir dir;
        writeLayeredTree(dir);
        dir.write(fault.file, fault.text);
        const auto r = checkTree(dir.path().string());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_THAT(r.err, HasSubstr(fault.report));
        // The count shows that the planted file is reported once and that nothing else in the tree
        // is caught with it.
        EXPECT_THAT(r.err, HasSubstr("1 layering fault(s)"));
    }
}

TEST(IncludeCheck, RejectsAnUnreadableTable) {
    TempDir dir;
    // The line has no colon after the unit name, so it cannot be split into a unit and its allowed
    // units.
    const auto table = dir.write("layers.txt", "runtime/abi names\n");
    // Runs the script directly because checkTree always passes the real table.
    const auto r = runProcess({PYTHON3, kScript, "--root", dir.path().string(), "--rules", table.string()});
    // A broken table exits with 2, which keeps it distinct from the 1 that reports layering
    // faults.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr("layers.txt:1: expected 'unit: allowed units'"));
}

}  // namespace
