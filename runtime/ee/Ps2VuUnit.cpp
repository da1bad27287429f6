#include "runtime/ee/Ps2VuUnit.h"

void Ps2VuUnit::reset() {
    m_pc = 0;
    m_top = 0;
    m_itop = 0;
    m_stoppedByD = m_stoppedByT = false;
    m_runs = 0;
}

void Ps2VuUnit::startMicroProgram(uint32_t startPc, const Ps2VuRun& run) {
    m_pc = startPc;
    execute(run);
}

void Ps2VuUnit::execute(const Ps2VuRun& run) {
    m_top = run.top;
    m_itop = run.itop;
    ++m_runs;
}
