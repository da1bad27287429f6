#include "moltra/GS/GSPerfCounters.h"

GSPerfCounters GSGlobalPerfCounters;

GSPerfCounters GSPerfCounters::Difference(const GSPerfCounters& a, const GSPerfCounters& b) {
    GSPerfCounters d;
    for (int i = 0; i < kCounterCount; ++i) d.counters[i] = a.counters[i] - b.counters[i];
    return d;
}

// Counter files are not written here: the file named by path is neither created nor written.
void GSPerfCounters::WriteCounters(const GSPerfCounters&, const std::string&, bool) {}
