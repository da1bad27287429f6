// The SPU2 mixer: per 48 kHz sample, the auto-DMA step at each 256-sample block, then core 0 and core 1 in
// that order, each mixing its voices (MMIX dry paths, scaled by the effects level), its auto-DMA input
// (BVOL) and the other core's output (AVOL) through its output volume (MVOL). Core 1's output is the mix.

#include <algorithm>

#include "common/EnvOptions.h"
#include "runtime/iop/Spu2.h"

namespace orun::iop {

std::atomic<int32_t>& effectsVolumePercent() {
    static std::atomic<int32_t> percent{readEnvInt("ZOR7_VOLUME_EFFECTS", 100, 0, 100)};
    return percent;
}

}  // namespace orun::iop

namespace orun::iop::detail {

namespace {

constexpr uint32_t kMmix = 0x198 / 2;  // halfword index into a core's raw registers
constexpr uint16_t kMmixVoicesLeft = 1u << 11, kMmixVoicesRight = 1u << 10;
constexpr uint16_t kMmixInputLeft = 1u << 7, kMmixInputRight = 1u << 6;
constexpr uint16_t kMmixOtherLeft = 1u << 3, kMmixOtherRight = 1u << 2;

// Common-block registers of core c, as halfword indices into the common block.
constexpr uint32_t kCommonCoreStride = 0x28 / 2;
constexpr uint32_t kMvolL = 0x0 / 2, kMvolR = 0x2 / 2, kAvolL = 0x8 / 2, kAvolR = 0xA / 2, kBvolL = 0xC / 2,
                   kBvolR = 0xE / 2;

int32_t clamp16(int32_t value) {
    return std::clamp(value, -32768, 32767);
}

// What one core's mix reads of its registers, fixed for a mix call.
struct CoreMixSettings {
    uint16_t mmix;
    int32_t inputLeft, inputRight;    // BVOL
    int32_t otherLeft, otherRight;    // AVOL
    int32_t outputLeft, outputRight;  // MVOL, converted
};

CoreMixSettings settingsOf(const Spu2& spu2, uint32_t c) {
    const auto reg = [&](uint32_t index) { return spu2.common[c * kCommonCoreStride + index]; };
    const auto signedReg = [&](uint32_t index) { return int32_t{static_cast<int16_t>(reg(index))}; };
    return {spu2.cores[c].raw[kMmix], signedReg(kBvolL),       signedReg(kBvolR),      signedReg(kAvolL),
            signedReg(kAvolR),        spu2Volume(reg(kMvolL)), spu2Volume(reg(kMvolR))};
}

}  // namespace

void Spu2::mix(uint32_t count, std::vector<int16_t>& out) {
    const int32_t percent = effectsVolumePercent().load(std::memory_order_relaxed);
    const size_t first = out.size();
    out.resize(first + size_t{count} * 2);
    int16_t* frame = out.data() + first;
    const CoreMixSettings settings[2] = {settingsOf(*this, 0), settingsOf(*this, 1)};

    int32_t sumLeft[2][Spu2Core::kAutoDmaSamples], sumRight[2][Spu2Core::kAutoDmaSamples];
    while (count > 0) {
        if (sampleCounter == 0) {
            autoDmaBlock(0);
            autoDmaBlock(1);
        }
        const uint32_t run = std::min(count, Spu2Core::kAutoDmaSamples - sampleCounter);
        for (uint32_t c = 0; c < 2; ++c) {
            std::fill_n(sumLeft[c], run, 0);
            std::fill_n(sumRight[c], run, 0);
            mixVoices(c, run, sumLeft[c], sumRight[c]);
        }
        for (uint32_t i = 0; i < run; ++i, frame += 2) {
            int32_t otherLeft = 0, otherRight = 0;
            for (uint32_t c = 0; c < 2; ++c) {
                const CoreMixSettings& s = settings[c];
                const Spu2Core& core = cores[c];
                const int32_t inLeft = s.inputLeft * core.autoDmaLeft[sampleCounter + i] >> 15;
                const int32_t inRight = s.inputRight * core.autoDmaRight[sampleCounter + i] >> 15;
                const int32_t xLeft = s.otherLeft * otherLeft >> 15;
                const int32_t xRight = s.otherRight * otherRight >> 15;
                const int32_t dryLeft = (s.mmix & kMmixVoicesLeft) ? clamp16(sumLeft[c][i]) * percent / 100 : 0;
                const int32_t dryRight = (s.mmix & kMmixVoicesRight) ? clamp16(sumRight[c][i]) * percent / 100 : 0;
                const int32_t left =
                    dryLeft + ((s.mmix & kMmixInputLeft) ? inLeft : 0) + ((s.mmix & kMmixOtherLeft) ? xLeft : 0);
                const int32_t right =
                    dryRight + ((s.mmix & kMmixInputRight) ? inRight : 0) + ((s.mmix & kMmixOtherRight) ? xRight : 0);
                otherLeft = clamp16(clamp16(left) * s.outputLeft >> 15);
                otherRight = clamp16(clamp16(right) * s.outputRight >> 15);
            }
            frame[0] = static_cast<int16_t>(otherLeft);
            frame[1] = static_cast<int16_t>(otherRight);
        }
        sampleCounter = (sampleCounter + run) & (Spu2Core::kAutoDmaSamples - 1);
        count -= run;
    }
}

}  // namespace orun::iop::detail
