// Pushes one second of 48 kHz stereo frames (left counting up from 1, right its negative) into an audio output
// stream without a device, as the IOP would, and ends at once without running destructors: what reaches the
// capture file of ORUN_AUDIO_CAPTURE must already be there.

#include <cstdlib>
#include <vector>

#include "runtime/iop/AudioOutputStream.h"

int main() {
    AudioOutputStream stream;
    std::vector<int16_t> frames;
    for (int16_t i = 1; i <= 1000; ++i) frames.insert(frames.end(), {i, static_cast<int16_t>(-i)});
    for (int push = 0; push < 48; ++push) pushAudio(stream, frames.data(), 1000);
    std::_Exit(0);
}
