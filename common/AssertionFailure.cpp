#include "common/AssertionFailure.h"

#include <unistd.h>
#include <cstdio>

void ReportAssertionFailure(const char* sourceFile, int line, const char* function, const char* message) {
    std::fprintf(stderr, "%s:%d: %s: %s\n", sourceFile, line, function, message);
    std::fflush(stderr);
    _exit(1);  // no exit handlers, no destructors, no other stream flushed
}
