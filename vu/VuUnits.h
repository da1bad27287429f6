#pragma once

// The VU units the mqvu layer drives: the interpreters InterpVU0 and InterpVU1 and the micro-program
// recompilers recMicroVU0 and recMicroVU1, with the recompiler services the layer calls.
//
// The interpreters run micro programs pair by pair with the VU's pipeline timing and float rules. The
// recompilers are seams that answer their names and do nothing else: vuMqvuUnits() hands them to the layer as
// not available, so a configuration selecting one is refused and the runtime keeps VU1 programs on its own
// interpreter.

#include <cstdint>

#include "ext/mqvu/shim/Mqvu.h"

// A unit that answers its names and does nothing else.
class VuSeamUnit : public BaseVUmicroCPU {
public:
    VuSeamUnit(int32_t unitIndex, bool isInterpreter, const char* shortTag, const char* displayName)
        : BaseVUmicroCPU(unitIndex, isInterpreter), m_shortTag(shortTag), m_displayName(displayName) {}
    const char* ShortTag() const override { return m_shortTag; }
    const char* DisplayName() const override { return m_displayName; }
    size_t CodeCacheBytes() const override { return 0; }
    void Release() override {}
    void ResetUnit() override {}
    void SetEntryPc(uint32_t) override {}
    void RunCycles(uint32_t) override {}
    void StepOne() override {}
    void InvalidateRange(uint32_t, uint32_t) override {}
    void ContinueKick() override {}

private:
    const char* m_shortTag;
    const char* m_displayName;
};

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
class recMicroVU0 final : public VuSeamUnit {
public:
    recMicroVU0() : VuSeamUnit(0, false, "mVU0", "microVU0 Recompiler") {}
};
class recMicroVU1 final : public VuSeamUnit {
public:
    recMicroVU1() : VuSeamUnit(1, false, "mVU1", "microVU1 Recompiler") {}
};

// The recompiler services. No recompiler state exists yet: setting a unit up, moving its cache end, and the
// micro-memory change and memo hooks do nothing, and the caches report no use.
void recVuInitUnit0();
void recVuInitUnit1();
void recVuSetCacheEnd(uint32_t vu, uint8_t* end);
void recVuCacheUsage(uint32_t vu, uint64_t& usedBytes, uint32_t& programs);
void recVuClearRange(uint32_t offset, uint32_t length);
void recVuClearStateMemo();

// The four units (one instance each, for the life of the process) and the services, as mqvuInstallUnits takes
// them.
MqvuUnits vuMqvuUnits();
