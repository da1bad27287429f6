#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace rekast {

namespace r5900 {
class Instruction;
}

// One decoded EE (R5900) instruction: its raw fields, the classification flags the analysis
// passes test, the MMI and VU0 macro-mode sub-fields, and its text. The text is made when asked
// for: no pass prints it, and making it for every instruction would cost more than decoding.
struct DecodedInstruction {
    uint32_t address = 0;
    uint32_t opcode = 0;     // bits 31-26
    uint32_t rs = 0;         // bits 25-21
    uint32_t rt = 0;         // bits 20-16
    uint32_t rd = 0;         // bits 15-11
    uint32_t sa = 0;         // bits 10-6
    uint32_t function = 0;   // bits 5-0
    uint32_t immediate = 0;  // bits 15-0, zero-extended
    int32_t simmediate = 0;  // bits 15-0, sign-extended
    uint32_t target = 0;     // bits 25-0
    uint32_t raw = 0;

    // Flags take a bit each: a program's instructions are kept decoded, and every pass reads them.
    bool isMmi : 1 = false;
    bool isVu : 1 = false;
    bool isBranch : 1 = false;
    bool isJump : 1 = false;
    bool isCall : 1 = false;
    bool isReturn : 1 = false;
    bool hasDelaySlot : 1 = false;
    bool isMultimedia : 1 = false;
    bool isStore : 1 = false;
    bool isLoad : 1 = false;

    uint8_t mmiType = 0;       // MMI0..MMI3
    uint8_t mmiFunction = 0;   // the sub-group's function code (sa)
    uint8_t pmfhlVariant = 0;  // PMFHL: 0-4 (LW, UW, SLW, LH, SH), 0xFF for other sa values

    std::string disassembly() const;

    bool vuOperation : 1 = false;
    bool writesQ : 1 = false;
    uint8_t vuDestMask = 15;  // x/y/z/w destination mask of a VU0 macro instruction
    uint8_t vuFsf = 0;
    uint8_t vuFtf = 0;
    bool writesGpr : 1 = false;
    bool writesFpr : 1 = false;
    bool writesVf : 1 = false;
    bool writesVi : 1 = false;
    bool movesVfToVi : 1 = false;
    bool writesMemory : 1 = false;
    bool hasSideEffects : 1 = false;
};

// Where a J or JAL goes: the instruction's 256 MB region (that of its delay slot) and its target field.
inline uint32_t jumpTarget(const DecodedInstruction& instruction) {
    return ((instruction.address + 4) & 0xF0000000u) | (instruction.target << 2);
}
// Where a branch goes: its offset in words from the delay slot.
inline uint32_t branchTarget(const DecodedInstruction& instruction) {
    return instruction.address + static_cast<uint32_t>((instruction.simmediate + 1) * 4);
}

// Decodes one instruction word found at `address`. Never fails: an unknown encoding gives a
// record with only the opcode-based flags set.
DecodedInstruction decodeInstruction(uint32_t word, uint32_t address);
// The text of an identified instruction ("addiu $sp, $sp, -0x20").
std::string disassembleInstruction(const r5900::Instruction& instruction);
void decodeMmiFunction(DecodedInstruction& instruction);
void decodeCop2Function(DecodedInstruction& instruction);

// Constant propagation over the 32 general registers, used to resolve load and store addresses.
// Callers reset it per function, ask effectiveAddress() for an instruction, then update() with it.
class RegisterTracker {
public:
    RegisterTracker() { reset(); }
    void reset();
    std::pair<bool, uint32_t> effectiveAddress(const DecodedInstruction& instruction) const;
    void update(const DecodedInstruction& instruction);

    bool isKnown(uint32_t reg) const { return reg < 32 && m_known[reg]; }
    uint32_t value(uint32_t reg) const { return reg < 32 ? m_value[reg] : 0; }

private:
    void set(uint32_t reg, uint32_t value);
    void forget(uint32_t reg);

    bool m_known[32];
    uint32_t m_value[32];
};

}  // namespace rekast
