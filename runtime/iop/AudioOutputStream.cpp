#include "runtime/iop/AudioOutputStream.h"

namespace {

std::atomic<uint64_t>& pushedFrameTotal() {
    static std::atomic<uint64_t> total{0};
    return total;
}

}  // namespace

void pushAudio(AudioOutputStream& stream, const int16_t*, size_t frames) {
    pushedFrameTotal().fetch_add(frames, std::memory_order_relaxed);
    stream.dropped.fetch_add(frames, std::memory_order_relaxed);
}

uint64_t pushedAudioFrames() {
    return pushedFrameTotal().load(std::memory_order_relaxed);
}
