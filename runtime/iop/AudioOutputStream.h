#pragma once
// The host audio output behind the IOP's SPU2 mix: 48 kHz interleaved 16-bit stereo frames pushed by the
// thread that runs the IOP. Owned by the IOP host adapter.
//
// Nothing is played here yet: pushAudio counts the frames it is given and drops them.

#include <atomic>
#include <cstddef>
#include <cstdint>

class AudioOutputStream {
public:
    AudioOutputStream() = default;
    AudioOutputStream(const AudioOutputStream&) = delete;
    AudioOutputStream& operator=(const AudioOutputStream&) = delete;

    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> dropped{0};  // frames discarded
};

// Hands frames to the stream.
void pushAudio(AudioOutputStream& stream, const int16_t* samples, size_t frames);

// Frames pushAudio accepted since the program started (process-wide).
uint64_t pushedAudioFrames();
