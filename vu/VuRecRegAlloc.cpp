// The VU register allocator.

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "vu/VuRec.h"

namespace {

constexpr const char* kSource = "vu/VuRecRegAlloc";

// Never handed out: the scratch registers rax and rcx, rsp, and r12-r15 with the status-flag instances.
constexpr bool kReservedGpr[16] = {true,  true,  false, false, true, false, false, false,
                                   false, false, false, false, true, true,  true,  true};
// Both indices are named because resetAllocator sets their allocatable flags itself. The table
// above supplies the flags of the other registers.
constexpr int kRbx = 3;
constexpr int kRbp = 5;
// Caller-saved under the host calling convention.
constexpr bool kVolatileGpr[16] = {true, true, true, false, false, false, false, false,
                                   true, true, true, true,  false, false, false, false};
// These tables match the Windows x64 convention, where rsi, rdi and xmm6 upward survive a call.
// flushVolatileRegisters goes by them.
constexpr int kVolatileXmm = 6;  // xmm0-xmm5

constexpr VuXmmSlot kEmptyXmm{-1, 0, 0, 0, 0};

// The first field is the operand width in bytes and the second the host register number, so
// gpr16(3) and gpr32(3) name the same register at different widths.
EmitterReg xmmReg(int i) {
    return EmitterReg{16, i};
}
EmitterReg gpr32(int i) {
    return EmitterReg{4, i};
}
EmitterReg gpr16(int i) {
    return EmitterReg{2, i};
}

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

// One-lane masks matter because the value of a single component is worked on in lane 0, whichever
// component it belongs to.
bool isSingle(int mask) {
    return mask == 1 || mask == 2 || mask == 4 || mask == 8;
}

// PSHUFD immediates that bring a single component into lane 0.
int laneZeroShuffle(int mask) {
    // Mask 4 (y) gives immediate 1, which copies source lane 1 into lane 0. Mask 8 (x) yields -1
    // because x already sits in lane 0, and masks of several lanes yield -1 because they keep
    // their layout.
    switch (mask) {
        case 4:
            return 1;
        case 2:
            return 2;
        case 1:
            return 3;
        default:
            return -1;
    }
}

}  // namespace

VuRegAllocator::VuRegAllocator(int32_t index) : m_index(index) {
    // The allocatable flags have to be set before the reset, since emptyGpr carries over whatever
    // flag it finds.
    for (int i = 0; i < kGprSlots; ++i) m_gpr[i] = VuGprSlot{-1, 0, 0, 0, 0, static_cast<uint8_t>(!kReservedGpr[i])};
    resetAllocator(false);
}

void VuRegAllocator::emptyXmm(int i) {
    m_xmm[i] = kEmptyXmm;
}

void VuRegAllocator::emptyGpr(int i) {
    const uint8_t allocatable = m_gpr[i].allocatable;
    m_gpr[i] = VuGprSlot{-1, 0, 0, 0, 0, allocatable};
}

// Forgets every binding without emitting a store, so values still marked modified are lost unless
// they were flushed first.
void VuRegAllocator::resetAllocator(bool macroMode) {
    for (int i = 0; i < kXmmSlots; ++i) emptyXmm(i);
    for (int i = 0; i < kGprSlots; ++i) emptyGpr(i);
    m_useClock = 0;
    m_macroMode = macroMode;
    // rbx is handed out only while the emitter has no base address. The test is repeated on each
    // reset, so a change of base takes effect at the next one.
    m_gpr[kRbx].allocatable = emitBaseAddress() == 0;
    m_gpr[kRbp].allocatable = 1;
}

