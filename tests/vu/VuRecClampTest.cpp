// Which operands the FMAC translators clamp, read from the disassembly of the code they emit at clamp levels 0
// and 1.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

class VuRecClamps : public VuRecTest {
protected:
    // The instructions one upper word's translator emits at `level`, with the registers written back.
    std::vector<std::string> emitted(uint32_t word, int32_t level) {
        MqvuConfig config = recompilerConfig();
        config.vu1ClampMode = level;
        mqvuApplyConfig(config);
        VuProgramCache& vu = vu1();
        vu.allocator->resetAllocator(false);
        vu.code = word;
        vu.compile.pcWord = 1;
        recVuCurrentPair(vu) = VuInstructionInfo{};
        return disassembleEmitted([&vu] {
            recVuRunUpperOp(vu, kVuPassCode);
            vu.allocator->flushRegisters(true);
        });
    }
    // The mnemonics without the AVX prefix.
    static std::vector<std::string> plain(const std::vector<std::string>& code) {
        std::vector<std::string> ops = mnemonics(code);
        for (std::string& op : ops)
            if (op.size() > 1 && op[0] == 'v') op.erase(0, 1);
        return ops;
    }
    // Operand clamps: a MINPS/MINSS against the largest float followed by a MAXPS/MAXSS.
    static int clamps(const std::vector<std::string>& code) {
        const std::vector<std::string> ops = plain(code);
        int n = 0;
        for (size_t i = 0; i + 1 < ops.size(); ++i)
            n += (ops[i] == "minps" && ops[i + 1] == "maxps") || (ops[i] == "minss" && ops[i + 1] == "maxss");
        return n;
    }
    // The instructions but the register loads and stores.
    static std::vector<std::string> arithmetic(const std::vector<std::string>& code) {
        std::vector<std::string> ops;
        for (const std::string& op : plain(code))
            if (op.rfind("mov", 0) != 0) ops.push_back(op);
        return ops;
    }
};

TEST_F(VuRecClamps, LevelOneClampsTheOperandsEachFormNames) {
    struct Row {
        const char* name;
        uint32_t word;
        int level0;
        int level1;
    };
    const Row rows[] = {
        {"MUL.xyzw", mul(kXyzw, 1, 2, 3), 0, 2},
        {"MUL.x", mul(kX, 1, 2, 3), 0, 1},
        {"ADD.xyzw", add(kXyzw, 1, 2, 3), 0, 0},
        {"MULAw.xyzw", mulaBc(kFieldW, kXyzw, 2, 3), 0, 2},
        {"MULAx.xyzw", mulaBc(kFieldX, kXyzw, 2, 3), 0, 1},
        {"MADDw.xyzw", maddBc(kFieldW, kXyzw, 1, 2, 3), 0, 1},
        {"MULi.xyzw", muli(kXyzw, 1, 2), 0, 2},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(clamps(emitted(row.word, 0)), row.level0) << row.name << " at level 0";
        EXPECT_EQ(clamps(emitted(row.word, 1)), row.level1) << row.name << " at level 1";
    }
}

// The I register is loaded as a scalar where ADD loads VF3 whole; the operation is the same.
TEST_F(VuRecClamps, AddiIsAddWithTheIRegisterAsItsSecondOperand) {
    for (int32_t level : {0, 1}) {
        const std::vector<std::string> addiCode = arithmetic(emitted(addi(kX, 1, 2), level));
        EXPECT_EQ(addiCode, arithmetic(emitted(add(kX, 1, 2, 3), level))) << "level " << level;
        EXPECT_FALSE(addiCode.empty());
    }
}

}  // namespace
