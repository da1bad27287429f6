#pragma once

// Tools for tests of generated code: executable buffers near and far from the program, a call harness that
// checks what a Win64 function preserves, a register probe that stops a scanline function after a stage
// and stores its registers, and a disassembly of a function's bytes through objdump.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"

namespace gs_jit_test {

inline bool hostHasAvx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#define GS_JIT_REQUIRE_AVX2()                                          \
    do {                                                               \
        if (!gs_jit_test::hostHasAvx2()) GTEST_SKIP() << "needs AVX2"; \
    } while (0)

inline MqgsProcessorFeatures features(uint8_t level, bool fma = true) {
    MqgsProcessorFeatures f;
    f.vectorLevel = level;
    f.fma = fma;
    return f;
}

inline bool withinRel32(const void* from, const void* to) {
    const int64_t d = reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from);
    return d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max();
}

// A readable, writable and executable mapping wherever the system puts it (for a PIE program, far from
// the program image).
class MappedCode {
public:
    explicit MappedCode(size_t bytes = 1 << 16) : m_bytes(bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_code = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~MappedCode() {
        if (m_code) munmap(m_code, m_bytes);
    }
    MappedCode(const MappedCode&) = delete;
    MappedCode& operator=(const MappedCode&) = delete;

    uint8_t* data() const { return m_code; }
    size_t size() const { return m_bytes; }

private:
    size_t m_bytes;
    uint8_t* m_code;
};

// The JIT code area's first bytes, which the host layer places near the program.
inline uint8_t* nearCode() {
    GSJitCodeArea::Reset();
    return GSJitCodeArea::WritePtr(0);
}

// Calls a Win64 function with callee-saved registers full of canaries.
class CallHarness {
public:
    static constexpr int kSavedGprs = 8;   // rbx, rsi, rdi, rbp, r12, r13, r14, r15
    static constexpr int kSavedXmms = 10;  // xmm6-xmm15

    struct Frame {
        const void* function;
        uint64_t args[5];
        uint64_t gprIn[kSavedGprs];
        uint64_t gprOut[kSavedGprs];
        alignas(16) uint8_t xmmIn[kSavedXmms][16];
        alignas(16) uint8_t xmmOut[kSavedXmms][16];
    };

    CallHarness() : m_gen(4096) {
        using namespace Xbyak::util;
        static const Xbyak::Reg64 kGprs[kSavedGprs] = {rbx, rsi, rdi, rbp, r12, r13, r14, r15};
        auto& g = m_gen;
        g.push(rbx);
        g.push(rbp);
        g.push(r12);
        g.push(r13);
        g.push(r14);
        g.push(r15);
        g.push(rdi);     // the frame, rsp now 16-byte aligned
        g.sub(rsp, 48);  // home area, the fifth argument and padding
        g.mov(rax, rdi);
        g.mov(r10, g.ptr[rax + offsetof(Frame, args) + 32]);
        g.mov(g.ptr[rsp + 32], r10);
        for (int i = 0; i < kSavedXmms; ++i) g.movdqu(Xbyak::Xmm(6 + i), g.ptr[rax + offsetof(Frame, xmmIn) + 16 * i]);
        g.mov(rcx, g.ptr[rax + offsetof(Frame, args)]);
        g.mov(rdx, g.ptr[rax + offsetof(Frame, args) + 8]);
        g.mov(r8, g.ptr[rax + offsetof(Frame, args) + 16]);
        g.mov(r9, g.ptr[rax + offsetof(Frame, args) + 24]);
        for (int i = 0; i < kSavedGprs; ++i) g.mov(kGprs[i], g.ptr[rax + offsetof(Frame, gprIn) + 8 * i]);
        g.mov(rax, g.ptr[rax + offsetof(Frame, function)]);
        g.call(rax);
        g.mov(rax, g.ptr[rsp + 48]);
        for (int i = 0; i < kSavedGprs; ++i) g.mov(g.ptr[rax + offsetof(Frame, gprOut) + 8 * i], kGprs[i]);
        for (int i = 0; i < kSavedXmms; ++i) g.movdqu(g.ptr[rax + offsetof(Frame, xmmOut) + 16 * i], Xbyak::Xmm(6 + i));
        g.add(rsp, 48);
        g.pop(rdi);
        g.pop(r15);
        g.pop(r14);
        g.pop(r13);
        g.pop(r12);
        g.pop(rbp);
        g.pop(rbx);
        g.ret();
    }

