/*
 * Predicts the idle gap after a submission from its counterpart in an earlier frame and turns it
 * into spin iterations. NoteSubmission and NoteReadback append to the current frame's list while
 * stepping m_referencePosition through the reference frame's, so they must be called in the order
 * the work happens. NoteSubmissionTiming fills in times later by id, and NoteSpinTiming supplies
 * the rate. AdvanceFrame picks the next reference and reuses the oldest list. SpinCycles keeps no
 * state and trims a recommendation to the length to run.
 */
#include "moltra/GS/Renderers/Vulkan/ReadbackSpinPlanner.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr double kSpinDecay = 0.9375;
constexpr uint32_t kIndexMask = (1u << ReadbackSpinPlanner::kFrameShift) - 1;
// This is 0x2FFFFFFF. The four bits above the index could also hold frames 3 to 15, which have no
// list.
constexpr uint32_t kHighestId = (ReadbackSpinPlanner::kFrameCount << ReadbackSpinPlanner::kFrameShift) - 1;
constexpr int32_t kBaseSimilarity = 16;
constexpr int32_t kSameReadbackCount = 0x10000;
constexpr int32_t kMatchingReadback = 4096;
constexpr int32_t kBothEnded = 4096;
constexpr int32_t kEqualSize = 256;
constexpr int32_t kSimilarSize = 16;
// Spin margins: the spin ends this long before the next submission is predicted to start.
constexpr double kSpinBaseNs = 400000.0;
constexpr double kSpinBaseCalibratedNs = 200000.0;
constexpr double kSpinThresholdNs = 200000.0;
constexpr double kSpinMaximumNs = 16000000.0;
constexpr uint32_t kMinimumSpinMaximum = 1024;

uint32_t previousFrame(uint32_t frame, uint32_t back) {
    // Adding the count first keeps the unsigned subtraction from wrapping: one back from 0 is (0 +
    // 3 - 1) % 3 = 2.
    return (frame + ReadbackSpinPlanner::kFrameCount - back) % ReadbackSpinPlanner::kFrameCount;
}

bool similarSizes(int64_t a, int64_t b) {
    // Within a factor of two, inclusive: 10 matches 5 but not 4, and 0 matches only 0.
    return a * 2 >= b && b * 2 >= a;
}

size_t readbacksIn(const ReadbackSpinPlanner::History& list) {
    size_t count = 0;
    for (const ReadbackSpinPlanner::Event& e : list) count += !e.IsSubmission();
    return count;
}

}  // namespace

uint32_t ReadbackSpinPlanner::SpinCycles(double rate, bool calibrated, uint32_t recommended) {
    const auto base = static_cast<uint32_t>(rate * (calibrated ? kSpinBaseCalibratedNs : kSpinBaseNs));
    const uint32_t threshold = base + static_cast<uint32_t>(rate * kSpinThresholdNs);
    // The floor lets calibration through: at rate 0 the time limit is 0 as well, and would cut the
    // 128 cycles asked for to none.
    const uint32_t maximum = std::max(kMinimumSpinMaximum, static_cast<uint32_t>(rate * kSpinMaximumNs));
    // At 0.5 cycles per nanosecond, uncalibrated, base is 200000 and threshold 300000: a
    // recommendation of 500000 gives 300000, and one of 300000 gives 0.
    return recommended > threshold ? std::min(maximum, recommended - base) : 0;
}

void ReadbackSpinPlanner::NoteReadback() {
    m_frames[m_currentFrame].push_back({kReadback, 0, 0});
    // The reference moves past its own next read-back.
    const History& reference = m_frames[m_referenceFrame];
    // Read-backs bring the two frames back in step: in a reference of submission, submission,
    // read-back, submission, position 1 becomes 3, skipping a submission this frame did not make.
    while (m_referencePosition < reference.size() && reference[m_referencePosition].IsSubmission())
        ++m_referencePosition;
    if (m_referencePosition < reference.size()) ++m_referencePosition;
}

void ReadbackSpinPlanner::AdvanceFrame() {
    const uint32_t previous = previousFrame(m_currentFrame, 1);
    const uint32_t beforePrevious = previousFrame(m_currentFrame, 2);
    const History& current = m_frames[m_currentFrame];
    // Assumes the pattern of the last frames goes on. With frames alternating A B A B, the ending
    // B resembles the one two back, so the coming A refers to the previous A. A tie picks the
    // frame just ended.
    m_referenceFrame = FrameSimilarity(current, m_frames[previous]) >= FrameSimilarity(current, m_frames[beforePrevious])
                           ? m_currentFrame
                           : previous;
    m_referencePosition = 0;
    m_currentFrame = (m_currentFrame + 1) % kFrameCount;
    m_frames[m_currentFrame].clear();
}

