#pragma once

// Program entry: the body of main() and the main body that follows a successful guest attach.

#include <string>

#include "runtime/core/TitleDatabase.h"

// Everything main() does: attach the guest module from the current folder, then run hostMain.
int corvaneMain(int argc, char** argv);

// The main body. Returns 1 on the orderly start-up failures; otherwise ends the process itself.
int hostMain(int argc, char** argv);

// Installed with std::set_terminate: reports the exception in flight, then aborts.
[[noreturn]] void terminateHandler();

// The disc serial of an ELF file name: the first '_' becomes '-', the first '.' goes, upper case.
std::string normalizeDiscSerial(std::string fileName);

// "Rekast | <title> | <file name>" for a known serial, else "Rekast | <file name>".
std::string windowTitle(const std::string& serial, const std::string& fileName,
                        const TitleDatabase& titles = titleDatabase());
