#pragma once

// The host-register allocator of one VU's compiler: VF registers, ACC and I in xmm0-xmm14, VI registers in
// general registers. It loads values on first use, remembers which copies are modified, writes them back to
// the VU's register block when a register is reused or flushed, and merges partial writes.

#include <cstdint>

#include "common/emitter/Emitter.h"

// VF numbers beyond VF0-VF31 in the xmm slots.
inline constexpr int kVuAccReg = 32;
inline constexpr int kVuIReg = 33;

struct VuXmmSlot {
    int32_t vfNumber;   // -1 temporary or free, 0-31 VFn, 32 ACC, 33 I
    int32_t writeMask;  // x 8, y 4, z 2, w 1 modified and not written back; 0 a clean full copy
    int32_t lastUse;
    uint8_t inUse;    // held by the instruction being compiled
    uint8_t fromVf0;  // loaded from VF0: needs no clamping
};

struct VuGprSlot {
    int32_t viNumber;  // -1 none, 0-15 VIn
    int32_t lastUse;
    uint8_t inUse;
    uint8_t modified;
    uint8_t upperCleared;  // bits 16-31 are known zero
    uint8_t allocatable;
};

class VuRegAllocator {
public:
    static constexpr int kXmmSlots = 15;  // xmm15 holds Q and P
    static constexpr int kGprSlots = 16;

    explicit VuRegAllocator(int32_t index);

    void resetAllocator(bool macroMode);

    // loadVf/writeVf -1 for none; (-1, -1, 0, true) is a plain temporary.
    EmitterReg bindVfReg(int loadVf, int writeVf, int writeMask, bool copyOnWrite);
    EmitterReg bindViReg(int viLoad, int viWrite, bool backup = false, bool noWrite = false);
    void clearNeeded(EmitterReg reg);
    void writeBackReg(EmitterReg reg, bool invalidate);
    void writeBackGpr(EmitterReg reg, bool invalidate);
    void dropXmmSlot(EmitterReg reg);
    void dropVfCopies(int vf);
    void unbindVi(int vi, bool& backup);
    void saveOldVi(EmitterReg reg);
    void readViInto(EmitterReg dst, int vi, bool signExtend);
    // The slot to take next; ends the process when every usable slot is held by the instruction.
    int pickXmmSlot(int vf);
    int pickGprSlot(int vi);
    void flushRegisters(bool forget);
    void flushVolatileRegisters(bool forgetAll);
    void writeBackModified();

    const VuXmmSlot& xmmSlot(int i) const { return m_xmm[i]; }
    const VuGprSlot& gprSlot(int i) const { return m_gpr[i]; }
    int32_t index() const { return m_index; }

private:
    void emptyXmm(int i);
    void emptyGpr(int i);
    void storeXmm(int i);  // the write-back store of a modified slot
    void storeGpr(int i);
    void loadIRegister(EmitterReg reg, int mask);
    bool isVolatileGpr(int i) const;

    VuXmmSlot m_xmm[kXmmSlots];
    VuGprSlot m_gpr[kGprSlots];
    uint32_t m_useClock = 0;
    int32_t m_index;
    bool m_macroMode = false;
};
