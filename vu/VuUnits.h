#pragma once

// The VU units the mqvu layer drives: the interpreters InterpVU0 and InterpVU1 and the micro-program
// recompilers recMicroVU0 and recMicroVU1, with the recompiler services the layer calls.
//
// The interpreters run micro programs pair by pair with the VU's pipeline timing and float rules. The
// recompilers compile micro programs into linked blocks of host code, with the pipeline timing, the flag
// instances, the branch ends, the D/T stops and the XGKICK sequences, and run them through generated
// dispatchers; every instruction has its translator. vuMqvuUnits() hands all four units to the layer as
// available.

#include <cstdint>

#include "ext/mqvu/shim/Mqvu.h"

// The interpreter of VU `Vu` (0 or 1). It holds no state of its own: everything lives in the VU's
// VuUnitState. RunCycles runs pairs from TPC (a pair index) while the VU's busy bit in VPU_STAT is set, under
// the VU's MXCSR word, which it puts back on every way out.
template <unsigned Vu>
class InterpVuUnit : public BaseVUmicroCPU {
public:
    InterpVuUnit() : BaseVUmicroCPU(Vu, true) {}
    const char* ShortTag() const override;
    const char* DisplayName() const override;
    size_t CodeCacheBytes() const override { return 0; }
    void Release() override {}
    void ResetUnit() override;
    void SetEntryPc(uint32_t bytePc) override;
    void RunCycles(uint32_t cycles) override;
    void StepOne() override;
    void InvalidateRange(uint32_t, uint32_t) override {}
    void ContinueKick() override {}
};
extern template class InterpVuUnit<0>;
extern template class InterpVuUnit<1>;

class InterpVU0 final : public InterpVuUnit<0> {};
class InterpVU1 final : public InterpVuUnit<1> {};

// The micro-program recompiler of VU `Vu`. Its state lives in the VU's VuProgramCache (vu/VuRec.h), set up
// by recVuInitUnit0/1 before the first ResetUnit. RunCycles runs from TPC (a pair index) through the VU's
// generated run entry while the VU's busy bit in VPU_STAT is set, under the VU's MXCSR word, which it puts back
// on every way out. ContinueKick does nothing: nothing starts
// an XGKICK that waits to be resumed.
template <unsigned Vu>
class RecMicroVuUnit : public BaseVUmicroCPU {
public:
    RecMicroVuUnit() : BaseVUmicroCPU(Vu, false) {}
    ~RecMicroVuUnit() override;
    const char* ShortTag() const override;
    const char* DisplayName() const override;
    size_t CodeCacheBytes() const override { return 0; }
    void Release() override;
    void ResetUnit() override;
    void SetEntryPc(uint32_t bytePc) override;
    void RunCycles(uint32_t cycles) override;
    void StepOne() override {}
    void InvalidateRange(uint32_t addr, uint32_t size) override;
    void ContinueKick() override {}
};
extern template class RecMicroVuUnit<0>;
extern template class RecMicroVuUnit<1>;

class recMicroVU0 final : public RecMicroVuUnit<0> {};
class recMicroVU1 final : public RecMicroVuUnit<1> {};

// The recompiler services the layer calls.
void recVuInitUnit0();
void recVuInitUnit1();
void recVuSetCacheEnd(uint32_t vu, uint8_t* end);
void recVuCacheUsage(uint32_t vu, uint64_t& usedBytes, uint32_t& programs);
// After a change of VU1 micro memory: the slot references of VU1 are forgotten, and with the state memo on
// saved and, for an image seen before, restored. Neither argument is used.
void recVuClearRange(uint32_t offset, uint32_t length);
void recVuClearStateMemo();

// The four units (one instance each, for the life of the process) and the services, as mqvuInstallUnits takes
// them.
MqvuUnits vuMqvuUnits();