// Prefers a slot bound to nothing, then the least recently used one that the instruction does not
// hold. The choice may still contain a modified value, so the caller has to write it back before
// loading over it.
int VuRegAllocator::pickXmmSlot(int) {
    for (int i = 0; i < kXmmSlots; ++i)
        if (!m_xmm[i].inUse && m_xmm[i].vfNumber < 0) return i;
    int chosen = -1;
    // With equal stamps the comparison lets the higher index win.
    for (int i = 0; i < kXmmSlots; ++i)
        if (!m_xmm[i].inUse && (chosen < 0 || m_xmm[i].lastUse <= m_xmm[chosen].lastUse)) chosen = i;
    if (chosen < 0)
        ReportAssertionFailure(kSource, __LINE__, "VuRegAllocator::pickXmmSlot",
                               "every xmm register is held by the instruction being compiled");
    return chosen;
}

// Same policy as pickXmmSlot, limited to allocatable registers. Nothing is stored here, so
// bindViReg calls writeBackGpr on the result.
int VuRegAllocator::pickGprSlot(int) {
    const auto usable = [this](int i) { return m_gpr[i].allocatable && !m_gpr[i].inUse; };
    for (int i = 0; i < kGprSlots; ++i)
        if (usable(i) && m_gpr[i].viNumber < 0) return i;
    int chosen = -1;
    for (int i = 0; i < kGprSlots; ++i)
        if (usable(i) && (chosen < 0 || m_gpr[i].lastUse <= m_gpr[chosen].lastUse)) chosen = i;
    if (chosen < 0)
        ReportAssertionFailure(kSource, __LINE__, "VuRegAllocator::pickGprSlot",
                               "every general register is held by the instruction being compiled");
    return chosen;
}

void VuRegAllocator::loadIRegister(EmitterReg reg, int mask) {
    int bound = -1;
    for (int i = 0; i < kGprSlots; ++i)
        if (m_gpr[i].viNumber == kViI) bound = i;
    if (bound >= 0)
        emitMovd(reg, gpr32(bound));
    else
        emitMovssLoad(reg, at(&recVuRegisters(m_index).vi[kViI], 4));
    if (!isSingle(mask)) emitShufps(reg, reg, reg, 0);
}

