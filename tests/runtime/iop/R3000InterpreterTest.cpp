/*
 * Runs short assembled MIPS fragments on the interpreter and checks registers, memory and
 * coprocessor 0 state afterwards. Each table row names a fragment by label, prepares a new
 * machine, and checks it once the fragment has reached its end label or raised an exception. The
 * fragments sit in emulated RAM and find their data through a0. Rows may share a fragment and
 * differ only in their inputs, as the division rows do.
 */
#include "runtime/iop/R3000Interpreter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "iop/interpreter_cases.h"

namespace {

using namespace orun::iop::detail;

constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11;
constexpr uint32_t kData = 0x8000;  // a0 points here
// Status bit 22, which moves exception entry to the boot vector.
constexpr uint32_t kStatusBev = 1u << 22;

uint32_t symbol(std::string_view name) {
    for (const auto& entry : iop_fixture::kInterpreterCasesSymbols)
        if (entry.name == name) return entry.address;
    ADD_FAILURE() << "no label " << name;
    return 0;
}

// The assembled cases in IOP RAM, one CPU state.
struct Machine {
    std::unique_ptr<IopBus> bus = std::make_unique<IopBus>();
    IopCpuState cpu;

    Machine() {
        EXPECT_TRUE(bus->writeBlock(iop_fixture::kInterpreterCasesBase, iop_fixture::kInterpreterCasesWords,
                                    sizeof iop_fixture::kInterpreterCasesWords));
        cpu.gpr[kGprA0] = kData;
    }

    // Values go to rising addresses, so on this little-endian bus the first one becomes the lowest
    // byte of the word.
    void bytes(uint32_t address, std::initializer_list<uint8_t> values) {
        for (const uint8_t value : values) bus->write8(address++, value);
    }

