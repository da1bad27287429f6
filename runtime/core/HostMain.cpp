/*
 * Takes the program from its command line to its exit: answers a help request, applies the
 * start-up options, attaches the guest module, then checks the ELF, brings up the runtime and runs
 * the game. The module has to be attached before hostMain, which looks up the ELF's entry point in
 * the table the attach filled. Orderly start-up failures return an exit code, while a finished run
 * or a caught exception ends the process through exitNow.
 */
#include "runtime/core/HostMain.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "common/ErrorLine.h"
#include "common/StopSignals.h"
#include "common/VectorIsa.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqvu/shim/Mqvu.h"
#include "runtime/core/ElfLoader.h"
#include "runtime/core/GuestDispatch.h"
#include "runtime/core/GuestModule.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/PS2Runtime.h"

namespace {

constexpr char kUsage[] =
    "Usage: corvane <game.elf>\n"
    "\n"
    "Runs the game's EE program, <game.elf>, on its translated guest module, zor7-guest.dll. corvane loads the\n"
    "module from the current folder, so start it in the folder that holds the module: make run starts the\n"
    "demo in build/release/demo.\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "Everything else is set by environment variables (ZOR7_*, ORUN_*, MQGS_*): README.md lists them under\n"
    "\"Switches the program reads\".\n";

// The main body's "no ELF given" failure, whose report names the remedy.
struct MissingBootPath : std::runtime_error {
    MissingBootPath()
        : std::runtime_error(
              "Unable to determine executable path. Pass the guest ELF as argv[1] or define ORUN_DEFAULT_BOOT_ELF.") {}
};

// std::_Exit runs no destructors and no atexit handlers, and may leave buffered stdio output
// unwritten, so both streams are flushed first.
[[noreturn]] void exitNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int corvaneMain(int argc, char** argv) {
    // Answered before the module is loaded, so help works from any folder. Only the first argument
    // is examined.
    if (argc >= 2 && argv[1] != nullptr && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Start-up options and the processor's vector level are settled before anything runs.
    const StartupOptions& options = startupOptions();
    mqvuSetXgkickModes(options.mqvuXgkickInPlace, options.mqvuXgkickCheck);
    mqvuSetStateMemoOptions({options.mqvuStateMemo, options.mqvuStateMemoVerify, options.mqVuHashScalar});
    GsHost::SetRasterWaitSpinNanoseconds(options.waitSpinNanoseconds);
    vectorIsaInfo();
    // Codes 2 and 3 from the attach pass through unchanged; hostMain's own failures use 1, so the
    // exit code tells the two stages apart.
    if (const int code = attachLocalGuestModule(); code != 0) return code;
    return hostMain(argc, argv);
}

int hostMain(int argc, char** argv) {
    // The handlers below see only what is thrown on this thread. An exception that escapes another
    // thread goes straight to std::terminate, and this handler reports it.
    std::set_terminate(terminateHandler);
    // A stop signal ends the run as closing the window does (the run loop watches for it).
    StopSignals::install();
    try {
        // The tests run left to right, so the first character is read only when the argument
        // exists. Throwing takes the case to the handler that prints the remedy.
        if (argc < 2 || argv[1] == nullptr || argv[1][0] == '\0') throw MissingBootPath();
        std::cout << "Using argv boot path" << std::endl;

        const std::filesystem::path bootPath(argv[1]);
        const std::string elfPath = bootPath.string();
        // Checked before the window and the audio open.
        const ElfFirstLook look = lookAtElfFile(elfPath);
        if (look.openError != 0) {
            printErrorLine("Failed to open ELF file: {}", elfPath);
            printErrorLine("[main] {}: {}", elfPath, std::strerror(look.openError));
            printErrorLine("Failed to load ELF file: {}", elfPath);
            return 1;
        }
        // When the first look found no entry point, this check is skipped and loadELF decides
        // about the file.
        if (look.entry && !hasRecompiledFunction(addressSlotTable(), *look.entry)) {
            printErrorLine(
                "[main] {} does not belong to the loaded guest module: its entry point 0x{:08x} has no "
                "translated function in {}",
                elfPath, *look.entry, localGuestModulePath().string());
            return 1;
        }
        const std::string fileName = bootPath.filename().string();
        const std::string title = windowTitle(normalizeDiscSerial(fileName), fileName);

        // Over half a mebibyte; the main thread's stack holds it. The process ends without its destructor.
        PS2Runtime runtime;
        // The early returns from here on leave the scope normally, so unlike exitNow they do run
        // the runtime's destructor.
        if (!runtime.initialize(title.c_str())) {
            printErrorLine("Failed to initialize PS2 runtime");
            return 1;
        }
        if (!runtime.loadELF(elfPath)) {
            printErrorLine("Failed to load ELF file: {}", elfPath);
            return 1;
        }
        runtime.run();
        // A run whose game thread failed must not look like a clean one.
        exitNow(runtime.gameThreadFailed() ? 1 : 0);
    } catch (const MissingBootPath& e) {
        // This handler must stay ahead of the std::exception one. MissingBootPath derives from
        // std::runtime_error, so the general handler would match first and the hint would be lost.
        printErrorLine("[main] fatal exception: {}", e.what());
        printErrorLine(
            "[main] this build defines no default boot ELF: pass the guest ELF as the only argument, as in "
            "\"corvane demo.elf\" (corvane --help says more)");
    } catch (const std::exception& e) {
        printErrorLine("[main] fatal exception: {}", e.what());
    } catch (...) {
        printErrorLine("[main] fatal exception: unknown");
    }
    // Only the handlers lead here, since the try block otherwise returns or exits. Stack unwinding
    // has already destroyed the runtime if it had been built.
    exitNow(1);
}

// Rethrowing the current exception is how its type is recovered; std::system_error is caught first
// because it is itself a std::exception. With no exception in flight, as when a joinable
// std::thread is destroyed, only the first line is printed. A terminate handler must not return,
// hence the abort.
void terminateHandler() {
    printErrorLine("[terminate] unhandled exception");
    if (const std::exception_ptr inFlight = std::current_exception()) {
        try {
            std::rethrow_exception(inFlight);
        } catch (const std::system_error& e) {
            printErrorLine("[terminate] std::system_error code={} category={} message={}", e.code().value(),
                           e.code().category().name(), e.what());
        } catch (const std::exception& e) {
            printErrorLine("[terminate] std::exception: {}", e.what());
        } catch (...) {
            printErrorLine("[terminate] non-std exception");
        }
    }
    std::abort();
}

// "abcd_123.45" becomes "ABCD-12345", while "demo.elf" becomes "DEMOELF". Later underscores and
// dots stay. The cast to unsigned char is needed because std::toupper is undefined for negative
// values, which bytes above 127 can be as plain char.
std::string normalizeDiscSerial(std::string fileName) {
    if (const auto underscore = fileName.find('_'); underscore != std::string::npos) fileName[underscore] = '-';
    if (const auto dot = fileName.find('.'); dot != std::string::npos) fileName.erase(dot, 1);
    for (char& c : fileName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fileName;
}

// The lookup is exact, so the serial must already have the form of the database's keys. The file
// name is shown as given, not normalized.
std::string windowTitle(const std::string& serial, const std::string& fileName, const TitleDatabase& titles) {
    if (const auto found = titles.find(serial); found != titles.end())
        return "Rekast | " + found->second + " | " + fileName;
    return "Rekast | " + fileName;
}