// Looks for a cached copy first and loads from the register block otherwise. The returned slot
// stays held until clearNeeded, which also settles what a write does to other copies of the same
// VF.
EmitterReg VuRegAllocator::bindVfReg(int loadVf, int writeVf, int writeMask, bool copyOnWrite) {
    ++m_useClock;
    const int32_t stamp = static_cast<int32_t>(m_useClock);
    if (loadVf >= 0) {
        int found = -1;
        for (int i = 0; i < kXmmSlots && found < 0; ++i) {
            const VuXmmSlot& s = m_xmm[i];
            // Only a clean copy or a fully written one can serve as a source. A partly written
            // slot lacks valid values in its other lanes.
            if (s.vfNumber == loadVf && (s.writeMask == 0 || (s.writeMask == 15 && s.vfNumber != 0))) found = i;
        }
        if (found >= 0) {
            int z = found;
            // The source keeps its own register and the write gets another, so the old value
            // remains readable and can later take the merge in clearNeeded.
            if (writeVf >= 0 && copyOnWrite) {
                z = pickXmmSlot(writeVf);
                // The slot picked may be the source itself if that is the oldest one free. Its
                // modified value is then stored here, and the move below is skipped because the
                // data is already in place.
                writeBackReg(xmmReg(z), true);
                if (const int shuffle = laneZeroShuffle(writeMask); shuffle >= 0)
                    emitSimdImm(SimdOp::Pshufd, xmmReg(z), xmmReg(found), static_cast<uint8_t>(shuffle));
                else if (z != found)
                    emitSimdMove(SimdMoveOp::Movaps, xmmReg(z), xmmReg(found));
                m_xmm[found].lastUse = stamp;
                m_xmm[z] = {writeVf, writeMask, 0, 0, static_cast<uint8_t>(loadVf == 0)};
            } else if (writeVf >= 0) {
                // The slot is about to be renamed, so a modified value has to reach memory first.
                // A full overwrite of the same VF needs no store, because the old value is dead.
                if (!(loadVf == writeVf && writeMask == 15)) writeBackReg(xmmReg(found), true);
                if (const int shuffle = laneZeroShuffle(writeMask); shuffle >= 0)
                    emitSimdImm(SimdOp::Pshufd, xmmReg(found), xmmReg(found), static_cast<uint8_t>(shuffle));
                m_xmm[z].vfNumber = writeVf;
                m_xmm[z].writeMask = writeMask;
                m_xmm[z].fromVf0 = loadVf == 0;
            }
            m_xmm[z].lastUse = stamp;
            m_xmm[z].inUse = 1;
            return xmmReg(z);
        }
    }

    const int z = pickXmmSlot(writeVf);
    writeBackReg(xmmReg(z), true);
    const EmitterReg reg = xmmReg(z);
    VuUnitState& regs = recVuRegisters(m_index);
    if (writeVf >= 0) {
        if (loadVf == 0) {
            // VF0 is the constant (0, 0, 0, 1). Only w is nonzero, so a mask without bit 1 can use
            // a zeroed register instead of a load.
            if (writeMask & 1)
                recVuLoadVf(reg, at(&regs.vf[0]), writeMask);
            else
                emitSimd(SimdOp::Pxor, reg, reg, reg);
        } else if (loadVf == kVuIReg) {
            loadIRegister(reg, writeMask);
        } else if (loadVf == kVuAccReg) {
            recVuLoadVf(reg, at(&regs.acc), writeMask);
        } else if (loadVf > 0) {
            recVuLoadVf(reg, at(&regs.vf[loadVf]), writeMask);
        }
        m_xmm[z] = {writeVf, writeMask, 0, 0, 0};
    } else {
        if (loadVf == kVuIReg) {
            loadIRegister(reg, writeMask);
            if (isSingle(writeMask)) emitShufps(reg, reg, reg, 0);  // a read is always all four lanes
        } else if (loadVf == kVuAccReg) {
            emitSimdLoad(SimdMoveOp::Movaps, reg, at(&regs.acc));
        } else if (loadVf >= 0) {
            emitSimdLoad(SimdMoveOp::Movaps, reg, at(&regs.vf[loadVf]));
        }
        // Mask 0 marks a clean full copy that later reads can share. With loadVf at -1 nothing was
        // loaded, and the slot is a temporary whose contents are undefined.
        m_xmm[z] = {loadVf, 0, 0, 0, 0};
    }
    m_xmm[z].fromVf0 = loadVf == 0;
    m_xmm[z].lastUse = stamp;
    m_xmm[z].inUse = 1;
    return reg;
}

// Ends the instruction's hold on a register. For a written xmm slot it also restores a single
// current copy of that VF, so it must be called after the instruction's result is in the register.
void VuRegAllocator::clearNeeded(EmitterReg reg) {
    if (!reg.isSimd()) {
        if (reg.id >= 0 && reg.id < kGprSlots) m_gpr[reg.id].inUse = 0;
        return;
    }
    const int r = reg.id;
    if (r < 0 || r >= kXmmSlots) return;
    VuXmmSlot& slot = m_xmm[r];
    slot.inUse = 0;
    // A clean copy stays cached for later reads, and a plain temporary becomes free just by losing
    // its hold.
    if (slot.writeMask == 0) return;
    // Writes to VF0 and to temporaries have no destination, so the result is thrown away.
    if (slot.vfNumber <= 0) {
        emptyXmm(r);
        return;
    }
    // Suppose xmm2 holds VF5 and xmm4 wrote mask 8 of it. The x lane is merged into xmm2, which
    // becomes mask 15, and xmm4 is emptied. A full write in xmm4 would instead empty xmm2, whose
    // value is out of date.
    const bool merge = slot.writeMask < 15;
    bool merged = false;
    for (int j = 0; j < kXmmSlots; ++j) {
        if (j == r || m_xmm[j].vfNumber != slot.vfNumber) continue;
        if (m_xmm[j].writeMask > 0 && m_xmm[j].writeMask < 15)
            ConsoleDevErrorf("microVU Error: clearNeeded() [%d]", slot.vfNumber);
        if (merge && !merged) {
            recVuMergeLanes(xmmReg(j), reg, slot.writeMask, true);
            m_xmm[j].writeMask = 15;
            m_xmm[j].lastUse = static_cast<int32_t>(m_useClock);
            merged = true;
        } else {
            emptyXmm(j);
        }
    }
    // Without another copy to merge into, the written lanes go straight to memory and the slot is
    // freed.
    if (merged)
        emptyXmm(r);
    else if (merge)
        writeBackReg(reg, true);
}

