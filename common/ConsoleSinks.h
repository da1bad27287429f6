#pragma once

#include <cstdio>
#include <string>

#include "common/Console.h"

// The inside of the log facility. Nothing in the program raises the console, debugger or file thresholds;
// these exist so the sinks' line forms can be tested.
namespace console_detail {

// Sets one sink's threshold and recomputes the maximum level.
void SetSinkThreshold(ConsoleSink sink, ConsoleLevel level);

// The descriptors of the console sink: one for levels 1-2 (standard error), one for 3-4 (standard output).
void SetConsoleOutputs(int errorFd, int infoFd);

// Replaces the log file, closing the previous one; null switches the file off.
void SetLogFile(std::FILE* file);

// "[{:10.4f}] ": the time stamp that starts console and file lines.
std::string FormatTimeStamp(float seconds);

}  // namespace console_detail
