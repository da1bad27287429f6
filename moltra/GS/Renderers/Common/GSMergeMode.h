#pragma once

// The circuit merge's controls as the devices' output chains read them: PMODE's circuit enables, blend alpha
// source and background choice, EXTBUF's feedback input and its YUV modes, and the feedback writes they ask for.

#include <cstdint>

struct GSMergeMode {
    bool en1 = false, en2 = false;  // circuits 1 and 2 shown
    bool slbg = false;              // the background colour under circuit 1 in place of circuit 2
    uint32_t mmod = 0;              // circuit 1 blended by the fixed ALP (1) or by its own alpha (0)
    uint32_t fbin = 0;              // the circuit the feedback write takes (0: the merged output, 1: circuit 2)
    uint32_t emoda = 0, emodc = 0;  // the feedback write's alpha and colour YUV modes
    bool feedbackWrite1 = false;    // the merged picture is written back to the feedback target
    bool feedbackWrite2 = false;    // circuit 2 is written to the feedback target
    bool feedbackBlendsBackground = false;  // circuit 2 written back with SLBG: the background lies under it
    bool secondUsed = false;        // circuit 2 is sampled
};

inline GSMergeMode DecodeMergeMode(uint64_t pmode, uint64_t extbuf, bool hasFeedbackTarget) {
    GSMergeMode m;
    m.en1 = pmode & 1;
    m.en2 = (pmode >> 1) & 1;
    m.slbg = (pmode >> 7) & 1;
    m.mmod = (pmode >> 5) & 1;
    m.fbin = (extbuf >> 20) & 3;
    m.emoda = (extbuf >> 23) & 3;
    m.emodc = (extbuf >> 25) & 3;
    m.feedbackWrite2 = m.en2 && hasFeedbackTarget && m.fbin == 1;
    m.feedbackWrite1 = m.en1 && hasFeedbackTarget && m.fbin == 0;
    m.feedbackBlendsBackground = m.feedbackWrite2 && m.slbg;
    m.secondUsed = !m.slbg || m.feedbackBlendsBackground;
    return m;
}