void VuRegAllocator::storeXmm(int i) {
    const VuXmmSlot& slot = m_xmm[i];
    VuUnitState& regs = recVuRegisters(m_index);
    if (slot.vfNumber == kVuIReg)
        emitMovssStore(at(&regs.vi[kViI], 4), xmmReg(i));
    else if (slot.vfNumber == kVuAccReg)
        recVuStoreVf(xmmReg(i), at(&regs.acc), slot.writeMask, true);
    else
        recVuStoreVf(xmmReg(i), at(&regs.vf[slot.vfNumber]), slot.writeMask, true);
}

// Stores a modified slot and does nothing for a clean one. The slot loses its hold as well, so a
// register that the current instruction still needs must be bound again.
void VuRegAllocator::writeBackReg(EmitterReg reg, bool invalidate) {
    const int r = reg.id;
    if (r < 0 || r >= kXmmSlots) return;
    VuXmmSlot& slot = m_xmm[r];
    if (slot.writeMask == 0) return;
    if (slot.vfNumber <= 0) {
        emptyXmm(r);
        return;
    }
    storeXmm(r);
    if (invalidate) {
        // Other copies were loaded before this value was written and would now disagree with
        // memory. Copies held by the instruction are left alone, as it may still read them.
        for (int j = 0; j < kXmmSlots; ++j) {
            if (j == r || m_xmm[j].inUse || m_xmm[j].vfNumber != slot.vfNumber) continue;
            if (m_xmm[j].writeMask > 0 && m_xmm[j].writeMask < 15)
                ConsoleDevErrorf("microVU Error: writeBackReg() [%d]", slot.vfNumber);
            emptyXmm(j);
        }
    }
    // After a full write the register equals memory and can stay as a clean copy. After a partial
    // one the remaining lanes are not those of the VF, so the slot must not be found by a later
    // read.
    if (slot.writeMask == 15) {
        slot.writeMask = 0;
        slot.inUse = 0;
        slot.lastUse = static_cast<int32_t>(m_useClock);
    } else {
        emptyXmm(r);
    }
}

void VuRegAllocator::dropXmmSlot(EmitterReg reg) {
    if (reg.id >= 0 && reg.id < kXmmSlots) emptyXmm(reg.id);
}

// Discards modified copies too, without a store, so the caller must no longer need the cached
// value.
void VuRegAllocator::dropVfCopies(int vf) {
    for (int i = 0; i < kXmmSlots; ++i)
        if (m_xmm[i].vfNumber == vf) emptyXmm(i);
}

// VI0 to VI15 are 16 bits wide, so only the low half is stored. Other numbers, such as I, are
// skipped. The modified flag is left for the caller to clear.
void VuRegAllocator::storeGpr(int i) {
    const VuGprSlot& slot = m_gpr[i];
    if (slot.modified && slot.viNumber >= 0 && slot.viNumber < 16)
        emitMov(at(&recVuRegisters(m_index).vi[slot.viNumber], 2), gpr16(i));
}

