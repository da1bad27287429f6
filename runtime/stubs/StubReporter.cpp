/*
 * Counts calls to each unprovided SDK function by name and lets the count decide what the guest
 * sees. The count goes up first; then the call either throws, leaving v0 unwritten, or returns a
 * failure value in v0. One locked table serves the whole process, so all threads share a name's
 * allowance.
 */
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/stubs/SdkCommon.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kWarnedCallsPerStub = 8;

NameCounter& stubCounts() {
    static NameCounter* counts = new NameCounter;  // never cleared, lives to the end of the process
    return *counts;
}

}  // namespace

void reportUnimplementedStub(const char* name, R5900Context* ctx) {
    // Null names share a single counter under "unknown".
    const std::string stub = name ? name : "unknown";
    const uint32_t calls = stubCounts().increment(stub);

    if (calls <= kWarnedCallsPerStub) {
        const auto reg = [ctx](int n) { return ctx ? gprLow32(ctx->gpr, n) : 0u; };
        printErrorLine(
            "Warning: Unimplemented PS2 stub called. name={} PC=0x{:x}, RA=0x{:x}, Stub# guess (from $v0)=0x{:x}\n"
            "  Args: $a0=0x{:x}, $a1=0x{:x}, $a2=0x{:x}, $a3=0x{:x}",
            stub, ctx ? ctx->pc : 0u, reg(kGprRa), reg(kGprV0), reg(4), reg(5), reg(6), reg(7));
        std::fflush(stderr);
        throw std::runtime_error("Unimplemented PS2 stub called: " + stub);
    }
    if (calls == kWarnedCallsPerStub + 1)
        printErrorLine("Warning: Further calls to PS2 stub '{}' are suppressed after {} warnings", stub,
                       kWarnedCallsPerStub);
    if (ctx) setReturn64(*ctx, ~uint64_t{0});
}

uint32_t NameCounter::increment(std::string_view name) {
    std::lock_guard lock(m_mutex);
    auto it = m_counts.find(name);
    // The key string is built only on a name's first call; the count starts at 0, so that call
    // returns 1.
    if (it == m_counts.end()) it = m_counts.emplace(std::string(name), 0).first;
    return ++it->second;
}

}  // namespace ps2_stubs