    // Runs function(args...) and returns the names of the callee-saved registers that came back changed.
    std::string call(const void* function, const uint64_t (&args)[5]) {
        Frame f{};
        f.function = function;
        std::memcpy(f.args, args, sizeof(f.args));
        for (int i = 0; i < kSavedGprs; ++i) f.gprIn[i] = 0x5A5A000000000000ull + 0x1111 * (i + 1);
        for (int i = 0; i < kSavedXmms; ++i)
            for (int b = 0; b < 16; ++b) f.xmmIn[i][b] = static_cast<uint8_t>(0xC0 + i * 3 + b);
        m_gen.getCode<void (*)(Frame*)>()(&f);
        static const char* kGprNames[kSavedGprs] = {"rbx", "rsi", "rdi", "rbp", "r12", "r13", "r14", "r15"};
        std::string changed;
        for (int i = 0; i < kSavedGprs; ++i)
            if (f.gprOut[i] != f.gprIn[i]) changed += std::string(kGprNames[i]) + " ";
        for (int i = 0; i < kSavedXmms; ++i)
            if (std::memcmp(f.xmmOut[i], f.xmmIn[i], 16) != 0) changed += "xmm" + std::to_string(6 + i) + " ";
        return changed;
    }

private:
    Xbyak::CodeGenerator m_gen;
};

// The registers a scanline function holds after a stage.
struct alignas(32) ProbeDump {
    uint8_t ymm[16][32];
    uint64_t gpr[16];      // by register number: rax 0, rcx 1, rdx 2, rbx 3, ..., r15 15
    uint32_t fellThrough;  // 1 when the depth test did not leave the group

    int32_t lane32(int reg, int lane) const {
        int32_t v;
        std::memcpy(&v, ymm[reg] + 4 * lane, 4);
        return v;
    }
    int16_t lane16(int reg, int lane) const {
        int16_t v;
        std::memcpy(&v, ymm[reg] + 2 * lane, 2);
        return v;
    }
    double lane64f(int reg, int lane) const {
        double v;
        std::memcpy(&v, ymm[reg] + 8 * lane, 8);
        return v;
    }
    float lane32f(int reg, int lane) const {
        float v;
        std::memcpy(&v, ymm[reg] + 4 * lane, 4);
        return v;
    }
    // Lanes of the test mask (ymm15) that are excluded, as a bit set.
    uint32_t excludedLanes() const {
        uint32_t bits = 0;
        for (int j = 0; j < 8; ++j)
            if (lane32(15, j) == -1) bits |= 1u << j;
        return bits;
    }
};

// Span setup; then the depth test; then also the masks and the frame read; or span setup and one step.
enum class ProbeStage { SpanSetup, DepthTest, FrameRead, Step };

// A scanline function that runs span setup (then the depth test, or one step) and stores its registers.
class ScanlineRegisterProbe : public isa_native::GSDrawScanlineCodeGenerator {
public:
    ScanlineRegisterProbe(uint64_t key, uint8_t* code, size_t maxSize)
        : GSDrawScanlineCodeGenerator(key, code, maxSize, features(2)) {}

    void EmitProbe(ProbeStage stage, ProbeDump* out) {
        EmitPrologue();
        EmitSpanSetup();
        if (stage == ProbeStage::DepthTest || stage == ProbeStage::FrameRead) {
            if (m_key.tfx() == GSScanlineKey::kTfxNone)
                EmitDepthTest(ymm2, ymm3);
            else
                EmitDepthTest(ymm5, ymm6);
            mov(rax, reinterpret_cast<uintptr_t>(out));
            mov(dword[rax + offsetof(ProbeDump, fellThrough)], 1);
        }
        if (stage == ProbeStage::FrameRead) {
            EmitLoadMasks();
            EmitFrameRead();
        }
        L(m_step);
        if (stage == ProbeStage::Step) EmitStep();
        mov(rax, reinterpret_cast<uintptr_t>(out));
        for (int i = 0; i < 16; ++i) vmovdqu(ptr[rax + 32 * i], Xbyak::Ymm(i));
        for (int i = 1; i < 16; ++i)
            if (i != 4) mov(ptr[rax + offsetof(ProbeDump, gpr) + 8 * i], Xbyak::Reg64(i));
        EmitEpilogue();
        EmitReturn();
    }
};

// The function's bytes as objdump disassembles them.
inline std::string disassemble(const uint8_t* code, size_t size) {
    char path[] = "/tmp/gs_jit_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    std::fwrite(code, 1, size, f);
    std::fclose(f);
    const std::string command = std::string(CORVANE_OBJDUMP) + " -D -b binary -m i386:x86-64 " + path;
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), p)) text += line;
        pclose(p);
    }
    std::remove(path);
    return text;
}

}  // namespace gs_jit_test
