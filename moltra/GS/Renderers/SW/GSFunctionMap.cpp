/*
 * Formats an encoder failure of a generating map into one line, the key as 16 hex digits so that
 * its value can be searched for, and passes it to the assertion reporter.
 */
#include "moltra/GS/Renderers/SW/GSFunctionMap.h"

#include <xbyak/xbyak.h>

#include <cinttypes>
#include <cstdio>

#include "common/AssertionFailure.h"

void GSReportEncoderError(const std::string& mapName, uint64_t key, int error) {
    char message[160];
    std::snprintf(message, sizeof(message), "%s: key %016" PRIX64 ": encoder error %d (%s)", mapName.c_str(), key,
                  error, Xbyak::ConvertErrorToString(error));
    ReportAssertionFailure("GS/Renderers/SW/GSFunctionMap", __LINE__, "GSCodeGeneratorFunctionMap::LookupOrGenerate",
                           message);
}
