/*
 * Fills a table with the units' addresses and the service hooks; each call returns a fresh table
 * pointing at the same four objects.
 */
#include "vu/VuUnits.h"

MqvuUnits vuMqvuUnits() {
    // Static because the table keeps their addresses after this function returns.
    static InterpVU0 interpVu0;
    static InterpVU1 interpVu1;
    static recMicroVU0 recVu0;
    static recMicroVU1 recVu1;
    MqvuUnits units;
    units.interpVu0 = {&interpVu0, true};
    units.interpVu1 = {&interpVu1, true};
    units.recMicroVu0 = {&recVu0, true};
    units.recMicroVu1 = {&recVu1, true};
    // Matched by position: swapping the two init functions, which share a signature, would still
    // compile.
    units.hooks = {recVuInitUnit0,  recVuInitUnit1,  recVuSetCacheEnd,
                   recVuCacheUsage, recVuClearRange, recVuClearStateMemo};
    return units;
}