const ReadbackSpinPlanner::Event* ReadbackSpinPlanner::FindNextSubmission(uint32_t frame) const {
    const History& list = m_frames[frame];
    for (size_t i = m_referencePosition + 1; i < list.size(); ++i)
        if (list[i].IsSubmission()) return &list[i];
    // When the frame is the previous one, this reaches into the current frame, where the
    // submission being noted is already listed.
    for (const Event& e : m_frames[(frame + 1) % kFrameCount])
        if (e.IsSubmission()) return &e;
    return nullptr;
}

ReadbackSpinPlanner::Submission ReadbackSpinPlanner::NoteSubmission(int64_t size) {
    History& current = m_frames[m_currentFrame];
    Submission out{(m_currentFrame << kFrameShift) | static_cast<uint32_t>(current.size()), 0};
    // Appended after the id took its index and before any Event pointer is taken, since next may
    // point into this list and growth would invalidate it.
    current.push_back({size, 0, 0});

    const History& reference = m_frames[m_referenceFrame];
    // The two frames are equal only before the first AdvanceFrame. A reference standing at a
    // read-back gives no advice and stays there until NoteReadback.
    if (m_referenceFrame != m_currentFrame && m_referencePosition < reference.size() &&
        reference[m_referencePosition].IsSubmission()) {
        const Event* ref = &reference[m_referencePosition];
        const Event* next = FindNextSubmission(m_referenceFrame);
        bool found = true;
        if (!next || !ref->IsTimed() || !next->IsTimed()) {
            // The frame before the previous one, at the same position, may have what the previous one lacks.
            if (m_referenceFrame == previousFrame(m_currentFrame, 1)) {
                const uint32_t earlier = previousFrame(m_currentFrame, 2);
                const History& list = m_frames[earlier];
                if (m_referencePosition < list.size() && list[m_referencePosition].IsSubmission()) {
                    ref = &list[m_referencePosition];
                    next = FindNextSubmission(earlier);
                }
            }
            found = next != nullptr;
        }
        if (found && ref->IsTimed() && next->IsTimed() && m_spinsPerNanosecond != 0.0 &&
            similarSizes(size, ref->size)) {
            // Leaves room for this submission to run an eighth longer than its counterpart. With
            // ref from 1000 to 9000 and next at 30000, the gap is 30000 - 10000 = 20000, or 10000
            // cycles at rate 0.5. The signed cast makes an overlap negative and survives a wrap of
            // the 32-bit times.
            const auto gap = static_cast<int32_t>(next->begin - (ref->end + (ref->end - ref->begin) / 8));
            if (gap > 0) out.recommendedCycles = static_cast<uint32_t>(gap * m_spinsPerNanosecond);
        }
        ++m_referencePosition;
    }
    if (m_spinsPerNanosecond == 0.0) out.recommendedCycles = kCalibrationCycles;
    return out;
}

void ReadbackSpinPlanner::NoteSubmissionTiming(uint32_t id, uint32_t begin, uint32_t end) {
    if (id > kHighestId) return;
    History& list = m_frames[id >> kFrameShift];
    const uint32_t index = id & kIndexMask;
    // Slots are reused, so times must arrive before AdvanceFrame clears the frame they belong to.
    if (index >= list.size()) return;
    list[index].begin = begin;
    list[index].end = end;
}

void ReadbackSpinPlanner::NoteSpinTiming(uint32_t cycles, uint32_t begin, uint32_t end) {
    m_decayedSpinCycles = m_decayedSpinCycles * kSpinDecay + cycles;
    // Both sums fade by 1/16 per sample, so recent and longer spins weigh more. 128 cycles in 256
    // ns give 0.5; another 128 in 512 ns give 248 / 752, about 0.33.
    m_decayedSpinTime = m_decayedSpinTime * kSpinDecay + static_cast<uint32_t>(end - begin);
    m_spinsPerNanosecond = m_decayedSpinTime > 0.0 ? m_decayedSpinCycles / m_decayedSpinTime : 0.0;
}

// Walks both lists at once, skipping submissions until read-backs line up. For {10, read-back} and
// {10, 4, read-back} the score is 16 - 1 + 65536 + 256 + 4096 + 4096 = 73999.
int32_t ReadbackSpinPlanner::FrameSimilarity(const History& a, const History& b) {
    int32_t score = kBaseSimilarity - std::abs(static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size()));
    if (readbacksIn(a) == readbacksIn(b)) score += kSameReadbackCount;
    size_t i = 0, j = 0;
    for (;;) {
        // A's end is tested first, so that two lists ending together earn their bonus.
        if (i == a.size()) return j == b.size() ? score + kBothEnded : score;
        if (j == b.size()) return score;
        const Event& x = a[i];
        const Event& y = b[j];
        if (!x.IsSubmission() && !y.IsSubmission()) {
            score += kMatchingReadback;
            ++i, ++j;
        } else if (!x.IsSubmission()) {
            ++j;
        } else if (!y.IsSubmission()) {
            ++i;
        } else {
            if (x.size == y.size)
                score += kEqualSize;
            else if (similarSizes(x.size, y.size))
                score += kSimilarSize;
            ++i, ++j;
        }
    }
}
