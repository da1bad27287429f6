#pragma once
// The frame loop's per-frame fetch of the displayed guest frame: shown through the window's frame texture while
// the CPU GS backend draws, a performance report every five seconds under ORUN_PERF_LOG, and the periodic PNG
// captures of the guest image in test runs ("zor7-guest-<slot>.png").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/EnvOptions.h"

// Where the frames and the report's counters come from.
class GuestFrameSource {
public:
    virtual ~GuestFrameSource() = default;
    virtual uint64_t vblankCount() const = 0;
    // Asks the GS front end to latch the displayed frame (renderer closed).
    virtual void latchDisplayFrame() = 0;
    // The latched frame, when one is present: rows of 2560 bytes, its size and the display and source
    // frame-buffer bases.
    struct Latched {
        std::span<const uint8_t> pixels;
        uint32_t width = 0, height = 0;
        uint32_t displayBase = 0, sourceBase = 0;
    };
    // Calls read with the latched frame under the front end's frame lock; false when there is none.
    virtual bool readLatchedFrame(const std::function<void(const Latched&)>& read) = 0;
    // The renderer's current output (tightly packed RGBA8).
    virtual bool readRendererFrame(std::vector<uint8_t>& pixels, int32_t& width, int32_t& height) = 0;

    // The report's counters.
    virtual uint64_t swapCount() const = 0;          // the guest's buffer swaps
    virtual uint64_t completedFrames() const = 0;    // vblanks the renderer processed
    virtual uint64_t audioFramesPushed() const = 0;  // frames handed to the audio output
    virtual uint64_t audioUnderruns() const = 0;     // of the current output stream; 0 without one
    virtual uint64_t audioDroppedFrames() const = 0;
    virtual uint64_t audioPaddedFrames() const = 0;
};

class CaptureState {
public:
    static constexpr uint32_t kStagingWidth = 640, kStagingHeight = 512;
    static constexpr uint32_t kStagingPitch = kStagingWidth * 4;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Reads ZOR7_CAPTURE_INTERVAL (clamped to 1..120, unset 120), ORUN_PERF_LOG (presence) and ZOR7_CAPTURE_DIR.
    explicit CaptureState(const EnvironmentLookup& env = processEnvironment, Clock clock = nullptr);

    uint32_t interval() const { return m_interval; }
    bool perfLog() const { return m_perfLog; }
    const std::vector<uint8_t>& staging() const { return m_staging; }

private:
    friend void recordPerfAndCaptures(CaptureState&, GuestFrameSource&,
                                      const std::function<void(std::span<const uint8_t>)>&, int&, int&, bool, bool);
    void report(GuestFrameSource& source, uint64_t vblank, bool rendererOn);

    uint32_t m_interval = 120;
    bool m_perfLog = false;
    std::filesystem::path m_captureDir;
    Clock m_clock;
    std::vector<uint8_t> m_staging;
    std::vector<uint8_t> m_pixels;  // the last fetched frame, RGBA8, width x height
    uint32_t m_width = 0, m_height = 0;
    bool m_sizeKnown = false;
    uint64_t m_fetchedVblank = ~uint64_t{0};
    uint64_t m_lastCaptureSlot = ~uint64_t{0};
    std::vector<uint8_t> m_lastCaptured;
    // The report period.
    bool m_periodStarted = false;
    std::chrono::steady_clock::time_point m_periodStart;
    uint64_t m_periodVblank = 0;
    uint32_t m_hostFrames = 0, m_blackFrames = 0;
    uint64_t m_lastBlackVblank = 0;
    uint32_t m_lastBlackDisplayBase = 0, m_lastBlackSourceBase = 0;
    uint64_t m_lastSwaps = 0, m_lastCompleted = 0, m_lastAudioFrames = 0, m_lastUnderruns = 0;
    uint64_t m_lastDropped = 0, m_lastPadded = 0;
};

// One frame's step. upload receives 640 x 512 RGBA8 images for the frame texture (renderer off); width and height
// receive the guest image's size (left as they are when nothing is known with the renderer on).
void recordPerfAndCaptures(CaptureState& state, GuestFrameSource& source,
                           const std::function<void(std::span<const uint8_t>)>& upload, int& width, int& height,
                           bool capturesOn, bool rendererOn);