void VuRegAllocator::writeBackGpr(EmitterReg reg, bool invalidate) {
    const int r = reg.id;
    if (r < 0 || r >= kGprSlots) return;
    VuGprSlot& slot = m_gpr[r];
    if (!slot.modified || slot.viNumber < 0 || slot.viNumber >= 16) return;
    storeGpr(r);
    // Here invalidate only clears the modified flag. The binding remains, and the register goes on
    // as a clean copy until the caller rebinds it.
    if (invalidate) slot.modified = 0;
}

void VuRegAllocator::saveOldVi(EmitterReg reg) {
    emitMov(at(&recVuProgramCache(static_cast<uint32_t>(m_index)).oldViValue, 4), reg.withSize(4));
}

// Drops the cached value without storing it, because the caller is about to overwrite that VI. If
// a backup is wanted, it is taken from the register first, and clearing the caller's flag prevents
// a second save.
void VuRegAllocator::unbindVi(int vi, bool& backup) {
    for (int i = 0; i < kGprSlots; ++i) {
        VuGprSlot& slot = m_gpr[i];
        if (slot.viNumber != vi) continue;
        if (backup) {
            saveOldVi(gpr32(i));
            backup = false;
        }
        slot.viNumber = -1;
        slot.modified = 0;
        slot.upperCleared = 0;
        if (!slot.inUse) slot.lastUse = 0;
        // Stopping at the first match is enough: bindViReg unbinds the destination before
        // rebinding, so a VI is in at most one general register.
        return;
    }
}

// The backup saves the value the destination VI had before this instruction, so every path has to
// emit it before that value is overwritten.
EmitterReg VuRegAllocator::bindViReg(int viLoad, int viWrite, bool backup, bool noWrite) {
    const int32_t stamp = static_cast<int32_t>(m_useClock++);
    VuUnitState& regs = recVuRegisters(m_index);
    const auto loadVi = [&](int target, int vi) {
        emitMovExtendWord(WordExtend::Zero, gpr32(target), at(&regs.vi[vi], 2));
    };

    if (viWrite == 0) {  // VI0 stays zero: the write goes to a scratch register bound to nothing
        const int r = pickGprSlot(viWrite);
        writeBackGpr(gpr32(r), true);
        emitAlu(AluOp::Xor, gpr32(r), gpr32(r));
        m_gpr[r] = VuGprSlot{-1, stamp, 1, 0, 1, m_gpr[r].allocatable};
        return gpr32(r);
    }

    if (viLoad >= 0) {
        int found = -1;
        for (int i = 0; i < kGprSlots && found < 0; ++i)
            if (m_gpr[i].viNumber == viLoad) found = i;
        if (found >= 0) {
            // Stamping the source first makes it the last choice when pickGprSlot looks for a
            // destination.
            m_gpr[found].lastUse = stamp;
            int chosen = found;
            if (viWrite >= 0 && viWrite != viLoad) {
                unbindVi(viWrite, backup);
                const int z = pickGprSlot(viWrite);
                writeBackGpr(gpr32(z), true);
                // The flag is still set only if no register held the old value. It is then loaded
                // from memory, using the destination as a scratch register before the source is
                // copied in.
                if (backup && m_gpr[z].viNumber != viWrite) {
                    loadVi(z, viWrite);
                    saveOldVi(gpr32(z));
                    backup = false;
                }
                if (noWrite)
                    emitMovExtendWord(WordExtend::Zero, gpr32(z), gpr16(found));
                else
                    emitMov(gpr32(z), gpr32(found));
                m_gpr[z].upperCleared = noWrite;
                m_gpr[z].viNumber = viWrite;
                m_gpr[z].modified = 1;
                m_gpr[z].lastUse = stamp;
                chosen = z;
            } else if (viWrite == viLoad) {
                m_gpr[found].upperCleared = 0;
                m_gpr[found].viNumber = viWrite;
                m_gpr[found].modified = 1;
            } else if (viWrite < 0 && noWrite && !m_gpr[found].upperCleared) {
                emitMovExtendWord(WordExtend::Zero, gpr32(found), gpr16(found));
                m_gpr[found].upperCleared = 1;
            }
            m_gpr[chosen].inUse = 1;
            // The instruction itself has not been emitted yet, so the register still holds the old
            // value.
            if (backup) saveOldVi(gpr32(chosen));
            return gpr32(chosen);
        }
    }

    if (viWrite >= 0) unbindVi(viWrite, backup);
    const int r = pickGprSlot(viWrite);
    writeBackGpr(gpr32(r), true);
    // The destination's old value passes through the new register before the source is loaded into
    // it. If both are the same VI, the source load brings in the old value and the save further
    // down covers it.
    if (backup && viLoad >= 0 && viWrite > 0 && viLoad != viWrite) {
        loadVi(r, viWrite);
        saveOldVi(gpr32(r));
        backup = false;
    }
    if (viLoad > 0)
        loadVi(r, viLoad);
    else if (viLoad == 0)
        emitAlu(AluOp::Xor, gpr32(r), gpr32(r));
    VuGprSlot& slot = m_gpr[r];
    slot.viNumber = viLoad;
    slot.modified = 0;
    slot.upperCleared = 1;
    if (viWrite >= 0) {
        slot.viNumber = viWrite;
        slot.modified = 1;
        slot.upperCleared = 0;
        if (backup) {
            // A pure write loads nothing, so the old value has to be fetched just for the backup.
            if (viLoad < 0 && viWrite > 0) loadVi(r, viWrite);
            saveOldVi(gpr32(r));
        }
    }
    slot.lastUse = stamp;
    slot.inUse = 1;
    return gpr32(r);
}

