/*
 * Turns an instruction word into fields and flags, and follows register constants through a
 * sequence of such records. decodeInstruction takes its first flags from the r5900 decoder,
 * corrects some of them by opcode, and then hands COP2, SPECIAL and MMI words to helpers that
 * refine them, so a later step overrides an earlier one. RegisterTracker works on the finished
 * records. It relies on writesGpr and hasSideEffects to know when its stored values no longer
 * hold.
 */
#include "tools/rekastscan/Instruction.h"

#include <cstdio>

#include <fmt/format.h>

#include "tools/rekastscan/R5900Decoder.h"

namespace rekast {
namespace {

constexpr uint32_t kOpSpecial = 0;
constexpr uint32_t kOpCop2 = 18;
constexpr uint32_t kOpMmi = 28;
constexpr uint32_t kOpLq = 30;
constexpr uint32_t kOpSq = 31;

constexpr bool isVuOpcode(uint32_t op) {
    return op == 18 || op == 50 || op == 54 || op == 58 || op == 62;
}

void applySpecial(DecodedInstruction& in) {
    // Starts from "writes rd if rd is not register 0"; the cases below take this back for
    // functions that have no destination.
    if (in.rd != 0) in.writesGpr = true;
    switch (in.function) {
        case 8:  // JR
            in.isJump = in.hasDelaySlot = in.hasSideEffects = true;
            in.writesGpr = false;
            // Register 31 holds the return address by convention, so a jump through it is a
            // return; through another register it stays a plain jump.
            if (in.rs == 31) in.isReturn = true;
            break;
        case 9:  // JALR
            in.isJump = in.isCall = in.hasDelaySlot = in.hasSideEffects = true;
            in.writesGpr = in.rd != 0;
            break;
        case 24:
        case 25:  // MULT, MULTU (the R5900 forms also write rd)
            in.writesGpr = in.rd != 0;
            in.hasSideEffects = true;
            break;
        // These leave the general registers alone but change other state or control: system calls
        // and traps, SYNC, and writes to HI, LO and SA. They count as side effects so that they
        // are not taken for instructions without a result.
        case 12:
        case 13:
        case 15:
        case 17:
        case 19:
        case 26:
        case 27:
        case 41:
        case 48:
        case 49:
        case 50:
        case 51:
        case 52:
        case 54:
            in.writesGpr = false;
            in.hasSideEffects = true;
            break;
        case 0:
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
        case 10:
        case 11:
        case 16:
        case 18:
        case 20:
        case 22:
        case 23:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36:
        case 37:
        case 38:
        case 39:
        case 40:
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 47:
        case 56:
        case 58:
        case 59:
        case 60:
        case 62:
        case 63:
            // The all-zero word is the usual nop: it decodes as a shift into register 0 and so
            // writes nothing.
            if (in.rd == 0) in.writesGpr = false;
            break;
        default:
            break;
    }
}

}  // namespace

DecodedInstruction decodeInstruction(uint32_t word, uint32_t address) {
    DecodedInstruction in;
    in.address = address;
    in.raw = word;
    in.opcode = word >> 26;
    in.rs = (word >> 21) & 31;
    in.rt = (word >> 16) & 31;
    in.rd = (word >> 11) & 31;
    in.sa = (word >> 6) & 31;
    in.function = word & 63;
    in.immediate = word & 0xFFFF;
    // The cast to 16 bits carries the sign: 0xFFF0 becomes -16 here, while immediate keeps 65520.
    in.simmediate = static_cast<int16_t>(word & 0xFFFF);
    in.target = word & 0x03FFFFFF;

    const r5900::Instruction decoded(word, address);
    using namespace r5900;
    in.isBranch = decoded.isBranch();
    in.isJump = decoded.isJump();
    in.isCall = decoded.isFunctionCall();
    in.isReturn = decoded.isReturn();
    in.hasDelaySlot = in.isBranch || in.isJump;
    in.isLoad = decoded.doesLoad();
    in.isStore = in.writesMemory = decoded.doesStore();
    in.isMmi = in.opcode == kOpMmi;
    in.isVu = isVuOpcode(in.opcode);
    // Writes to register 0 have no effect and are not counted. A linking instruction counts even
    // when no register field names its destination, since JAL writes register 31 implicitly.
    in.writesGpr = (decoded.has(kModifiesRs) && in.rs != 0) || (decoded.has(kModifiesRt) && in.rt != 0) ||
                   (decoded.has(kModifiesRd) && in.rd != 0) || decoded.doesLink();
    in.writesFpr = decoded.has(kModifiesFs | kModifiesFt | kModifiesFd);
    in.hasSideEffects = in.isBranch || in.isJump || decoded.isTrap() || decoded.has(kModifiesHi | kModifiesLo);

    // ERET leaves an exception handler and has no delay slot, so this must come after hasDelaySlot
    // was derived from the branch and jump flags.
    if (decoded.descriptor().mnemonic == "eret") {
        in.isReturn = true;
        in.hasDelaySlot = false;
        in.hasSideEffects = true;
    }
    if (in.opcode == 48 || in.opcode == 52) {
        in.isLoad = in.hasSideEffects = true;
        if (in.rt != 0) in.writesGpr = true;
    } else if (in.opcode == 56 || in.opcode == 60) {
        in.isStore = in.hasSideEffects = true;
        // A store-conditional puts its success result in rt, so it writes a register as well as
        // memory.
        if (in.rt != 0) in.writesGpr = true;
    }
    if (in.opcode == kOpCop2) {
        decodeCop2Function(in);
    } else if (in.opcode == 50 || in.opcode == 54) {
        in.writesVf = in.isVu = true;
    } else if (in.opcode == 58 || in.opcode == 62) {
        in.writesMemory = in.isVu = true;
    }
    if (in.opcode == kOpLq || in.opcode == kOpSq) in.isMultimedia = true;
    // The helpers run after the general flags are set because they overwrite some of them,
    // writesGpr above all.
    if (in.opcode == kOpSpecial)
        applySpecial(in);
    else if (in.opcode == kOpMmi)
        decodeMmiFunction(in);
    if (in.isMmi || in.isVu) {
        in.isMultimedia = true;
        in.vuOperation = in.isVu;
    }
    return in;
}

std::string DecodedInstruction::disassembly() const {
    // The text is made by decoding again from raw and address, so these two fields must stay as
    // decodeInstruction left them.
    return disassembleInstruction(r5900::Instruction(raw, address));
}

std::string disassembleInstruction(const r5900::Instruction& instruction) {
    return instruction.disassemble();
}

void decodeMmiFunction(DecodedInstruction& in) {
    in.isMmi = in.isMultimedia = true;
    in.writesGpr = in.rd != 0;
    // Functions 8, 40, 9 and 41 each open a sub-group, MMI0 to MMI3 in that order, in which sa
    // picks the operation. The other functions are operations in their own right.
    switch (in.function) {
        case 8:
            in.mmiType = 0;
            in.mmiFunction = static_cast<uint8_t>(in.sa);
            break;
        case 40:
            in.mmiType = 1;
            in.mmiFunction = static_cast<uint8_t>(in.sa);
            break;
        case 9:
            in.mmiType = 2;
            in.mmiFunction = static_cast<uint8_t>(in.sa);
            switch (in.sa) {
                case 0:
                case 4:
                case 12:
                case 13:
                case 16:
                case 17:
                case 20:
                case 21:
                case 28:
                case 29:
                    in.hasSideEffects = true;  // writes HI/LO
                    break;
                default:
                    break;
            }
            break;
        case 41:
            in.mmiType = 3;
            in.mmiFunction = static_cast<uint8_t>(in.sa);
            if (in.sa == 0 || in.sa == 12 || in.sa == 13) {
                in.hasSideEffects = true;
            } else if (in.sa == 8 || in.sa == 9) {  // PMTHI, PMTLO
                // These two move a general register into HI or LO, so rd is no destination here.
                in.writesGpr = false;
                in.hasSideEffects = true;
            }
            break;
        case 0:
        case 1:
        case 2:
        case 3:
        case 24:
        case 25:
        case 32:
        case 33:
            in.writesGpr = in.rd != 0;
            in.hasSideEffects = true;
            break;
        case 4:
        case 52:
        case 54:
        case 55:
        case 60:
        case 62:
        case 63:
            break;
        case 17:
        case 19:
        case 26:
        case 27:
        case 49:
            in.writesGpr = false;
            in.hasSideEffects = true;
            break;
        case 16:
        case 18:
            if (in.rd == 0) in.writesGpr = false;
            // Reading HI1 or LO1 changes nothing but rd, so the flag is cleared even if the
            // general decoding had set it.
            in.hasSideEffects = false;
            break;
        case 48:
            in.pmfhlVariant = in.sa <= 4 ? static_cast<uint8_t>(in.sa) : 0xFF;
            break;
        default:
            fmt::print(stderr, "Unknown MMI function: {:x}\n", in.function);
            break;
    }
}

void decodeCop2Function(DecodedInstruction& in) {
    in.isVu = in.isMultimedia = true;
    // For COP2 words the rs field picks the form: small values are moves and branches, and 16 or
    // more is a VU0 macro operation.
    switch (in.rs) {
        case 1:
        case 2:  // QMFC2, CFC2
            if (in.rt != 0) in.writesGpr = true;
            break;
        case 5:  // QMTC2
            in.writesVf = true;
            break;
        case 6:  // CTC2
            in.hasSideEffects = true;
            break;
        case 8:  // BC2F, BC2T and the likely forms
            in.isBranch = in.hasDelaySlot = in.hasSideEffects = true;
            break;
        default: {
            if (in.rs < 16) break;
            // Functions 60 to 63 are an escape to a second table, whose index joins sa with the
            // two low function bits. With sa 14 and function 0x3C the index is (14 << 2) | 0 =
            // 0x38, which is VDIV.
            const uint32_t index = in.function < 60 ? in.function : ((in.sa << 2) | (in.function & 3));
            // The mask is the four bits below the top bit of the rs field, so rs 0x1F gives 15 and
            // rs 0x18 gives 8.
            in.vuDestMask = static_cast<uint8_t>((in.raw >> 21) & 15);
            if (index == 0x38 || index == 0x3A || index == 0x3C || index == 0x42 || index == 0x43)
                in.vuFsf = static_cast<uint8_t>((in.raw >> 21) & 3);
            if (index == 0x38 || index == 0x39 || index == 0x3A) in.vuFtf = static_cast<uint8_t>((in.raw >> 23) & 3);
            // Macro operations are first assumed to write a VF register and to have side effects;
            // the cases below adjust this for particular operations.
            in.writesVf = in.hasSideEffects = true;
            if (in.function < 60) {
                if (index >= 0x30 && index <= 0x35) {  // integer VU operations
                    in.writesVf = false;
                    in.writesVi = true;
                }
                // The switch below is for the second table only. Functions under 60 share index
                // values with it but mean other operations, so they must leave here.
                break;
            }
            switch (index) {
                case 0x1D:
                case 0x30:
                case 0x31:
                case 0x41:  // VABS, VMOVE, VMR32, VRGET
                    in.hasSideEffects = false;
                    break;
                case 0x1F:
                case 0x40:
                case 0x42:
                case 0x43:  // VCLIPw, VRNEXT, VRINIT, VRXOR
                    in.writesVf = false;
                    break;
                case 0x2F:  // VNOP
                    in.hasSideEffects = in.writesVf = false;
                    break;
                case 0x38:
                case 0x39:
                case 0x3A:  // VDIV, VSQRT, VRSQRT
                    in.writesQ = true;
                    break;
                case 0x3C:  // VMTIR
                    in.writesVf = false;
                    in.movesVfToVi = true;
                    break;
                case 0x3D:  // VMFIR
                    in.writesVi = false;
                    break;
                case 0x3E:  // VILWR
                    in.writesVf = false;
                    in.writesVi = in.isLoad = true;
                    break;
                case 0x3F:  // VISWR
                    in.writesVf = in.writesVi = false;
                    in.isStore = in.writesMemory = true;
                    break;
                default:
                    break;
            }
            break;
        }
    }
}

void RegisterTracker::reset() {
    for (int r = 0; r < 32; ++r) {
        m_known[r] = false;
        m_value[r] = 0;
    }
    // Register 0 always reads as zero. set and forget refuse it, so it stays known, and "addiu rt,
    // $zero, 5" resolves to 5.
    m_known[0] = true;
}

void RegisterTracker::set(uint32_t reg, uint32_t value) {
    if (reg == 0 || reg >= 32) return;
    m_known[reg] = true;
    m_value[reg] = value;
}

void RegisterTracker::forget(uint32_t reg) {
    if (reg == 0 || reg >= 32) return;
    m_known[reg] = false;
    // The value is cleared too, so value() gives 0 for an unknown register; isKnown tells that
    // apart from a real 0.
    m_value[reg] = 0;
}

// Gives {true, address} only for the listed loads and stores, and only while the base register is
// known. Ask before calling update with the same instruction, since a load such as "lw $v0,
// 4($v0)" overwrites its own base.
std::pair<bool, uint32_t> RegisterTracker::effectiveAddress(const DecodedInstruction& in) const {
    switch (in.opcode) {
        case 30:
        case 31:
        case 32:
        case 33:
        case 35:
        case 36:
        case 37:
        case 39:
        case 40:
        case 41:
        case 43:
        case 49:
        case 54:
        case 55:
        case 57:
        case 62:
        case 63:
            // The sum wraps at 32 bits, which makes negative offsets work: base 0x00120000 with
            // offset -0x8000 gives 0x00118000.
            if (m_known[in.rs]) return {true, m_value[in.rs] + static_cast<uint32_t>(in.simmediate)};
            return {false, 0};
        default:
            return {false, 0};
    }
}

void RegisterTracker::update(const DecodedInstruction& in) {
    const auto both = [&] { return m_known[in.rs] && m_known[in.rt]; };
    switch (in.opcode) {
        case 0:
            // Values are kept in 32 bits, so DADDU is followed in its low half only. Adding
            // register 0 makes either form a register copy.
            if (in.function == 0x21 || in.function == 0x2D) {  // ADDU, DADDU
                both() ? set(in.rd, m_value[in.rs] + m_value[in.rt]) : forget(in.rd);
                return;
            }
            if (in.function == 0x25) {  // OR
                both() ? set(in.rd, m_value[in.rs] | m_value[in.rt]) : forget(in.rd);
                return;
            }
            break;
        case 9:  // ADDIU
            m_known[in.rs] ? set(in.rt, m_value[in.rs] + static_cast<uint32_t>(in.simmediate)) : forget(in.rt);
            return;
        case 12:  // ANDI
            m_known[in.rs] ? set(in.rt, m_value[in.rs] & in.immediate) : forget(in.rt);
            return;
        case 13:  // ORI
            m_known[in.rs] ? set(in.rt, m_value[in.rs] | in.immediate) : forget(in.rt);
            return;
        case 14:  // XORI
            m_known[in.rs] ? set(in.rt, m_value[in.rs] ^ in.immediate) : forget(in.rt);
            return;
        // LUI needs no known input, so it starts most address chains: lui 0x0013 followed by addiu
        // -0x10 gives 0x0012FFF0.
        case 15:  // LUI
            set(in.rt, in.immediate << 16);
            return;
        case 26:
        case 27:
        case 30:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36:
        case 37:
        case 38:
        case 39:
        case 48:
        case 55:
        case 56:
            // What memory holds is not followed, so only the destination becomes unknown and the
            // other registers keep their values.
            forget(in.rt);
            return;
        default:
            break;
    }
    // An instruction not followed above clears the whole table if it writes a general register or
    // has side effects. A branch or call therefore loses all constants but register 0, while a nop
    // changes nothing.
    if (in.writesGpr || in.hasSideEffects) reset();
}

}  // namespace rekast
