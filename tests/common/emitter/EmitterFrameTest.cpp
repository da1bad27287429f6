// Generated code run for real: the dispatcher frame keeps the Win64 contract with a caller made by Xbyak,
// calls into C++ with an aligned stack and a shadow area, and far addresses are reached from code in a
// CodeRegion near the program image.

#include <xbyak/xbyak.h>

#include <sys/mman.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "common/CodeRegion.h"
#include "common/emitter/Emitter.h"
#include "tests/common/emitter/EmitterTestSupport.h"

using namespace emitter_test;

namespace {

// The callee-saved registers of the Win64 convention, as the trampoline hands them over and finds them.
constexpr int kSavedGprs = 8;   // rbx, rbp, rsi, rdi, r12, r13, r14, r15
constexpr int kSavedXmms = 10;  // xmm6-xmm15

struct alignas(16) AbiRecord {
    std::array<std::array<uint64_t, 2>, kSavedXmms> xmmIn;
    std::array<std::array<uint64_t, 2>, kSavedXmms> xmmOut;
    std::array<uint64_t, kSavedGprs> gprOut;
};

using TrampolineFn = void(__attribute__((ms_abi)) *)(AbiRecord* record, const void* target);

uint64_t knownGpr(int i) {
    return 0x0101'0101'0101'0101ull * static_cast<uint64_t>(i + 1) ^ 0x8000'0000'0000'0000ull;
}

// Loads known values into every callee-saved register, calls the target, and stores what it finds after.
struct Trampoline : Xbyak::CodeGenerator {
    Trampoline() {
        const Xbyak::Reg64 saved[kSavedGprs] = {rbx, rbp, rsi, rdi, r12, r13, r14, r15};
        for (const auto& reg : saved) push(reg);
        // 8 pushes + return address = 72 bytes; 200 more leave rsp 16-aligned with a shadow area, the
        // caller's xmm6-xmm15 and the record pointer.
        sub(rsp, 200);
        for (int i = 0; i < kSavedXmms; ++i) movdqu(ptr[rsp + 32 + 16 * i], Xbyak::Xmm(6 + i));
        mov(ptr[rsp + 192], rcx);
        for (int i = 0; i < kSavedXmms; ++i) movdqu(Xbyak::Xmm(6 + i), ptr[rcx + offsetof(AbiRecord, xmmIn) + 16 * i]);
        for (int i = 0; i < kSavedGprs; ++i) mov(saved[i], knownGpr(i));
        call(rdx);
        mov(rax, ptr[rsp + 192]);
        for (int i = 0; i < kSavedGprs; ++i) mov(ptr[rax + offsetof(AbiRecord, gprOut) + 8 * i], saved[i]);
        for (int i = 0; i < kSavedXmms; ++i) movdqu(ptr[rax + offsetof(AbiRecord, xmmOut) + 16 * i], Xbyak::Xmm(6 + i));
        for (int i = 0; i < kSavedXmms; ++i) movdqu(Xbyak::Xmm(6 + i), ptr[rsp + 32 + 16 * i]);
        add(rsp, 200);
        for (int i = kSavedGprs - 1; i >= 0; --i) pop(saved[i]);
        ret();
    }
};

// What the C++ callee saw.
struct CalleeView {
    uint64_t rspAtCall = 0;
    uint64_t rbxValue = 0;
    int calls = 0;
};
CalleeView g_callee;

// Called from generated code with rsp as it was at the call and the value of rbx after the frame opened.
__attribute__((ms_abi)) void recordCall(uint64_t* rspAtCall, uint64_t rbxValue) {
    g_callee.rspAtCall = reinterpret_cast<uint64_t>(rspAtCall);
    g_callee.rbxValue = rbxValue;
    ++g_callee.calls;
    // The callee owns its four home slots above the return address, and may write them.
    for (int i = 0; i < 4; ++i) rspAtCall[i] = 0xBAD0'BAD0'BAD0'BAD0ull + static_cast<uint64_t>(i);
}

// An xmm value that no register holds by accident.
std::array<uint64_t, 2> knownXmm(int i) {
    return {0x1122'3344'5566'7788ull + static_cast<uint64_t>(i), 0x99AA'BBCC'DDEE'FF00ull - static_cast<uint64_t>(i)};
}

// Maps one page at or after `hint`, stepping forward until the system takes it; null if nothing is free.
void* mapPageNear(uint64_t hint) {
    for (uint64_t at = hint & ~uint64_t{0xFFFF}; at < hint + (uint64_t{1} << 36); at += uint64_t{1} << 30) {
        void* p = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == reinterpret_cast<void*>(at)) return p;
        if (p != MAP_FAILED) munmap(p, 4096);
    }
    return nullptr;
}

