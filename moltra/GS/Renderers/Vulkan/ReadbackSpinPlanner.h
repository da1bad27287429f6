#pragma once

// How long the GPU should spin after a submission so that it keeps its clocks while the CPU waits for a read-back.
// It keeps, for the last three frames, the submissions (their draw counts) and read-backs in order with their GPU
// begin and end times, and learns how many spin iterations the GPU runs per nanosecond. A submission that matches
// one of a similar earlier frame followed by a gap gets the gap's worth of iterations; until the rate is known
// every recommendation is a short calibration spin. Times are nanoseconds, low 32 bits.

#include <array>
#include <cstdint>
#include <vector>

class ReadbackSpinPlanner {
public:
    static constexpr uint32_t kFrameCount = 3;
    static constexpr uint32_t kCalibrationCycles = 128;
    static constexpr uint32_t kFrameShift = 28;  // a submission id is (frame << 28) | index in its frame
    static constexpr int64_t kReadback = -1;     // the work size that marks a read-back

    struct Event {
        int64_t size = 0;  // draws of a submission, kReadback for a read-back
        uint32_t begin = 0;
        uint32_t end = 0;  // begin == end: not timed
        bool IsSubmission() const { return size >= 0; }
        bool IsTimed() const { return begin != end; }
    };
    using History = std::vector<Event>;

    struct Submission {
        uint32_t id = 0;
        uint32_t recommendedCycles = 0;
    };

    void NoteReadback();
    // The current frame ends; the reference for the next is the earlier frame that resembles it most.
    void AdvanceFrame();
    Submission NoteSubmission(int64_t size);
    void NoteSubmissionTiming(uint32_t id, uint32_t begin, uint32_t end);
    void NoteSpinTiming(uint32_t cycles, uint32_t begin, uint32_t end);
    // The iterations to spin for a recommendation: none up to a safety margin above the spin's own base margin,
    // else the recommendation less the base, at most 16 ms worth (and at least 1024).
    static uint32_t SpinCycles(double spinsPerNanosecond, bool calibratedTimestamps, uint32_t recommended);
    // Higher for lists of the same shape: equal readback counts first, then matching events in order.
    static int32_t FrameSimilarity(const History& a, const History& b);
    // The first submission after the reference position in a frame, else the first of the frame after it.
    const Event* FindNextSubmission(uint32_t frame) const;

    double SpinsPerNanosecond() const { return m_spinsPerNanosecond; }
    const History& FrameHistory(uint32_t frame) const { return m_frames[frame]; }
    uint32_t CurrentFrame() const { return m_currentFrame; }

private:
    double m_spinsPerNanosecond = 0.0;
    double m_decayedSpinTime = 0.0;
    double m_decayedSpinCycles = 0.0;
    std::array<History, kFrameCount> m_frames;
    uint32_t m_currentFrame = 0;
    uint32_t m_referenceFrame = 0;
    uint32_t m_referencePosition = 0;
};
