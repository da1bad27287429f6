#include "moltra/GS/GSPerfCounters.h"

#include <cinttypes>
#include <cmath>

#include "common/FsUtil.h"
#include "moltra/GS/GSNames.h"

GSPerfCounters GSGlobalPerfCounters;

namespace {

constexpr int kSoftwareCounterCount = 8;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A count as an unsigned 64-bit number. A difference of totals taken across an averaging can be negative,
// and no double outside [0, 2^64) has a 64-bit unsigned value: those are written as 0 and the largest value.
uint64_t countValue(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= kTwoTo64) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

}  // namespace

GSPerfCounters GSPerfCounters::Difference(const GSPerfCounters& a, const GSPerfCounters& b) {
    GSPerfCounters d;
    for (int i = 0; i < kCounterCount; ++i) d.counters[i] = a.counters[i] - b.counters[i];
    return d;
}

void GSPerfCounters::CountFrame(bool idle) {
    ++frameNumber;
    if (!idle) ++framesSinceAverage;
}

void GSPerfCounters::UpdateAverages() {
    if (framesSinceAverage > 0) {
        for (int i = 0; i < kCounterCount; ++i) averages[i] = counters[i] / framesSinceAverage;
        framesSinceAverage = 0;
    }
    for (double& c : counters) c = 0.0;
}

void GSPerfCounters::WriteCounters(const GSPerfCounters& values, const std::string& path, bool gpuRenderer) {
    const FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "w");
    if (!file) return;
    const int count = gpuRenderer ? kCounterCount : kSoftwareCounterCount;
    for (int i = 0; i < count; ++i) {
        // The hardware list has no names for its last three counters: their lines begin with ": ".
        const char* name = GSPerfCounterName(static_cast<uint32_t>(i), gpuRenderer);
        std::fprintf(file.get(), "%s: %" PRIu64 "\n", name ? name : "", countValue(values.counters[i]));
    }
}
