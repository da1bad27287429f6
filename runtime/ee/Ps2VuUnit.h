#pragma once
// One of the runtime's own VU units (0 or 1): its state and the two ways a program runs on it,
// started at an address (MSCAL, VCALLMS) or continued from where it stopped (MSCNT).
//
// Today the unit keeps its registers and stop state; the micro-instruction interpreter joins
// behind the same calls.

#include <cstdint>

class GsFrontEnd;

// What one run works against.
struct Ps2VuRun {
    uint8_t* microMemory = nullptr;
    uint8_t* dataMemory = nullptr;
    uint32_t microSize = 0;
    uint32_t dataSize = 0;
    GsFrontEnd* xgkickTarget = nullptr;  // VU1 only
    uint32_t maxSteps = 0;
    bool dBitBreak = false;  // a D bit stops the program
    bool tBitBreak = false;  // a T bit stops the program
    uint32_t top = 0;
    uint32_t itop = 0;
};

class Ps2VuUnit {
public:
    explicit Ps2VuUnit(unsigned index) : m_index(index) {}

    unsigned index() const { return m_index; }

    void reset();
    void startMicroProgram(uint32_t startPc, const Ps2VuRun& run);
    void execute(const Ps2VuRun& run);

    void clearStopFlags() { m_stoppedByD = m_stoppedByT = false; }
    bool stoppedByDBit() const { return m_stoppedByD; }
    bool stoppedByTBit() const { return m_stoppedByT; }
    uint32_t pc() const { return m_pc; }
    uint32_t top() const { return m_top; }
    uint32_t itop() const { return m_itop; }
    uint64_t runCount() const { return m_runs; }

private:
    unsigned m_index;
    uint32_t m_pc = 0;
    uint32_t m_top = 0;
    uint32_t m_itop = 0;
    bool m_stoppedByD = false;
    bool m_stoppedByT = false;
    uint64_t m_runs = 0;
};