uint64_t distanceBetween(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

struct FrameCase {
    const char* what;
    bool baseFrame;
    bool saveBasePointer;
    int extraOffset;
    int baseKind;  // 0 none, 1 near the code (LEA), 2 far from it (MOV imm64)
    bool avx;
};

class EmitterFrameAbi : public testing::TestWithParam<FrameCase> {};

TEST_P(EmitterFrameAbi, KeepsTheCallersRegistersAndAlignsTheCall) {
    const FrameCase& c = GetParam();
    if (c.avx && !__builtin_cpu_supports("avx")) GTEST_SKIP() << "the processor has no AVX";
    const ScopedAvx mode(c.avx);

    static uint64_t nearStatic = 0;  // lies in the program image, within RIP reach of the code region
    const uint64_t farBase = reinterpret_cast<uint64_t>(scratch().data()) + (uint64_t{16} << 30);
    const uint64_t base = c.baseKind == 0 ? 0 : c.baseKind == 1 ? reinterpret_cast<uint64_t>(&nearStatic) : farBase;
    const ScopedBaseAddress baseAddress(base);

    CodeRegion code(1 << 20);
    emitSetWritePtr(code.data());
    // With a base frame rbp is the frame pointer that the epilogue's LEAVE uses; only a frame that merely
    // saves rbp frees it for the code.
    const bool rbpFree = c.saveBasePointer && !c.baseFrame;
    if (c.extraOffset) emitPush(rax);
    {
        const EmitterStackFrame frame(c.baseFrame, c.saveBasePointer, c.extraOffset);
        emitMov(rdx, rbx);  // the base address as the frame loaded it
        for (EmitterReg reg : {rbx, rbp, rsi, rdi, r12, r13, r14, r15}) {
            if (reg == rbp && !rbpFree) continue;
            emitMovImm64(reg, 0xDEAD'0000'0000'0000ull | static_cast<uint64_t>(reg.id));
        }
        for (int i = 6; i < 16; ++i) emitSimd(SimdOp::Pcmpeqd, EmitterReg{16, i}, EmitterReg{16, i});
        emitMov(rcx, rsp);
        emitCallWithArgs(reinterpret_cast<const void*>(&recordCall), rcx, rdx);
    }
    if (c.extraOffset) emitPop(rax);
    emitRet();

    AbiRecord record{};
    for (int i = 0; i < kSavedXmms; ++i) record.xmmIn[i] = knownXmm(i);
    Trampoline trampoline;
    g_callee = {};
    trampoline.getCode<TrampolineFn>()(&record, code.data());

    EXPECT_EQ(g_callee.calls, 1);
    EXPECT_EQ(g_callee.rspAtCall % 16, 0u) << "rsp at the call";
    if (c.baseKind != 0) {
        EXPECT_EQ(g_callee.rbxValue, base) << "RBX holds the base address";
    }
    for (int i = 0; i < kSavedGprs; ++i) {
        if (i == 1 && !c.baseFrame && !c.saveBasePointer) continue;  // a frame that leaves rbp alone
        EXPECT_EQ(record.gprOut[i], knownGpr(i)) << "general register " << i;
    }
    for (int i = 0; i < kSavedXmms; ++i) EXPECT_EQ(record.xmmOut[i], knownXmm(i)) << "xmm" << 6 + i;
}

INSTANTIATE_TEST_SUITE_P(Frames, EmitterFrameAbi,
                         testing::Values(FrameCase{"DispatcherWithNearBase", false, true, 0, 1, false},
                                         FrameCase{"BaseFrameNoBase", true, false, 0, 0, false},
                                         FrameCase{"ExtraPushFarBase", false, true, 8, 2, false},
                                         FrameCase{"BaseFrameExtraPushFarBase", true, true, 8, 2, false},
                                         FrameCase{"RbpLeftAlone", false, false, 0, 0, false},
                                         FrameCase{"DispatcherWithNearBaseAvx", false, true, 0, 1, true},
                                         FrameCase{"ExtraPushFarBaseAvx", false, true, 8, 2, true}),
                         [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.what); });

using LoadFn = uint64_t(__attribute__((ms_abi)) *)();

TEST(EmitterFarAddress, ReachesValuesNearTheCodeNearTheBaseAndFarAway) {
    CodeRegion code(1 << 20);
    const uint64_t codeAt = reinterpret_cast<uint64_t>(code.data());
    static uint64_t nearCode[2] = {0x1111, 0x2222};  // in the program image
    constexpr uint64_t kFar = uint64_t{4} << 30;
    auto* const baseBlock = static_cast<uint8_t*>(mapPageNear(codeAt + 2 * kFar));
    ASSERT_NE(baseBlock, nullptr);
    auto* const farBlock = static_cast<uint8_t*>(mapPageNear(reinterpret_cast<uint64_t>(baseBlock) + 2 * kFar));
    ASSERT_NE(farBlock, nullptr);
    const uint64_t baseAt = reinterpret_cast<uint64_t>(baseBlock), farAt = reinterpret_cast<uint64_t>(farBlock);
    ASSERT_GT(distanceBetween(baseAt, codeAt), kFar);
    ASSERT_GT(distanceBetween(farAt, codeAt), kFar);
    ASSERT_GT(distanceBetween(farAt, baseAt), kFar);

    struct Target {
        const char* what;
        uint64_t address;
        uint64_t base;
    };
    const Target targets[] = {
        {"near the code, no base", reinterpret_cast<uint64_t>(nearCode), 0},
        {"near the code, a far base", reinterpret_cast<uint64_t>(nearCode), baseAt},
        {"8-bit reach of the base", baseAt + 0x40, baseAt},
        {"32-bit reach of the base", baseAt + 0x800, baseAt},
        {"far from the code and the base", farAt + 0x10, baseAt},
        {"far from the code, no base", farAt + 0x10, 0},
    };
    for (const Target& t : targets) {
        // The value under test is the second of two words at the address.
        uint64_t* const words = reinterpret_cast<uint64_t*>(t.address);
        words[0] = 0x5555'0000'0000'0000ull ^ t.address;
        words[1] = 0xAAAA'0000'0000'0000ull ^ t.address;
        for (bool operand : {false, true}) {
            SCOPED_TRACE(std::string(t.what) + (operand ? ", emitFarAddressOperand" : ", emitLoadFarAddress"));
            const ScopedBaseAddress base(t.base);
            emitSetWritePtr(code.data());
            {
                const EmitterStackFrame frame(false, true);
                if (operand) {
                    emitMovImm(edx, 8);
                    const EmitterAddress where = emitFarAddressOperand(rcx, t.address, EmitterAddress(rdx));
                    emitMov(rax, EmitterMemRef(where, 8));
                } else {
                    emitLoadFarAddress(rax, t.address);
                    emitMov(rax, EmitterMemRef(EmitterAddress(rax, 8), 8));
                }
            }
            emitRet();
            EXPECT_EQ(reinterpret_cast<LoadFn>(code.data())(), words[1]);
        }
    }
    munmap(baseBlock, 4096);
    munmap(farBlock, 4096);
}
