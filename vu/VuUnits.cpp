#include "vu/VuUnits.h"

void recVuInitUnit0() {}
void recVuInitUnit1() {}
void recVuSetCacheEnd(uint32_t, uint8_t*) {}

void recVuCacheUsage(uint32_t, uint64_t& usedBytes, uint32_t& programs) {
    usedBytes = 0;
    programs = 0;
}

void recVuClearRange(uint32_t, uint32_t) {}
void recVuClearStateMemo() {}

MqvuUnits vuMqvuUnits() {
    static InterpVU0 interpVu0;
    static InterpVU1 interpVu1;
    static recMicroVU0 recVu0;
    static recMicroVU1 recVu1;
    MqvuUnits units;
    units.interpVu0 = {&interpVu0, true};
    units.interpVu1 = {&interpVu1, true};
    units.recMicroVu0 = {&recVu0, false};
    units.recMicroVu1 = {&recVu1, false};
    units.hooks = {recVuInitUnit0,  recVuInitUnit1,  recVuSetCacheEnd,
                   recVuCacheUsage, recVuClearRange, recVuClearStateMemo};
    return units;
}