    // Steps from the label until its _end label is reached with no branch pending, or until an
    // exception vector is entered.
    void run(const std::string& label) {
        cpu.pc = symbol(label);
        const uint32_t end = symbol(label + "_end");
        // No fragment may take more than 64 steps, so a wrong branch becomes a test failure
        // instead of an endless loop.
        for (int step = 0; step < 64; ++step) {
            // A pending branch means that its delay slot has yet to execute, so reaching the end
            // label is not enough.
            if (cpu.pc == end && !cpu.branchPending) return;
            EXPECT_TRUE(executeInstruction(*bus, cpu, bus->read32(cpu.pc)));
            if (cpu.exceptionTaken) return;
        }
        ADD_FAILURE() << label << " did not reach its end";
    }
};

// Both hooks are plain function pointers, so the lambdas in the table cannot capture anything; all
// state passes through the Machine.
struct Case {
    const char* why;
    const char* label;
    void (*setUp)(Machine&);
    void (*check)(const Machine&);
};

// Checks a whole exception entry: the code in Cause bits 2 to 6, the delay slot flag in bit 31,
// EPC and the vector. No branch or load may stay pending, or it would take effect inside the
// handler.
void expectException(const Machine& m, uint32_t code, uint32_t epc, bool inDelaySlot, uint32_t vector) {
    EXPECT_TRUE(m.cpu.exceptionTaken);
    EXPECT_EQ((m.cpu.cop0[kCop0Cause] >> 2) & 0x1F, code);
    EXPECT_EQ(m.cpu.cop0[kCop0Cause] >> 31, inDelaySlot ? 1u : 0u);
    EXPECT_EQ(m.cpu.cop0[kCop0Epc], epc);
    EXPECT_EQ(m.cpu.pc, vector);
    EXPECT_FALSE(m.cpu.branchPending);
    EXPECT_FALSE(m.cpu.loadPending);
}

const Case kCases[] = {
    {"the instruction after a load sees the old value, the next one the loaded value", "load_delay_copy",
     [](Machine& m) {
         // Memory holds 0x55 and t0 holds 0x11, so the copies in t1 and t2 show which value each
         // following instruction saw.
         m.bus->write32(kData, 0x55);
         m.cpu.gpr[kT0] = 0x11;
     },
     [](const Machine& m) {
         EXPECT_EQ(m.cpu.gpr[kT1], 0x11u);
         EXPECT_EQ(m.cpu.gpr[kT2], 0x55u);
         EXPECT_EQ(m.cpu.gpr[kT0], 0x55u);
     }},
    {"a load is lost when its delay slot writes the register", "load_lost",
     [](Machine& m) { m.bus->write32(kData, 0x55); },
     [](const Machine& m) {
         // The 5 comes from the delay slot; a load that still landed afterwards would replace it
         // with 0x55.
         EXPECT_EQ(m.cpu.gpr[kT0], 5u);
         EXPECT_FALSE(m.cpu.loadPending);
     }},
    {"LWL at 4 then LWR at 1 assemble bytes 1 to 4", "lwl_lwr",
     [](Machine& m) {
         // LWR at 1 supplies 0x11, 0x22 and 0x33 as the low three bytes and LWL at 4 supplies 0x44
         // as the top one. An 0xAA left in the result would show a byte that neither load
         // replaced.
         m.bytes(kData, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
         m.cpu.gpr[kT0] = 0xAAAA'AAAA;
     },
     [](const Machine& m) { EXPECT_EQ(m.cpu.gpr[kT0], 0x4433'2211u); }},
    {"SWL at 4 then SWR at 1 store bytes 1 to 4 and keep the rest", "swl_swr",
     [](Machine& m) {
         m.bus->write32(kData, 0xFFFF'FFFF);
         m.bus->write32(kData + 4, 0xFFFF'FFFF);
         m.cpu.gpr[kT0] = 0x4433'2211;
     },
     [](const Machine& m) {
         // SWR puts 0x11, 0x22 and 0x33 at offsets 1 to 3 and SWL puts 0x44 at offset 4; the 0xFF
         // bytes around them must survive.
         EXPECT_EQ(m.bus->read32(kData), 0x3322'11FFu);
         EXPECT_EQ(m.bus->read32(kData + 4), 0xFFFF'FF44u);
     }},
    {"byte and halfword loads extend by sign and by zero", "narrow_loads",
     [](Machine& m) {
         // The first byte is 0x80 and the halfword at offset 2 is 0x8001, so both have their sign
         // bit set and the two kinds of extension give different results.
         m.bytes(kData, {0x80, 0x00, 0x01, 0x80});
     },
     [](const Machine& m) {
         EXPECT_EQ(m.cpu.gpr[kT0], 0xFFFF'FF80u);
         EXPECT_EQ(m.cpu.gpr[kT1], 0x80u);
         EXPECT_EQ(m.cpu.gpr[kT2], 0xFFFF'8001u);
         EXPECT_EQ(m.cpu.gpr[kT3], 0x8001u);
     }},
    {"a jump in a taken branch's delay slot goes to the branch target and still links", "jump_in_delay_slot",
     [](Machine&) {},
     [](const Machine& m) {
         EXPECT_EQ(m.cpu.gpr[kT0], 0u);
         EXPECT_EQ(m.cpu.gpr[kT1], 0u);
         EXPECT_EQ(m.cpu.gpr[kT2], 3u);
         // The link value follows from the jump's own address, not from the branch target that
         // wins.
         EXPECT_EQ(m.cpu.gpr[kGprRa], symbol("jump_in_delay_slot_jal") + 8);
     }},
    {"JALR with rd 0 links into r31", "jalr_rd0", [](Machine&) {},
     [](const Machine& m) {
         EXPECT_EQ(m.cpu.gpr[kGprRa], symbol("jalr_rd0_jump") + 8);
         EXPECT_EQ(m.cpu.gpr[0], 0u);
     }},
    {"DIV 0x80000000 by -1", "divide",
     [](Machine& m) {
         // The true quotient, 2 to the power 31, does not fit a signed word. The same division in
         // C++ is undefined, so the interpreter cannot simply pass it to the host.
         m.cpu.gpr[kT0] = 0x8000'0000;
         m.cpu.gpr[kT1] = 0xFFFF'FFFF;
     },
     [](const Machine& m) {
         EXPECT_EQ(m.cpu.gpr[kT2], 0x8000'0000u);
         EXPECT_EQ(m.cpu.gpr[kT3], 0u);
     }},
    {"DIV of a negative by 0", "divide",
     [](Machine& m) {
         m.cpu.gpr[kT0] = static_cast<uint32_t>(-7);
         m.cpu.gpr[kT1] = 0;
     },
     [](const Machine& m) {
         // Division by zero raises nothing here: the quotient is 1 for a negative dividend, and
         // the remainder is the dividend itself.
         EXPECT_EQ(m.cpu.gpr[kT2], 1u);
         EXPECT_EQ(m.cpu.gpr[kT3], static_cast<uint32_t>(-7));
     }},
    {"DIV truncates toward zero", "divide",
     [](Machine& m) {
         m.cpu.gpr[kT0] = static_cast<uint32_t>(-7);
         m.cpu.gpr[kT1] = 2;
     },
     [](const Machine& m) {
         // -3 * 2 + -1 gives back -7; rounding down would give -4 and 1 instead.
         EXPECT_EQ(m.cpu.gpr[kT2], static_cast<uint32_t>(-3));
         EXPECT_EQ(m.cpu.gpr[kT3], static_cast<uint32_t>(-1));
     }},
    {"ADD overflowing into r0 raises exception 12", "add_overflow_rd0",
     [](Machine& m) {
         // 0x7FFFFFFF + 1 leaves the signed range, and the exception is due even though r0 would
         // discard the sum.
         m.cpu.gpr[kT0] = 0x7FFF'FFFF;
         m.cpu.gpr[kT1] = 1;
     },
     [](const Machine& m) { expectException(m, kExcOverflow, symbol("add_overflow_rd0"), false, kExceptionVector); }},
    {"SYSCALL in a delay slot sets Cause bit 31 and EPC at the branch", "syscall_in_delay_slot", [](Machine&) {},
     [](const Machine& m) {
         // The label marks the branch, so EPC lies before the SYSCALL and a return there executes
         // the branch again.
         expectException(m, kExcSyscall, symbol("syscall_in_delay_slot"), true, kExceptionVector);
     }},
    {"BEV selects the boot vector; the mode stack is pushed and other Cause bits stay", "break_alone",
     [](Machine& m) {
         // Entry shifts the low six Status bits left by two: 0x0D becomes 0x34. Cause starts with
         // bit 31 set to prove that an exception outside a delay slot clears it, while 0x300 must
         // stay.
         m.cpu.cop0[kCop0Status] = kStatusBev | 0x0D;
         m.cpu.cop0[kCop0Cause] = 0x8000'0300;
     },
     [](const Machine& m) {
         expectException(m, kExcBreakpoint, symbol("break_alone"), false, kBootExceptionVector);
         EXPECT_EQ(m.cpu.cop0[kCop0Status], kStatusBev | 0x34);
         EXPECT_EQ(m.cpu.cop0[kCop0Cause], 0x0000'0300u | (kExcBreakpoint << 2));
     }},
    {"opcode 18 is a reserved instruction", "cop2", [](Machine&) {},
     [](const Machine& m) { expectException(m, kExcReservedInstruction, symbol("cop2"), false, kExceptionVector); }},
    {"RFE pops the Status pairs; MFC0 lands one instruction late", "rfe_and_mfc0",
     [](Machine& m) {
         // RFE copies bits 2 to 5 down by two and leaves bits 4 and 5 alone, so 0x3C becomes 0x3F.
         // t1 copies t0 before the MFC0 result lands and therefore still gets 0x1234.
         m.cpu.cop0[kCop0Status] = kStatusBev | 0x3C;
         m.cpu.gpr[kT0] = 0x1234;
     },
     [](const Machine& m) {
         EXPECT_EQ(m.cpu.cop0[kCop0Status], kStatusBev | 0x3F);
         EXPECT_EQ(m.cpu.gpr[kT1], 0x1234u);
         EXPECT_EQ(m.cpu.gpr[kT0], kStatusBev | 0x3F);
     }},
    {"unaligned LH raises exception 4 with BadVAddr and drops the load in flight", "unaligned_lh",
     [](Machine& m) {
         // Puts a load of 0x99 into t1 in flight before the fault; t1 must still be 0 afterwards,
         // and t0 must keep 0x77.
         m.cpu.loadPending = true;
         m.cpu.pendingLoadRegister = kT1;
         m.cpu.pendingLoadValue = 0x99;
         m.cpu.gpr[kT0] = 0x77;
     },
     [](const Machine& m) {
         expectException(m, kExcAddressErrorLoad, symbol("unaligned_lh"), false, kExceptionVector);
         EXPECT_EQ(m.cpu.cop0[kCop0BadVAddr], kData + 1);
         EXPECT_EQ(m.cpu.gpr[kT0], 0x77u);
         EXPECT_EQ(m.cpu.gpr[kT1], 0u);
     }},
    {"unaligned SW raises exception 5 with BadVAddr and stores nothing", "unaligned_sw",
     [](Machine& m) { m.cpu.gpr[kT0] = 0xFFFF'FFFF; },
     [](const Machine& m) {
         expectException(m, kExcAddressErrorStore, symbol("unaligned_sw"), false, kExceptionVector);
         EXPECT_EQ(m.cpu.cop0[kCop0BadVAddr], kData + 2);
         EXPECT_EQ(m.bus->read32(kData), 0u);
         // The bus records writes apart from the values, so this also rules out a store that left
         // zeros.
         EXPECT_FALSE(m.bus->isWritten(kData, 1));
     }},
    {"BGEZAL links when not taken", "link_not_taken", [](Machine& m) { m.cpu.gpr[kT0] = 0xFFFF'FFFF; },
     [](const Machine& m) { EXPECT_EQ(m.cpu.gpr[kGprRa], symbol("link_not_taken") + 8); }},
};

TEST(R3000Interpreter, RunsTheCaseTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        // A new machine for each row keeps registers, memory and pending loads from leaking into
        // the next.
        Machine m;
        c.setUp(m);
        m.run(c.label);
        c.check(m);
    }
}

}  // namespace