void VuRegAllocator::readViInto(EmitterReg dst, int vi, bool signExtend) {
    const EmitterReg target = dst.withSize(4);
    if (vi == 0) {
        emitAlu(AluOp::Xor, target, target);
        return;
    }
    // Binding makes a modified cached value win over the one in memory. The upper half of that
    // register may be dirty, which is why only its low 16 bits are extended into the target.
    const EmitterReg r = bindViReg(vi, -1, false, false);
    emitMovExtendWord(signExtend ? WordExtend::Sign : WordExtend::Zero, target, r.withSize(2));
    clearNeeded(r);
}

bool VuRegAllocator::isVolatileGpr(int i) const {
    return kVolatileGpr[i];
}

// Afterwards memory holds the current values. Without forget, full copies stay cached as clean,
// while partly written slots are emptied by writeBackReg either way.
void VuRegAllocator::flushRegisters(bool forget) {
    for (int i = 0; i < kXmmSlots; ++i) {
        writeBackReg(xmmReg(i), true);
        if (forget) emptyXmm(i);
    }
    for (int i = 0; i < kGprSlots; ++i) {
        storeGpr(i);
        m_gpr[i].modified = 0;
        if (forget) emptyGpr(i);
    }
}

// Prepares for a host call, which may destroy these registers. Without forgetAll, slots that are
// still held keep their binding, but nothing here saves their contents across the call.
void VuRegAllocator::flushVolatileRegisters(bool forgetAll) {
    for (int i = 0; i < kVolatileXmm; ++i) {
        writeBackReg(xmmReg(i), true);
        if (forgetAll || !m_xmm[i].inUse) emptyXmm(i);
    }
    for (int i = 0; i < kGprSlots; ++i) {
        if (!isVolatileGpr(i)) continue;
        storeGpr(i);
        m_gpr[i].modified = 0;
        if (forgetAll || !m_gpr[i].inUse) emptyGpr(i);
    }
}

// Leaves all flags as they are, unlike flushRegisters(false), so a later flush stores the same
// values again.
void VuRegAllocator::writeBackModified() {
    for (int i = 0; i < kXmmSlots; ++i)
        if (m_xmm[i].vfNumber > 0 && m_xmm[i].writeMask != 0) storeXmm(i);
    for (int i = 0; i < kGprSlots; ++i) storeGpr(i);
}
