#pragma once

// Ends the process after a failed invariant: prints "<source>:<line>: <function>: <message>" to standard
// error, flushes it and exits at once with code 1, running no exit handlers or destructors. Callers pass the
// source path of their module ("common/SmallString"), the line, the qualified function name and a short message.
[[noreturn]] void ReportAssertionFailure(const char* sourceFile, int line, const char* function, const char* message);
